// Getting into a session: hello and login (with the password, or with the
// stored password hash after a reload), and registration, which the server
// serves on a connection of its own that it closes after its answer.
import { Fields, toBase64, utf8, wtlds } from "./bex.js";
import { loginProof, passwordHash } from "./md5.js";
import { COMMON, Session, SessionEnded } from "./tarvo.js";
import { helloErrorText, loginErrorText, registerResultText } from "./texts.js";

const HELLO = 0x0001;
const HELLO_REPLY = 0x0002;
const LOGIN = 0x0003;
const LOGIN_REPLY = 0x0004;
const REGISTER = 0x0008;
const REGISTER_REPLY = 0x0009;

// A refusal to show the person as it is.
export class Refused extends Error {}

// Logs in and resolves with {session, hash}. credentials holds
// the password, or the password hash (16 bytes) kept from an earlier login.
export async function login(url, account, credentials) {
  const session = new Session(url);
  await session.open();
  try {
    const hello = Fields.of(
      (await session.request(COMMON, HELLO, wtlds().text(0x0001, account).toBytes(), [HELLO_REPLY, LOGIN_REPLY])).data,
    );
    if (hello.has(0x0001)) throw new Refused(helloErrorText(hello.u16(0x0001)));
    if (hello.has(0x0003)) throw new Refused(`This server sends your account to ${hello.text(0x0003)}:${hello.u32(0x0004)}.`);
    const hash = credentials.hash ?? passwordHash(account, credentials.password);
    const request = wtlds().text(0x0001, account);
    if (hello.has(0x0007)) {
      // The server checks a domain password itself and needs it as such.
      if (credentials.password === undefined) throw new Refused("Please enter your password again.");
      request.text(0x0003, toBase64(utf8(credentials.password)));
    } else if (hello.has(0x0002)) {
      request.bytes(0x0002, loginProof(hash, hello.text(0x0002)));
    } else {
      throw new Refused("The server's greeting was not understood.");
    }
    const reply = Fields.of((await session.request(COMMON, LOGIN, request.toBytes(), LOGIN_REPLY)).data);
    if (reply.has(0x0001)) {
      let text = loginErrorText(reply.u16(0x0001));
      if (reply.has(0x0007)) text += ` If you forgot it: ${reply.text(0x0007)}`;
      throw new Refused(text);
    }
    if (reply.has(0x0004)) throw new Refused(`This server sends your account to ${reply.text(0x0004)}:${reply.u32(0x0005)}.`);
    return { session, hash };
  } catch (e) {
    session.close();
    throw e;
  }
}

// The registration greeting: resolves with {session, enabled, url}; the
// session waits for the register request.
async function registrationHello(url) {
  const session = new Session(url);
  await session.open();
  try {
    const f = Fields.of((await session.request(COMMON, HELLO, wtlds().flag(0x0003).toBytes(), HELLO_REPLY)).data);
    if (f.has(0x0001)) throw new Refused(helloErrorText(f.u16(0x0001)));
    return { session, enabled: f.u8(0x0005) !== 0, url: f.text(0x0006) };
  } catch (e) {
    session.close();
    throw e;
  }
}

// Whether the server takes registrations: {enabled, url}.
export async function registrationOpen(url) {
  const r = await registrationHello(url);
  r.session.close();
  return { enabled: r.enabled, url: r.url };
}

// Creates the account; resolves when it exists, throws Refused otherwise.
export async function register(url, account, password, email) {
  const { session, url: where } = await registrationHello(url);
  try {
    const request = wtlds().text(0x0001, account).text(0x0002, password);
    if (email) request.text(0x0003, email);
    const f = Fields.of((await session.request(COMMON, REGISTER, request.toBytes(), REGISTER_REPLY)).data);
    const code = f.need(0x0001).u16(0x0001);
    if (code === 0) return;
    let text = registerResultText(code);
    if (code === 3) text += " " + nameRules(f);
    if (code === 1 && where) text += ` You can register at ${where}`;
    throw new Refused(text);
  } catch (e) {
    if (e instanceof SessionEnded) throw new Refused(`Registration failed: ${e.message}`);
    throw e;
  } finally {
    session.close();
  }
}

// The naming rules the server sends with a refused name.
function nameRules(f) {
  const parts = [`It needs at least ${f.u32(0x0005)} characters`];
  if (f.text(0x0002)) parts.push(`only from "${f.text(0x0002)}"`);
  if (f.text(0x0003)) parts.push(`not starting with one of "${f.text(0x0003)}"`);
  if (f.text(0x0004)) parts.push(`not ending with one of "${f.text(0x0004)}"`);
  return parts.join(", ") + ".";
}
