// Conversations: the messages exchanged with each account, their delivery
// state, unread counts and who is typing. Raises "change" with
// detail.account when a conversation changed.
const key = (account) => account.toLowerCase();

// A typing notice that is not renewed ends by itself after this long (the
// other side renews it while the person keeps typing).
const TYPING_EXPIRY_MS = 20000;

export class Conversations extends EventTarget {
  constructor(history = null) {
    super();
    this.history = history; // History, or null to keep nothing on the device
    this.byPeer = new Map(); // lower-cased account -> [message]
    this.unread = new Map();
    this.typing = new Map(); // lower-cased account -> expiry timer
  }

  changed(account) {
    this.dispatchEvent(new CustomEvent("change", { detail: { account: key(account) } }));
  }

  async load() {
    if (!this.history) return;
    const records = await this.history.all();
    records.sort((a, b) => a.at - b.at);
    for (const r of records) this.list(r.peer).push(r);
  }

  list(account) {
    const k = key(account);
    if (!this.byPeer.has(k)) this.byPeer.set(k, []);
    return this.byPeer.get(k);
  }

  add(message) {
    this.list(message.peer).push(message);
    this.history?.put(message);
    this.changed(message.peer);
  }

  // A message received: {sender, id, text, stored, at (Unix seconds), multiple}.
  addIncoming(m, read) {
    const at = m.at ? m.at * 1000 : Date.now();
    // Counted before the change is announced, so that it shows with it.
    if (!read) this.unread.set(key(m.sender), this.unreadOf(m.sender) + 1);
    // A message ends the typing; the change below shows both.
    clearTimeout(this.typing.get(key(m.sender)));
    this.typing.delete(key(m.sender));
    this.add({ key: `${key(m.sender)}:in:${m.id}:${at}`, peer: key(m.sender), dir: "in", id: m.id, text: m.text, at, stored: m.stored, multiple: m.multiple });
  }

  // A message sent, waiting for its acknowledgement.
  addOutgoing(peer, id, text, multiple = false) {
    // Copies sent to several share one id: the time tells them apart.
    const at = Date.now();
    this.add({ key: `${key(peer)}:out:${id}:${at}`, peer: key(peer), dir: "out", id, text, at, state: "sent", multiple });
  }

  acknowledged(peer, id) {
    const m = this.list(peer).find((x) => x.dir === "out" && x.id === id);
    if (!m || m.state === "delivered") return;
    m.state = "delivered";
    this.history?.put(m);
    this.changed(peer);
  }

  // Everyone a conversation was had with.
  peers() {
    return [...this.byPeer.keys()];
  }

  unreadOf(account) {
    return this.unread.get(key(account)) ?? 0;
  }

  markRead(account) {
    if (this.unreadOf(account) === 0) return;
    this.unread.delete(key(account));
    this.changed(account);
  }

  isTyping(account) {
    return this.typing.has(key(account));
  }

  startTyping(account) {
    clearTimeout(this.typing.get(key(account)));
    this.typing.set(key(account), setTimeout(() => this.stopTyping(account), TYPING_EXPIRY_MS));
    this.changed(account);
  }

  stopTyping(account) {
    if (!this.typing.has(key(account))) return;
    clearTimeout(this.typing.get(key(account)));
    this.typing.delete(key(account));
    this.changed(account);
  }

  clear() {
    for (const t of this.typing.values()) clearTimeout(t);
    this.typing.clear();
    this.history?.close();
  }
}
