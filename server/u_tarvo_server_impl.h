// The inside of TTarvoServer, shared by the files that implement its parts:
// the host and listeners (u_tarvo_server.cpp) and the switchboard requests
// of each area (u_server_*.cpp). Only those files include it.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>

#include "core/u_dir_lock.h"
#include "core/u_tarvo_banlist.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_timer.h"
#include "server/u_admission_gate.h"
#include "server/session/u_login_throttle.h"
#include "server/session/u_reg_addresses.h"
#include "server/u_switchboard.h"
#include "server/admin/u_tarvo_admin.h"
#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "server/session/u_tarvo_client.h"
#include "server/ext/u_tarvo_extman.h"
#include "core/u_tarvo_listener.h"
#include "server/u_tarvo_server.h"
#include "server/u_tls_handshake_pool.h"
#include "server/contacts/u_watch_index.h"
#include "server/cluster/u_cluster_bus.h"
#include "server/cluster/u_cluster_router.h"
#include "server/cluster/u_cluster_fence.h"
#include "server/cluster/u_cluster_view.h"
#include "server/web/u_web_files.h"

namespace korvel {

// One family of listeners (plain or TLS): a main port and two optional
// ports, all handing their sockets to the same connection factory.
struct TListenerFamily {
  TListenerFamily(asio::io_context& io, const TTarvoListener::TAcceptHandler& on_accept)
      : main(io, on_accept), opt{TTarvoListener(io, on_accept), TTarvoListener(io, on_accept)} {}
  TTarvoListener main;
  std::array<TTarvoListener, 2> opt;
  bool started = false;
};

struct TTarvoServer::TImpl : public TSwitchboard, public TRouterHost, public TWatchListener {
  TImpl(asio::io_context& io, const std::string& program_dir);
  ~TImpl();

  // ---- listeners ------------------------------------------------------------
  bool StartPlain(uint32_t port, uint32_t opt1, uint32_t opt2);
  bool StartTls(uint32_t port, uint32_t opt1, uint32_t opt2);
  // Loads the certificate of "certif.ini" into the TLS context; false when
  // its settings are not usable.
  bool LoadCertificate();
  bool StartFamily(TListenerFamily& f, uint32_t port, uint32_t opt1, uint32_t opt2);
  bool StopFamily(TListenerFamily& f);
  bool MoveMainPort(TListenerFamily& f, bool tls, uint32_t port, bool stop_only);
  bool MoveOptPort(TListenerFamily& f, int which, uint32_t port);
  // Where a connection came in: the TCP client ports or the browser port,
  // each plain or TLS.
  enum class TPortKind : uint8_t { kPlain, kTls, kWeb, kWebTls };
  void Accept(asio::ip::tcp::socket socket, TPortKind kind);
  // The browser ports (PortWeb, PortWebSSL): started, moved, stopped.
  bool StartWeb(bool tls, uint32_t port);
  bool MoveWebPort(bool tls, uint32_t port, bool stop_only);
  // A TLS connection whose handshake the pool completed.
  void AcceptTls(TTlsHandshaken conn);
  void AddClient(std::shared_ptr<TTarvoClient> client);
  // A connection on its way to a login left the admission gate.
  void ReleaseAdmission(uint64_t& ticket);
  // Pauses every client listener while the gate is full, resumes them when not.
  void ApplyAdmission();

  // ---- start -----------------------------------------------------------------
  // A warning for the administrator, on stderr.
  void Warn(const std::string& text);
  // A reason not to run: on stderr, and kept for StartError().
  void Fatal(const std::string& text);
  // An administrator's directory setting made absolute; the default when empty.
  std::string EffectiveDir(const std::string& configured, const char* fallback) const;
  // Makes, checks and locks the data directory and loads the user base.
  void OpenUserBase();
  std::string UserBaseLibPath() const;
  std::string BindText() const;
  std::string TlsProblem() const;
  // Writes the settings files back (the admin service's changes).
  bool SaveSettings();

  // ---- the one-second tick --------------------------------------------------
  void OnTick();
  // Reports a user base that cannot keep changes once per streak (stderr,
  // korvel-admin status) and its recovery.
  void CheckSaveStatus();

