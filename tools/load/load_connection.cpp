/*
 * Drives one load-test connection through the protocol. OnConnected queues a plain or registration
 * hello, and OnBex moves the step forward on each reply, queuing login or register frames through
 * the framer and returning an event to the caller. Every failure leaves a TLoadCause whose Text
 * builds a label such as "bye_in_login_5". Redirects are read with the client library, accepted
 * only for loopback hosts and counted against client::kMaxRedirects, with the target left in
 * redirect_ip and redirect_port. Begin clears the state of each attempt; Reset drops the TLS
 * object, while KeepSession holds a resumable session across resets.
 */
#include "tools/load/load_connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "client/u_redirect.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel {

namespace {

// The hello reply's key must have exactly this length, and it also sizes the proof input buffer.
constexpr size_t kServerKeyLen = 32;

// The few fields of a hello, login or register reply the tool looks at.
struct TReplyFields {
  // Set when the cursor stopped before the end of the data; only LoginReply rejects a reply for
  // it.
  bool broken = false;
  bool has_code = false;
  uint16_t code = 0;             // 0x0001
  std::string_view key;          // 0x0002 of a hello reply
  bool has_reg_settings = false; // 0x0005 of a registration hello reply
  bool has_3 = false;            // hello reply: a redirect's host
  bool has_4 = false;            // login reply: a redirect's host
};

// Walks every item, so a later item of the same type overwrites an earlier one. A code counts only
// when it is exactly two bytes, read big-endian. key is a view into data, so data must outlive the
// result.
TReplyFields ReadReply(std::string_view data) {
  TReplyFields f;
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) {
    if (item.type == 0x0001 && item.value.size() == 2) {
      f.has_code = true;
      f.code = LoadU16BE(item.value.data());
    } else if (item.type == 0x0002) {
      f.key = item.value;
    } else if (item.type == 0x0003) {
      f.has_3 = true;
    } else if (item.type == 0x0004) {
      f.has_4 = true;
    } else if (item.type == 0x0005) {
      f.has_reg_settings = true;
    }
  }
  f.broken = !cursor.Done();
  return f;
}

}  // namespace

std::string LoadAccountName(std::string_view prefix, uint32_t index) {
  char digits[16];
  // With prefix "u" and index 42 the name is "u000042"; larger indices get more digits, at most 10
  // for a uint32_t, which fits the buffer.
  std::snprintf(digits, sizeof digits, "%06u", index);
  std::string name(prefix);
  name += digits;
  return name;
}

// Off the hot path: a redirect costs a connection anyway, so reading it
// with the client library's checks (and their allocations) is fine.
const char* ReadLoadRedirect(std::string_view data, bool at_login, uint32_t& ip, uint16_t& port,
                             std::string& cookie) {
  const TWtldFields f(data, TWtldWidth::kExact);
  client::TRedirect r;
  std::string error;
  const client::TRedirectRead read = at_login ? client::ReadLoginRedirect(f, r, error)
                                              : client::ReadHelloRedirect(f, r, error);
  // Returns nullptr on success, otherwise a label for the cause.
  if (read != client::TRedirectRead::kOk) return "redirect_unusable";
  in_addr a{};
  const std::string host = r.host == "localhost" ? "127.0.0.1" : r.host;
  if (inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) return "redirect_not_loopback";
  ip = ntohl(a.s_addr);
  port = r.port;
  // A hello redirect keeps an earlier cookie: the node it names may be the
  // home the cookie was made for.
  if (at_login) cookie = std::move(r.cookie);
  return nullptr;
}

const char* LoadStepName(TLoadStep step) {
  switch (step) {
    case TLoadStep::kIdle: return "idle";
    case TLoadStep::kConnecting: return "connect";
    case TLoadStep::kTlsHandshake: return "tls";
    case TLoadStep::kWsUpgrade: return "ws_upgrade";
    case TLoadStep::kHelloSent: return "hello";
    case TLoadStep::kLoginSent: return "login";
    case TLoadStep::kLoggedIn: return "logged_in";
    case TLoadStep::kRegHelloSent: return "reg_hello";
    case TLoadStep::kRegisterSent: return "register";
    case TLoadStep::kRegistered: return "registered";
  }
  // Reached only for a value outside the listed steps.
  return "?";
}

// With what "bye", step "login", code 5 and hex false the text is "bye_in_login_5". A code of -1
// adds nothing, and hex prints eight uppercase digits, such as "_00010002".
std::string TLoadCause::Text() const {
  std::string text = what;
  if (step != nullptr) {
    text += "_in_";
    text += step;
  }
  if (hex) {
    char h[16];
    std::snprintf(h, sizeof h, "_%08X", static_cast<unsigned>(code));
    text += h;
  } else if (code >= 0) {
    text += "_" + std::to_string(code);
  }
  return text;
}

