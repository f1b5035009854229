/*
 * Runs a client connection to the messaging server over a TTarvoSocket. ReadMore cuts the bytes it
 * reads into BEX with framer_ and parks them in inbox_. Await, Pump and NextEvent drain inbox_:
 * HandleControl answers pings and acts on BYE, a matched reply goes back to the caller, and the
 * rest go to the handler or to events_. Send gives each request a fresh id and writes it through
 * framer_ and WriteQueued. Every read or write failure goes through Finish, which records the
 * first cause in end_ and closes the socket. Login and Register build WTLD fields and await their
 * replies by id, and Login follows redirects by reconnecting.
 */
#include "client/u_tarvo_client.h"

#include <algorithm>
#include <cstdio>

#include "client/u_client_proto.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel::client {

namespace {

// Builds the message for a wait that failed. When the connection ended it is the recorded cause;
// otherwise it is the time-out in seconds with one decimal, so 2500 ms gives "no answer from the
// server within 2.5 s".
std::string WaitText(TWait w, const TEnd& end, TMillis timeout) {
  if (w == TWait::kEnded) return end.text.empty() ? "the connection ended" : end.text;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(timeout.count()) / 1000.0);
  return std::string("no answer from the server within ") + seconds + " s";
}

// Captures by value, so the matcher stays valid after this returns; the request id and the type
// and subtype must all agree.
TTarvoClient::TMatch ReplyTo(uint32_t request_id, uint16_t type, uint16_t subtype) {
  return [=](const TBex& b) { return b.request_id == request_id && b.Is(type, subtype); };
}

}  // namespace

// ---- Connection ------------------------------------------------------------------

bool TTarvoClient::Connect(const TSocketOptions& options) {
  // Closing first records the end of any earlier connection before end_ is cleared. Resetting the
  // framer, both queues and the id counter keeps BEX left over from an old connection from
  // matching new requests.
  Disconnect();
  framer_.Reset();
  inbox_.clear();
  events_.clear();
  end_ = TEnd{};
  next_request_id_ = 1;
  logged_in_ = false;
  max_data_len_ = 0;
  // Writes get the connect time-out as their own budget. options_ is kept so that Login can
  // reconnect for a redirect with the same TLS and proxy settings.
  write_timeout_ = options.timeout;
  options_ = options;
  if (!socket_.Connect(options)) {
    // Marking the end keeps Connected() false and gives Login's connection stage a text to report.
    end_ = TEnd{true, 0, socket_.LastError()};
    return false;
  }
  return true;
}

void TTarvoClient::Disconnect() {
  // The cause is only set when none is recorded yet, so a BYE or error text survives a later
  // Disconnect.
  if (socket_.Connected() && !end_.ended) end_ = TEnd{true, 0, "closed by this client"};
  logged_in_ = false;
  socket_.Disconnect();
}

void TTarvoClient::Finish(std::string text, uint16_t bye_reason) {
  // Only the first cause is kept: a write failing after a BYE does not overwrite the BYE's reason.
  if (!end_.ended) end_ = TEnd{true, bye_reason, std::move(text)};
  logged_in_ = false;
  socket_.Disconnect();
}

// ---- Sending ---------------------------------------------------------------------

uint32_t TTarvoClient::Send(uint16_t type, uint16_t subtype, std::string_view data) {
  if (!Connected()) return 0;
  const uint32_t id = next_request_id_++;
  // The counter wraps from 0xFFFFFFFF to 0 and is moved on to 1. An id of 0 therefore only ever
  // means "not sent", which AwaitReply and Sync rely on.
  if (next_request_id_ == 0) next_request_id_ = 1;  // 0 is what unsolicited BEX carry
  return SendWithId(type, subtype, id, data) ? id : 0;
}

bool TTarvoClient::SendWithId(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data) {
  // Larger data would make the server close without a word.
  if (!Connected() || data.size() > kMaxBexDataLen) return false;
  // The BEX is framed into the framer's write buffer, and WriteQueued then sends it at once.
  framer_.Queue(type, subtype, true, request_id, data);
  return WriteQueued();
}

