// The console's admin connection on Qt's event loop.
//
// Connecting (name resolution, TCP connect, proxy tunnel, TLS handshake) is
// blocking work of TTarvoSocket, so it runs in a short-lived worker thread
// that posts the connected socket back. Each Connect gets a generation
// number: a result that arrives after a Disconnect or a newer Connect is
// closed and ignored. Once connected, a QSocketNotifier drives reading and
// the queued output is written without waiting; output that makes no
// progress for a bounded time ends the connection, so a server that stops
// reading never freezes the window.
#include "console/u_tarvo_proto.h"

#include <sys/socket.h>

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "client/u_sock_tarvo.h"
#include "core/u_admin_params.h"
#include "core/u_bex_framer.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel::adm {

namespace {

// Handed to the worker's blocking Connect as its limit for resolving, connecting, tunnelling and
// the handshake.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kWriteStallMs = 20000;  // no byte leaves for this long: the connection is given up
// Caps ReadSome calls per notifier event so one busy connection cannot hold the event loop; any
// leftover input is picked up by a zero-time timer at the end of OnReadable.
constexpr int kReadPassesPerEvent = 8;

// The worker thread's way back: it posts only while the client lives.
struct TGuard {
  std::mutex mutex;
  TTarvoClient* owner = nullptr;
};

// An owned copy of one framed message, so handling can wait until Feed has returned.
struct TPacket {
  uint16_t type = 0;
  uint16_t subtype = 0;
  uint32_t request_id = 0;
  std::string data;
};

// Walks every item and keeps the first of that type; nullopt when none matches or the cursor stops
// first.
std::optional<std::string_view> FindWtld(std::string_view data, uint32_t type) {
  TWtldCursor cursor(data);
  TWtldItem item;
  std::optional<std::string_view> found;
  while (cursor.Next(item)) {
    if (item.type == type && !found) found = item.value;
  }
  return found;
}

// Only a value of exactly 4 bytes is read (big-endian); any other size yields nullopt, so the
// caller's value_or default applies.
std::optional<uint32_t> WtldDWord(std::string_view data, uint32_t type) {
  const auto v = FindWtld(data, type);
  if (!v || v->size() != 4) return std::nullopt;
  return LoadU32BE(v->data());
}

std::optional<uint16_t> WtldWord(std::string_view data, uint32_t type) {
  const auto v = FindWtld(data, type);
  if (!v || v->size() != 2) return std::nullopt;
  return LoadU16BE(v->data());
}

// A port as typed: 1 to 65535, else 0.
uint16_t PortOf(const QString& text) {
  // "8080" and " 80 " give 8080 and 80; "0", "70000", "" and "abc" all give 0.
  bool ok = false;
  const uint value = text.trimmed().toUInt(&ok);
  return ok && value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

struct TTarvoClient::TImpl {
  // Shared with each worker thread, so it outlives the client and the worker can still check owner
  // after destruction.
  std::shared_ptr<TGuard> guard = std::make_shared<TGuard>();
  // Raised by Connect, Disconnect, Lost, BYE and a refused login; any queued callback or worker
  // result that captured an older value does nothing.
  uint64_t generation = 0;
  TStage stage = TStage::kIdle;
  std::string key;
  std::shared_ptr<client::TTarvoSocket> socket;
  std::unique_ptr<QSocketNotifier> read_notifier;
  std::unique_ptr<QSocketNotifier> write_notifier;
  bool tls = false;
  TBexFramer framer{kClientSideRules};
  std::string_view writing;  // the framer's current write, valid until WriteCompleted
  size_t written = 0;        // plain sockets: bytes of it already sent
  // True from TakeWrite until WriteCompleted; while set, writing must not be replaced.
  bool write_active = false;
  QTimer write_stall;
  int write_stall_ms = kWriteStallMs;

  admin::TServerVersion version;
  bool has_version = false;
  admin::TParamList params;
  // Kept across reconnects: neither Connect nor CloseSocket clears these counts or params.
  uint32_t online = 0;
  uint32_t registered = 0;
};

TTarvoClient::TTarvoClient(QObject* parent) : QObject(parent), impl_(new TImpl) {
  impl_->guard->owner = this;
  impl_->write_stall.setSingleShot(true);
  // Lost does nothing while idle, so a late timeout after a close reports nothing.
  connect(&impl_->write_stall, &QTimer::timeout, this, [this] { Lost(QStringLiteral("Connection failed")); });
}

TTarvoClient::~TTarvoClient() {
  {
    // Cleared under the worker's mutex first, so a worker that finishes now skips its post.
    std::lock_guard lock(impl_->guard->mutex);
    impl_->guard->owner = nullptr;
  }
  CloseSocket();
  delete impl_;
}

// Zero or a negative value restores the 20000 ms default.
void TTarvoClient::SetWriteStallTimeout(int ms) { impl_->write_stall_ms = ms > 0 ? ms : kWriteStallMs; }

// The notifiers go before the socket so none is left watching a closed descriptor; resetting the
// framer drops any queued output. It neither changes generation nor emits, so callers that must
// void pending callbacks raise generation themselves.
void TTarvoClient::CloseSocket() {
  impl_->read_notifier.reset();
  impl_->write_notifier.reset();
  impl_->socket.reset();
  impl_->write_stall.stop();
  impl_->writing = {};
  impl_->written = 0;
  impl_->write_active = false;
  impl_->framer.Reset();
  impl_->stage = TStage::kIdle;
}

void TTarvoClient::Connect(const TConnectOptions& options) {
  CloseSocket();
  // Every result, timer or reply of a previous connection now carries an older generation.
  const uint64_t generation = ++impl_->generation;
  impl_->stage = TStage::kConnecting;
  impl_->key = options.key.trimmed().toStdString();
  impl_->tls = options.tls;
  impl_->has_version = false;
  impl_->version = {};

  QString error;
  // Host is checked before port, so with both empty the host message is the one sent.
  if (options.host.trimmed().isEmpty()) {
    error = QStringLiteral("Set remote host address");
  } else if (PortOf(options.port) == 0) {
    error = QStringLiteral("Set remote port");
  }
  if (!error.isEmpty()) {
    // Told from the event loop, as a real connect would be, so the caller
    // has set its state before the failure arrives.
    QTimer::singleShot(0, this, [this, generation, error] {
      // A Disconnect or newer Connect before this runs has changed generation, so the old error
      // stays silent.
      if (generation != impl_->generation || impl_->stage != TStage::kConnecting) return;
      CloseSocket();
      emit ConnectionLost(error);
    });
    return;
  }

  client::TSocketOptions o;
  o.host = options.host.trimmed().toStdString();
  o.port = PortOf(options.port);
  o.tls = options.tls;
  o.ca_file = options.ca_file.toStdString();
  o.timeout = client::TMillis(kConnectTimeoutMs);
  // A proxy is used only with type 1 to 5 and a valid proxy port; otherwise the connection is
  // direct.
  if (options.proxy_type > 0 && options.proxy_type <= 5 && PortOf(options.proxy_port) != 0) {
    o.proxy_type = static_cast<uint8_t>(options.proxy_type);
    o.proxy_host = options.proxy_host.trimmed().toStdString();
    o.proxy_port = std::to_string(PortOf(options.proxy_port));
    o.proxy_user = options.proxy_user.toStdString();
    o.proxy_pass = options.proxy_password.toStdString();
  }

  // The worker holds its own copy of the options and of the guard pointer; it is detached, so the
  // client never joins it and a slow connect costs the window nothing.
  std::thread([guard = impl_->guard, generation, o] {
    auto socket = std::make_shared<client::TTarvoSocket>();
    const bool ok = socket->Connect(o);
    const QString text = QString::fromStdString(socket->LastError());
    std::lock_guard lock(guard->mutex);
    TTarvoClient* owner = guard->owner;
    if (owner == nullptr) return;  // the socket closes with this thread
    // Queued, so Connected runs on the client's thread and never inside the worker.
    QMetaObject::invokeMethod(
        owner, [owner, generation, socket, ok, text] { owner->Connected(generation, socket, ok, text); },
        Qt::QueuedConnection);
  }).detach();
}

void TTarvoClient::Connected(uint64_t generation, const std::shared_ptr<client::TTarvoSocket>& socket, bool ok,
                             const QString& text) {
  if (generation != impl_->generation || impl_->stage != TStage::kConnecting) {
    socket->Disconnect();  // too late: the console moved on
    return;
  }
  // Failure text comes from the socket, with "Connection failed" when it gave none.
  if (!ok || !socket->Connected()) {
    CloseSocket();
    emit ConnectionLost(text.isEmpty() ? QStringLiteral("Connection failed") : text);
    return;
  }
  impl_->socket = socket;
  // Reading is watched at once; the write notifier stays off until a send finds the socket full.
  const int fd = impl_->socket->Fd();
  impl_->read_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(impl_->read_notifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
  impl_->write_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  impl_->write_notifier->setEnabled(false);
  connect(impl_->write_notifier.get(), &QSocketNotifier::activated, this, [this] { PumpWrite(); });
  // The login request is the first output; its reply arrives in Handle as the login reply, which
  // moves the stage on or ends the connection.
  Send(kBexAdmin, kAdmLogin, 0, admin::LoginRequest(impl_->key));
  // Bytes may already wait inside TLS, where the notifier does not see them.
  if (impl_->socket && impl_->socket->HasBufferedInput()) {
    QTimer::singleShot(0, this, [this, generation] {
      if (generation == impl_->generation && impl_->socket) OnReadable();
    });
  }
}

void TTarvoClient::Disconnect() {
  ++impl_->generation;  // a connect still under way is dropped when it ends
  CloseSocket();
}

TTarvoClient::TStage TTarvoClient::Stage() const { return impl_->stage; }

void TTarvoClient::Lost(const QString& text) {
  // Only the first failure of a connection is reported; raising generation drops packets still
  // queued and pending timers.
  if (impl_->stage == TStage::kIdle) return;
  ++impl_->generation;
  CloseSocket();
  emit ConnectionLost(text);
}

// ---- Writing ---------------------------------------------------------------------------

void TTarvoClient::Send(uint16_t type, uint16_t subtype, uint32_t request_id, const std::string& data) {
  if (!impl_->socket) return;  // nothing to send on; the window is told by the connection's end
  // Output is only queued here; PumpWrite sends as much as the socket takes now.
  impl_->framer.Queue(type, subtype, true, request_id, data);
  PumpWrite();
}

void TTarvoClient::PumpWrite() {
  TImpl& m = *impl_;
  // Bounded: each pass finishes one write of the framer or ends the call.
  for (int pass = 0; pass < 64 && m.socket; ++pass) {
    if (!m.write_active) {
      // An empty write means nothing is queued, so the stall timer and write notifier are switched
      // off.
      m.writing = m.framer.TakeWrite();
      m.written = 0;
      if (m.writing.empty()) {
        m.write_stall.stop();
        if (m.write_notifier) m.write_notifier->setEnabled(false);
        return;
      }
      m.write_active = true;
    }
    bool done = false;
    bool progress = false;
    if (m.tls) {
      // OpenSSL resumes an interrupted write when called with the same
      // bytes again, which the framer keeps in place until completion.
      const client::TIoStatus st =
          m.socket->WriteAll(m.writing, std::chrono::steady_clock::now());
      // kTimeout is treated like a full plain socket: the same write is tried again on the next
      // wakeup.
      if (st == client::TIoStatus::kOk) {
        done = true;
      } else if (st != client::TIoStatus::kTimeout) {
        Lost(QStringLiteral("Connection failed"));
        return;
      }
    } else {
      const std::string_view rest = m.writing.substr(m.written);
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and MSG_DONTWAIT
      // keeps the call from blocking.
      const ssize_t n = ::send(m.socket->Fd(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        m.written += static_cast<size_t>(n);
        progress = true;
        // A 100-byte write that sends 60 leaves written at 60; the next pass sends the remaining
        // 40 from offset 60.
        done = m.written == m.writing.size();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        Lost(QStringLiteral("Connection failed"));
        return;
      }
    }
    if (done) {
      m.write_active = false;
      m.writing = {};
      // Only now may the framer release the bytes that writing points to.
      m.framer.WriteCompleted();
      m.write_stall.stop();
      continue;
    }
    // Partial progress does not reset the stall timer, so a write that trickles but never
    // completes still reaches the limit.
    if (progress) continue;
    // The socket is full: wait for room, and give up if none comes.
    if (m.write_notifier) m.write_notifier->setEnabled(true);
    // Started only if idle, so the limit runs from the first block until the whole write completes
    // or the queue empties.
    if (!m.write_stall.isActive()) m.write_stall.start(m.write_stall_ms);
    return;
  }
}

// ---- Reading ---------------------------------------------------------------------------

void TTarvoClient::OnReadable() {
  // Taken before any handler runs; a handler that closes or replaces the connection changes it,
  // which stops the loops below.
  const uint64_t generation = impl_->generation;
  std::vector<TPacket> packets;
  for (int pass = 0; pass < kReadPassesPerEvent && impl_->socket; ++pass) {
    std::string bytes;
    const client::TIoStatus st = impl_->socket->ReadSome(bytes, std::chrono::steady_clock::now());
    if (!bytes.empty()) {
      // Complete messages are only collected here; handlers run after Feed returns, since they may
      // emit signals that close the socket.
      impl_->framer.Feed(bytes, [&packets](const TBexView& b) {
        packets.push_back({b.type, b.subtype, b.request_id, std::string(b.data)});
        return TBexOutcome::Continue();
      });
    }
    if (st == client::TIoStatus::kClosed || st == client::TIoStatus::kError) {
      // What arrived before the close is still handled (a login reply, a BYE).
      for (const TPacket& p : packets) {
        if (generation != impl_->generation || !impl_->socket) return;
        Handle(p.type, p.subtype, p.request_id, p.data);
      }
      // Reported only if no handled packet (such as a BYE or failed login) already ended this
      // connection.
      if (generation == impl_->generation) Lost(QStringLiteral("Connection failed"));
      return;
    }
    // TLS can hold decrypted bytes the socket notifier does not see, so reading continues while
    // the socket reports buffered input.
    if (st == client::TIoStatus::kTimeout || !impl_->socket->HasBufferedInput()) break;
  }
  for (const TPacket& p : packets) {
    // A handler's signal may have closed or replaced the connection.
    if (generation != impl_->generation || !impl_->socket) return;
    Handle(p.type, p.subtype, p.request_id, p.data);
  }
  if (generation != impl_->generation || !impl_->socket) return;
  // A TLS write may have needed incoming data to go on.
  if (impl_->write_active) PumpWrite();  // TLS may have waited for these bytes
  if (impl_->socket && impl_->socket->HasBufferedInput()) {
    QTimer::singleShot(0, this, [this, generation] {
      if (generation == impl_->generation && impl_->socket) OnReadable();
    });
  }
}

void TTarvoClient::Handle(uint16_t type, uint16_t subtype, uint32_t request_id, const std::string& data) {
  if (type == kBexCommon) {
    if (subtype == kCommonBye) {
      // A BYE without a reason item reports 0.
      const int reason = WtldWord(data, 0x0001).value_or(0);
      ++impl_->generation;
      CloseSocket();
      emit DisconnectedByServer(reason);
    } else if (subtype == kCommonPing) {
      // The pong carries the ping's request id back.
      Send(kBexCommon, kCommonPong, request_id, {});
    }
    return;
  }
  if (type != kBexAdmin) return;
  switch (subtype) {
    case kAdmLoginReply: {
      // A reply without a code counts as 1, the wrong-key failure. The version is recorded from an
      // 8-byte item as four big-endian 16-bit parts, even when the login fails.
      const uint16_t code = WtldWord(data, 0x0001).value_or(1);
      if (const auto v = FindWtld(data, 0x0002); v && v->size() == 8) {
        for (size_t i = 0; i < 4; ++i) impl_->version.part[i] = LoadU16BE(v->data() + 2 * i);
        impl_->has_version = true;
      }
      if (code == kAdmLoginOk) {
        impl_->stage = TStage::kLoggedIn;
        emit LoggedIn();
      } else {
        ++impl_->generation;
        CloseSocket();
        emit LoginFailed(code, QStringLiteral("Wrong admin key"));
      }
      break;
    }
    case kAdmSrvParams:
      if (auto params = admin::ParseSrvParams(data)) {
        impl_->params = std::move(*params);
        if (auto n = admin::ParamDWord(impl_->params, kAdmParamUsersOnline)) impl_->online = *n;
        if (auto n = admin::ParamDWord(impl_->params, kAdmParamAccountsRegistered)) impl_->registered = *n;
        emit ParamsReceived();
      }
      break;
    case kAdmSetNewParamsReply:
      if (auto results = admin::ParseSetParamsReply(data)) emit SetParamsResult(*results);
      break;
    case kAdmMsgBroadcastReply: {
      const int code = WtldWord(data, 0x0001).value_or(1);
      // DropConnections sends with request id 1 and Broadcast with 0, so the id tells the two
      // replies apart.
      if (request_id == 1) {
        emit DropResult(code);
      } else {
        emit BroadcastResult(code);
      }
      break;
    }
    case kAdmUserOperReply:
      if (auto reply = admin::ParseUserOperReply(data)) {
        emit UserOperResult(reply->result, request_id, *reply);
      } else {
        // An unparsable reply is still reported, with the code item or 1, so a waiting page always
        // gets an answer.
        admin::TUserOperReply bad;
        bad.result = WtldWord(data, 0x0001).value_or(1);
        emit UserOperResult(bad.result, request_id, bad);
      }
      break;
    case kAdmUsersCount:
      // A missing item keeps the previous count.
      impl_->online = WtldDWord(data, 0x0001).value_or(impl_->online);
      impl_->registered = WtldDWord(data, 0x0002).value_or(impl_->registered);
      emit UsersCount(impl_->online, impl_->registered);
      break;
    case kAdmUsersListItem:
      if (auto item = admin::ParseUsersListItem(data)) emit UsersListItem(request_id, *item);
      break;
    case kAdmExtensionsReply:
      if (auto reply = admin::ParseExtensionsReply(data)) {
        emit ExtensionList(reply->kind, QByteArray(reply->list.data(), static_cast<qsizetype>(reply->list.size())));
      }
      break;
    case kAdmExtensionUpdateReply: {
      // A missing identifier is reported as an empty array, a missing code as 1.
      const auto id = FindWtld(data, 0x0001).value_or(std::string_view());
      emit ExtensionUpdateResult(QByteArray(id.data(), static_cast<qsizetype>(id.size())),
                                 WtldWord(data, 0x0002).value_or(1));
      break;
    }
    default:
      break;
  }
}

// ---- Requests --------------------------------------------------------------------------

void TTarvoClient::RequestParams() { Send(kBexAdmin, kAdmGetSrvParams, 0, {}); }

// Example: a list holding only the users-online value is filtered to nothing, so it returns false
// and sends nothing.
bool TTarvoClient::SetParams(const admin::TParamList& params) {
  admin::TParamList present;
  for (const admin::TParamValue& p : params) {
    // Never set: the server ignores them and answers nothing for them.
    if (p.wtld == kAdmParamReserved4 || p.wtld == kAdmParamReserved5 || p.wtld == kAdmParamUsersOnline ||
        p.wtld == kAdmParamAccountsRegistered) {
      continue;
    }
    present.push_back(p);
  }
  if (present.empty()) return false;
  Send(kBexAdmin, kAdmSetNewParams, 0, admin::SetParamsRequest(present));
  return true;
}

void TTarvoClient::Broadcast(const QString& text, bool all_users, bool centered) {
  // all_users picks kind 1, otherwise kind 2; DropConnections uses kind 3 with no text.
  Send(kBexAdmin, kAdmMsgBroadcast, 0, admin::BroadcastRequest(all_users ? 1 : 2, text.toStdString(), centered));
}

void TTarvoClient::DropConnections() { Send(kBexAdmin, kAdmMsgBroadcast, 1, admin::BroadcastRequest(3, {}, false)); }

void TTarvoClient::UserOper(const admin::TUserOperRequest& request, uint32_t request_id) {
  Send(kBexAdmin, kAdmUserOper, request_id, admin::UserOperRequest(request));
}

void TTarvoClient::RequestUsersList(korvel::TAdminListKind kind, uint32_t start, uint32_t request_id) {
  Send(kBexAdmin, kAdmGetUsersList, request_id, admin::UsersListRequest(kind, start));
}

void TTarvoClient::RequestExtensions(uint32_t request_id) {
  Send(kBexAdmin, kAdmExtensionsRequest, request_id, admin::ExtensionsRequest(1));
}

void TTarvoClient::UpdateExtension(const std::string& fields) { Send(kBexAdmin, kAdmExtensionUpdate, 0, fields); }

// ---- What the server told --------------------------------------------------------------

const admin::TServerVersion& TTarvoClient::ServerVersion() const { return impl_->version; }
bool TTarvoClient::HasServerVersion() const { return impl_->has_version; }
const admin::TParamList& TTarvoClient::Params() const { return impl_->params; }

// Every entry with the same wtld takes the new wire value, so duplicates are all updated; values
// not present are appended. The online and registered counts are not touched here.
void TTarvoClient::MergeParams(const admin::TParamList& accepted) {
  for (const admin::TParamValue& a : accepted) {
    bool replaced = false;
    for (admin::TParamValue& p : impl_->params) {
      if (p.wtld == a.wtld) {
        p.wire = a.wire;
        replaced = true;
      }
    }
    if (!replaced) impl_->params.push_back(a);
  }
}

uint32_t TTarvoClient::UsersOnline() const { return impl_->online; }
uint32_t TTarvoClient::UsersRegistered() const { return impl_->registered; }

}  // namespace korvel::adm
