// A logged-in session with everything it knows: the contact list, the
// conversations, the parameters of the server; and every action a person
// can take, as requests. No page elements here (ui/ draws them).
//
// Events: "auth" (detail: an authorisation message received), "message"
// (detail: {message, from}), "own" (the own status or picture changed),
// "end" (detail: {text, byeReason}).
import { Fields, utf8 } from "./bex.js";
import { ContactList } from "./contacts.js";
import { Conversations } from "./chat.js";
import { md5 } from "./md5.js";
import * as cl from "./proto-contacts.js";
import * as det from "./proto-details.js";
import * as msg from "./proto-messages.js";
import { AVATARS, CONTACTS, DETAILS, MESSAGES, PRESENCE } from "./tarvo.js";
import * as texts from "./texts.js";

// Sending "still typing" again at most this often while the person types,
// and "stopped" after this long without a key.
const TYPING_RENEW_MS = 8000;
const TYPING_IDLE_MS = 5000;

export class Failed extends Error {}

function check(code, textOf) {
  if (code !== 0) throw new Failed(textOf(code));
}

export class Client extends EventTarget {
  constructor(session, account, history) {
    super();
    this.session = session;
    this.account = account;
    this.contacts = new ContactList();
    this.chats = new Conversations(history);
    this.status = 0;
    this.statusText = "";
    this.ownAvatar = null; // 16-byte hash
    this.params = { messages: { maxDataLen: 8192, multiple: false }, details: {}, avatars: { maxSize: 0 } };
    this.avatarCache = new Map(); // hash hex -> Promise<Uint8Array|null>
    this.typingOut = new Map(); // lower-cased account -> {sentAt, idleTimer}
    this.nextMessageId = 1 + (crypto.getRandomValues(new Uint32Array(1))[0] % 0x7fffffff);
    this.isRead = () => false; // the page says whether a conversation is in view
    session.addEventListener("bex", (e) => this.onBex(e.detail));
    session.addEventListener("end", (e) => {
      this.chats.clear();
      this.dispatchEvent(new CustomEvent("end", { detail: e.detail }));
    });
  }

  // Everything after login: describe the page to the server, learn its
  // limits and the contact list, go online, then fetch what was kept for us.
  async start(status, statusText) {
    const s = this.session;
    await this.chats.load();
    await s.request(PRESENCE, msg.SET_CLIENT_INFO, msg.clientInfoRequest(), msg.OWN_INFO);
    this.params.messages = msg.parseMessageParams((await s.request(MESSAGES, msg.MSG_PARAMS, undefined, msg.MSG_PARAMS_REPLY)).data);
    this.params.details = det.parseDetailsParams((await s.request(DETAILS, det.PARAMS, undefined, det.PARAMS_REPLY)).data);
    this.params.avatars = det.parseAvatarParams((await s.request(AVATARS, det.AVATAR_PARAMS, undefined, det.AVATAR_PARAMS_REPLY)).data);
    this.ownAvatar = this.params.avatars.ownHash;
    this.contacts.setItems(cl.parseListReply((await s.request(CONTACTS, cl.LIST_REQUEST, undefined, cl.LIST)).data));
    // Before activation, so that contacts see the chosen status at once.
    if (status !== 0 || statusText) s.send(PRESENCE, msg.SET_STATUS, msg.statusRequest(status, statusText));
    this.status = status;
    this.statusText = statusText;
    s.send(PRESENCE, msg.ACTIVATE);
    await this.fetchStored();
    this.dispatchEvent(new Event("own"));
  }