  // ---- several nodes as one service (u_server_cluster.cpp) ----------------
  // Tells the user base which node this is (before it loads); false (with
  // the reason given to Fatal) when the settings or the library cannot.
  bool JoinService();
  // Takes a new view when the live nodes changed; reports the online count.
  void ClusterTick();
  // True while the other nodes serve this node's accounts (its lease could
  // not be renewed and they dropped it): the view is theirs, without this
  // node, until the lease is renewed again.
  bool Fenced(const std::vector<TNodeInfo>& nodes, bool lost, int64_t own_age,
              std::chrono::steady_clock::time_point now);
  // The live nodes changed: logins no longer at home close; routing re-checks.
  void HomesChanged();
  // Hands the logins changed since the last tick to the user base, which
  // writes them behind for the other nodes (u_server_sessions.cpp).
  void SessionChanged(const std::string& account_key) override;
  void FlushSessionNotes();
  // After this node joined anew, every login is noted again: the user base
  // may have lost rows of the old epoch meanwhile.
  void NoteAllSessionsOnNewEpoch();
  THomeAnswer AccountHome(const std::string& key, bool tls, bool web, std::string& host,
                          uint32_t& port) override;
  // Starts the routing between nodes once the listeners are up.
  void StartRouting();
  // The live nodes for the admin service, one line each ("" when alone),
  // and the users online on all of them.
  std::string ClusterNodesText() const;
  uint32_t ServiceOnline() const;
  // TRouterHost
  void CarryOut(const TRouteRequest& req) override;
  bool CurrentPresence(const std::string& watched_key, const std::string& watcher_key,
                       TPresencePush& push) override;  // u_server_presence.cpp
  void RemoteSubjectGone(const std::string& watched_key) override;  // u_server_presence.cpp
  // A batch of presence from the homes of this node's contacts.
  void ApplyRemotePresence(const TRoutePushes& pushes);  // u_server_presence.cpp
  // TWatchListener
  void WatchStarted(const std::string& watched_key, TTarvoClient& watcher) override;
  void WatchEnded(const std::string& watched_key, TTarvoClient& watcher) override;

  // ---- TSwitchboard ---------------------------------------------------------
  void LoginNotice(TTarvoClient& client, const std::string& account,
                   const std::string& address) override;
  void KickAccount(const std::string& account) override;
  bool SetPlainPort(uint32_t port, bool stop_only) override {
    return MoveMainPort(plain, false, port, stop_only);
  }
  bool SetTlsPort(uint32_t port, bool stop_only) override {
    return MoveMainPort(tls, true, port, stop_only);
  }
  bool SetPlainOptPort(int which, uint32_t port) override { return MoveOptPort(plain, which, port); }
  bool SetTlsOptPort(int which, uint32_t port) override { return MoveOptPort(tls, which, port); }
  bool SetWebPort(uint32_t port, bool stop_only) override { return MoveWebPort(false, port, stop_only); }
  bool SetWebTlsPort(uint32_t port, bool stop_only) override { return MoveWebPort(true, port, stop_only); }
  bool SetAdminPort(uint32_t port, bool stop_only) override {
    return admin->MovePort(port, stop_only);
  }
  void DropConnections() override;
  TTarvoClient* NextLoggedIn(uint32_t& position) override;
  void BanStateChanged(const std::string& account, const TBanInfo& ban) override;
  void AccountDataChanged(const TTarvoUser& user) override;
  void AccountWritten(const std::string& account) override;  // u_server_cluster.cpp
  bool RegistrationAddressCheck(const std::string& address, bool check_only) override;
  bool AddressBanned(const std::string& address) override { return ban_list.IsBanned(address); }
  void WriteLogLine(int kind, int event, const std::string& account,
                    const std::string& address) override;
  bool TooManyClients() const override {
    return params.LoggedInCount >= params.MaxClientsCount;
  }
  void ClientDisconnecting(TTarvoClient& client) override;  // u_server_presence.cpp
  void ClientClosed(TTarvoClient& client) override;

  TTarvoClient* FindLoggedIn(const std::string& account) override;

  // ---- contact lists and authorisation (u_server_cl.cpp) ----
  void RouteAuthMessage(uint16_t kind, const TCommonMsg& msg) override;
  void GeneralClChanged() override;
  void ClearClOfAccount(const std::string& account) override;
  TTarvoCL& GeneralCl() override { return general_cl; }

  // ---- presence (u_server_presence.cpp) ----
  void PresenceChanged(TTarvoClient& subject) override;
  bool GetPresenceAsSeenBy(TTarvoClient& requester, const std::string& account,
                           bool flush) override;
  void ExchangePresence(const std::string& first, const std::string& second) override;