bool TTarvoClient::WriteQueued() {
  // Single-threaded: nothing is queued while a write runs, so this ends
  // after one write (two when a write was left pending by a failure).
  for (std::string_view bytes = framer_.TakeWrite(); !bytes.empty(); bytes = framer_.TakeWrite()) {
    // Each write gets a fresh deadline from write_timeout_, independent of any wait time-out the
    // caller is using.
    const TIoStatus st = socket_.WriteAll(bytes, DeadlineIn(write_timeout_));
    if (st != TIoStatus::kOk) {
      // Finish closes the socket, so every later Send or SendWithId fails at its Connected()
      // check.
      Finish(st == TIoStatus::kTimeout  ? "the server stopped reading (write timed out)"
             : st == TIoStatus::kClosed ? "the server closed the connection"
                                        : socket_.LastError());
      return false;
    }
    // The framer is told only after a complete write; then TakeWrite can hand out what was queued
    // next.
    framer_.WriteCompleted();
  }
  return true;
}

// ---- Receiving -------------------------------------------------------------------

TWait TTarvoClient::ReadMore(TDeadline deadline) {
  // When a cause is already recorded, Finish keeps it, so "not connected" only appears when
  // nothing else did.
  if (end_.ended || !socket_.Connected()) {
    Finish("not connected");
    return TWait::kEnded;
  }
  std::string bytes;
  const TIoStatus st = socket_.ReadSome(bytes, deadline);
  switch (st) {
    case TIoStatus::kTimeout:
      return TWait::kTimeout;
    case TIoStatus::kClosed:
      Finish("the server closed the connection");
      return TWait::kEnded;
    case TIoStatus::kError:
      Finish(socket_.LastError());
      return TWait::kEnded;
    case TIoStatus::kOk:
      break;
  }
  // Each BEX the framer yields is copied into its own TBex with owned data, so it stays valid
  // after bytes goes away. Handling and matching happen later, in the waiting calls.
  framer_.Feed(bytes, [this](const TBexView& v) {
    inbox_.push_back(TBex{v.sequence, v.type, v.subtype, v.request_id, std::string(v.data)});
    return TBexOutcome::Continue();
  });
  return TWait::kOk;
}

bool TTarvoClient::HandleControl(const TBex& bex) {
  if (bex.type != kBexCommon) return false;
  if (bex.subtype == kCommonPing) {
    // The pong reuses the ping's request id. If it cannot be written, WriteQueued ends the
    // connection.
    SendWithId(kBexCommon, kCommonPong, bex.request_id, {});
    return true;
  }
  if (bex.subtype == kCommonBye) {
    // An unreadable reason counts as 0. Finish stores the reason, so End().bye_reason reports it.
    const uint16_t reason = ParseByeReason(bex.data).value_or(0);
    Finish("the server ended the connection: " + std::string(DisconnectReasonText(reason)) + " (reason " +
               std::to_string(reason) + ")",
           reason);
    return true;
  }
  return false;
}

void TTarvoClient::Deliver(TBex bex) {
  if (handler_) {
    handler_(bex);
  } else {
    events_.push_back(std::move(bex));
  }
}

TWait TTarvoClient::Await(const TMatch& match, TMillis timeout, TBex* out) {
  // The deadline is fixed once, so all the reads in this call share one time budget.
  const TDeadline deadline = DeadlineIn(timeout);
  // Each pass either takes parsed BEX or reads once before the deadline.
  for (;;) {
    while (!inbox_.empty()) {
      TBex bex = std::move(inbox_.front());
      inbox_.pop_front();
      // BEX that come before the match are handled or delivered in arrival order. Those parsed
      // after it stay in inbox_ for the next call. With an empty match nothing matches, and this
      // runs until the end or the time-out.
      if (HandleControl(bex)) continue;
      if (match && match(bex)) {
        if (out != nullptr) *out = std::move(bex);
        return TWait::kOk;
      }
      Deliver(std::move(bex));
    }
    // The end is checked only after draining, so BEX parsed before a BYE or a close are still
    // matched or delivered.
    if (end_.ended) return TWait::kEnded;
    if (ReadMore(deadline) == TWait::kTimeout) return TWait::kTimeout;
  }
}

TWait TTarvoClient::AwaitReply(uint32_t request_id, uint16_t type, uint16_t subtype, TMillis timeout, TBex* out) {
  // 0 is what Send returns when it failed, so there is nothing to wait for.
  if (request_id == 0) return TWait::kEnded;  // the request was never sent
  return Await(ReplyTo(request_id, type, subtype), timeout, out);
}

