/*
 * Turns relay frames into messages and back, checks the daily traffic limit and picks log texts,
 * then runs one relay connection on top of them. Bytes read into read_buffer_ go through the
 * framer to Dispatch, which pairs the connection on its hello through the server and afterwards
 * hands each valid message to the linked peer, which re-sends it to its own client. peer_ links
 * run both ways, and the server's day total (TodayTransfer, AddTransfer) is shared by every
 * connection. When a chunk is still queued at the peer, parsing pauses until that peer's
 * OnOutputDrained, Unlink or a 60 s timer calls Wake.
 */
#include "ftserver/u_tarvo_ftclient.h"

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <limits>
#include <utility>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "ftserver/u_tarvo_ftserver.h"

namespace korvel {

// ---- Messages -------------------------------------------------------------

std::optional<TRelayMsg> DecodeRelayMsg(uint16_t subtype, std::string_view data, const TRelayLimits& limits) {
  // Field 1 is the account and 2 the cookie everywhere; 3 to 5 depend on the
  // subtype. A wrong width or length closes; unknown fields are skipped.
  TWtldField fields[5] = {TWtldField::Text(1), TWtldField::QWord(2)};
  // Slots 0 and 1 always hold the account and cookie; count is how many slots the spec uses, so an
  // offer ends with 5 and a hello with 2.
  size_t count = 2;
  switch (subtype) {
    case kFtRelayAbort:
      fields[count++] = TWtldField::Word(3);
      break;
    case kFtRelayHello:
      fields[0] = TWtldField::Text(1, 1, limits.MaxAccNameLen);
      break;
    case kFtRelayOffer:
      fields[count++] = TWtldField::QWord(3);
      fields[count++] = TWtldField::Text(4, 1, limits.MaxFileNameLen);
      fields[count++] = TWtldField::Text(5, 1, limits.MaxFilePathLen);
      break;
    case kFtRelayPosition:
      fields[count++] = TWtldField::QWord(3);
      break;
    case kFtRelayData:
      fields[count++] = TWtldField::Byte(3);
      fields[count++] = TWtldField::Byte(4);
      fields[count++] = TWtldField::Bytes(5, 0, kMaxRelayChunk);
      break;
    default:
      return std::nullopt;
  }
  // Only the first count entries are read, so fields a subtype does not declare are skipped as
  // unknown.
  const TWtldSpec spec{std::span<const TWtldField>(fields, count), TWtldReaction::Skip()};
  TWtldValues<5> v;
  if (!ReadWtlds(data, spec, v).Ok()) return std::nullopt;
  TRelayMsg m;
  m.subtype = subtype;
  m.account = v.Text(0);
  m.cookie = v.U64(1);
  // Values are indexed by slot, not by field number: an offer's size is field 3 but v.U64(2).
  switch (subtype) {
    case kFtRelayAbort:
      m.code = v.U16(2);
      break;
    case kFtRelayOffer:
      m.file_size = v.U64(2);
      m.file_name = v.Text(3);
      m.file_path = v.Text(4);
      break;
    case kFtRelayPosition:
      m.position = v.U64(2);
      break;
    case kFtRelayData:
      m.flag1 = v.U8(2);
      m.flag2 = v.U8(3);
      // Copied into an owned string so the message stays valid after this call returns.
      m.data = std::string(v.Bytes(4));
      break;
    default:
      break;
  }
  return m;
}

// The account is passed in rather than taken from msg, so the receiver sees the name its own
// connection stores for the other side.
std::string EncodeRelayMsg(const TRelayMsg& msg, std::string_view account) {
  std::string out;
  AppendWtld(out, 1, account);
  AppendWtld(out, 2, QWordToBytes(msg.cookie));
  switch (msg.subtype) {
    case kFtRelayAbort:
      AppendWtld(out, 3, WordToBytes(msg.code));
      break;
    case kFtRelayOffer:
      AppendWtld(out, 3, QWordToBytes(msg.file_size));
      AppendWtld(out, 4, msg.file_name);
      if (!msg.file_path.empty()) AppendWtld(out, 5, msg.file_path);
      break;
    case kFtRelayPosition:
      AppendWtld(out, 3, QWordToBytes(msg.position));
      break;
    case kFtRelayData:
      AppendWtld(out, 3, ByteToBytes(msg.flag1));
      AppendWtld(out, 4, ByteToBytes(msg.flag2));
      AppendWtld(out, 5, msg.data);
      break;
    default:
      break;
  }
  return out;
}

bool ExceedsTrafficLimit(uint64_t today, uint64_t sent, uint64_t offered, uint32_t limit_mib) {
  if (limit_mib == 0) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t total = today;
  total = sent > kMax - total ? kMax : total + sent;
  total = offered > kMax - total ? kMax : total + offered;
  // The limit fits in 64 bits (at most about 2^52). Example: limit 1 gives 1048576; today 1048000
  // plus offered 600 is 1048600, which exceeds it, so the answer is true.
  return total > uint64_t{limit_mib} * 1048576;
}

std::optional<std::string> TransferLogDetail(uint64_t sent, uint64_t received, std::string_view own,
                                             std::string_view peer) {
  // A connection that both sent and received data logs only the sent count.
  if (sent > 0) return std::to_string(sent) + " " + std::string(own) + " -> " + std::string(peer);
  if (received > 0) return std::to_string(received) + " " + std::string(own) + " <- " + std::string(peer);
  return std::nullopt;
}

int CloseLogEvent(uint16_t reason) {
  if (reason == kFtReasonTimeout) return kLogConTimeout;
  // Reasons 2 to 5 come from a client's abort, so reason 3 logs kLogFtWrongParam and reason 0
  // falls through to kLogDisconnected.
  if (reason >= 2 && reason <= 5) return kLogFtWrongParam;
  if (reason == kFtReasonTrafficLimit) return kLogFtTrafficLimit;
  return kLogDisconnected;
}

// ---- Connection -------------------------------------------------------------

TTarvoFtClient::TTarvoFtClient(TTarvoFtServer& server, asio::ip::tcp::socket socket, std::string address)
    : TBexConnection(std::move(socket), kRelayPortRules),
      server_(server),
      address_(std::move(address)),
      wait_timer_(socket_.get_executor()),
      limits_{server.Params().MaxAccNameLen, server.Params().MaxFileNameLen, server.Params().MaxFilePathLen} {
  asio::error_code ec;
  // The error_code overload keeps a failed option from throwing out of the constructor.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

TTarvoFtClient::~TTarvoFtClient() = default;

void TTarvoFtClient::Start() { ArmRead(); }

void TTarvoFtClient::ArmRead() {
  // At most one read is pending, and none while paused for the peer or closing.
  if (!socket_open_ || reading_ || waiting_ || closing_) return;
  reading_ = true;
  TSelf self = shared_from_this();
  socket_.async_read_some(asio::buffer(read_buffer_), [self](const asio::error_code& ec, size_t n) {
    self->reading_ = false;
    // The socket may have been closed while the read was pending; then nothing more is done.
    if (!self->socket_open_) return;
    if (ec) {
      self->CloseSocketNow();  // the client left or the socket failed
      return;
    }
    self->OnData(n);
  });
}

void TTarvoFtClient::OnData(size_t n) {
  if (closing_) return;  // received data are discarded once closing
  // Feed calls Dispatch for each complete frame and stops at the first Close or Pause, keeping the
  // unparsed rest for Resume.
  TBexOutcome out = framer_.Feed(read_buffer_.data(), n, [this](const TBexView& bex) { return Dispatch(bex); });
  if (out.IsClose()) {
    Close();
    return;
  }
  if (out.IsPause()) {
    WaitForPeerFlush();
    return;
  }
  ArmRead();
}

TBexOutcome TTarvoFtClient::Dispatch(const TBexView& bex) {
  if (bex.type != kBexFileTransfer) return TBexOutcome::Close(0);
  // Only a frame of the relay family resets the idle count.
  idle_ = 0;
  std::optional<TRelayMsg> msg = DecodeRelayMsg(bex.subtype, bex.data, limits_);
  if (!msg) return TBexOutcome::Close(0);
  if (msg->subtype == kFtRelayHello) return HandleHello(std::move(*msg));
  // Every other message must come from this connection's own hello.
  if (!hello_done_ || msg->cookie != cookie_ || !SameTextNoCase(msg->account, account_)) {
    return TBexOutcome::Close(0);
  }
  return HandleRelay(std::move(*msg));
}

TBexOutcome TTarvoFtClient::HandleHello(TRelayMsg msg) {
  if (hello_done_) return TBexOutcome::Close(0);
  account_ = Trim(msg.account);
  cookie_ = msg.cookie;
  if (account_.empty() || cookie_ == 0) return TBexOutcome::Close(0);
  hello_done_ = true;
  // When a partner is found, both sides are linked and each client gets a hello carrying the same
  // cookie and the other side's account.
  TTarvoFtClient* partner = server_.FindPartner(*this);
  if (partner == nullptr) return TBexOutcome::Continue();  // waits; the idle time-out ends it
  peer_account_ = partner->account_;
  partner->peer_account_ = account_;
  LinkTo(*partner);
  partner->LinkTo(*this);
  TRelayMsg arrived;
  arrived.subtype = kFtRelayHello;
  arrived.cookie = cookie_;
  partner->Send(kFtRelayHello, EncodeRelayMsg(arrived, partner->peer_account_));
  Send(kFtRelayHello, EncodeRelayMsg(arrived, peer_account_));
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoFtClient::HandleRelay(TRelayMsg msg) {
  switch (msg.subtype) {
    case kFtRelayAbort:
      if (peer_ == nullptr) return TBexOutcome::Close(0);
      Deliver(msg);
      return TBexOutcome::Close(0);
    case kFtRelayOffer:
      // The day's total already holds what this connection relayed.
      if (ExceedsTrafficLimit(server_.TodayTransfer(), 0, msg.file_size, server_.Params().FTProxyLimit)) {
        CloseWithReason(kFtReasonTrafficLimit);
        return TBexOutcome::Close(0);
      }
      break;
    case kFtRelayData:
      // Every relayed byte counts as it passes, whether it was offered or
      // not: a pair that skips the offer must not slip past the limit.
      // Only what reaches a peer counts as relayed.
      if (peer_ != nullptr) {
        // With a 1 MiB limit and 1047552 bytes relayed today, a 2048-byte chunk brings the total
        // to 1049600, which is over the limit, so this connection ends with reason 6.
        if (ExceedsTrafficLimit(server_.TodayTransfer(), 0, msg.data.size(), server_.Params().FTProxyLimit)) {
          CloseWithReason(kFtReasonTrafficLimit);
          return TBexOutcome::Close(0);
        }
        sent_ += msg.data.size();
        server_.AddTransfer(msg.data.size());
      }
      break;
    default:
      break;
  }
  // An offer, position or data message that arrives before pairing, or after the peer is gone,
  // closes the connection.
  if (peer_ == nullptr) return TBexOutcome::Close(0);
  Deliver(msg);
  // One message in flight, whatever its kind: parse nothing more until the
  // peer has written it, so a peer that never reads holds one message, not
  // everything its partner sends.
  return peer_ != nullptr && !peer_->framer_.OutputDrained() ? TBexOutcome::Pause() : TBexOutcome::Continue();
}

void TTarvoFtClient::Deliver(const TRelayMsg& msg) {
  TTarvoFtClient& to = *peer_;
  switch (msg.subtype) {
    case kFtRelayAbort:
      // The peer ends with the sender's code as its own reason.
      to.CloseWithReason(msg.code);
      return;
    case kFtRelayData:
      // The receiving side counts what it got, for its own "T" log line.
      to.received_ += msg.data.size();
      break;
    default:
      break;
  }
  to.Send(msg.subtype, EncodeRelayMsg(msg, to.peer_account_));
}

void TTarvoFtClient::Send(uint16_t subtype, std::string_view data) {
  if (closing_) return;
  idle_ = 0;
  TBexConnection::Send(kBexFileTransfer, subtype, true, 0, data);
}

void TTarvoFtClient::OnOutputDrained() {
  // Runs on the connection whose output drained, and resumes the partner that is waiting on it.
  if (peer_ != nullptr && peer_->waiting_) peer_->Wake();
}

void TTarvoFtClient::WaitForPeerFlush() {
  waiting_ = true;
  wait_timer_.expires_after(std::chrono::milliseconds(kFtFlushWaitMs));
  TSelf self = shared_from_this();
  wait_timer_.async_wait([self](const asio::error_code& ec) {
    // A time-out ends the wait as a flush would: the peer is merely slow.
    if (!ec && self->waiting_) self->Wake();
  });
}

void TTarvoFtClient::Wake() {
  if (!waiting_) return;
  waiting_ = false;
  wait_timer_.cancel();
  if (!socket_open_ || closing_) return;
  // Going on here would run this connection's handlers inside the peer's
  // write completion; posting keeps each connection's work its own event.
  TSelf self = shared_from_this();
  asio::post(socket_.get_executor(), [self] {
    // State may have changed between the post and its run, so it is checked again.
    if (!self->socket_open_ || self->closing_ || self->waiting_) return;
    // Resume parses only bytes already buffered; a new read is armed only when these are used up
    // without a pause.
    TBexOutcome out = self->framer_.Resume([&](const TBexView& bex) { return self->Dispatch(bex); });
    if (out.IsClose()) {
      self->Close();
    } else if (out.IsPause()) {
      self->WaitForPeerFlush();
    } else {
      self->ArmRead();
    }
  });
}

void TTarvoFtClient::LinkTo(TTarvoFtClient& peer) { peer_ = &peer; }

void TTarvoFtClient::Unlink() {
  peer_ = nullptr;
  // Waking a sender whose peer left lets it go on at once instead of after 60 s; its next relay
  // message then closes it at the peer_ check.
  Wake();
}

void TTarvoFtClient::Tick() {
  // A closing connection only waits for its last bytes to leave.
  if (!socket_open_ || TickClosing() || closing_) return;
  // idle_ reaches 60 after 60 silent ticks, so the 61st closes with reason 1.
  if (idle_ >= kFtIdleTimeoutSecs) {
    CloseWithReason(kFtReasonTimeout);
  } else {
    ++idle_;
  }
}

void TTarvoFtClient::CloseWithReason(uint16_t reason) {
  if (closing_) return;
  reason_ = reason;
  // Paired() reads peer_account_, which stays set after Unlink, so the own client still gets the
  // abort; reason 0 closes without one.
  if (Paired() && reason != kFtReasonNone) {
    TRelayMsg end;
    end.subtype = kFtRelayAbort;
    end.cookie = cookie_;
    end.code = reason;
    Send(kFtRelayAbort, EncodeRelayMsg(end, peer_account_));
  }
  Close();
}

void TTarvoFtClient::Close() {
  if (!BeginClose(0)) return;
  waiting_ = false;
  // Cancelling runs the pending wait handler with an error, which releases the reference it holds.
  wait_timer_.cancel();
}

void TTarvoFtClient::BeforeSocketClose() {
  waiting_ = false;
  wait_timer_.cancel();
}

void TTarvoFtClient::OnSocketClosed(bool) { server_.ConnectionClosed(*this); }

}  // namespace korvel
