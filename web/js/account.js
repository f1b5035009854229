// Getting into a session: hello and login (with the password, or with the
// stored password hash after a reload), and registration, which the server
// serves on a connection of its own that it closes after its answer.
import { Fields, toBase64, utf8, wtlds } from "./bex.js";
import { loginProof, passwordHash } from "./md5.js";
import { BadRedirect, MAX_REDIRECTS, readRedirect, redirectUrl, tooManyText } from "./redirect.js";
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
// Redirects to other nodes are followed, at most MAX_REDIRECTS of them.
export async function login(url, account, credentials) {
  let cookie = null;
  for (let hops = 0; ; hops++) {
    const r = await loginOnce(url, account, credentials, cookie, hops > 0);
    if (!r.redirect) return r;
    if (hops === MAX_REDIRECTS) throw new Refused(tooManyText(r.redirect));
    url = redirectUrl(url, r.redirect.host, r.redirect.port);
    // A hello redirect keeps an earlier cookie: the node it names may be
    // the home the cookie was made for.
    if (r.redirect.cookie) cookie = r.redirect.cookie;
  }
}

// One hello and login: resolves with {session, hash} or with {redirect}.
async function loginOnce(url, account, credentials, cookie, redirected) {
  const session = new Session(url);
  try {
    await session.open();
  } catch (e) {
    if (redirected) throw new Refused(`The server sent your account to ${new URL(url).host}, which cannot be reached.`);
    throw e;
  }
  try {
    const hello = wtlds().text(0x0001, account);
    if (cookie) hello.bytes(0x0002, cookie);
    const first = await session.request(COMMON, HELLO, hello.toBytes(), [HELLO_REPLY, LOGIN_REPLY]);
    const hash = credentials.hash ?? passwordHash(account, credentials.password);
    let reply = Fields.of(first.data);
    // A hello with an accepted cookie is answered with the login reply.
    if (first.subtype === HELLO_REPLY) {
      if (reply.has(0x0001)) throw new Refused(helloErrorText(reply.u16(0x0001)));
      const redirect = readRedirect(reply, 0x0003, 0x0004);
      if (redirect) {
        session.close();
        return { redirect };
      }
      reply = await passwordLogin(session, account, credentials, hash, reply);
    }
    if (reply.has(0x0001)) {
      let text = loginErrorText(reply.u16(0x0001));
      if (reply.has(0x0007)) text += ` If you forgot it: ${reply.text(0x0007)}`;
      throw new Refused(text);
    }
    const redirect = readRedirect(reply, 0x0004, 0x0005, 0x0006);
    if (redirect) {
      session.close();
      return { redirect };
    }
    return { session, hash };
  } catch (e) {
    session.close();
    if (e instanceof BadRedirect) throw new Refused(e.message);
    throw e;
  }
}

// The login after a hello reply with a key (the proof) or the domain flag
// (the password itself); resolves with the login reply's fields.
async function passwordLogin(session, account, credentials, hash, hello) {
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
  return Fields.of((await session.request(COMMON, LOGIN, request.toBytes(), LOGIN_REPLY)).data);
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
