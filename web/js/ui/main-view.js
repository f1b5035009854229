// The logged-in page: the own account at the top, the contact list, the
// authorisation requests and the conversation, kept up to date from the
// client's events.
import { fillStatusSelect } from "./login.js";
import { makeActions } from "./actions.js";
import { Attention } from "./attention.js";
import { paintAvatar } from "./avatar.js";
import { forgetContactButtons, renderAuthRequests, renderContactList } from "./contact-list.js";
import { ConversationView } from "./conversation.js";
import { $, toast } from "./dom.js";

const lower = (s) => s.toLowerCase();

export class MainView {
  constructor(client, { onLogout, onCredentialsChanged }) {
    this.client = client;
    this.filter = "";
    this.requests = []; // authorisation requests not answered yet
    this.attention = new Attention(`Korvel – ${client.account}`);
    this.conversation = new ConversationView(client);
    this.actions = makeActions(client, { onLogout, onCredentialsChanged });
    forgetContactButtons(); // of an earlier login on this tab
    client.isRead = (account) => !document.hidden && this.conversation.account === lower(account);

    $("#login-view").hidden = true;
    $("#app-view").hidden = false;
    $("#app-view").classList.remove("chatting");
    $("#me-name").textContent = client.account;
    fillStatusSelect($("#me-status"), client.status);
    $("#filter").value = "";
    this.wire();
    this.listen();
    this.renderAll();
  }

  wire() {
    const c = this.client;
    $("#filter").oninput = (ev) => {
      this.filter = ev.target.value;
      this.renderList();
    };
    $("#me-status").onchange = (ev) => c.setStatus(Number(ev.target.value), $("#me-status-text").value.trim());
    $("#me-status-text").onkeydown = (ev) => {
      if (ev.key !== "Enter") return;
      c.setStatus(Number($("#me-status").value), ev.target.value.trim());
      toast("Status message set.");
    };
    $("#back").onclick = () => this.closeConversation();
    const peer = () => c.contacts.byAccount(this.conversation.account);
    const act = {
      "my-details": () => this.actions.myDetails(),
      "my-picture": () => this.actions.myPicture(),
      password: () => this.actions.password(),
      notifications: async () => {
        await this.attention.ask();
        this.renderOwn();
      },
      logout: () => this.actions.logout(),
      "add-contact": () => this.actions.addContact(),
      search: () => this.actions.search(),
      "add-group": () => this.actions.addGroup(),
      "send-several": () => this.actions.sendToSeveral(),
      "peer-details": () => this.actions.details(this.conversation.account),
      "peer-add": () => this.actions.addContact(this.conversation.account),
      "peer-rename": () => peer() && this.actions.renameContact(peer()),
      "peer-move": () => peer() && this.actions.moveContact(peer()),
      "peer-ask": () => peer() && this.actions.askAgain(peer()),
      "peer-remove": () => peer() && this.actions.removeContact(peer(), () => this.closeConversation()),
    };
    // One handler for every button that names its action; menus close
    // once an item is chosen.
    $("#app-view").onclick = (ev) => {
      const button = ev.target.closest("[data-action]");
      if (!button || !act[button.dataset.action]) return;
      button.closest("details")?.removeAttribute("open");
      act[button.dataset.action]();
    };
    // Esc also closes an open menu.
    $("#app-view").onkeydown = (ev) => {
      if (ev.key !== "Escape") return;
      const open = document.querySelector("#app-view details[open]");
      if (!open) return;
      open.removeAttribute("open");
      open.querySelector("summary").focus();
    };
  }

  listen() {
    const c = this.client;
    c.contacts.addEventListener("change", () => {
      this.renderList();
      if (this.conversation.account) this.conversation.renderHeader();
    });
    c.chats.addEventListener("change", (ev) => {
      if (ev.detail.account === this.conversation.account) {
        if (!document.hidden) c.chats.markRead(ev.detail.account);
        this.conversation.render();
      }
      this.renderList();
    });
    c.addEventListener("message", (ev) => {
      const m = ev.detail;
      const from = c.contacts.byAccount(m.sender)?.name ?? m.sender;
      if (!m.stored) this.attention.message(from, m.text);
    });
    c.addEventListener("auth", (ev) => this.onAuth(ev.detail));
    c.addEventListener("own", () => this.renderOwn());
    this.onVisible = () => {
      if (!document.hidden && this.conversation.account) c.chats.markRead(this.conversation.account);
    };
    document.addEventListener("visibilitychange", this.onVisible);
  }

  onAuth(m) {
    if (m.kind === "request") {
      this.requests = this.requests.filter((r) => lower(r.sender) !== lower(m.sender)).concat(m);
      this.renderRequests();
    } else if (m.kind === "reply") {
      toast(m.granted ? `${m.sender} authorised you.` : `${m.sender} declined your request.`);
    } else {
      toast(`${m.sender} withdrew your authorisation.`);
    }
  }

  async answer(request, grant, addBack) {
    this.requests = this.requests.filter((r) => r !== request);
    this.renderRequests();
    try {
      await this.client.answerAuthorisation(request.sender, grant, addBack);
      toast(grant ? `You authorised ${request.sender}.` : `You declined ${request.sender}.`);
    } catch (e) {
      toast(e.message);
    }
  }

  openConversation(account) {
    this.conversation.open(lower(account));
    this.client.chats.markRead(account);
    $("#app-view").classList.add("chatting");
    this.renderList();
  }

  closeConversation() {
    const was = this.conversation.account;
    this.conversation.close();
    $("#app-view").classList.remove("chatting");
    this.renderList();
    if (was) document.querySelector(`#contact-list .contact[data-account="${CSS.escape(was)}"]`)?.focus();
  }

  renderAll() {
    this.renderOwn();
    this.renderList();
    this.renderRequests();
    this.conversation.render();
  }

  renderOwn() {
    const c = this.client;
    $("#me-status").value = String(c.status);
    $("#me-status-text").value = c.statusText;
    paintAvatar($("#me-avatar"), c.account, c.ownAvatar, (h) => c.avatar(h));
    $("#menu-notifications").hidden = !this.attention.canAsk();
    $("#send-several").hidden = !c.canSendToSeveral;
  }

  renderList() {
    renderContactList(this.client, {
      filter: this.filter,
      selected: this.conversation.account,
      onOpen: (account) => this.openConversation(account),
      actions: this.actions,
    });
  }

  renderRequests() {
    renderAuthRequests(this.requests, (r, grant, addBack) => this.answer(r, grant, addBack));
  }

  stop() {
    document.removeEventListener("visibilitychange", this.onVisible);
    this.attention.stop();
    this.conversation.close();
    $("#app-view").onclick = null;
    $("#app-view").onkeydown = null;
  }
}
