// The conversation pane: who it is with, the messages with their delivery
// state, whether the other side is typing, and the box to write in.
import { statusName } from "../texts.js";
import { paintAvatar } from "./avatar.js";
import { $, dayText, el, timeText, toast } from "./dom.js";

function stateText(m) {
  if (m.dir === "in") return m.stored ? "kept while you were away" : "";
  if (m.multiple) return "sent to several";
  return m.state === "delivered" ? "✓✓ delivered" : "✓ sent";
}

function bubble(m) {
  const state = stateText(m);
  return el(
    "li",
    { class: `bubble ${m.dir}`, "data-state": m.dir === "out" ? m.state : "in" },
    m.text,
    el("span", { class: "meta" }, timeText(m.at), state ? ` · ${state}` : ""),
  );
}

export class ConversationView {
  constructor(client) {
    this.client = client;
    this.account = null; // lower-cased account shown, or null
    const box = $("#compose");
    box.onkeydown = (ev) => {
      // Enter sends, Shift+Enter starts a new line (and so does a composing IME).
      if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        this.send();
      }
    };
    box.oninput = () => {
      if (this.account) client.typing(this.account, box.value.length > 0);
    };
    $("#composer").onsubmit = (ev) => {
      ev.preventDefault();
      this.send();
    };
  }

  send() {
    const box = $("#compose");
    const text = box.value;
    if (!this.account || text.trim() === "") return;
    try {
      this.client.sendText(this.account, text);
      box.value = "";
    } catch (e) {
      toast(e.message);
    }
  }

  open(account) {
    if (this.account && this.account !== account) this.client.typing(this.account, false);
    this.account = account;
    $("#compose").value = "";
    this.render();
    $("#compose").focus();
  }

  close() {
    if (this.account) this.client.typing(this.account, false);
    this.account = null;
    this.render();
  }

  render() {
    const showing = this.account !== null;
    $("#no-conversation").hidden = showing;
    for (const s of [".peer", "#messages", "#composer"]) $(s).hidden = !showing;
    if (!showing) {
      $("#typing").textContent = "";
      return;
    }
    this.renderHeader();
    this.renderMessages();
  }

  renderHeader() {
    const c = this.client.contacts.byAccount(this.account);
    const name = c?.name ?? this.account;
    $("#peer-name").textContent = name;
    $("#peer-status").textContent = !c ? "Not in your contacts" : !c.authorised ? "Has not authorised you yet" : statusName(c.status) + (c.statusText ? ` – ${c.statusText}` : "");
    paintAvatar($("#peer-avatar"), name, c?.avatarHash ?? null, (h) => this.client.avatar(h));
    $("#typing").textContent = this.client.chats.isTyping(this.account) ? `${name} is typing…` : "";
    $('[data-action="peer-ask"]').hidden = !c || c.authorised;
    $('[data-action="peer-add"]').hidden = !!c;
    for (const a of ["peer-rename", "peer-move", "peer-remove"]) $(`[data-action="${a}"]`).hidden = !c;
  }

  renderMessages() {
    const list = $("#messages");
    const stick = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
    const nodes = [];
    let day = "";
    for (const m of this.client.chats.list(this.account)) {
      const d = dayText(m.at);
      if (d !== day) nodes.push(el("li", { class: "day", role: "separator" }, d));
      day = d;
      nodes.push(bubble(m));
    }
    if (nodes.length === 0) nodes.push(el("li", { class: "day" }, "No messages yet."));
    list.replaceChildren(...nodes);
    // Follow new messages unless the person scrolled back to read.
    if (stick || nodes.length < 3) list.scrollTop = list.scrollHeight;
  }
}
