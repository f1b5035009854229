// The wire format: BEX packets (17-byte header, then data) and the typed
// fields inside them, wTLD (32-bit type and length) and sTLD (16-bit). Every
// integer on the wire is big-endian. Pure functions over Uint8Array; the
// connection that uses them is tarvo.js.

export const HEADER_LEN = 17;
export const MAX_DATA_LEN = 131072;
const MARKER = 0x23; // "#"

const utf8Encoder = new TextEncoder();
// Not fatal: a peer's broken UTF-8 is shown with replacement characters
// rather than losing the whole packet.
const utf8Decoder = new TextDecoder("utf-8");

export class BexError extends Error {}

export function utf8(text) {
  return utf8Encoder.encode(text);
}

export function fromUtf8(bytes) {
  return utf8Decoder.decode(bytes);
}

export function concatBytes(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// ---- Values -----------------------------------------------------------------

export function u16Bytes(v) {
  return new Uint8Array([(v >>> 8) & 0xff, v & 0xff]);
}

export function u32Bytes(v) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, v >>> 0);
  return b;
}

export function i64Bytes(v) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigInt64(0, BigInt(v));
  return b;
}

function view(bytes) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

// Integers of a field must have exactly their width: anything else is a
// malformed packet, as the server treats it.
function checkWidth(bytes, width) {
  if (bytes.length !== width) throw new BexError(`field of ${bytes.length} bytes where ${width} belong`);
}

export function readU8(bytes) {
  checkWidth(bytes, 1);
  return bytes[0];
}

export function readU16(bytes) {
  checkWidth(bytes, 2);
  return view(bytes).getUint16(0);
}

export function readU32(bytes) {
  checkWidth(bytes, 4);
  return view(bytes).getUint32(0);
}

export function readI64(bytes) {
  checkWidth(bytes, 8);
  return view(bytes).getBigInt64(0);
}

const UNIX_RANGE = 0xffffffffn;
const UNIX_EPOCH_DAYS = 25569; // 1970-01-01 as a day count from 1899-12-30
const NEGATIVE_DOUBLE_MASK = 0x7fffffffffffffffn;

// A date-time field as Unix seconds (0: none). The wire has two forms: Unix
// seconds, and outside their range the bits of a day-count double (with the
// bits below the sign inverted when it is negative).
export function wireToUnix(bytes) {
  const wire = readI64(bytes);
  if (wire >= -UNIX_RANGE && wire <= UNIX_RANGE) return Number(wire);
  let bits = BigInt.asUintN(64, wire);
  if (wire < 0n) bits ^= NEGATIVE_DOUBLE_MASK;
  const b = new DataView(new ArrayBuffer(8));
  b.setBigUint64(0, bits);
  const days = b.getFloat64(0);
  if (!Number.isFinite(days) || days === 0) return 0;
  return Math.trunc((days - UNIX_EPOCH_DAYS) * 86400);
}

// ---- Typed fields -------------------------------------------------------------

// Builds a sequence of wTLD (wide) or sTLD (short) fields.
export class FieldWriter {
  constructor(wide = true) {
    this.wide = wide;
    this.parts = [];
  }

  bytes(type, value) {
    const head = new Uint8Array(this.wide ? 8 : 4);
    const v = view(head);
    if (this.wide) {
      v.setUint32(0, type);
      v.setUint32(4, value.length);
    } else {
      v.setUint16(0, type);
      // A short field cannot say 65536 or more: such a value goes as an
      // empty field, as the server writes it.
      if (value.length > 0xffff) value = new Uint8Array(0);
      v.setUint16(2, value.length);
    }
    this.parts.push(head, value);
    return this;
  }

  text(type, s) {
    return this.bytes(type, utf8(s));
  }
  byte(type, v) {
    return this.bytes(type, new Uint8Array([v & 0xff]));
  }
  word(type, v) {
    return this.bytes(type, u16Bytes(v));
  }
  dword(type, v) {
    return this.bytes(type, u32Bytes(v));
  }
  qword(type, v) {
    return this.bytes(type, i64Bytes(v));
  }
  flag(type) {
    return this.bytes(type, new Uint8Array(0));
  }

