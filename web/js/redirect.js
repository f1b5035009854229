// Redirects between the service's nodes: a node that does not serve an
// account names the one that does, at hello (host, port) or after a checked
// password (host, port and a single-use cookie for the next hello). The
// page follows them on the same kind of socket as its own server's.

// Hops one login follows; one more is an error, so that nodes that disagree
// about an account's home cannot keep the page going round.
export const MAX_REDIRECTS = 3;

export class BadRedirect extends Error {}

// The redirect a reply carries, or null: {host, port, cookie}. hostType and
// portType are the reply's fields (0x0003/0x0004 in a hello reply,
// 0x0004/0x0005 in a login reply); a login redirect's cookie is 0x0006.
export function readRedirect(fields, hostType, portType, cookieType = 0) {
  if (!fields.has(hostType)) return null;
  const host = fields.text(hostType).trim();
  let port = 0;
  try {
    port = fields.u32(portType, 0);
  } catch {
    port = 0; // a port of the wrong width is no port
  }
  if (!host) throw new BadRedirect("The server sent a redirect without a host.");
  if (port < 1 || port > 65535) throw new BadRedirect(`The server sent a redirect to ${host} without a usable port (${port}).`);
  return { host, port, cookie: cookieType && fields.has(cookieType) ? fields.bytes(cookieType) : null };
}

// The WebSocket address of the named node: the scheme (ws: or wss:) and the
// path of the current one, so that a secure page stays secure.
export function redirectUrl(current, host, port) {
  const u = new URL(current);
  const name = host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
  return `${u.protocol}//${name}:${port}${u.pathname}`;
}

export function where(r) {
  return `${r.host.includes(":") ? `[${r.host}]` : r.host}:${r.port}`;
}

export function tooManyText(last) {
  return `Too many redirects: the servers sent your account on more than ${MAX_REDIRECTS} times (the last time to ${where(last)}). Please tell the administrator.`;
}