TWait TTarvoClient::Collect(const TMatch& item, const TMatch& end, TMillis timeout, std::vector<TBex>* items,
                            TBex* end_bex) {
  const TDeadline deadline = DeadlineIn(timeout);
  bool at_end = false;
  // end is tested first, so a BEX that both accept counts as the end. Await returns on the first
  // accepted BEX, so at_end describes the one it returned.
  const TMatch either = [&](const TBex& b) {
    at_end = end(b);
    return at_end || item(b);
  };
  for (;;) {
    // The remaining time is worked out anew on each pass and never goes below 0. For example, with
    // 5000 ms and 1200 ms spent on the first item, the next Await gets 3800 ms.
    const auto left = std::chrono::duration_cast<TMillis>(deadline - std::chrono::steady_clock::now());
    TBex bex;
    const TWait w = Await(either, std::max(left, TMillis(0)), &bex);
    if (w != TWait::kOk) return w;
    if (at_end) {
      if (end_bex != nullptr) *end_bex = std::move(bex);
      return TWait::kOk;
    }
    if (items != nullptr) items->push_back(std::move(bex));
  }
}

TWait TTarvoClient::Sync(TMillis timeout) {
  // The pong is awaited by the ping's own id. An id of 0 means the ping could not be written.
  const uint32_t id = Send(kBexCommon, kCommonPing, {});
  if (id == 0) return TWait::kEnded;
  return AwaitReply(id, kBexCommon, kCommonPong, timeout, nullptr);
}

TWait TTarvoClient::Pump(TMillis timeout) {
  const TDeadline deadline = DeadlineIn(timeout);
  // Pass 0 drains inbox_ and reads once. Pass 1 only drains what that read parsed and reads no
  // more, so Pump returns as soon as something arrived. A time-out counts as kOk.
  for (int pass = 0; pass < 2; ++pass) {
    while (!inbox_.empty()) {
      TBex bex = std::move(inbox_.front());
      inbox_.pop_front();
      if (!HandleControl(bex)) Deliver(std::move(bex));
    }
    if (end_.ended) return TWait::kEnded;
    if (pass == 0 && ReadMore(deadline) == TWait::kTimeout) return TWait::kOk;
  }
  return TWait::kOk;
}

std::optional<TBex> TTarvoClient::PopEvent() {
  // Only queued events are returned; the socket is not read.
  if (events_.empty()) return std::nullopt;
  TBex bex = std::move(events_.front());
  events_.pop_front();
  return bex;
}

TWait TTarvoClient::NextEvent(TMillis timeout, TBex* out) {
  const TDeadline deadline = DeadlineIn(timeout);
  for (;;) {
    // Queued events come first. While a handler is set, events_ stays empty, so this keeps reading
    // until the time-out or the end.
    if (!events_.empty()) {
      if (out != nullptr) *out = std::move(events_.front());
      events_.pop_front();
      return TWait::kOk;
    }
    while (!inbox_.empty()) {
      TBex bex = std::move(inbox_.front());
      inbox_.pop_front();
      if (!HandleControl(bex)) Deliver(std::move(bex));
    }
    // Events that were delivered just now are returned by the check at the top of the loop.
    if (!events_.empty()) continue;
    if (end_.ended) return TWait::kEnded;
    if (ReadMore(deadline) == TWait::kTimeout) return TWait::kTimeout;
  }
}

// ---- Session ---------------------------------------------------------------------

TLoginOutcome TTarvoClient::Login(std::string_view account, std::string_view password, TMillis timeout) {
  TLoginOutcome r;
  std::string cookie;
  // Connect stores this copy back into options_, so a later redirect starts from the node reached
  // last.
  TSocketOptions options = options_;
  for (;;) {
    TRedirect next;
    if (LoginOnce(account, password, cookie, timeout, r, next) != TAttempt::kRedirected) return r;
    // The redirect is recorded before the limit check, so when the limit stops the login the
    // refused hop is the last entry.
    r.redirects.push_back(next);
    const auto stage = next.kind == TRedirect::TKind::kHello ? TLoginOutcome::TStage::kHello
                                                             : TLoginOutcome::TStage::kLogin;
    if (r.redirects.size() > kMaxRedirects) {
      r.stage = stage;
      r.message = TooManyRedirectsText(next);
      return r;
    }
    // A hello redirect keeps an earlier cookie: the node it names may be
    // the home that the cookie was made for.
    if (next.kind == TRedirect::TKind::kLogin) cookie = next.cookie;
    options.host = next.host;
    options.port = next.port;
    // When the new node cannot be reached, end_.text holds the socket's error for the message.
    if (!Connect(options)) {
      r.stage = TLoginOutcome::TStage::kConnection;
      r.message = "redirected to " + next.Where() + ", which cannot be reached: " + end_.text;
      return r;
    }
  }
}

