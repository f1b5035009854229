/*
 * Runs the admin service. The plain and TLS listeners hand accepted sockets to Accept, which
 * refuses banned peers and otherwise registers a shared TTarvoAdminClient in clients_ and starts
 * it. The registry is a vector whose entries know their own position (registry_index), so
 * ClientClosed removes a client in constant time by moving the last entry into its place. A
 * one-second timer drives Tick, which renews the key when AdminKeyChange is set, re-reads
 * ParamsReadOnly and then ticks each connection. The key lives in params.CurAdminKey and
 * MakeNewKey also writes it to the key file and the server ini.
 */
#include "server/admin/u_tarvo_admin.h"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/u_admin_params.h"
#include "core/u_file_utils.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_utils.h"
#include "server/admin/u_tarvo_admcli.h"

namespace korvel {

namespace {

constexpr char kBindAnyAddress[] = "0.0.0.0";
// ParamsReadOnly is read from the file again this often, so that an
// administrator can lock the settings without a restart.
constexpr uint32_t kRefreshSecs = 30;

}  // namespace

TTarvoAdmin::TTarvoAdmin(TAdminEnv env)
    : env_(std::move(env)),
      listener_(env_.io, [this](asio::ip::tcp::socket s) { Accept(std::move(s), false); }),
      tls_listener_(env_.io, [this](asio::ip::tcp::socket s) { Accept(std::move(s), true); }),
      timer_(env_.io) {
  // The timer stays off until Start or StartTls enables it, so no housekeeping runs before a
  // listener is requested.
  timer_.SetEnabled(false);
  timer_.SetInterval(1000);
  timer_.SetOnTimer([this](TTarvoTimer&) { Tick(); });
}

TTarvoAdmin::~TTarvoAdmin() {
  timer_.SetEnabled(false);
  listener_.Close();
  tls_listener_.Close();
  // Iterates a copy, so a client leaving the registry while it aborts cannot disturb the loop.
  std::vector<std::shared_ptr<TTarvoAdminClient>> rest = clients_;
  for (auto& c : rest) c->Abort();
  clients_.clear();
}

// ---- listeners ------------------------------------------------------------------

bool TTarvoAdmin::Listen(TTarvoListener& listener, const std::string& configured, uint32_t port) {
  // An empty setting binds every address.
  const std::string address = configured.empty() ? std::string(kBindAnyAddress) : configured;
  // Ports above 65535 are refused before narrowing: 70000 would otherwise wrap to 4464.
  if (port > 0xFFFF) {
    last_error_ = "not a port number";
    return false;
  }
  const bool ok = listener.Listen(address, static_cast<uint16_t>(port));
  // Taken from the listener even on success, so it reflects this attempt.
  last_error_ = listener.LastError();
  return ok;
}

bool TTarvoAdmin::Start(uint32_t port) {
  if (listener_.IsOpen()) return false;
  timer_.SetEnabled(true);
  // The key exists before the first console can connect.
  if (env_.params.CurAdminKey.size() < kAdminKeyMinLen) {
    // Without this, a fresh install would accept no login. An existing key instead gets its file
    // restored or its permissions tightened.
    MakeNewKey();
  } else {
    KeepKeyFile();
  }
  // Set before listening and cleared again on failure.
  running_ = true;
  // The plain port carries the key in clear: it has an address of its own,
  // loopback unless the administrator opened it up.
  const bool ok = Listen(listener_, env_.params.AdminBindAddress, port);
  if (!ok) running_ = false;
  return ok;
}

bool TTarvoAdmin::Stop(bool notify) {
  // Without notify the timer keeps running and open connections carry on.
  running_ = false;
  if (notify) {
    timer_.SetEnabled(false);
    DisconnectAll(static_cast<uint16_t>(TDisconnectReason::kServerShutdown));
  }
  return listener_.Close();
}

bool TTarvoAdmin::StartTls(uint32_t port) {
  if (tls_listener_.IsOpen()) return false;
  // A missing loader counts as an unusable certificate.
  if (!env_.load_certificate || !env_.load_certificate()) {
    last_error_ = "the certificate of certif.ini cannot be loaded";
    return false;
  }
  timer_.SetEnabled(true);
  if (env_.params.CurAdminKey.size() < kAdminKeyMinLen) MakeNewKey();
  // The TLS port binds BindAddress, not the AdminBindAddress of the plain port.
  return Listen(tls_listener_, env_.params.BindAddress, port);
}

bool TTarvoAdmin::StopTls() { return tls_listener_.Close(); }

bool TTarvoAdmin::MovePort(uint32_t port, bool stop_only) {
  if (running_) Stop(false);
  if (stop_only) return true;
  if (Start(port)) return true;
  // The fallback's own result is ignored; the answer is false even when the configured port
  // reopens.
  Start(env_.params.PortAdmin);
  return false;
}

void TTarvoAdmin::Accept(asio::ip::tcp::socket socket, bool tls) {
  auto client = std::make_shared<TTarvoAdminClient>(*this, std::move(socket),
                                                    tls ? &env_.tls_context : nullptr);
  // Logged before the ban check, so a banned peer leaves two lines.
  Log(kLogConnected, "", client->PeerAddress());
  if (env_.ban_list.IsBanned(client->PeerAddress())) {
    Log(kLogIpBanned, "", client->PeerAddress());
    return;  // the socket closes with the object
  }
  // ClientClosed relies on this index matching the vector position.
  client->registry_index = clients_.size();
  clients_.push_back(client);
  client->Start();
}

void TTarvoAdmin::ClientClosed(TTarvoAdminClient& client) {
  Log(kLogDisconnected, "", client.PeerAddress());
  const size_t i = client.registry_index;
  // Only an index that still points at this client is removed; a stale one is ignored.
  if (i < clients_.size() && clients_[i].get() == &client) {
    clients_[i] = std::move(clients_.back());
    clients_[i]->registry_index = i;
    clients_.pop_back();
  }
}

// ---- connections ------------------------------------------------------------------

void TTarvoAdmin::DisconnectAll(uint16_t reason) {
  std::vector<std::shared_ptr<TTarvoAdminClient>> all = clients_;
  for (auto& c : all) {
    if (c->Open()) c->Bye(reason);
  }
}

void TTarvoAdmin::NotifyUserCounts() {
  std::string data = MakeWtld(0x0001, DWordToBytes(env_.params.LoggedInCount));
  AppendWtld(data, 0x0002, DWordToBytes(env_.params.RegisteredCount));
  std::vector<std::shared_ptr<TTarvoAdminClient>> all = clients_;
  for (auto& c : all) {
    if (c->Open()) c->Send(kBexAdmin, kAdmUsersCount, true, 0, data);
  }
}

void TTarvoAdmin::Log(int event, const std::string& account, const std::string& address) {
  env_.switchboard.WriteLogLine(kLogAdmin, event, account, address);
}

// ---- key ------------------------------------------------------------------------

bool TTarvoAdmin::KeyMatches(std::string_view key) const {
  const std::string& current = env_.params.CurAdminKey;
  // A length mismatch returns early, so the constant-time comparison covers equal lengths only.
  if (key.empty() || current.empty() || key.size() != current.size()) return false;
  return CRYPTO_memcmp(key.data(), current.data(), key.size()) == 0;
}

bool TTarvoAdmin::MakeNewKey() {
  unsigned char random[48];
  // On failure the old key stays in force.
  if (RAND_bytes(random, sizeof(random)) != 1) return false;
  // 48 random bytes give a 64-character Base64 key.
  const std::string key =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(random), sizeof(random)));
  OPENSSL_cleanse(random, sizeof(random));
  // Replaced in one step rather than deleted and written: a reader never
  // finds the file missing or half written.
  if (!WriteFileAtomically(env_.program_dir + kAdminKeyFileName, key, 0600)) return false;
  // The in-memory key changes only after the file is written; the ini write's result is not
  // checked.
  env_.params.CurAdminKey = key;
  WriteIniString(kServerSection, "CurAdminKey", key, env_.program_dir + kServerIniName,
                 /*private_file=*/true);
  return true;
}

