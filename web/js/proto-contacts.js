// The contact list's wire forms: the serialized list, item properties
// (sTLD), and the requests and replies of family 0x0002.
import { Fields, fieldList, fromUtf8, readU32, stlds, utf8, wtlds } from "./bex.js";

export const GROUP = 1;
export const CONTACT = 2;

// Item properties.
export const P_GROUP_NAME = 0x0001;
export const P_ACCOUNT = 0x0002;
export const P_SHOWN_NAME = 0x0003;
export const P_PRIVACY = 0x0004;
export const P_NOT_AUTHORISED = 0x0005;
export const P_TRANSPORT_ID = 0x1001;

export const ADD_ITEM = 0x0007;
export const ADD_REPLY = 0x0008;
export const DELETE_ITEM = 0x0009;
export const DELETE_REPLY = 0x000a;
export const UPDATE_ITEM = 0x000b;
export const UPDATE_REPLY = 0x000c;
export const LIST_REQUEST = 0x0003;
export const LIST = 0x0004;
export const AUTH_REQUEST = 0x000d;
export const AUTH_REPLY = 0x000e;
export const AUTH_REVOKE = 0x000f;
export const STORED_AUTH_REQUEST = 0x0010;
export const STORED_AUTH_END = 0x0011;
export const STORED_AUTH_DELETE = 0x0012;
export const ITEM_CHANGED = 0x0013;

export const GRANTED = 1;
export const DENIED = 2;

// One item: {type, id, parent, props: [{type, value}]} with the
// properties in the order the server keeps them.
export function prop(item, type) {
  return item.props.find((p) => p.type === type)?.value;
}

export function propText(item, type) {
  const v = prop(item, type);
  return v === undefined ? "" : fromUtf8(v);
}

export function isPlainContact(item) {
  return item.type === CONTACT && prop(item, P_TRANSPORT_ID) === undefined;
}

// The list reply's serialized list: u32 count, then per item u16 type,
// u32 id, u32 parent, u32 property length and the property sTLDs.
export function parseList(bytes) {
  const items = [];
  if (bytes.length === 0) return items; // an empty list may come as nothing
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = v.getUint32(0);
  let at = 4;
  for (let i = 0; i < count; i++) {
    if (bytes.length - at < 14) throw new Error("contact list ends inside an item");
    const type = v.getUint16(at);
    const id = v.getUint32(at + 2);
    let parent = v.getUint32(at + 6);
    const len = v.getUint32(at + 10);
    at += 14;
    if (bytes.length - at < len) throw new Error("contact list ends inside an item");
    if (parent === id) parent = 0; // a self-parent means top level
    items.push({ type, id, parent, props: fieldList(bytes.subarray(at, at + len), false) });
    at += len;
  }
  return items;
}

export function parseListReply(data) {
  return parseList(Fields.of(data).bytes(0x0001));
}

// Item changed by the server: {operation (1 added, 2 deleted, 3 updated), item}.
export function parseItemChanged(data) {
  const f = Fields.of(data).need(0x0001).need(0x0003);
  return {
    operation: f.u16(0x0001),
    item: { type: f.u16(0x0002), id: f.u32(0x0003), parent: f.u32(0x0004), props: fieldList(f.bytes(0x0005), false) },
  };
}

export function propsBytes(props) {
  const w = stlds();
  for (const p of props) w.bytes(p.type, p.value);
  return w.toBytes();
}

export function groupProps(name) {
  return [{ type: P_GROUP_NAME, value: utf8(name) }];
}

// A new contact waits for the other side's authorisation, so it carries
// the not-authorised mark; privacy 0 (none).
export function contactProps(account, shownName) {
  return [
    { type: P_ACCOUNT, value: utf8(account) },
    { type: P_SHOWN_NAME, value: utf8(shownName || account) },
    { type: P_PRIVACY, value: new Uint8Array([0]) },
    { type: P_NOT_AUTHORISED, value: new Uint8Array(0) },
  ];
}

// The same properties with one replaced (the others, the marks the server
// insists stay as they are included, go back unchanged).
export function withProp(props, type, value) {
  return props.map((p) => (p.type === type ? { type, value } : p));
}

export function addItemRequest(type, parent, props) {
  return wtlds().word(0x0001, type).dword(0x0002, parent).bytes(0x0003, propsBytes(props)).toBytes();
}

export function deleteItemRequest(id) {
  return wtlds().dword(0x0001, id).toBytes();
}

// A move (parent given) and/or new properties.
export function updateItemRequest(id, { parent, props }) {
  const w = wtlds().dword(0x0001, id);
  if (parent !== undefined) w.dword(0x0002, parent);
  if (props !== undefined) w.bytes(0x0003, propsBytes(props));
  return w.toBytes();
}

export function authRequest(account, reason) {
  return wtlds().text(0x0001, account).text(0x0002, reason).toBytes();
}

export function authReply(account, granted) {
  return wtlds().text(0x0001, account).word(0x0002, granted ? GRANTED : DENIED).toBytes();
}

// A request, reply or revocation received, live or kept for us while we
// were away: {kind: "request"|"reply"|"revoke", sender, reason, granted, stored, at}.
export function parseAuthMessage(subtype, data) {
  const f = Fields.of(data).need(0x0001);
  const kind = { [AUTH_REQUEST]: "request", [AUTH_REPLY]: "reply", [AUTH_REVOKE]: "revoke" }[subtype];
  return {
    kind,
    sender: f.text(0x0001),
    reason: kind === "reply" ? "" : f.text(0x0002),
    granted: kind === "reply" && f.u16(0x0002) === GRANTED,
    stored: f.has(0x0003),
    at: f.date(0x0004),
  };
}

export function resultOf(data) {
  const f = Fields.of(data).need(0x0001);
  return { code: f.u16(0x0001), id: f.u32(0x0002) };
}

export function transportId(item) {
  const v = prop(item, P_TRANSPORT_ID);
  return v === undefined ? 0 : readU32(v);
}