  // Authorisation messages and offline messages the server kept while we
  // were away; once shown they are deleted there.
  async fetchStored() {
    const s = this.session;
    const auths = await s.collect(CONTACTS, cl.STORED_AUTH_REQUEST, undefined, (b) => [cl.AUTH_REQUEST, cl.AUTH_REPLY, cl.AUTH_REVOKE].includes(b.subtype) && Fields.of(b.data).has(0x0003), cl.STORED_AUTH_END);
    for (const b of auths.items) this.onAuth(b);
    if (auths.items.length > 0) s.send(CONTACTS, cl.STORED_AUTH_DELETE);
    // A live message may carry the same request id; stored ones are marked.
    const offline = await s.collect(MESSAGES, msg.OFFLINE_REQUEST, undefined, (b) => b.subtype === msg.DELIVER && Fields.of(b.data).has(0x0007), msg.OFFLINE_END);
    for (const b of offline.items) this.onMessage(b);
    if (offline.items.length > 0) s.send(MESSAGES, msg.OFFLINE_DELETE);
  }

  logout() {
    for (const t of this.typingOut.values()) clearTimeout(t.idleTimer);
    this.session.close();
  }

  // ---- What the server sends unasked ------------------------------------------------

  onBex(b) {
    try {
      if (b.type === PRESENCE && b.subtype === msg.CONTACT_ONLINE) this.contacts.setOnline(msg.parseContactOnline(b.data));
      else if (b.type === PRESENCE && b.subtype === msg.CONTACT_OFFLINE) this.contacts.setOffline(msg.parseContactOffline(b.data));
      else if (b.type === MESSAGES && b.subtype === msg.DELIVER) this.onMessage(b);
      else if (b.type === MESSAGES && b.subtype === msg.ACK) {
        const a = msg.parseAck(b.data);
        this.chats.acknowledged(a.account, a.id);
      } else if (b.type === MESSAGES && b.subtype === msg.NOTIFY) this.onNotification(b);
      else if (b.type === CONTACTS && b.subtype === cl.ITEM_CHANGED) this.contacts.apply(cl.parseItemChanged(b.data));
      else if (b.type === CONTACTS && [cl.AUTH_REQUEST, cl.AUTH_REPLY, cl.AUTH_REVOKE].includes(b.subtype)) this.onAuth(b);
    } catch (e) {
      // One unreadable packet is not worth ending the session over.
      console.warn("ignored a packet the page could not read", b, e);
    }
  }

  onMessage(b) {
    const m = msg.parseMessage(b.data);
    if (m.type !== msg.TEXT_MESSAGE) return; // the page announced only text messages
    if (m.ackRequested && !m.stored) this.session.send(MESSAGES, msg.ACK, msg.ackRequest(m.sender, m.id));
    this.chats.addIncoming(m, this.isRead(m.sender));
    this.dispatchEvent(new CustomEvent("message", { detail: m }));
  }

  onNotification(b) {
    const n = msg.parseNotification(b.data);
    if (n.type !== msg.TYPING_NOTIFICATION) return;
    if (n.value === msg.TYPING) this.chats.startTyping(n.sender);
    else if (n.value === msg.STOPPED) this.chats.stopTyping(n.sender);
  }

  onAuth(b) {
    this.dispatchEvent(new CustomEvent("auth", { detail: cl.parseAuthMessage(b.subtype, b.data) }));
  }

  // ---- Messages -----------------------------------------------------------------------

  takeMessageId() {
    const id = this.nextMessageId;
    // 0 is invalid and 0xFFFFFFFF marks copies of a text sent to several.
    this.nextMessageId = id >= 0xfffffffd ? 1 : id + 1;
    return id;
  }

  checkLength(text) {
    const bytes = utf8(text).length;
    if (bytes === 0) throw new Failed("The message is empty.");
    if (bytes > this.params.messages.maxDataLen) throw new Failed(`The message is too long: this server takes at most ${this.params.messages.maxDataLen} bytes.`);
  }

  sendText(account, text) {
    this.checkLength(text);
    const id = this.takeMessageId();
    this.session.send(MESSAGES, msg.SEND, msg.messageRequest(account, id, text));
    this.chats.addOutgoing(account, id, text);
    this.typing(account, false);
  }

  get canSendToSeveral() {
    return this.params.messages.multiple;
  }