TTarvoClient::TAttempt TTarvoClient::LoginOnce(std::string_view account, std::string_view password,
                                               std::string_view cookie, TMillis timeout, TLoginOutcome& r,
                                               TRedirect& next) {
  // Each refusal sets the stage, the code and the message, and closes the connection.
  auto stop = [&](TLoginOutcome::TStage stage, uint16_t code, std::string message) {
    r.stage = stage;
    r.code = code;
    r.message = std::move(message);
    Disconnect();  // the server closes after every refusal anyway
    return TAttempt::kStopped;
  };
  auto redirected = [&](TRedirectRead read, TLoginOutcome::TStage stage, std::string& error) {
    Disconnect();  // the server closes after a redirect too
    // A bad redirect stops with the text its reader left in error. Otherwise next has been filled
    // in by the reader.
    if (read == TRedirectRead::kBad) return stop(stage, 0, error);
    return TAttempt::kRedirected;
  };
  // When earlier attempts failed, end_.text holds the cause of the failed connection.
  if (!Connected()) return stop(TLoginOutcome::TStage::kConnection, 0, end_.text);

  // The account goes in field 1 and any cookie in field 2.
  std::string hello = MakeWtld(0x0001, account);
  if (!cookie.empty()) AppendWtld(hello, 0x0002, cookie);
  const uint32_t hello_id = Send(kBexCommon, kCommonHello, hello);
  TBex reply;
  TWait w = Await(
      [hello_id](const TBex& b) {
        // A hello carrying a cookie may be answered straight away with the login reply, so both
        // reply kinds are accepted.
        return b.request_id == hello_id && (b.Is(kBexCommon, kCommonHelloReply) || b.Is(kBexCommon, kCommonLoginReply));
      },
      timeout, &reply);
  if (w != TWait::kOk) return stop(TLoginOutcome::TStage::kHello, 0, WaitText(w, end_, timeout));
  TWtldFields f;
  if (!f.Parse(reply.data)) return stop(TLoginOutcome::TStage::kHello, 0, "malformed hello reply");
  std::string error;
  // Only a hello reply leads to the login step. A login reply given straight to the hello falls
  // through to the checks below, with f already parsed.
  if (reply.subtype == kCommonHelloReply) {
    uint16_t code = 0;
    if (f.Has(0x0001)) {
      f.Int(0x0001, code);
      return stop(TLoginOutcome::TStage::kHello, code, HelloErrorText(code));
    }
    if (const TRedirectRead read = ReadHelloRedirect(f, next, error); read != TRedirectRead::kNone) {
      return redirected(read, TLoginOutcome::TStage::kHello, error);
    }
    std::string login = MakeWtld(0x0001, account);
    if (f.Has(0x0007)) {
      // Domain login: the server checks the password itself.
      AppendWtld(login, 0x0003, Base64Encode(password));
    } else if (const std::string_view* key = f.Get(0x0002)) {
      // The proof is the MD5 of PasswordHash(account, password) followed by the key text from
      // field 2.
      AppendWtld(login, 0x0002, Md5(PasswordHash(account, password) + std::string(*key)));
    } else {
      return stop(TLoginOutcome::TStage::kHello, 0, "the hello reply carries neither a key nor an error");
    }
    const uint32_t login_id = Send(kBexCommon, kCommonLogin, login);
    w = AwaitReply(login_id, kBexCommon, kCommonLoginReply, timeout, &reply);
    if (w != TWait::kOk) return stop(TLoginOutcome::TStage::kLogin, 0, WaitText(w, end_, timeout));
    // f is parsed anew, so the checks below read the login reply and not the hello reply.
    if (!f.Parse(reply.data)) return stop(TLoginOutcome::TStage::kLogin, 0, "malformed login reply");
  }
  if (f.Has(0x0001)) {
    uint16_t code = 0;
    f.Int(0x0001, code);
    std::string message = LoginErrorText(code);
    // Field 7 of a refused login carries a reminder, which is appended to the message.
    if (f.Has(0x0007)) message += "; password reminder: " + f.Text(0x0007);
    return stop(TLoginOutcome::TStage::kLogin, code, message);
  }
  if (const TRedirectRead read = ReadLoginRedirect(f, next, error); read != TRedirectRead::kNone) {
    return redirected(read, TLoginOutcome::TStage::kLogin, error);
  }
  // max_data_len_ starts at kMaxBexDataLen before field 3 of the reply is read into it.
  max_data_len_ = kMaxBexDataLen;
  f.Int(0x0003, max_data_len_);
  logged_in_ = true;
  r.stage = TLoginOutcome::TStage::kDone;
  return TAttempt::kDone;
}

