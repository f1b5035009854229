// Test helpers for the XMPP transport: a throw-away Prosody on 127.0.0.1
// (its own config, data, certificate and pid file in a temporary directory,
// stopped by pid when the object goes) and a small libstrophe peer that
// plays the other side. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strophe.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"

namespace krvxmpp_test {

namespace fs = std::filesystem;

// The project's helpers for loopback ports, under this file's old names.
using korvel::test::FreeLoopbackPort;
// True when something accepts connections on the given loopback port.
inline bool Listening(uint16_t port) { return korvel::test::LoopbackAccepts(port); }

// Owns a temporary directory holding the config, data, a self-signed certificate and the log.
// ready_ is set only when the constructor finished, and Register, WriteRoster and Start each
// return false otherwise.
class TProsody {
 public:
  TProsody() {
    char tmpl[] = "/tmp/krv-prosody-XXXXXX";
    // If mkdtemp fails, dir_ stays empty, so the destructor removes nothing.
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    port_ = FreeLoopbackPort();
    fs::create_directories(dir_ + "/data");
    // One self-signed certificate for localhost, valid two days; the same file serves as the
    // server certificate and as the CA file that clients trust.
    const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                                " -addext subjectAltName=DNS:localhost -keyout '" + dir_ + "/key.pem' -out '" +
                                CaFile() + "' >/dev/null 2>&1";
    if (std::system(openssl.c_str()) != 0) return;
    // Client connections are bound to loopback on the chosen port, and server-to-server, direct
    // TLS and HTTP ports are off. Encryption is required and registration is disallowed, so
    // accounts exist only through Register.
    std::ofstream(Config()) << "pidfile = \"" << dir_ << "/prosody.pid\"\n"
                            << "data_path = \"" << dir_ << "/data\"\n"
                            << "run_as_root = true\n"
                            << "certificates = \"" << dir_ << "\"\n"
                            << "log = { { levels = { min = \"info\" }, to = \"file\", filename = \"" << dir_
                            << "/prosody.log\" } }\n"
                            << "interfaces = { \"127.0.0.1\" }\nlocal_interfaces = { \"127.0.0.1\" }\n"
                            << "c2s_ports = { " << port_ << " }\nc2s_interfaces = { \"127.0.0.1\" }\n"
                            << "c2s_direct_tls_ports = {}\ns2s_ports = {}\ns2s_interfaces = {}\n"
                            << "http_ports = {}\nhttps_ports = {}\n"
                            << "modules_enabled = { \"roster\", \"saslauth\", \"tls\", \"disco\", \"presence\" }\n"
                            << "modules_disabled = { \"s2s\", \"c2s_direct_tls\" }\n"
                            << "authentication = \"internal_plain\"\nc2s_require_encryption = true\n"
                            << "allow_registration = false\n"
                            << "ssl = { certificate = \"" << CaFile() << "\", key = \"" << dir_ << "/key.pem\" }\n"
                            << "VirtualHost \"localhost\"\n";
    ready_ = true;
  }
  ~TProsody() {
    Stop();
    // Setting KORVEL_KEEP_TEST_DIRS keeps the directory and its log for inspection; removal errors
    // land in ec and are ignored.
    if (!dir_.empty() && std::getenv("KORVEL_KEEP_TEST_DIRS") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  TProsody(const TProsody&) = delete;
  TProsody& operator=(const TProsody&) = delete;

  bool Register(const std::string& user, const std::string& password) {
    if (!ready_) return false;
    // timeout bounds the registration at 30 seconds, and success means exit status 0.
    const std::string cmd = "timeout 30 prosodyctl --config '" + Config() + "' register '" + user + "' localhost '" +
                            password + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  // Makes user and each of peers see each other (subscription both) before
  // the server starts.
  bool WriteRoster(const std::string& user, const std::vector<std::string>& peers) {
    if (!ready_) return false;
    // The file goes where Prosody's internal storage keeps rosters for the host localhost.
    fs::create_directories(dir_ + "/data/localhost/roster");
    std::ofstream out(dir_ + "/data/localhost/roster/" + user + ".dat");
    // The [false] entry holds the roster's version and pending list, and each peer gets a
    // both-ways entry as peer@localhost.
    out << "return {\n\t[false] = { [\"version\"] = 1; [\"pending\"] = {}; };\n";
    for (const std::string& peer : peers)
      out << "\t[\"" << peer << "@localhost\"] = { [\"subscription\"] = \"both\"; [\"groups\"] = {}; };\n";
    out << "};\n";
    // False when the stream has failed at any point so far.
    return static_cast<bool>(out);
  }

  bool Start() {
    if (!ready_) return false;
    pid_ = fork();
    // In the child, stdout and stderr go to /dev/null. -F keeps Prosody in the foreground, so pid_
    // is the server itself and Stop can signal it. If exec fails, the child exits with status 127.
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("prosody", "prosody", "--config", Config().c_str(), "-F", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    // Polls up to 200 times at 50 ms, about 10 s. A child that already exited is reaped and
    // reported as failure. On a timeout pid_ stays set, so Stop still ends it.
    for (int i = 0; i < 200; ++i) {
      if (Listening(port_)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    // Does nothing when no process was started or it was already reaped.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // SIGTERM gets up to 100 polls of 50 ms, about 5 s. Then comes SIGKILL and a blocking wait, so
    // no zombie is left.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  uint16_t Port() const { return port_; }
  std::string CaFile() const { return dir_ + "/cert.pem"; }
  std::string Log() const {
    std::ifstream in(dir_ + "/prosody.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The settings text a transport account needs to reach this server.
  std::string SettingsText() const {
    // The same key=value form that the transport's settings text parser reads, with the pairs
    // separated by a newline.
    return "server=127.0.0.1:" + std::to_string(port_) + "\ncafile=" + CaFile();
  }

 private:
  std::string Config() const { return dir_ + "/prosody.cfg.lua"; }

  std::string dir_;
  bool ready_ = false;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A proxy (dante or tinyproxy) on a free loopback port, its configuration and
// log in a temporary directory, stopped by pid when the object goes:
// SIGTERM, at most 5 seconds, then SIGKILL.
class TRealProxy {
 public:
  // If mkdtemp fails, dir_ stays empty and Spawn refuses to start anything.
  TRealProxy() {
    char tmpl[] = "/tmp/krv-xproxy-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    port_ = FreeLoopbackPort();
  }
  ~TRealProxy() {
    Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  TRealProxy(const TRealProxy&) = delete;
  TRealProxy& operator=(const TRealProxy&) = delete;

  // SOCKS 5 without authentication, loopback destinations only.
  bool StartDante() {
    const std::string conf = dir_ + "/danted.conf";
    std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port_
                        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                           "socks pass { from: 127.0.0.0/8 to: localhost }\n";
    // The child's environment holds only the given PATH.
    return Spawn({"/usr/sbin/danted", "-f", conf, "-p", conf + ".pid", "-N", "1"},
                 {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  }
  // HTTP CONNECT allowed to connect_port only.
  bool StartTinyproxy(uint16_t connect_port) {
    const std::string conf = dir_ + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                        << "LogLevel Info\nDisableViaHeader Yes\nConnectPort " << connect_port << "\n";
    return Spawn({"/usr/bin/tinyproxy", "-d", "-c", conf}, {"PATH=/usr/bin:/bin"});
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  uint16_t Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/proxy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool Spawn(std::vector<std::string> argv, std::vector<std::string> env) {
    // Returns false at once when there is no directory or the binary does not exist at the given
    // path.
    if (dir_.empty() || !fs::exists(argv[0])) return false;
    std::vector<char*> args, envp;
    // argv and env are owned by this call, so the char pointers into them stay valid through
    // posix_spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = dir_ + "/proxy.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null, stdout goes to a truncated proxy.log, and stderr is a copy of stdout.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // args[0] is used as a path directly, with no PATH search.
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Unlike TProsody::Start, this does not watch for an early exit and only polls the port. On a
    // timeout pid_ stays set, so Stop still ends the process.
    for (int i = 0; i < 100; ++i) {  // about 5 s
      if (Listening(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The other side: an XMPP account on its own libstrophe connection.
class TXmppPeer {
 public:
  // One received message with a body, with the sender as given in the stanza.
  struct TChat {
    std::string from;
    std::string body;
  };

  TXmppPeer() {
    xmpp_initialize();
    ctx_ = xmpp_ctx_new(nullptr, nullptr);
    conn_ = xmpp_conn_new(ctx_);
  }
  ~TXmppPeer() {
    // A connected peer disconnects and runs the loop for up to 3 s, so the disconnect event
    // arrives before the connection and context are freed.
    if (connected_) {
      xmpp_disconnect(conn_);
      Pump([this] { return !connected_; }, std::chrono::seconds(3));
    }
    xmpp_conn_release(conn_);
    xmpp_ctx_free(ctx_);
  }
  TXmppPeer(const TXmppPeer&) = delete;
  TXmppPeer& operator=(const TXmppPeer&) = delete;

  bool Connect(const std::string& jid, const std::string& password, const TProsody& server) {
    // own_bare_ lets OnPresence skip this account's own reflected presence.
    own_bare_ = jid.substr(0, jid.find('/'));
    xmpp_conn_set_jid(conn_, jid.c_str());
    xmpp_conn_set_pass(conn_, password.c_str());
    xmpp_conn_set_flags(conn_, XMPP_CONN_FLAG_MANDATORY_TLS);
    xmpp_conn_set_cafile(conn_, server.CaFile().c_str());
    if (xmpp_connect_client(conn_, "127.0.0.1", server.Port(), &TXmppPeer::OnConn, this) != XMPP_EOK) return false;
    // True only if the connect event came within 10 s; a failure event or the timeout gives false.
    return Pump([this] { return connected_ || failed_; }, std::chrono::seconds(10)) && connected_;
  }

  // Runs the connection until done() or the time is out; done()'s answer.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Each xmpp_run_once waits at most 10 ms, and the loop also stops after 10000 rounds or at the
    // deadline.
    for (int i = 0; i < 10000 && !done() && std::chrono::steady_clock::now() < end; ++i) xmpp_run_once(ctx_, 10);
    return done();
  }

  // The "%s" format keeps any '%' in the XML from being read as a format directive.
  void Send(const std::string& xml) { xmpp_send_raw_string(conn_, "%s", xml.c_str()); }
  void SendChat(const std::string& to, const std::string& body) {
    xmpp_stanza_t* m = xmpp_message_new(ctx_, "chat", to.c_str(), nullptr);
    xmpp_message_set_body(m, body.c_str());
    xmpp_send(conn_, m);
    // The local reference to the stanza is dropped after sending.
    xmpp_stanza_release(m);
  }
  void Disconnect() {
    xmpp_disconnect(conn_);
    Pump([this] { return !connected_; }, std::chrono::seconds(5));
  }

  bool connected_ = false;
  bool failed_ = false;
  // Messages with a body, in arrival order.
  std::vector<TChat> chats;
  std::vector<std::string> subscribe_from;  // bare JIDs that asked to see us
  std::vector<std::string> available_from;  // full JIDs of others seen online

 private:
  static void OnConn(xmpp_conn_t* conn, xmpp_conn_event_t event, int, xmpp_stream_error_t*, void* userdata) {
    auto* self = static_cast<TXmppPeer*>(userdata);
    // On connect, message and presence handlers are added and an initial presence is sent, so the
    // server treats the peer as available.
    if (event == XMPP_CONN_CONNECT) {
      self->connected_ = true;
      xmpp_handler_add(conn, &TXmppPeer::OnMessage, nullptr, "message", nullptr, self);
      xmpp_handler_add(conn, &TXmppPeer::OnPresence, nullptr, "presence", nullptr, self);
      xmpp_stanza_t* p = xmpp_presence_new(self->ctx_);
      xmpp_send(conn, p);
      xmpp_stanza_release(p);
    } else {
      // failed_ marks only a connection that never came up; a disconnect after success just clears
      // connected_.
      self->failed_ = !self->connected_;
      self->connected_ = false;
    }
  }
  static int OnMessage(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    auto* self = static_cast<TXmppPeer*>(userdata);
    char* body = xmpp_message_get_body(stanza);
    const char* from = xmpp_stanza_get_from(stanza);
    // Messages without a body, such as chat-state notifications, are skipped, and a missing from
    // is recorded as an empty string.
    if (body != nullptr) self->chats.push_back({from ? from : "", body});
    if (body != nullptr) xmpp_free(self->ctx_, body);
    // Returning 1 keeps the handler installed for later stanzas.
    return 1;
  }
  static int OnPresence(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    auto* self = static_cast<TXmppPeer*>(userdata);
    const char* type = xmpp_stanza_get_type(stanza);
    const char* from = xmpp_stanza_get_from(stanza);
    const std::string f = from ? from : "";
    // The comparison is by bare JID, so presence from any resource of this account is skipped.
    if (f.substr(0, f.find('/')) == self->own_bare_) return 1;  // our own presence, reflected
    // No type means available and stores the full JID. A subscribe request stores the bare JID,
    // and other types are ignored.
    if (type == nullptr) self->available_from.push_back(f);
    else if (std::string(type) == "subscribe") self->subscribe_from.push_back(f.substr(0, f.find('/')));
    return 1;
  }

  xmpp_ctx_t* ctx_ = nullptr;
  xmpp_conn_t* conn_ = nullptr;
  std::string own_bare_;
};

}  // namespace krvxmpp_test
