// User details, search and the password change (family 0x0005) and
// avatars (family 0x0006).
import { Fields, i64Bytes, readU8, wireToUnix, wtlds } from "./bex.js";
import { md5 } from "./md5.js";

export const PARAMS = 0x0001;
export const PARAMS_REPLY = 0x0002;
export const DETAILS_REQUEST = 0x0003;
export const DETAILS_REPLY = 0x0004;
export const UPDATE = 0x0005;
export const UPDATE_REPLY = 0x0006;
export const SEARCH = 0x0007;
export const SEARCH_REPLY = 0x0008;
export const CHANGE_SECURE = 0x0009;
export const CHANGE_SECURE_REPLY = 0x000a;

export const AVATAR_PARAMS = 0x0001;
export const AVATAR_PARAMS_REPLY = 0x0002;
export const AVATAR_REQUEST = 0x0003;
export const AVATAR_REPLY = 0x0004;
export const SET_AVATAR = 0x0005;
export const SET_AVATAR_REPLY = 0x0006;

// The details a person sees and edits, with their field in a details
// reply; an update carries the same detail two numbers lower. Numeric codes
// whose meaning belongs to other clients (country, languages, gender) are
// left alone: an update only carries what it changes.
export const DETAIL_FIELDS = [
  { key: "nick", wire: 0x0004, label: "Nickname" },
  { key: "firstName", wire: 0x0005, label: "First name" },
  { key: "lastName", wire: 0x0006, label: "Last name" },
  { key: "birthDate", wire: 0x000f, label: "Birth date", kind: "date" },
  { key: "city", wire: 0x0009, label: "City" },
  { key: "region", wire: 0x0008, label: "Region or state" },
  { key: "email", wire: 0x0013, label: "Public e-mail" },
  { key: "homepage", wire: 0x0010, label: "Home page" },
  { key: "cellPhone", wire: 0x0017, label: "Mobile phone" },
  { key: "company", wire: 0x001a, label: "Company" },
  { key: "department", wire: 0x001b, label: "Department" },
  { key: "position", wire: 0x001c, label: "Position" },
  { key: "interests", wire: 0x0012, label: "Interests" },
  { key: "about", wire: 0x0011, label: "About", kind: "long" },
  { key: "hideOnline", wire: 0x0019, label: "Hide that I am online from searches", kind: "flag", ownOnly: true },
];
const UPDATE_SHIFT = 2;

// Details parameters: {maxField, maxAbout, allowPassword, changeUrl}.
export function parseDetailsParams(data) {
  const f = Fields.of(data);
  return { maxField: f.u32(0x0002), maxAbout: f.u32(0x0003), allowPassword: f.u8(0x0005) !== 0, changeUrl: f.text(0x0006) };
}

export function detailsRequest(account) {
  return wtlds().text(0x0001, account).toBytes();
}

// Details reply: {result, account, secureEmail, values: {key: value}}; a
// date as "YYYY-MM-DD" (or ""), a flag as a boolean.
export function parseDetailsReply(data) {
  const f = Fields.of(data).need(0x0001);
  const values = {};
  for (const d of DETAIL_FIELDS) {
    if (!f.has(d.wire)) continue;
    if (d.kind === "date") values[d.key] = unixToDay(wireToUnix(f.bytes(d.wire)));
    else if (d.kind === "flag") values[d.key] = readU8(f.bytes(d.wire)) !== 0;
    else values[d.key] = f.text(d.wire);
  }
  return { result: f.u16(0x0001), account: f.text(0x0002), secureEmail: f.text(0x0003), values };
}

function unixToDay(seconds) {
  return seconds === 0 ? "" : new Date(seconds * 1000).toISOString().slice(0, 10);
}

function dayToUnix(day) {
  return day ? Math.floor(Date.parse(day + "T00:00:00Z") / 1000) : 0;
}

// An update carrying the given values (only those).
export function updateRequest(account, values) {
  const w = wtlds().text(0x0001, account);
  for (const d of DETAIL_FIELDS) {
    if (!(d.key in values)) continue;
    const type = d.wire - UPDATE_SHIFT;
    if (d.kind === "date") w.bytes(type, i64Bytes(dayToUnix(values[d.key])));
    else if (d.kind === "flag") w.byte(type, values[d.key] ? 1 : 0);
    else w.text(type, values[d.key]);
  }
  return w.toBytes();
}

export function changePasswordRequest(account, current, next) {
  return wtlds().text(0x0001, account).text(0x0002, current).text(0x0004, next).toBytes();
}

// A search by account name, by e-mail, or by names (whole texts), optionally
// only among those online now.
export function searchRequest({ account, email, nick, firstName, lastName, onlineOnly }) {
  const w = wtlds();
  if (account) return w.text(0x0001, account).toBytes();
  if (email) return w.text(0x0002, email).toBytes();
  if (nick) w.text(0x0003, nick);
  if (firstName) w.text(0x0004, firstName);
  if (lastName) w.text(0x0005, lastName);
  if (onlineOnly) w.flag(0x000e);
  return w.toBytes();
}

// One search reply: {result, account, nick, firstName, lastName, online, last, total}.
export function parseSearchReply(data) {
  const f = Fields.of(data).need(0x0001);
  return {
    result: f.u16(0x0001),
    account: f.text(0x0002),
    nick: f.text(0x0003),
    firstName: f.text(0x0004),
    lastName: f.text(0x0005),
    online: f.has(0x0008),
    last: f.has(0x0009),
    total: f.u32(0x000a),
  };
}

// Avatar parameters: {maxSize, ownHash (16 bytes or null)}.
export function parseAvatarParams(data) {
  const f = Fields.of(data);
  const own = f.bytes(0x0002);
  return { maxSize: f.u32(0x0001), ownHash: own.length === 16 ? own : null };
}

export function avatarRequest(hash) {
  return wtlds().bytes(0x0001, hash).toBytes();
}

// Avatar reply: {result (0 found), hash, picture}.
export function parseAvatarReply(data) {
  const f = Fields.of(data).need(0x0001);
  return { result: f.u16(0x0001), hash: f.bytes(0x0002), picture: f.bytes(0x0003) };
}

export function setAvatarRequest(png) {
  return wtlds().bytes(0x0001, md5(png)).bytes(0x0002, png).toBytes();
}

export function removeAvatarRequest() {
  return wtlds().bytes(0x0001, new Uint8Array(0)).toBytes();
}


