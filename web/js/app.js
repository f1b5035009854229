// The page's start: log in (again, after a reload, when the person asked to
// stay logged in on this tab), then the logged-in view until the session
// ends or the person logs out.
import { login, register } from "./account.js";
import { fromBase64, toBase64 } from "./bex.js";
import { Client } from "./client.js";
import { History } from "./history.js";
import { passwordHash } from "./md5.js";
import { tarvoUrl } from "./tarvo.js";
import { $ } from "./ui/dom.js";
import { hideLogin, showLogin } from "./ui/login.js";
import { MainView } from "./ui/main-view.js";

// Only what a new login needs, and only on this tab: the account and the
// password hash (never the password), plus the status to come back with.
const KEPT = "korvel-login";

const url = tarvoUrl();
let view = null;

function kept() {
  try {
    return JSON.parse(sessionStorage.getItem(KEPT));
  } catch {
    return null;
  }
}

function keep(account, hash, status) {
  sessionStorage.setItem(KEPT, JSON.stringify({ account, hash: toBase64(hash), status }));
}

async function start(account, credentials, stay, status, statusText = "") {
  const { session, hash } = await login(url, account, credentials);
  if (stay) keep(account, hash, status);
  else sessionStorage.removeItem(KEPT);
  const history = stay ? await History.open(account).catch(() => null) : null;
  const client = new Client(session, account, history);
  let leaving = false;
  client.addEventListener("end", (ev) => {
    view?.stop();
    view = null;
    if (!leaving) loginView(ev.detail.text);
  });
  hideLogin();
  view = new MainView(client, {
    onLogout: async () => {
      leaving = true;
      client.logout();
      sessionStorage.removeItem(KEPT);
      await History.drop(account);
      loginView("You logged out.");
    },
    onCredentialsChanged: (password) => {
      if (kept()) keep(account, passwordHash(account, password), client.status);
    },
  });
  try {
    await client.start(status, statusText);
  } catch (e) {
    // The end event has shown the login view already when the session ended.
    if (!session.ended) session.finish(`Starting the session failed: ${e.message}`);
  }
  if (kept()) client.addEventListener("own", () => keep(account, hash, client.status));
}

function loginView(message = "") {
  showLogin({
    url,
    message,
    onLogin: ({ account, password, status, stay }) => start(account, { password }, stay, status),
    onRegister: async ({ account, password, email }) => {
      await register(url, account, password, email);
      await start(account, { password }, false, 0);
    },
  });
}

function plainNote() {
  // Said on every plain page, loopback included: the habit is what matters.
  if (location.protocol !== "http:" || sessionStorage.getItem("korvel-plain-note") === "seen") return;
  $("#plain-note").hidden = false;
  $("#plain-note-close").onclick = () => {
    $("#plain-note").hidden = true;
    sessionStorage.setItem("korvel-plain-note", "seen");
  };
}

async function main() {
  plainNote();
  const k = kept();
  if (!k) {
    loginView();
    return;
  }
  try {
    await start(k.account, { hash: fromBase64(k.hash) }, true, k.status ?? 0);
  } catch (e) {
    sessionStorage.removeItem(KEPT);
    loginView(e.message);
  }
}

main();
