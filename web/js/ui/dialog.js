// Modal dialogs built on <dialog>: Esc closes them (the browser's own
// cancel), focus moves in and returns to where it was.
import { $, el } from "./dom.js";

function open(dialog) {
  const back = document.activeElement;
  document.body.append(dialog);
  dialog.addEventListener("close", () => {
    dialog.remove();
    back?.focus?.();
  });
  dialog.showModal();
  return dialog;
}

function field(f) {
  const common = { name: f.name, required: f.required, autocomplete: f.autocomplete ?? "off" };
  if (f.type === "select") {
    return el("label", {}, f.label, el("select", common, f.options.map((o) => el("option", { value: o.value, selected: String(o.value) === String(f.value) }, o.label))));
  }
  if (f.type === "checkbox") {
    return el("label", { class: "check" }, el("input", { ...common, type: "checkbox", checked: !!f.value }), f.label);
  }
  if (f.type === "checks") {
    return el("fieldset", { class: "checks" }, el("legend", {}, f.label), f.options.map((o) => el("label", { class: "check" }, el("input", { type: "checkbox", name: f.name, value: o.value }), o.label)));
  }
  if (f.type === "textarea") return el("label", {}, f.label, el("textarea", { ...common, rows: 4 }, f.value ?? ""));
  return el("label", {}, f.label, el("input", { ...common, type: f.type ?? "text", value: f.value ?? "", maxlength: f.maxlength }));
}

function values(form, fields) {
  const out = {};
  for (const f of fields) {
    if (f.type === "checks") out[f.name] = [...form.querySelectorAll(`input[name="${f.name}"]:checked`)].map((i) => i.value);
    else if (f.type === "checkbox") out[f.name] = form.elements[f.name].checked;
    else out[f.name] = form.elements[f.name].value;
  }
  return out;
}

// A form in a dialog. submit(values) may throw: its message is shown and the
// dialog stays; a value it returns is shown as a success. extra: elements
// placed under the fields (a preview, a list).
export function formDialog({ title, intro, fields = [], submitLabel = "OK", submit, extra = [] }) {
  const message = el("p", { class: "message", role: "alert" });
  const form = el(
    "form",
    {},
    intro ? el("p", {}, intro) : null,
    fields.map(field),
    extra,
    message,
    el("div", { class: "buttons" }, el("button", { type: "button", value: "cancel", onclick: () => dialog.close() }, "Cancel"), el("button", { type: "submit", class: "primary" }, submitLabel)),
  );
  const dialog = el("dialog", { "aria-label": title }, el("h2", {}, title), form);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    message.textContent = "";
    message.classList.remove("ok");
    const button = $('button[type="submit"]', form);
    button.disabled = true;
    try {
      const done = await submit(values(form, fields), form);
      if (typeof done === "string") {
        message.textContent = done;
        message.classList.add("ok");
      } else dialog.close();
    } catch (e) {
      message.textContent = e.message;
    } finally {
      button.disabled = false;
    }
  });
  return open(dialog);
}

// Facts to read: rows of [label, value].
export function infoDialog(title, rows, extra = []) {
  const dialog = el(
    "dialog",
    { "aria-label": title },
    el("h2", {}, title),
    extra,
    el("dl", {}, rows.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)])),
    el("div", { class: "buttons" }, el("button", { type: "button", class: "primary", onclick: () => dialog.close() }, "Close")),
  );
  return open(dialog);
}
