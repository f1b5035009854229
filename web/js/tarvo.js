// One session with the server over the browser port: a WebSocket whose
// every message holds whole BEX packets. Numbers the packets, gives each
// request an id, turns replies into Promises, answers the server's pings,
// and hands everything else to listeners as "bex" events. The end of the
// session (the server's goodbye, a closed socket) is one "end" event.
import { decodeBexes, encodeBex, Fields } from "./bex.js";
import { byeReasonText } from "./texts.js";

export const COMMON = 0x0001;
export const CONTACTS = 0x0002;
export const PRESENCE = 0x0003;
export const MESSAGES = 0x0004;
export const DETAILS = 0x0005;
export const AVATARS = 0x0006;

const PING = 0x0006;
const PONG = 0x0007;
const BYE = 0x0005;

// How long a reply may take before the request counts as lost. The server
// answers at once; this only bounds a hung connection.
const REPLY_TIMEOUT_MS = 20000;

export class SessionEnded extends Error {
  constructor(text, byeReason = 0) {
    super(text);
    this.byeReason = byeReason;
  }
}

// The browser port's WebSocket address: the page's own host and port.
export function tarvoUrl(loc = globalThis.location) {
  return (loc.protocol === "https:" ? "wss://" : "ws://") + loc.host + "/tarvo";
}

export class Session extends EventTarget {
  constructor(url) {
    super();
    this.url = url;
    this.ws = null;
    this.seq = 0;
    this.nextId = 1;
    this.pending = new Set();
    this.ended = null; // {text, byeReason} once over
  }

  // Resolves when the socket is open.
  open() {
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(this.url, "tarvo");
      } catch (e) {
        reject(new SessionEnded(`Cannot connect: ${e.message}`));
        return;
      }
      ws.binaryType = "arraybuffer";
      this.ws = ws;
      let opened = false;
      ws.onopen = () => {
        opened = true;
        resolve();
      };
      ws.onmessage = (ev) => this.receive(ev.data);
      ws.onclose = () => {
        if (!opened) reject(new SessionEnded("Cannot reach the server. Is it running, and is this its address?"));
        this.finish("The connection to the server was closed.");
      };
      // The close event follows and says the rest.
      ws.onerror = () => {};
    });
  }

  close() {
    this.finish("You logged out.");
  }

  get isOpen() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN && !this.ended;
  }

  // ---- Sending -------------------------------------------------------------

  // Sends one packet; returns its request id (a new one unless given).
  send(type, subtype, data = new Uint8Array(0), id = undefined) {
    if (!this.isOpen) throw new SessionEnded(this.ended?.text ?? "Not connected.");
    if (id === undefined) {
      id = this.nextId;
      // 0 is what the server's unasked packets carry.
      this.nextId = this.nextId >= 0xffffffff ? 1 : this.nextId + 1;
    }
    this.ws.send(encodeBex(this.seq, type, subtype, id, data));
    this.seq = (this.seq + 1) >>> 0;
    return id;
  }

  // Sends a request and resolves with the reply of that family and subtype
  // carrying its id. replySubtypes may list several possible replies.
  request(type, subtype, data, replySubtypes) {
    const wanted = [].concat(replySubtypes);
    const id = this.send(type, subtype, data);
    return this.waitFor((b) => b.id === id && b.type === type && wanted.includes(b.subtype));
  }

  // A request answered by a burst: the packets that isItem accepts, up to
  // the one of subtype endSubtype. Resolves with {items, end}.
  collect(type, subtype, data, isItem, endSubtype) {
    const id = this.send(type, subtype, data);
    const items = [];
    return this.waitFor((b) => {
      if (b.id !== id || b.type !== type) return false;
      if (b.subtype === endSubtype) return true;
      if (isItem(b)) items.push(b);
      return "taken";
    }).then((end) => ({ items, end }));
  }

  // Resolves with the first packet that match accepts (true). A match may
  // also answer "taken": the packet is consumed but the wait goes on.
  waitFor(match) {
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve, reject };
      waiter.timer = setTimeout(() => {
        this.pending.delete(waiter);
        reject(new SessionEnded("The server did not answer in time."));
      }, REPLY_TIMEOUT_MS);
      if (this.ended) {
        clearTimeout(waiter.timer);
        reject(new SessionEnded(this.ended.text, this.ended.byeReason));
        return;
      }
      this.pending.add(waiter);
    });
  }

  // ---- Receiving -------------------------------------------------------------

  receive(data) {
    if (this.ended) return;
    if (!(data instanceof ArrayBuffer)) {
      this.finish("The server sent something this page cannot read.");
      return;
    }
    let packets;
    try {
      packets = decodeBexes(data);
    } catch (e) {
      this.finish(`The server sent a broken packet (${e.message}).`);
      return;
    }
    for (const bex of packets) {
      if (this.ended) return;
      this.dispatch(bex);
    }
  }

  dispatch(bex) {
    if (bex.type === COMMON && bex.subtype === PING) {
      this.send(COMMON, PONG, new Uint8Array(0), bex.id);
      return;
    }
    if (bex.type === COMMON && bex.subtype === BYE) {
      let reason = 0;
      try {
        reason = Fields.of(bex.data).u16(0x0001);
      } catch {
        // a goodbye without a readable reason is still a goodbye
      }
      this.finish(byeReasonText(reason), reason);
      return;
    }
    for (const waiter of this.pending) {
      const verdict = waiter.match(bex);
      if (verdict === "taken") return;
      if (verdict) {
        this.pending.delete(waiter);
        clearTimeout(waiter.timer);
        waiter.resolve(bex);
        return;
      }
    }
    this.dispatchEvent(new CustomEvent("bex", { detail: bex }));
  }

  finish(text, byeReason = 0) {
    if (this.ended) return;
    this.ended = { text, byeReason };
    for (const waiter of this.pending) {
      clearTimeout(waiter.timer);
      waiter.reject(new SessionEnded(text, byeReason));
    }
    this.pending.clear();
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.onmessage = null;
      this.ws.close();
    }
    this.dispatchEvent(new CustomEvent("end", { detail: this.ended }));
  }
}
