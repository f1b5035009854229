// The log-in view: logging in, creating an account where the server takes
// registrations, and the message of why a session ended.
import { registrationOpen } from "../account.js";
import { STATUSES } from "../texts.js";
import { $, el } from "./dom.js";

export function fillStatusSelect(select, value = 0) {
  select.replaceChildren(...STATUSES.map((s) => el("option", { value: s.value, selected: s.value === value }, s.name)));
}

function say(text, ok = false) {
  const m = $("#login-message");
  m.textContent = text;
  m.classList.toggle("ok", ok);
}

function selectTab(register, url) {
  $("#tab-login").setAttribute("aria-selected", String(!register));
  $("#tab-register").setAttribute("aria-selected", String(register));
  $("#login-form").hidden = register;
  $("#register-form").hidden = !register;
  say("");
  if (register) checkRegistration(url);
  (register ? $("#register-form") : $("#login-form")).querySelector("input").focus();
}

// Asks the server whether it takes registrations, and says so before
// anyone fills in the form.
async function checkRegistration(url) {
  const note = $("#register-closed");
  try {
    const r = await registrationOpen(url);
    note.hidden = r.enabled;
    $("#register-fields").disabled = !r.enabled;
    note.textContent = r.enabled ? "" : "This server does not take new accounts here." + (r.url ? ` You can register at ${r.url}` : "");
  } catch (e) {
    note.hidden = false;
    note.textContent = e.message;
  }
}

// Shows the view. onLogin({account, password, status, stay}) and
// onRegister({account, password, email}) do the work and throw to refuse.
export function showLogin({ url, message = "", onLogin, onRegister }) {
  $("#app-view").hidden = true;
  $("#login-view").hidden = false;
  document.title = "Korvel";
  fillStatusSelect($("#login-status"));
  selectTab(false, url);
  say(message);
  $("#tab-login").onclick = () => selectTab(false, url);
  $("#tab-register").onclick = () => selectTab(true, url);

  const busy = async (form, work) => {
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    say("");
    try {
      await work();
    } catch (e) {
      say(e.message);
    } finally {
      button.disabled = false;
    }
  };

  $("#login-form").onsubmit = (ev) => {
    ev.preventDefault();
    const f = ev.target.elements;
    busy(ev.target, () =>
      onLogin({ account: f.account.value.trim(), password: f.password.value, status: Number(f.status.value), stay: f.stay.checked }),
    );
  };

  $("#register-form").onsubmit = (ev) => {
    ev.preventDefault();
    const f = ev.target.elements;
    if (f.password.value !== f.again.value) {
      say("The two passwords differ.");
      return;
    }
    busy(ev.target, () => onRegister({ account: f.account.value.trim(), password: f.password.value, email: f.email.value.trim() }));
  };
}

export function hideLogin() {
  $("#login-view").hidden = true;
  for (const input of document.querySelectorAll("#login-view input[type=password]")) input.value = "";
}
