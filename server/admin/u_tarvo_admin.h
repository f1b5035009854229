// TTarvoAdmin: the admin service of the messaging server. Owns the admin
// listener (plain, and optionally TLS), the admin key and a one-second
// housekeeping timer that renews the key, re-reads ParamsReadOnly and
// supervises the admin connections (TTarvoAdminClient) it accepted.
//
// Everything runs on the server's thread; the server core is reached
// through the switchboard, as the client connections reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "core/u_tarvo_banlist.h"
#include "core/u_tarvo_listener.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_timer.h"
#include "server/u_switchboard.h"
#include "server/u_tarvo_base.h"

namespace korvel {

class TTarvoAdminClient;

inline constexpr char kAdminKeyFileName[] = "adminkey.txt";

// What the admin service uses of the server; all of it outlives the service.
struct TAdminEnv {
  asio::io_context& io;
  std::string program_dir;  // with a trailing '/'
  TServerParams& params;
  TTarvoBase& base;
  TSwitchboard& switchboard;
  TBanList& ban_list;
  // The TLS context of the client ports, for the TLS admin listener; it is
  // loaded with the certificate when the server's TLS ports start.
  asio::ssl::context& tls_context;
  // Loads the certificate of "certif.ini" into tls_context; false when the
  // certificate settings are not usable.
  std::function<bool()> load_certificate;
  // Writes the settings record back to the settings files.
  std::function<bool()> save_settings;
  // Why the user base cannot keep changes now; empty when it can.
  std::function<std::string()> save_problem;
  // Several nodes as one service (all empty when alone): the live nodes,
  // one line each; the users online on all of them; and a parameter this
  // node applied for the administrator, to be applied by the others too.
  std::function<std::string()> cluster_nodes = {};
  std::function<uint32_t()> service_online = {};
  std::function<void(uint32_t wtld, const std::string& value)> param_applied = {};
};

class TParamChanger;
// Applies one parameter of a set request (the ban list, the general list or
// a setting); true when it is in force.
bool ApplyAdminParam(TAdminEnv& env, TParamChanger& changer, uint32_t wtld, std::string_view bytes,
                     uint64_t num);

class TTarvoAdmin {
 public:
  explicit TTarvoAdmin(TAdminEnv env);
  ~TTarvoAdmin();
  TTarvoAdmin(const TTarvoAdmin&) = delete;
  TTarvoAdmin& operator=(const TTarvoAdmin&) = delete;

  // Opens the admin listener on port (only when it is closed; false
  // otherwise or when it cannot listen). Either way a key shorter than 8
  // characters is replaced by a new one.
  bool Start(uint32_t port);
  // Closes the listener; with notify every admin connection gets BYE
  // reason 1 and the housekeeping stops. Connections stay open otherwise.
  // True when the listener was open.
  bool Stop(bool notify);
  // The TLS admin listener, beside the plain one.
  bool StartTls(uint32_t port);
  bool StopTls();
  // Switchboard request 1239: moves the plain listener (stop_only: just
  // closes it). When the new port cannot listen, the configured port is
  // opened again and the answer is false. The listener binds to
  // AdminBindAddress as it is at the call, so this also moves it there.
  bool MovePort(uint32_t port, bool stop_only);

  bool Running() const { return running_; }
  uint16_t Port() const { return listener_.Port(); }
  uint16_t TlsPort() const { return tls_listener_.Port(); }
  // Why the last Start or StartTls could not listen.
  const std::string& LastError() const { return last_error_; }

  // BYE with reason to every open admin connection.
  void DisconnectAll(uint16_t reason);
  // ADM_USERS_COUNT to every open admin connection, logged in or not.
  void NotifyUserCounts();

  // The current key ("" before one is made).
  const std::string& Key() const { return env_.params.CurAdminKey; }
  // True when key is not empty and equals the current key; the comparison
  // takes the same time wherever the texts differ.
  bool KeyMatches(std::string_view key) const;
  // Makes a new key, writes it to "adminkey.txt" (readable by the owner
  // only) and to CurAdminKey in "KorvelSrv.ini". When the file cannot be
  // written the old key stays and the answer is false.
  bool MakeNewKey();

  // One housekeeping step (the timer calls it every second).
  void Tick();

  TAdminEnv& Env() { return env_; }
  // A parameter another node applied for its administrator (never one of a
  // node's own ports or directories): applied here and saved.
  void ApplyFromPeer(uint32_t wtld, std::string_view bytes);
  // The admin log line of an event, subject to LogAdmin.
  void Log(int event, const std::string& account, const std::string& address);
  // A connection's socket closed: it leaves the registry.
  void ClientClosed(TTarvoAdminClient& client);
  size_t ConnectionCount() const { return clients_.size(); }

 private:
  void Accept(asio::ip::tcp::socket socket, bool tls);
  // configured: the address setting ("" = every address).
  bool Listen(TTarvoListener& listener, const std::string& configured, uint32_t port);
  // A key file left from an earlier run keeps the key out of other users'
  // reach, and an administrator who deleted it gets it back.
  void KeepKeyFile();

  TAdminEnv env_;
  TTarvoListener listener_;
  TTarvoListener tls_listener_;
  TTarvoTimer timer_;
  bool running_ = false;
  std::string last_error_;
  uint32_t key_age_ = 1;
  uint32_t refresh_age_ = 1;
  std::vector<std::shared_ptr<TTarvoAdminClient>> clients_;
};

}  // namespace korvel