  sendToSeveral(accounts, text) {
    if (accounts.length === 0) throw new Failed("Choose at least one contact.");
    if (accounts.length > msg.MAX_MULTIPLE_RECIPIENTS) throw new Failed(`One message can go to at most ${msg.MAX_MULTIPLE_RECIPIENTS} contacts.`);
    this.checkLength(text);
    this.session.send(MESSAGES, msg.MULTIPLE, msg.multipleRequest(accounts, text));
    // Copies carry no id of ours, so no acknowledgement comes back.
    for (const a of accounts) this.chats.addOutgoing(a, 0xffffffff, text, true);
  }

  // Called on every key in a conversation (true) and when it is sent or
  // left (false); sends typing notices sparingly.
  typing(account, active) {
    const k = account.toLowerCase();
    const t = this.typingOut.get(k);
    if (!active) {
      if (!t) return;
      clearTimeout(t.idleTimer);
      this.typingOut.delete(k);
      this.notify(account, false);
      return;
    }
    const now = Date.now();
    const state = t ?? { sentAt: 0, idleTimer: 0 };
    if (now - state.sentAt >= TYPING_RENEW_MS) {
      this.notify(account, true);
      state.sentAt = now;
    }
    clearTimeout(state.idleTimer);
    state.idleTimer = setTimeout(() => this.typing(account, false), TYPING_IDLE_MS);
    this.typingOut.set(k, state);
  }

  notify(account, typing) {
    if (this.session.isOpen) this.session.send(MESSAGES, msg.NOTIFY, msg.typingRequest(account, typing));
  }

  // ---- Status -------------------------------------------------------------------------

  setStatus(status, statusText) {
    this.session.send(PRESENCE, msg.SET_STATUS, msg.statusRequest(status, statusText));
    this.status = status;
    this.statusText = statusText;
    this.dispatchEvent(new Event("own"));
  }

  // ---- Contact list ---------------------------------------------------------------------

  async addItem(type, parent, props) {
    const r = cl.resultOf((await this.session.request(CONTACTS, cl.ADD_ITEM, cl.addItemRequest(type, parent, props), cl.ADD_REPLY)).data);
    check(r.code, texts.addItemResultText);
    const item = { type, id: r.id, parent, props };
    this.contacts.put(item);
    return item;
  }

  addGroup(name) {
    return this.addItem(cl.GROUP, 0, cl.groupProps(name.trim()));
  }

  // Adds the contact (unless it is there) and asks it for authorisation.
  async addContact(account, shownName, groupId, reason) {
    account = account.trim().toLowerCase();
    if (!account) throw new Failed("Please give the account name.");
    if (account === this.account.toLowerCase()) throw new Failed("That is your own account.");
    if (!this.contacts.byAccount(account)) await this.addItem(cl.CONTACT, groupId, cl.contactProps(account, shownName.trim()));
    this.askAuthorisation(account, reason);
  }

  askAuthorisation(account, reason) {
    this.session.send(CONTACTS, cl.AUTH_REQUEST, cl.authRequest(account, reason));
  }

  // Answers a request; a grant can also add the asker and ask back.
  async answerAuthorisation(account, grant, addBack) {
    this.session.send(CONTACTS, cl.AUTH_REPLY, cl.authReply(account, grant));
    if (grant && addBack && !this.contacts.byAccount(account)) await this.addContact(account, "", 0, "");
  }

  async removeItem(id) {
    const r = cl.resultOf((await this.session.request(CONTACTS, cl.DELETE_ITEM, cl.deleteItemRequest(id), cl.DELETE_REPLY)).data);
    check(r.code, texts.deleteItemResultText);
    this.contacts.remove(id);
  }

  async updateItem(item, change) {
    const r = cl.resultOf((await this.session.request(CONTACTS, cl.UPDATE_ITEM, cl.updateItemRequest(item.id, change), cl.UPDATE_REPLY)).data);
    check(r.code, texts.updateItemResultText);
    this.contacts.put({ ...item, parent: change.parent ?? item.parent, props: change.props ?? item.props });
  }