// Starts an attempt: clears every per-attempt field and sets the connecting step, so the redirect
// count starts again from zero.
void TLoadConnection::Begin(uint32_t account_index, bool reg) {
  account = account_index;
  registration = reg;
  registered_existing = false;
  step = TLoadStep::kConnecting;
  cause = {};
  redirects = 0;
  redirect_ip = 0;
  redirect_port = 0;
  cookie.clear();
}

void TLoadConnection::OnConnected(const TLoadAccount& acc) {
  std::string data;
  if (registration) {
    AppendWtld(data, 0x0003, {});  // the registration flag
    step = TLoadStep::kRegHelloSent;
  } else {
    AppendWtld(data, 0x0001, acc.name);
    if (!cookie.empty()) AppendWtld(data, 0x0002, cookie);
    step = TLoadStep::kHelloSent;
  }
  // The hello uses request id 1; login and register use 2.
  framer.Queue(kBexCommon, kCommonHello, true, 1, data);
}

TLoadEvent TLoadConnection::OnBex(const TBexView& bex, const TLoadAccount& acc, const TLoadSettings& settings) {
  // A bye is handled in every step: while logged in it counts as a loss with no step suffix,
  // otherwise as a failure that names the step.
  if (bex.type == kBexCommon && bex.subtype == kCommonBye) {
    const TReplyFields f = ReadReply(bex.data);
    cause = {"bye", f.has_code ? f.code : -1, false, step == TLoadStep::kLoggedIn ? nullptr : LoadStepName(step)};
    return step == TLoadStep::kLoggedIn ? TLoadEvent::kLost : TLoadEvent::kFailed;
  }
  switch (step) {
    case TLoadStep::kLoggedIn:
      if (bex.type == kBexCommon && bex.subtype == kCommonPing) {
        framer.Queue(kBexCommon, kCommonPong, true, bex.request_id, {});
        return TLoadEvent::kNone;
      }
      return TLoadEvent::kOther;

    case TLoadStep::kHelloSent: {
      // A hello with a cookie is answered with the login reply itself.
      if (bex.type == kBexCommon && bex.subtype == kCommonLoginReply && !cookie.empty()) return LoginReply(bex);
      if (bex.type != kBexCommon || bex.subtype != kCommonHelloReply) break;
      const TReplyFields f = ReadReply(bex.data);
      if (f.has_code) {
        cause = {"hello_error", f.code};
        return TLoadEvent::kFailed;
      }
      // A redirect is checked after the error code but before the key, so a redirecting reply
      // needs no key.
      if (f.has_3) return Redirect(bex.data, false);
      if (f.key.size() != kServerKeyLen) {
        cause = {"hello_without_key"};
        return TLoadEvent::kFailed;
      }
      // proof = MD5(PasswordHash(account, password) + server key text)
      char input[16 + kServerKeyLen];
      // The buffer holds the account hash in its first 16 bytes and the 32 key bytes after them.
      std::copy(acc.hash.begin(), acc.hash.end(), input);
      std::copy(f.key.begin(), f.key.end(), input + 16);
      std::string data;
      // Two item headers, the name, and the 16-byte digest.
      data.reserve(8 + acc.name.size() + 8 + 16);
      AppendWtld(data, 0x0001, acc.name);
      AppendWtld(data, 0x0002, Md5(std::string_view(input, sizeof input)));
      framer.Queue(kBexCommon, kCommonLogin, true, 2, data);
      step = TLoadStep::kLoginSent;
      return TLoadEvent::kNone;
    }

    case TLoadStep::kLoginSent:
      if (bex.type != kBexCommon || bex.subtype != kCommonLoginReply) break;
      return LoginReply(bex);

    case TLoadStep::kRegHelloSent: {
      if (bex.type != kBexCommon || bex.subtype != kCommonHelloReply) break;
      const TReplyFields f = ReadReply(bex.data);
      // The reply must carry the registration settings item and no code; a missing code is
      // reported as -1.
      if (f.has_code || !f.has_reg_settings) {
        cause = {"reg_hello_error", f.has_code ? f.code : -1};
        return TLoadEvent::kFailed;
      }
      std::string data;
      AppendWtld(data, 0x0001, acc.name);
      AppendWtld(data, 0x0002, settings.password);
      AppendWtld(data, 0x0003, acc.name + "@" + settings.email_domain);
      // The admin key item is sent only when one is configured.
      if (!settings.admin_key.empty()) AppendWtld(data, 0x0004, settings.admin_key);
      framer.Queue(kBexCommon, kCommonRegister, true, 2, data);
      step = TLoadStep::kRegisterSent;
      return TLoadEvent::kNone;
    }

    case TLoadStep::kRegisterSent: {
      if (bex.type != kBexCommon || bex.subtype != kCommonRegisterReply) break;
      const TReplyFields f = ReadReply(bex.data);
      // 0 created, 2 already exists: either way the account can log in.
      if (!f.has_code || (f.code != 0 && f.code != 2)) {
        cause = {"register_code", f.has_code ? f.code : -1};
        return TLoadEvent::kFailed;
      }
      // Records whether code 2 (the account already exists) came back rather than 0.
      registered_existing = f.code == 2;
      step = TLoadStep::kRegistered;
      return TLoadEvent::kRegistered;
    }

    case TLoadStep::kIdle:
    case TLoadStep::kConnecting:
    case TLoadStep::kTlsHandshake:
    case TLoadStep::kWsUpgrade:
    case TLoadStep::kRegistered:
      break;
  }
  // The type goes in the high 16 bits and the subtype in the low bits, printed as hex: type 1 with
  // subtype 2 gives "_00010002".
  cause = {"unexpected_bex", int64_t{bex.type} << 16 | bex.subtype, true};
  return step == TLoadStep::kLoggedIn ? TLoadEvent::kLost : TLoadEvent::kFailed;
}

