// The contact list as the page shows it: the server's items (groups and
// contacts) with each contact's presence, sorted and filtered for display.
// Raises "change" whenever something visible changed.
import {
  CONTACT,
  GROUP,
  P_ACCOUNT,
  P_GROUP_NAME,
  P_NOT_AUTHORISED,
  P_SHOWN_NAME,
  isPlainContact,
  prop,
  propText,
} from "./proto-contacts.js";
import { STATUS_OFFLINE, statusKind } from "./texts.js";

const key = (account) => account.toLowerCase();
const byName = (a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" });

export class ContactList extends EventTarget {
  constructor() {
    super();
    this.items = new Map(); // id -> item
    this.presence = new Map(); // lower-cased account -> {status, statusText, avatarHash}
  }

  changed() {
    this.dispatchEvent(new Event("change"));
  }

  setItems(items) {
    this.items = new Map(items.map((i) => [i.id, i]));
    this.changed();
  }

  put(item) {
    this.items.set(item.id, item);
    this.changed();
  }

  remove(id) {
    this.items.delete(id);
    this.changed();
  }

  // A change the server made (an authorisation arrived, say).
  apply({ operation, item }) {
    if (operation === 2) this.remove(item.id);
    else this.put(item);
  }

  setOnline(p) {
    this.presence.set(key(p.account), p);
    this.changed();
  }

  setOffline(account) {
    const was = this.presence.get(key(account));
    // The picture stays known: it is shown while the contact is away too.
    this.presence.set(key(account), { account, status: STATUS_OFFLINE, statusText: "", avatarHash: was?.avatarHash ?? null });
    this.changed();
  }

  // ---- Views -------------------------------------------------------------------

  view(item) {
    const account = propText(item, P_ACCOUNT);
    const p = this.presence.get(key(account));
    const status = p?.status ?? STATUS_OFFLINE;
    return {
      id: item.id,
      parent: item.parent,
      account,
      name: propText(item, P_SHOWN_NAME) || account,
      authorised: prop(item, P_NOT_AUTHORISED) === undefined,
      status,
      statusText: p?.statusText ?? "",
      online: status !== STATUS_OFFLINE,
      kind: statusKind(status),
      avatarHash: p?.avatarHash ?? null,
      item,
    };
  }

  contacts() {
    return [...this.items.values()].filter(isPlainContact).map((i) => this.view(i));
  }

  byAccount(account) {
    return this.contacts().find((c) => key(c.account) === key(account)) ?? null;
  }

  byId(id) {
    const item = this.items.get(id);
    return item && item.type === CONTACT ? this.view(item) : null;
  }

  groups() {
    return [...this.items.values()]
      .filter((i) => i.type === GROUP)
      .map((i) => ({ id: i.id, name: propText(i, P_GROUP_NAME), item: i }))
      .sort(byName);
  }

  groupByName(name) {
    return this.groups().find((g) => g.name.toLowerCase() === name.toLowerCase()) ?? null;
  }

  // Sections for display: [{group (null: not in a group), contacts}], each
  // sorted online first, then by name; with a filter only matching contacts
  // (by shown name or account) and the groups holding them.
  sections(filter = "") {
    const f = filter.trim().toLowerCase();
    const match = (c) => !f || c.name.toLowerCase().includes(f) || c.account.toLowerCase().includes(f);
    const order = (a, b) => Number(b.online) - Number(a.online) || byName(a, b);
    const all = this.contacts().filter(match);
    const groups = this.groups();
    const known = new Set(groups.map((g) => g.id));
    const sections = groups.map((g) => ({ group: g, contacts: all.filter((c) => c.parent === g.id).sort(order) }));
    sections.push({ group: null, contacts: all.filter((c) => !known.has(c.parent)).sort(order) });
    return sections.filter((s) => s.contacts.length > 0 || (!f && s.group !== null));
  }
}
