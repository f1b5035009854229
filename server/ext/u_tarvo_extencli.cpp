/*
 * Serves one extension host connection. Bytes read from the socket pass through the BEX framer to
 * Accept, which dispatches by family and answers false to close the connection. Before login only
 * EXT_HELLO is taken; it fixes the extension's type and identifier once. After that, params,
 * transport and instance packets go to the tp_ or pg_ side and to the manager through TExtenOwner.
 * Each packet heard feeds keep-alive, so the manager's tick acts only on a silent peer.
 */
#include "server/ext/u_tarvo_extencli.h"


#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/ext/u_ext_params.h"

namespace korvel {

namespace {
using TSelf = std::shared_ptr<TTarvoExtenClient>;
}

TTarvoExtenClient::TTarvoExtenClient(TExtenOwner& owner, asio::ip::tcp::socket socket, uint32_t idle_limit)
    : TBexConnection(std::move(socket), kExtensionPortRules),
      owner_(owner),
      idle_limit_(idle_limit == 0 ? 1 : idle_limit) {
  // A failure to disable Nagle is ignored through ec.
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

TTarvoExtenClient::~TTarvoExtenClient() = default;

const TExtensionInfo& TTarvoExtenClient::Info() const {
  // Before login ext_type_ is 0, so the transport side's info is returned.
  return ext_type_ == kExtTypePlugin ? pg_.Info() : tp_.Info();
}

// ---- socket -----------------------------------------------------------------------

void TTarvoExtenClient::Start() { ArmRead(); }

void TTarvoExtenClient::ArmRead() {
  if (!socket_open_) return;
  // The handler holds a shared pointer, so the connection outlives a pending read even after the
  // manager drops it.
  TSelf self = shared_from_this();
  socket_.async_read_some(asio::buffer(read_buffer_), [self](const asio::error_code& ec, size_t n) {
    // A socket closed by Close or Abort while the read was pending ends the read loop without
    // handling the error.
    if (!self->socket_open_) return;
    if (ec) {
      self->Abort();
      return;
    }
    self->OnData(self->read_buffer_.data(), n);
    self->ArmRead();
  });
}

void TTarvoExtenClient::OnData(const char* data, size_t len) {
  if (closing_) return;  // received bytes are discarded once closing
  const TBexOutcome out = framer_.Feed(data, len, [this](const TBexView& bex) {
    if (closing_) return TBexOutcome::Continue();
    // Once a handler has begun closing, the remaining packets of the same chunk are skipped rather
    // than handled.
    return Accept(bex) ? TBexOutcome::Continue() : TBexOutcome::Close(0);
  });
  // The framer may also begin closing by itself. In either case Close lets queued output, such as
  // a refused-hello reply, leave before the socket closes.
  if (out.IsClose() || framer_.Closing()) Close();
  // Replies queued by the handlers are written only after the whole chunk is processed.
  PumpWrite();
}

void TTarvoExtenClient::Flush() {
  framer_.Flush();
  PumpWrite();
}

// ---- keep-alive -------------------------------------------------------------------

void TTarvoExtenClient::Tick() {
  if (!socket_open_ || TickClosing()) return;
  TickKeepAlive(idle_limit_, [this] { Close(); });
}

// ---- packets ----------------------------------------------------------------------

bool TTarvoExtenClient::Accept(const TBexView& bex) {
  // The framer has checked the marker, the length and the sequence.
  if (!logged_in_ && bex.type != kBexExtCommon) return false;
  // Any accepted packet, pings included, counts as hearing the peer.
  keep_alive_.Heard();
  switch (bex.type) {
    case kBexCommon: return HandleCommon(bex);
    case kBexExtCommon: return HandleExtension(bex);
    case kBexExtTransport:
      // Transport packets must pass both the transport side's own check and the manager; a false
      // from either one closes the connection.
      return logged_in_ && ext_type_ == kExtTypeTransport && tp_.HandlePacket(bex) &&
             owner_.TransportPacket(*this, bex);
    case kBexExtPlugin: return pg_.HandlePacket(bex);
    default: return false;
  }
}

bool TTarvoExtenClient::HandleCommon(const TBexView& bex) {
  // Ping and pong carry no data, so any payload closes the connection.
  if (!bex.data.empty()) return false;
  if (bex.subtype == kCommonPing) {
    Send(kBexCommon, kCommonPong, true, bex.request_id, {});
    return true;
  }
  if (bex.subtype == kCommonPong) return keep_alive_.TakePong();
  return false;
}

bool TTarvoExtenClient::HandleExtension(const TBexView& bex) {
  switch (bex.subtype) {
    case kExtHello: return Hello(bex);
    case kExtParams: {
      if (!logged_in_) return false;
      const bool ok = ext_type_ == kExtTypeTransport ? tp_.AcceptParams(ext_uuid_, bex.data)
                                                     : pg_.AcceptParams(ext_uuid_, bex.data);
      if (ok) owner_.ParamsAccepted(*this);
      return ok;
    }
    case kExtInstanceOpened: return logged_in_ && InstanceOpened(bex);
    case kExtInstanceClosed: return logged_in_ && InstanceClosed(bex);
    default: return false;
  }
}

bool TTarvoExtenClient::RefuseHello(uint32_t request_id, uint16_t result) {
  // The reply is queued and false is returned, so the connection closes only after the refused
  // host has its result.
  Send(kBexExtCommon, kExtHelloReply, true, request_id, MakeWtld(1, WordToBytes(result)));
  return false;
}

bool TTarvoExtenClient::Hello(const TBexView& bex) {
  // A second hello on a logged-in connection closes it.
  if (logged_in_) return false;
  bool has_type = false;
  uint16_t type = 0;
  std::string_view uuid;
  bool has_uuid = false;
  TWtldCursor cursor(bex.data);
  TWtldItem item;
  while (cursor.Next(item)) {
    if (item.type == 1) {
      // A repeated type 1 keeps the last value; has_type becomes false if that value was too
      // short.
      has_type = FrontU16(item.value, type);
    } else if (item.type == 2) {
      uuid = item.value;
      has_uuid = true;
    } else {
      // Any wTLD other than 1 or 2 closes the connection without a reply, as does data the cursor
      // could not read to its end.
      return false;
    }
  }
  if (!cursor.Done()) return false;
  // The checks run in order (type, then identifier length, then duplicate), and the first failure
  // decides the result code.
  if (!has_type || (type != kExtTypeTransport && type != kExtTypePlugin)) {
    return RefuseHello(bex.request_id, kExtHelloBadType);
  }
  if (!has_uuid || uuid.size() != kExtUuidLen) return RefuseHello(bex.request_id, kExtHelloBadUuid);
  // This runs before logged_in_ is set, and the connection also passes itself as the one to skip.
  if (owner_.OtherLoggedIn(uuid, *this)) return RefuseHello(bex.request_id, kExtHelloDuplicate);
  ext_type_ = type;
  ext_uuid_.assign(uuid);
  logged_in_ = true;
  if (type == kExtTypeTransport) {
    config_.Enabled = false;  // stays off when an existing file cannot be read
    // Only transports load a settings file; a plugin's config_ is never loaded here.
    LoadExtConfig(owner_.ConfigDir(), ext_uuid_, true, config_);
  }
  std::string reply = MakeWtld(1, WordToBytes(kExtHelloAccepted));
  AppendWtld(reply, 2, owner_.BaseDir());
  AppendWtld(reply, 3, owner_.LogsDir());
  AppendWtld(reply, 4, DWordToBytes(owner_.MaxAvatarFileSize()));
  Send(kBexExtCommon, kExtHelloReply, true, bex.request_id, reply);
  return true;
}

bool TTarvoExtenClient::InstanceOpened(const TBexView& bex) {
  uint16_t result = 0;
  uint32_t id = 0;
  std::string_view options;
  TWtldCursor cursor(bex.data);
  TWtldItem item;
  while (cursor.Next(item)) {
    bool ok = true;
    switch (item.type) {
      case 1: ok = FrontU16(item.value, result); break;
      case 2: ok = FrontU32(item.value, id); break;
      case 3: options = item.value; break;
      default: return false;
    }
    if (!ok) return false;
  }
  if (!cursor.Done()) return false;
  // Result and options go to the manager unchecked. A missing wTLD leaves result or id at 0.
  owner_.InstanceOpened(*this, result, id, options);
  return true;
}

bool TTarvoExtenClient::InstanceClosed(const TBexView& bex) {
  uint16_t code = 0;
  uint32_t id = 0;
  TWtldCursor cursor(bex.data);
  TWtldItem item;
  while (cursor.Next(item)) {
    bool ok = true;
    switch (item.type) {
      case 1: ok = FrontU16(item.value, code); break;  // not evaluated
      case 2: ok = FrontU32(item.value, id); break;
      default: return false;
    }
    if (!ok) return false;
  }
  if (!cursor.Done()) return false;
  // A missing id reaches the manager as 0.
  owner_.InstanceClosed(*this, id);
  return true;
}

}  // namespace korvel