TLoadEvent TLoadConnection::LoginReply(const TBexView& bex) {
  const TReplyFields f = ReadReply(bex.data);
  // A broken reply without a code leaves code at 0, giving "login_error_0".
  if (f.has_code || f.broken) {
    cause = {"login_error", f.code};
    return TLoadEvent::kFailed;
  }
  // A login reply with a redirect host also gives the cookie that ReadLoadRedirect stores.
  if (f.has_4) return Redirect(bex.data, true);
  step = TLoadStep::kLoggedIn;
  return TLoadEvent::kLoggedIn;
}

TLoadEvent TLoadConnection::Redirect(std::string_view data, bool at_login) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (const char* why = ReadLoadRedirect(data, at_login, ip, port, cookie)) {
    cause = {why, -1, false, LoadStepName(step)};
    return TLoadEvent::kFailed;
  }
  // The redirect is validated before the limit is checked, and the counter grows only when a
  // redirect is accepted.
  if (redirects >= client::kMaxRedirects) {
    cause = {"too_many_redirects"};
    return TLoadEvent::kFailed;
  }
  ++redirects;
  redirect_ip = ip;
  redirect_port = port;
  return TLoadEvent::kRedirect;
}

// Maps a transport close to an event from the current step; a close after registering is normal
// completion.
TLoadEvent TLoadConnection::OnClosed() {
  switch (step) {
    case TLoadStep::kRegistered:
      return TLoadEvent::kDone;
    case TLoadStep::kLoggedIn:
      cause = {"closed"};
      return TLoadEvent::kLost;
    case TLoadStep::kConnecting:
      // A failed connect after a redirect gets its own label so it is not mistaken for the first
      // connect.
      cause = {redirects != 0 ? "redirect_connect_failed" : "connect_failed"};
      return TLoadEvent::kFailed;
    case TLoadStep::kTlsHandshake:
      cause = {"tls_failed"};
      return TLoadEvent::kFailed;
    default:
      cause = {"closed", -1, false, LoadStepName(step)};
      return TLoadEvent::kFailed;
  }
}

TLoadConnection::~TLoadConnection() {
  if (ssl != nullptr) SSL_free(ssl);
  if (session != nullptr) SSL_SESSION_free(session);
}

void TLoadConnection::KeepSession() {
  if (ssl == nullptr) return;
  // SSL_get1_session takes its own reference; the old session is released only once a new one
  // exists, so a failure keeps the old one.
  SSL_SESSION* s = SSL_get1_session(ssl);
  if (s == nullptr) return;
  if (session != nullptr) SSL_SESSION_free(session);
  session = s;
}

void TLoadConnection::Reset() {
  if (ssl != nullptr) {
    // Closed without a close_notify: OpenSSL would take the session for a
    // failed one and refuse to resume it.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
    ssl = nullptr;
  }
  fd = -1;
  // generation changes on every reset, and the step goes back to idle until Begin runs again.
  ++generation;
  step = TLoadStep::kIdle;
  framer.Reset();
  // Clears the pending write state together with the framer, so no bytes from the old connection
  // are carried over.
  writing = {};
  written = 0;
  ws.reset();
}

}  // namespace korvel