TRegisterOutcome TTarvoClient::Register(std::string_view account, std::string_view password, std::string_view email,
                                        std::string_view admin_key, TMillis timeout) {
  TRegisterOutcome r;
  // Every path ends here and disconnects, because the server closes after its reply whatever the
  // result.
  auto stop = [&](std::string message) {
    r.message = std::move(message);
    Disconnect();
    return r;
  };
  if (!Connected()) return stop(end_.text);

  // The registration hello carries field 3 with an empty value and no account.
  const uint32_t hello_id = Send(kBexCommon, kCommonHello, MakeWtld(0x0003, {}));
  TBex reply;
  TWait w = AwaitReply(hello_id, kBexCommon, kCommonHelloReply, timeout, &reply);
  if (w != TWait::kOk) return stop(WaitText(w, end_, timeout));
  TWtldFields f;
  if (!f.Parse(reply.data)) return stop("malformed hello reply");
  if (f.Has(0x0001)) {
    uint16_t code = 0;
    f.Int(0x0001, code);
    return stop("the server refused the registration hello: " + HelloErrorText(code));
  }
  // The link from field 6 is only used when registration turns out to be disabled.
  const std::string url = f.Text(0x0006);

  std::string data = MakeWtld(0x0001, account);
  AppendWtld(data, 0x0002, password);
  if (!email.empty()) AppendWtld(data, 0x0003, email);
  if (!admin_key.empty()) AppendWtld(data, 0x0004, admin_key);
  const uint32_t register_id = Send(kBexCommon, kCommonRegister, data);
  w = AwaitReply(register_id, kBexCommon, kCommonRegisterReply, timeout, &reply);
  if (w != TWait::kOk) return stop(WaitText(w, end_, timeout));
  // A reply without a readable field 1 counts as malformed, and answered stays false.
  if (!f.Parse(reply.data) || !f.Int(0x0001, r.code, true)) return stop("malformed register reply");
  r.answered = true;
  std::string message = RegisterResultText(r.code);
  // For a bad name, the naming rules are appended: the minimum length from field 5, and the
  // allowed characters, the forbidden starts and the forbidden ends from fields 2, 3 and 4.
  if (r.code == static_cast<uint16_t>(korvel::TRegisterResult::kBadName)) {
    uint32_t min_len = 0;
    f.Int(0x0005, min_len);
    message += ": at least " + std::to_string(min_len) + " characters";
    if (f.Has(0x0002)) message += ", only from \"" + f.Text(0x0002) + "\"";
    if (!f.Text(0x0003).empty()) message += ", not starting with one of \"" + f.Text(0x0003) + "\"";
    if (!f.Text(0x0004).empty()) message += ", not ending with one of \"" + f.Text(0x0004) + "\"";
  } else if (r.code == static_cast<uint16_t>(korvel::TRegisterResult::kUnavailable) && !admin_key.empty()) {
    // With the admin key the address limit does not apply: only the store failed.
    message = "service temporarily unavailable: the server could not store the account";
  } else if (r.code == static_cast<uint16_t>(korvel::TRegisterResult::kDisabled) && !url.empty()) {
    message += "; register at " + url;
  }
  return stop(message);
}

}  // namespace korvel::client