  // ---- messages (u_server_msgs.cpp) ----
  void RouteMessage(const TCommonMsg& msg) override;
  void RouteMsgAck(const TCommonMsg& msg) override;
  void RouteNotification(const TCommonMsg& msg) override;
  void RouteKeyRequest(const TCommonMsg& msg) override;
  void RouteKeyReply(const TCommonMsg& msg) override;
  void MultipleMessage(const TMultipleMsg& msg) override;
  void TransportReady(const std::string& owner, uint32_t item_id, std::string_view options) override;
  TTransportOwner* FindTransportOwner(const std::string& account) override;
  void RouteFileOffer(const TFileMsg& msg) override;
  void RouteFileReply(const TFileMsg& msg) override;
  void RouteFileControl(const TFileMsg& msg) override;
  // The logged-in, blocking-free receiver of a transfer message, or null.
  TTarvoClient* FileMsgRecipient(const TFileMsg& msg);
  void BroadcastMessage(const TCommonMsg& msg) override;
  // The logged-in connection that takes the messages of an account (by its
  // key) now, not one that is closing; and what is done with it.
  TTarvoClient* MessageRecipient(const std::string& key);
  void DeliverMessage(TTarvoClient& to, const TCommonMsg& msg);
  // Stores msg for an account (by its key) that is not logged in, unless its
  // stored contact list blocks the sender (an account without one has never
  // logged in: its list is empty). A name that is no account gets nothing. A
  // broadcast checks neither.
  void StoreOfflineMessage(const std::string& key, const TCommonMsg& msg, bool broadcast);
  bool AccountExists(const std::string& key);
  // Reused by routing so that a message allocates nothing: the delivery
  // being encoded, folded account names, the copies of a multiple message.
  std::string msg_wire;
  std::string msg_key;
  std::string msg_sender;
  TCommonMsg msg_copy;

  void Shutdown();

  // ---- extensions ----
  TTarvoExtman* Extman() override { return extman.get(); }

  asio::io_context& io;
  std::string program_dir;
  std::string start_error;  // empty when the server runs
  std::string save_problem;  // empty while the user base keeps its changes
  // What the user base replayed from its journal at start (a recovery after
  // a crash), for the banner; empty when nothing was.
  std::string replay_note;
  std::string configured_base_dir;  // as the settings file has them
  std::string configured_logs_dir;
  TDirLock data_lock;
  TServerParams params;
  std::unique_ptr<TTarvoBase> base;
  TTarvoFileLog log;
  TBanList ban_list;
  TTarvoTimer timer;
  TRegAddresses reg_addresses;
  TLoginThrottle login_throttle;
  TKeyedRate avatar_changes{kAvatarChangesPerWindow, kAvatarChangeWindowSecs};
  // Accounts whose stored offline messages are known to be full: a message
  // for them is dropped before their record is copied. An account leaves
  // the set when it logs in (it may delete its messages then).
  std::unordered_set<std::string> full_mailboxes;
  asio::ssl::context tls_context{asio::ssl::context::tls_server};
  TListenerFamily plain;
  TListenerFamily tls;
  // The browser ports, and the web client they serve from "Web/".
  TTarvoListener web;
  TTarvoListener web_tls;
  std::unique_ptr<TWebFiles> web_files;
  TAdmissionGate admission;
  bool admission_paused = false;
  // The server's general contact list, merged into users' lists at login.
  TTarvoCL general_cl;
  // Who lists whom, among the logged-in connections.
  TWatchIndex watchers;
  // The live nodes and the homes of accounts (inactive when alone), and the
  // routing of requests to accounts homed on other nodes (null when alone).
  TClusterView cluster_view;
  std::unique_ptr<TClusterBus> cluster_bus;
  bool lease_lost = false;
  // What the other nodes last said of their leases and live sets.
  TClusterFence fence;
  bool fenced = false;
  // Accounts whose login changed since the last tick (nodes only).
  std::unordered_set<std::string> session_changes;
  // The epoch this node's logins were last noted under in full.
  uint32_t noted_epoch = 0;
  std::unique_ptr<TClusterRouter> router;
  std::unique_ptr<TClientEnv> env;
  std::unique_ptr<TTarvoAdmin> admin;
  std::unique_ptr<TTarvoExtman> extman;

  // Every connection, logged in or not; each knows its index here so it can
  // leave in O(1). The timer walks it once a second.
  std::vector<std::shared_ptr<TTarvoClient>> clients;
  // Logged-in connections by account key: finding an account never scans.
  std::unordered_map<std::string, TTarvoClient*> logged_in;

  int tick_parity = 0;
  uint32_t last_online_count = 0;
  uint32_t last_account_count = 0;
  bool shut_down = false;
  // Last, so that it goes first: no handshake completes into a server
  // being taken apart.
  std::unique_ptr<TTlsHandshakePool> tls_pool;
};

}  // namespace korvel