void TTarvoAdmin::KeepKeyFile() {
  const std::string path = env_.program_dir + kAdminKeyFileName;
  struct stat st {};
  // A missing file is recreated with the current key; an existing one with any group or other bits
  // is reduced to 0600.
  if (stat(path.c_str(), &st) != 0) {
    WriteFileAtomically(path, env_.params.CurAdminKey, 0600);
  } else if ((st.st_mode & 077) != 0) {
    chmod(path.c_str(), 0600);
  }
}

// ---- housekeeping ----------------------------------------------------------------

void TTarvoAdmin::Tick() {
  TServerParams& p = env_.params;
  if (p.AdminKeyChange) {
    // Counts 1 up to AdminKeySecs and then renews; with 3600 a key lasts about an hour of ticks.
    if (key_age_ < p.AdminKeySecs) {
      ++key_age_;
    } else {
      key_age_ = 1;
      MakeNewKey();
    }
  }
  if (refresh_age_ < kRefreshSecs) {
    ++refresh_age_;
  } else {
    refresh_age_ = 1;
    // An unreadable value leaves the setting as it was.
    if (std::optional<bool> ro = ReadIniBool(kGlobalSection, "ParamsReadOnly", false,
                                             env_.program_dir + kServerIniName)) {
      p.ParamsReadOnly = *ro;
    }
  }
  // From the last to the first: a connection that closes during its tick
  // swaps the last one (already visited) into its place.
  for (size_t i = clients_.size(); i-- > 0;) {
    // Closures during earlier ticks may have shrunk the vector below i.
    if (i >= clients_.size()) continue;
    // The copy keeps the client alive through its own Tick even if it leaves the registry.
    std::shared_ptr<TTarvoAdminClient> c = clients_[i];
    c->Tick();
  }
}

}  // namespace korvel