  toBytes() {
    return concatBytes(this.parts);
  }
}

export function wtlds() {
  return new FieldWriter(true);
}

export function stlds() {
  return new FieldWriter(false);
}

// Every field of a block in order: [{type, value}]. Data that end inside a
// field throw.
export function fieldList(bytes, wide = true) {
  const head = wide ? 8 : 4;
  const v = view(bytes);
  const out = [];
  let at = 0;
  while (at < bytes.length) {
    if (bytes.length - at < head) throw new BexError("data end inside a field header");
    const type = wide ? v.getUint32(at) : v.getUint16(at);
    const len = wide ? v.getUint32(at + 4) : v.getUint16(at + 2);
    at += head;
    if (bytes.length - at < len) throw new BexError("data end inside a field");
    out.push({ type, value: bytes.subarray(at, at + len) });
    at += len;
  }
  return out;
}

// The fields of a reply by type (a repeated field keeps the last value, as
// the server reads requests), with readers that check the width.
export class Fields {
  constructor(bytes, wide = true) {
    this.map = new Map();
    for (const f of fieldList(bytes, wide)) this.map.set(f.type, f.value);
  }
  static of(bytes) {
    return new Fields(bytes, true);
  }
  has(type) {
    return this.map.has(type);
  }
  bytes(type) {
    return this.map.get(type) ?? new Uint8Array(0);
  }
  text(type) {
    return fromUtf8(this.bytes(type));
  }
  // Integers: def when the field is absent.
  u8(type, def = 0) {
    return this.has(type) ? readU8(this.bytes(type)) : def;
  }
  u16(type, def = 0) {
    return this.has(type) ? readU16(this.bytes(type)) : def;
  }
  u32(type, def = 0) {
    return this.has(type) ? readU32(this.bytes(type)) : def;
  }
  date(type) {
    return this.has(type) ? wireToUnix(this.bytes(type)) : 0;
  }
  // A field the reply cannot do without.
  need(type) {
    if (!this.has(type)) throw new BexError(`required field ${type} missing`);
    return this;
  }
}

// ---- Packets ------------------------------------------------------------------

export function encodeBex(seq, type, subtype, requestId, data) {
  if (data.length > MAX_DATA_LEN) throw new BexError("packet data too long");
  const out = new Uint8Array(HEADER_LEN + data.length);
  const v = view(out);
  out[0] = MARKER;
  v.setUint32(1, seq >>> 0);
  v.setUint16(5, type);
  v.setUint16(7, subtype);
  v.setUint32(9, requestId >>> 0);
  v.setUint32(13, data.length);
  out.set(data, HEADER_LEN);
  return out;
}

// The packets of one WebSocket message, which always holds whole ones.
export function decodeBexes(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  const v = view(bytes);
  const out = [];
  let at = 0;
  while (at < bytes.length) {
    if (bytes.length - at < HEADER_LEN) throw new BexError("message ends inside a packet header");
    if (bytes[at] !== MARKER) throw new BexError("packet without its marker");
    const len = v.getUint32(at + 13);
    if (len > MAX_DATA_LEN) throw new BexError("packet data too long");
    if (bytes.length - at - HEADER_LEN < len) throw new BexError("message ends inside a packet");
    out.push({
      seq: v.getUint32(at + 1),
      type: v.getUint16(at + 5),
      subtype: v.getUint16(at + 7),
      id: v.getUint32(at + 9),
      data: bytes.slice(at + HEADER_LEN, at + HEADER_LEN + len),
    });
    at += HEADER_LEN + len;
  }
  return out;
}

// ---- Hex and Base64 -------------------------------------------------------------

export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0").toUpperCase()).join("");
}

export function toBase64(bytes) {
  return btoa(String.fromCharCode(...bytes));
}

export function fromBase64(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}
