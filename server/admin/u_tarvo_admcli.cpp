/*
 * Runs one admin port connection: an optional TLS handshake, then a read loop that feeds the
 * framer, which passes each BEX to Dispatch by type and subtype. Before login, only the admin
 * login is accepted; after it, the admin requests, pings and pongs are. Tick enforces the login
 * timeout first and the ping timeout once logged in. Each asynchronous callback holds a shared
 * pointer to the client, so the object lives until it runs, and each one checks socket_open_
 * first.
 */
#include "server/admin/u_tarvo_admcli.h"

#include <asio/write.hpp>

#include "core/u_admin_params.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_listener.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/admin/u_tarvo_admin.h"

namespace korvel {

namespace {

using TSelf = std::shared_ptr<TTarvoAdminClient>;

// Converts a disconnect reason to its 16-bit wire value for Bye.
constexpr uint16_t Reason(TDisconnectReason r) { return static_cast<uint16_t>(r); }

}  // namespace

TTarvoAdminClient::TTarvoAdminClient(TTarvoAdmin& owner, asio::ip::tcp::socket socket,
                                     asio::ssl::context* tls)
    : TBexConnection(std::move(socket), kAdminPortRules), owner_(owner) {
  // Kept for the admin logs and the last address of accounts added here.
  peer_address_ = PeerAddressText(socket_);
  asio::error_code ec;
  // The error code form keeps a failed option from throwing.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // The TLS stream wraps the same socket; Start then handshakes before the first read.
  if (tls != nullptr) tls_ = std::make_unique<TTlsStream>(socket_, *tls);
}

TTarvoAdminClient::~TTarvoAdminClient() = default;

void TTarvoAdminClient::Start() {
  if (tls_) {
    Handshake();
  } else {
    ArmRead();
  }
}

// ---- socket ---------------------------------------------------------------------

void TTarvoAdminClient::Handshake() {
  TSelf self = shared_from_this();
  tls_->async_handshake(asio::ssl::stream_base::server, [self](const asio::error_code& ec) {
    if (!self->socket_open_) return;
    if (ec) {
      self->Abort();  // no BEX was ever possible: close silently
      return;
    }
    self->ArmRead();
  });
}

// Re-armed only after each chunk is handled, so at most one read is pending.
void TTarvoAdminClient::ArmRead() {
  if (!socket_open_) return;
  TSelf self = shared_from_this();
  auto on_read = [self](const asio::error_code& ec, size_t n) {
    if (!self->socket_open_) return;
    if (ec) {
      // The peer closed or the socket failed: a BYE could not arrive.
      self->Abort();
      return;
    }
    self->OnData(self->read_buffer_.data(), n);
    self->ArmRead();
  };
  if (tls_) {
    tls_->async_read_some(asio::buffer(read_buffer_), on_read);
  } else {
    socket_.async_read_some(asio::buffer(read_buffer_), on_read);
  }
}

void TTarvoAdminClient::OnData(const char* data, size_t len) {
  if (closing_) return;  // received data are discarded once closing
  // A close from a handler starts Bye but lets the framer go on; Dispatch then ignores later
  // frames while closing.
  TBexOutcome out = framer_.Feed(data, len, [this](const TBexView& bex) {
    TBexOutcome o = Dispatch(bex);
    if (o.IsClose()) Bye(o.reason);
    return TBexOutcome::Continue();
  });
  // A close from the framer itself, such as a broken frame, also ends with a BYE.
  if (out.IsClose()) Bye(out.reason);
  // Replies queued by the handlers are flushed once per received chunk.
  PumpWrite();
}

void TTarvoAdminClient::StartWrite(std::string_view bytes) {
  if (!tls_) {
    WritePlain(bytes);
    return;
  }
  TSelf self = shared_from_this();
  // TLS writes complete through OnWriteDone; plain writes go through WritePlain.
  asio::async_write(*tls_, asio::buffer(bytes), [self](const asio::error_code& ec, size_t) { self->OnWriteDone(ec); });
}

void TTarvoAdminClient::OnSocketClosed(bool) { owner_.ClientClosed(*this); }

// ---- clocks ---------------------------------------------------------------------

void TTarvoAdminClient::Tick() {
  if (!socket_open_ || TickClosing()) return;
  const TServerParams& p = owner_.Env().params;
  // Once logged in, only the ping timeout applies; before that, the login timeout does.
  if (authenticated_) {
    TickKeepAlive(p.PingPongSecs, [this] {
      Log(kLogPingTimeout);
      Bye(Reason(TDisconnectReason::kTimeout));
    });
    return;
  }
  TickAuth(p.AuthTimeout, [this] {
    Log(kLogAuthTimeout);
    Bye(Reason(TDisconnectReason::kTimeout));
  });
}

// ---- dispatch -------------------------------------------------------------------

void TTarvoAdminClient::Log(int event, const std::string& account) {
  owner_.Log(event, account, peer_address_);
}

TBexOutcome TTarvoAdminClient::Dispatch(const TBexView& bex) {
  if (closing_) return TBexOutcome::Continue();
  // Before login, a ping or any other type ends the connection with kBadStep.
  if (!authenticated_ && bex.type != kBexAdmin) {
    return TBexOutcome::Close(TDisconnectReason::kBadStep);
  }
  // Any accepted BEX counts as activity for the keep-alive clock.
  keep_alive_.Heard();
  switch (bex.type) {
    case kBexCommon: return HandleCommon(bex);
    case kBexAdmin: return HandleAdmin(bex);
    default: return TBexOutcome::Close(TDisconnectReason::kBadType);
  }
}

TBexOutcome TTarvoAdminClient::HandleCommon(const TBexView& bex) {
  switch (bex.subtype) {
    case kCommonPing:
      if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
      Send(kBexCommon, kCommonPong, true, bex.request_id, {});
      return TBexOutcome::Continue();
    case kCommonPong:
      // A pong with no ping outstanding is a protocol step error.
      if (!keep_alive_.PingOutstanding()) return TBexOutcome::Close(TDisconnectReason::kBadStep);
      if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
      keep_alive_.TakePong();
      return TBexOutcome::Continue();
    default:
      return TBexOutcome::Close(TDisconnectReason::kBadSubtype);
  }
}

TBexOutcome TTarvoAdminClient::HandleAdmin(const TBexView& bex) {
  if (bex.subtype != kAdmLogin && !authenticated_) {
    return TBexOutcome::Close(TDisconnectReason::kBadStep);
  }
  switch (bex.subtype) {
    case kAdmLogin: return Login(bex);
    case kAdmGetSrvParams: return GetSrvParams(bex);
    case kAdmSetNewParams: return SetNewParams(bex);
    case kAdmMsgBroadcast: return MsgBroadcast(bex);
    case kAdmUserOper: return UserOper(bex);
    case kAdmGetUsersList: return GetUsersList(bex);
    case kAdmExtensionsRequest: return ExtensionsRequest(bex);
    case kAdmExtensionUpdate: return ExtensionUpdate(bex);
    default: return TBexOutcome::Close(TDisconnectReason::kBadSubtype);
  }
}

TBexOutcome TTarvoAdminClient::Login(const TBexView& bex) {
  // A second login on the same connection ends it.
  if (authenticated_) return TBexOutcome::Close(TDisconnectReason::kBadStep);
  static constexpr TWtldField kFields[] = {TWtldField::Bytes(0x0001)};
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<1> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  if (owner_.KeyMatches(v.Bytes(0))) {
    Log(kLogLoggedIn);
    authenticated_ = true;
    keep_alive_.Heard();
    std::string reply = MakeWtld(0x0001, WordToBytes(kAdmLoginOk));
    AppendWtld(reply, 0x0002, VersionToWire(kServerVersion));
    Send(kBexAdmin, kAdmLoginReply, true, bex.request_id, reply);
    return TBexOutcome::Continue();
  }
  Log(kLogLoginBadSrvKey);
  Send(kBexAdmin, kAdmLoginReply, true, bex.request_id, MakeWtld(0x0001, WordToBytes(kAdmLoginWrongKey)));
  // A wrong key is answered first and then closed with reason kNone.
  return TBexOutcome::Close(TDisconnectReason::kNone);
}

}  // namespace korvel