  moveContact(contact, groupId) {
    return this.updateItem(contact.item, { parent: groupId });
  }

  renameContact(contact, name) {
    return this.updateItem(contact.item, { props: cl.withProp(contact.item.props, cl.P_SHOWN_NAME, utf8(name.trim())) });
  }

  renameGroup(group, name) {
    return this.updateItem(group.item, { props: cl.groupProps(name.trim()) });
  }

  // ---- Details, search, password -------------------------------------------------------------

  async details(account) {
    const r = det.parseDetailsReply((await this.session.request(DETAILS, det.DETAILS_REQUEST, det.detailsRequest(account), det.DETAILS_REPLY)).data);
    if (r.result !== 0) throw new Failed(texts.detailsResultText(r.result));
    return r;
  }

  async updateDetails(values) {
    const f = Fields.of((await this.session.request(DETAILS, det.UPDATE, det.updateRequest(this.account, values), det.UPDATE_REPLY)).data);
    check(f.need(0x0001).u16(0x0001), texts.updateDetailsResultText);
  }

  async changePassword(current, next) {
    const f = Fields.of((await this.session.request(DETAILS, det.CHANGE_SECURE, det.changePasswordRequest(this.account, current, next), det.CHANGE_SECURE_REPLY)).data);
    check(f.need(0x0001).u16(0x0001), texts.changePasswordResultText);
  }

  // Resolves with {hits, total}; asking the same again gives the next page.
  // The answer is one reply per hit, the last one marked.
  async search(criteria) {
    const id = this.session.send(DETAILS, det.SEARCH, det.searchRequest(criteria));
    const replies = [];
    await this.session.waitFor((b) => {
      if (b.id !== id || b.type !== DETAILS || b.subtype !== det.SEARCH_REPLY) return false;
      replies.push(det.parseSearchReply(b.data));
      return replies.at(-1).last ? true : "taken";
    });
    const result = replies[0].result;
    if (result === 1) return { hits: [], total: 0 };
    if (result !== 0) throw new Failed(texts.searchResultText(result));
    return { hits: replies.filter((r) => r.result === 0), total: replies.at(-1).total };
  }

  // ---- Avatars ----------------------------------------------------------------------------------

  // The picture (PNG bytes) of a hash, or null; asked once per hash.
  avatar(hash) {
    const k = Array.from(hash).join(",");
    if (!this.avatarCache.has(k)) {
      const p = this.session
        .request(AVATARS, det.AVATAR_REQUEST, det.avatarRequest(hash), det.AVATAR_REPLY)
        .then((b) => {
          const r = det.parseAvatarReply(b.data);
          return r.result === 0 ? r.picture : null;
        })
        .catch(() => null);
      this.avatarCache.set(k, p);
    }
    return this.avatarCache.get(k);
  }

  async setAvatar(png) {
    if (png.length > this.params.avatars.maxSize) throw new Failed(texts.setAvatarResultText(4));
    const f = Fields.of((await this.session.request(AVATARS, det.SET_AVATAR, det.setAvatarRequest(png), det.SET_AVATAR_REPLY)).data);
    check(f.need(0x0001).u16(0x0001), texts.setAvatarResultText);
    this.ownAvatar = md5(png);
    this.avatarCache.set(Array.from(this.ownAvatar).join(","), Promise.resolve(png));
    this.dispatchEvent(new Event("own"));
  }

  async removeAvatar() {
    const f = Fields.of((await this.session.request(AVATARS, det.SET_AVATAR, det.removeAvatarRequest(), det.SET_AVATAR_REPLY)).data);
    check(f.need(0x0001).u16(0x0001), texts.setAvatarResultText);
    this.ownAvatar = null;
    this.dispatchEvent(new Event("own"));
  }
}
