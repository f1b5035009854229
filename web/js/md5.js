// MD5 as the protocol uses it: the password hash, the login proof and
// avatar hashes. The digest itself is Debian's blueimp-md5 (vendor/md5.js,
// loaded as a classic script before the modules, which makes it
// globalThis.md5).
import { concatBytes, utf8 } from "./bex.js";

const SALT = "ZEPHYRKLU";

function library() {
  if (typeof globalThis.md5 !== "function") throw new Error("vendor/md5.js is not loaded");
  return globalThis.md5;
}

// blueimp-md5 always UTF-8-encodes its input (through
// unescape(encodeURIComponent(s)), looked up at call time). For raw bytes
// that encoding is swapped, for the one synchronous call, for one that
// percent-escapes every byte, which unescape turns back into the same
// bytes.
function escapeEveryByte(s) {
  let out = "";
  for (let i = 0; i < s.length; i++) out += "%" + s.charCodeAt(i).toString(16).padStart(2, "0");
  return out;
}

// The 16 digest bytes of a byte array.
export function md5(bytes) {
  const digest = library();
  let binary = "";
  for (let i = 0; i < bytes.length; i += 8192) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 8192));
  }
  const utf8Encode = globalThis.encodeURIComponent;
  let raw;
  try {
    globalThis.encodeURIComponent = escapeEveryByte;
    raw = digest(binary, undefined, true);
  } finally {
    globalThis.encodeURIComponent = utf8Encode;
  }
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}

// MD5 of the lower-cased account name, the salt and the password, all UTF-8:
// what the server stores (Base64) and the login proof builds on.
// toLowerCase is Unicode's full mapping, as the server's lower-casing.
export function passwordHash(account, password) {
  return md5(concatBytes([utf8(account.toLowerCase()), utf8(SALT), utf8(password)]));
}

// The proof sent at login: MD5 of the password hash and the server's key text.
export function loginProof(hash, serverKey) {
  return md5(concatBytes([hash, utf8(serverKey)]));
}
