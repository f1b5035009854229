// Presence (family 0x0003) and messages (family 0x0004): requests to send
// and the server's packets read into plain objects.
import { Fields, fromUtf8, stlds, utf8, wtlds } from "./bex.js";

export const SET_CLIENT_INFO = 0x0003;
export const SET_STATUS = 0x0004;
export const ACTIVATE = 0x0005;
export const CONTACT_ONLINE = 0x0006;
export const CONTACT_OFFLINE = 0x0007;
export const OWN_INFO = 0x0009;

export const MSG_PARAMS = 0x0001;
export const MSG_PARAMS_REPLY = 0x0002;
export const OFFLINE_REQUEST = 0x0003;
export const OFFLINE_END = 0x0004;
export const OFFLINE_DELETE = 0x0005;
export const SEND = 0x0006;
export const DELIVER = 0x0007;
export const ACK = 0x0008;
export const NOTIFY = 0x0009;
export const MULTIPLE = 0x000c;

export const TEXT_MESSAGE = 1;
// Notification type 1 carries typing: 1 typing, 2 stopped.
export const TYPING_NOTIFICATION = 1;
export const TYPING = 1;
export const STOPPED = 2;

// What the page can take: text messages (type 1), notifications of type 1
// (typing) and avatars. Not encryption: it could not decrypt.
const CAPABILITIES = [1, 5, 6];
const CLIENT_TYPE = 1;
const CLIENT_NAME = "Korvel Web";
const CLIENT_VERSION = [1, 0, 48, 1, 0, 0, 0, 0];
const DETAIL_FLAGS = 0; // nothing of the contacts' client names and texts is shown

export function clientInfoRequest() {
  // A word list: the capabilities as big-endian words one after another.
  const words = new Uint8Array(CAPABILITIES.length * 2);
  CAPABILITIES.forEach((c, i) => words.set([c >> 8, c & 0xff], i * 2));
  return wtlds()
    .bytes(0x0001, words)
    .word(0x0002, CLIENT_TYPE)
    .text(0x0003, CLIENT_NAME)
    .bytes(0x0004, new Uint8Array(CLIENT_VERSION))
    .dword(0x0008, DETAIL_FLAGS)
    .toBytes();
}

export function statusRequest(status, statusText) {
  const w = wtlds().dword(0x0001, status);
  if (statusText) w.text(0x0002, statusText);
  return w.toBytes();
}

// Contact online: {account, status, statusText, avatarHash (16 bytes or null)}.
export function parseContactOnline(data) {
  const f = Fields.of(data).need(0x0001).need(0x0002);
  const hash = f.bytes(0x000c);
  return { account: f.text(0x0001), status: f.u32(0x0002), statusText: f.text(0x0003), avatarHash: hash.length === 16 ? hash : null };
}

export function parseContactOffline(data) {
  return Fields.of(data).need(0x0001).text(0x0001);
}

// Message parameters: {maxDataLen, stored, multiple (one text to several allowed)}.
export function parseMessageParams(data) {
  const f = Fields.of(data);
  return { maxDataLen: f.u32(0x0002, 8192), stored: f.u32(0x0003), multiple: f.u8(0x0004) !== 0 };
}

export function messageRequest(recipient, id, text) {
  return wtlds()
    .text(0x0001, recipient)
    .dword(0x0002, id)
    .dword(0x0003, TEXT_MESSAGE)
    .bytes(0x0004, utf8(text))
    .flag(0x0005) // ask for an acknowledgement: the page shows when it arrived
    .toBytes();
}

// A message: {sender, id, type, text, ackRequested, stored, at, system, multiple, encrypted}.
export function parseMessage(data) {
  const f = Fields.of(data).need(0x0001).need(0x0002).need(0x0004);
  return {
    sender: f.text(0x0001),
    id: f.u32(0x0002),
    type: f.u32(0x0003),
    text: fromUtf8(f.bytes(0x0004)),
    ackRequested: f.has(0x0005),
    encrypted: f.has(0x0006),
    stored: f.has(0x0007),
    at: f.date(0x0008),
    system: f.has(0x0009),
    multiple: f.has(0x000b),
  };
}

export function ackRequest(sender, id) {
  return wtlds().text(0x0001, sender).dword(0x0002, id).toBytes();
}

export function parseAck(data) {
  const f = Fields.of(data).need(0x0001).need(0x0002);
  return { account: f.text(0x0001), id: f.u32(0x0002) };
}

export function typingRequest(recipient, typing) {
  return wtlds()
    .text(0x0001, recipient)
    .dword(0x0002, TYPING_NOTIFICATION)
    .dword(0x0003, typing ? TYPING : STOPPED)
    .toBytes();
}

export function parseNotification(data) {
  const f = Fields.of(data).need(0x0001).need(0x0002).need(0x0003);
  return { sender: f.text(0x0001), type: f.u32(0x0002), value: f.u32(0x0003) };
}

// One text to several accounts (at most 31): the recipients as a list of
// sTLDs of type 1.
export function multipleRequest(recipients, text) {
  const list = stlds();
  for (const r of recipients) list.text(0x0001, r);
  return wtlds().bytes(0x0001, list.toBytes()).text(0x0002, text).toBytes();
}

export const MAX_MULTIPLE_RECIPIENTS = 31;

