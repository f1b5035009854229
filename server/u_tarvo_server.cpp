/*
 * Runs the server's network front end. The constructor reads the settings and opens the user
 * database under a lock on the data directory. It then builds the shared client environment, the
 * extension manager and the admin, and opens the plain, TLS, browser and admin listeners. Each
 * accepted socket passes a ban check and takes an admission ticket: plain sockets become clients
 * at once, while TLS sockets first go through a handshake pool; all clients share one vector and
 * each knows its own index in it. TImpl is also the switchboard: it tracks logged-in accounts by
 * lower-cased name, hands kicks and ban changes to the router when one exists, and returns tickets
 * and vector slots when a client closes. A timer drives the per-client ticks, admission and
 * save-status reports, and Shutdown must run before the destructor frees the components.
 */
#include "server/u_tarvo_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/post.hpp>
#include <asio/ssl/context.hpp>

#include "core/u_console_log.h"
#include "core/u_ft_marker.h"
#include "core/u_peer_address.h"
#include "core/u_program_dir.h"
#include "core/u_settings_list.h"
#include "core/u_tarvo_banlist.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_timer.h"
#include "core/u_tarvo_utils.h"
#include "server/session/u_reg_addresses.h"
#include "server/u_switchboard.h"
#include "server/u_tarvo_base.h"
#include "server/u_tls_certificate.h"
#include "server/session/u_tarvo_client.h"
#include "core/u_tarvo_listener.h"
#include "server/u_tarvo_server_impl.h"

namespace korvel {

namespace {

// Shown in messages and used for listening whenever a bind address setting is empty.
constexpr char kBindAnyAddress[] = "0.0.0.0";

// Marks a TLS handshake of the browser port in the pool's tag; admission
// tickets count up from 1 and never reach it.
constexpr uint64_t kWebTlsTag = uint64_t{1} << 63;


constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// stat follows symbolic links, so a link to a directory also counts as one.
bool DirExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when the directory exists or was made; errno tells why not.
bool MakeDir(const std::string& path) {
  // Checked first so that an existing directory leaves errno untouched and no create call is made.
  if (DirExists(path)) return true;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Copies the failure into errno, because callers report it with std::strerror(errno).
  if (ec) errno = ec.value();
  // Asks again instead of trusting ec, since a path that exists as a regular file gives no
  // directory either way.
  return DirExists(path);
}

// Why a file in dir cannot be written, for a message.
std::string WriteProblem(const std::string& dir) {
  // If the directory itself is writable, the fault must lie with the file, hence the fixed text
  // below.
  if (access(dir.c_str(), W_OK) != 0) return std::strerror(errno);
  return "the file cannot be replaced";
}

constexpr char kProgramName[] = "KorvelSrv32";
constexpr char kDataLockName[] = "korvel.lock";

// A file with a secret in it that others can read is narrowed to its owner.
void KeepPrivate(const std::string& path) {
  struct stat st {};
  // Only a regular file with any group or other bit set is changed; for example, mode 0644 & 0700
  // gives 0600.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    chmod(path.c_str(), st.st_mode & 0700);
  }
}

std::string WithSlash(std::string dir) {
  // An empty dir stays empty, so names appended to it are taken from the current directory;
  // "/opt/k" becomes "/opt/k/".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

TTarvoServer::TImpl::TImpl(asio::io_context& io_context, const std::string& dir)
    : io(io_context),
      program_dir(WithSlash(dir)),
      timer(io_context),
      plain(io_context, [this](asio::ip::tcp::socket s) { Accept(std::move(s), TPortKind::kPlain); }),
      tls(io_context, [this](asio::ip::tcp::socket s) { Accept(std::move(s), TPortKind::kTls); }),
      web(io_context, [this](asio::ip::tcp::socket s) { Accept(std::move(s), TPortKind::kWeb); }),
      web_tls(io_context, [this](asio::ip::tcp::socket s) { Accept(std::move(s), TPortKind::kWebTls); }),
      admission(kAdmissionLimit),
      general_cl(params) {
  // TLS 1.2 or later; no renegotiation surprises, no compression.
  tls_context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression);
  // The raw OpenSSL handle is needed for the settings that the asio wrapper does not expose.
  SSL_CTX* ctx = tls_context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 only with ephemeral key exchange and AEAD ciphers, so a stolen
  // key cannot open recorded sessions; TLS 1.3 keeps its own suites. The
  // admin TLS port uses this context too.
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // Lets clients resume sessions from the server's own cache, which keeps entries for 60 seconds.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_timeout(ctx, 60);
  static const unsigned char kSessionContext[] = "TarvoSsl";
  // The trailing NUL of the literal is left out of the context length by the minus one.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  // The server never asks clients for a certificate.
  tls_context.set_verify_mode(asio::ssl::verify_none);

  // The timer stays off until StartFamily or StartWeb opens a listener and enables it.
  timer.SetEnabled(false);
  timer.SetInterval(1000);
  timer.SetOnTimer([this](TTarvoTimer&) { OnTick(); });

  // Loaded before env is built, because env is handed general_cl.
  LoadGeneralList(program_dir + "gencl.tvc", general_cl);

  const std::string ini = program_dir + kServerIniName;
  std::vector<std::string> warnings;
  // Warnings are printed even when reading succeeded, so that bad single values are still
  // reported.
  const TIniLoad settings = ReadServerParams(program_dir, params, &warnings);
  for (const std::string& w : warnings) Warn(w);
  if (settings == TIniLoad::kUnreadable) {
    // Its defaults would listen on every address: better not to run at all.
    Fatal(ini + " cannot be read as settings; not starting on the defaults");
  }
  // Set after reading, so the value in the file never overrides the running version.
  params.ServerVersion = kServerVersion;
  // Session tickets per handshake (TlsTickets): OpenSSL's default of two
  // would cost a client that never resumes two encryptions and writes.
  SSL_CTX_set_num_tickets(tls_context.native_handle(), params.TlsTickets);
  // The settings file holds the admin key: readable by the server's user only.
  if (!WriteIniString(kGlobalSection, "ServerVersion", kServerVersionText, ini, true)) {
    Warn("cannot write " + ini + ": " + WriteProblem(program_dir) + "; settings changes will not be kept");
  }
  // The certificate settings are narrowed on every start, in case they were edited with wide
  // permissions.
  KeepPrivate(program_dir + kCertifDir + kCertifIniName);

  // Paths the server fills in itself are not written back, so that a copy
  // of the program directory uses its own data; a path an administrator
  // wrote stays as written (a relative one is taken from the program
  // directory, not from wherever the server was started).
  configured_base_dir = params.BaseDir;
  configured_logs_dir = params.LogsDir;
  // For example, an empty BaseDir becomes program_dir + "TarvoDB", and "db" becomes program_dir +
  // "db".
  params.BaseDir = EffectiveDir(configured_base_dir, "TarvoDB");
  params.LogsDir = EffectiveDir(configured_logs_dir, "TarvoLogs");

  base = std::make_unique<TTarvoBase>(UserBaseLibPath());
  // The registrations and stored messages of one turn of the loop share
  // one commit when the library takes them together.
  base->SetTurnPost([this](std::function<void()> fn) { asio::post(io, std::move(fn)); });
  // After an unreadable settings file the database is never opened; start_error then also stops
  // the listeners further down.
  if (start_error.empty()) OpenUserBase();

  ban_list.LoadBanFile(program_dir + "banlist.txt");

  // A log directory problem only warns: the server runs on, with no event log.
  if (!MakeDir(params.LogsDir)) {
    Warn("cannot create the log directory " + params.LogsDir + ": " + std::strerror(errno) +
         "; no event log is written");
  } else if (access(params.LogsDir.c_str(), W_OK) != 0) {
    Warn("the log directory " + params.LogsDir + " is not writable: " + std::strerror(errno) +
         "; no event log is written");
  } else {
    // The relay may log into the same directory: its ft_ files are its own.
    log.SetKeepDays(params.LogKeepDays, {kLogMain, kLogAdmin});
    log.Start(WithSlash(params.LogsDir));
  }

  TDomainAuthOptions domain{params.DomainAuthService, params.DomainAuthGuest};
  web_files = std::make_unique<TWebFiles>(program_dir + "Web");
  env = std::make_unique<TClientEnv>(TClientEnv{params, *base, *this, domain, general_cl, watchers, login_throttle,
                                                avatar_changes, web_files.get()});

  // The extension manager and the admin are built even after a start error, because Shutdown and
  // the destructor call them without a null check.
  extman = std::make_unique<TTarvoExtman>(io, program_dir, params, [this](const std::string& t) { Warn(t); },
                                          ReadExtIdleSecs(program_dir));
  extman->SetSwitchboard(this);

  admin = std::make_unique<TTarvoAdmin>(TAdminEnv{io, program_dir, params, *base, *this, ban_list,
                                                  tls_context, [this] { return LoadCertificate(); },
                                                  [this] { return SaveSettings(); },
                                                  [this] { return save_problem; },
                                                  [this] { return ClusterNodesText(); },
                                                  [this] { return ServiceOnline(); },
                                                  [this](uint32_t wtld, const std::string& value) {
                                                    if (router) router->ToAll(TRouteKind::kParamChanged, TRouteParam{wtld, value});
                                                  }});

  // Everything below opens ports, so a failed start leaves the process with no listener.
  if (!start_error.empty()) return;  // nothing listens on a server that cannot keep data
  extman->StartExtensions();
  if (params.StartMain) StartPlain(params.PortMain, params.PortMainOpt1, params.PortMainOpt2);
  if (params.StartMainSSL) {
    if (!LoadCertificate()) {
      Warn("TLS ports not started: " + TlsProblem());
    } else {
      StartTls(params.PortMainSSL, params.PortMainOpt1SSL, params.PortMainOpt2SSL);
    }
  }
  // Fatal only when client ports were asked for and neither main listener opened; StartFamily has
  // already given the reason.
  if ((params.StartMain || params.StartMainSSL) && !plain.main.IsOpen() && !tls.main.IsOpen()) {
    Fatal("no client port is listening");
    return;
  }
  if (params.PortWeb != 0) StartWeb(false, params.PortWeb);
  // Like the TLS client ports: only with a certificate to show.
  if (params.PortWebSSL != 0 && ReadCertificateSettings(program_dir).Usable) {
    if (!LoadCertificate()) {
      Warn("TLS browser port not started: " + TlsProblem());
    } else {
      StartWeb(true, params.PortWebSSL);
    }
  }
  StartRouting();
  // The exposure check runs whenever the admin port did not fail, including when it was not asked
  // for.
  if (params.StartAdmin && !admin->Start(params.PortAdmin)) {
    const std::string& a = params.AdminBindAddress;
    Warn("admin port not started: cannot listen on " + (a.empty() ? std::string(kBindAnyAddress) : a) + ":" +
         std::to_string(params.PortAdmin) + ": " + admin->LastError());
  } else if (const std::string exposed = AdminExposureWarning(params); !exposed.empty()) {
    Warn(exposed);
    const std::string& a = params.AdminBindAddress;
    log.AddEvent(kLogMain, kLogAdminPortExposed,
                 (a.empty() ? std::string(kBindAnyAddress) : a) + ":" + std::to_string(admin->Port()), "");
  }
  if (params.StartAdminSSL && !admin->StartTls(params.PortAdminSSL)) {
    Warn("TLS admin port not started on " + BindText() + ":" + std::to_string(params.PortAdminSSL) + ": " +
         admin->LastError());
  }
}

void TTarvoServer::TImpl::Warn(const std::string& text) { ConsoleLine(kProgramName, text); }

// Only the first fatal text is kept, so StartError reports the cause and not its consequences.
void TTarvoServer::TImpl::Fatal(const std::string& text) {
  ConsoleLine(kProgramName, text);
  if (start_error.empty()) start_error = text;
}

// An absolute path is kept as given; any other non-empty path is joined to program_dir, which
// already ends in a slash.
std::string TTarvoServer::TImpl::EffectiveDir(const std::string& configured, const char* fallback) const {
  if (configured.empty()) return program_dir + fallback;
  if (configured.front() == '/') return configured;
  return program_dir + configured;
}

// UserBaseLib names a file of the program directory, or an absolute path.
std::string TTarvoServer::TImpl::UserBaseLibPath() const {
  const std::string& lib = params.UserBaseLib;
  if (lib.empty()) return program_dir + "KrvBase32.so";
  // For example, "lib/x.so" becomes program_dir + "lib/x.so".
  return lib.front() == '/' ? lib : program_dir + lib;
}

// The checks run from cheapest to costliest, and each failure sets start_error and stops: the
// directory exists, it is writable, it is not locked by another run, and the library is bound.
// Only then does loading begin.
void TTarvoServer::TImpl::OpenUserBase() {
  const std::string& dir = params.BaseDir;
  if (!MakeDir(dir)) {
    Fatal("cannot create the data directory " + dir + ": " + std::strerror(errno));
    return;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    Fatal("the data directory " + dir + " is not writable: " + std::strerror(errno));
    return;
  }
  // The lock keeps two servers from sharing one data directory.
  if (!data_lock.Acquire(dir, kDataLockName)) {
    Fatal("the data directory is in use: " + data_lock.Error());
    return;
  }
  if (!base->Bound()) {
    Fatal("the user database library " + UserBaseLibPath() + " cannot be used");
    return;
  }
  base->SetJournalSync(params.JournalSyncEachChange);
  base->SetPgConnection(params.PgConnInfo, params.PgPasswordFile, params.PgStatementTimeout);
  // Anything but "all" (--check-config names an unknown value) is the
  // default; both answer exactly the same.
  base->SetPgWorkingSet(params.PgWorkingSet != kPgWorkingSetAll);
  // Failure here is reported inside JoinService.
  if (!JoinService()) return;
  const uint16_t loaded = base->LoadBase(dir);
  // Return codes other than 1 and 3 fall through to the damaged-base warning below.
  if (loaded == 3) {
    // Nothing loaded at all (a database that cannot be reached or
    // migrated): every account operation would fail.
    uint32_t failures = 0;
    std::string problem;
    base->SaveStatus(failures, problem);
    Fatal("the user base cannot be opened: " + problem);
    return;
  }
  if (loaded != 1) {
    uint32_t failures = 0;
    std::string problem;
    base->SaveStatus(failures, problem);
    if (problem.empty()) problem = "a table file failed its checks";
    Warn("the user base in " + dir + " is damaged: " + problem);
    // Setting save_problem here means the first CheckSaveStatus sees a streak already in progress
    // and does not warn again.
    save_problem = problem;  // shown at once, and not reported again by the tick
  }
  // Asked of the library, which alone knows its journal files: the
  // administrator learns that the last run did not end cleanly.
  uint32_t replayed = 0;
  bool cut = false;
  std::string files;
  // Noted only when records were replayed or the journal was cut; the note also appears in
  // Describe.
  if (base->ReplayReport(replayed, cut, files) && (replayed > 0 || cut)) {
    replay_note = "replayed " + std::to_string(replayed) + (replayed == 1 ? " record" : " records") + " from " +
                  files;
    if (cut) Warn("the journal in " + dir + " was damaged; " + replay_note);
  }
}

std::string TTarvoServer::TImpl::BindText() const {
  return params.BindAddress.empty() ? std::string(kBindAnyAddress) : params.BindAddress;
}

// Tells apart three cases: no names in the certificate settings, files that are not usable, and
// files that fail to load.
std::string TTarvoServer::TImpl::TlsProblem() const {
  const TCertificateSettings cert = ReadCertificateSettings(program_dir);
  if (cert.CertFile.empty() || cert.PrivKeyFile.empty()) {
    return program_dir + kCertifDir + kCertifIniName + " names no certificate and key";
  }
  if (!cert.Usable) return "the certificate " + cert.CertFile + " or the key " + cert.PrivKeyFile + " does not exist";
  return "the certificate " + cert.CertFile + " or its key cannot be loaded";
}

bool TTarvoServer::TImpl::SaveSettings() {
  // The directories the server filled in itself stay unwritten (see the
  // constructor); one the administrator changed is written as given.
  TServerParams copy = params;
  // For example, an empty configured BaseDir that expanded to program_dir + "TarvoDB" is written
  // back empty; an administrator's "/data" is written as "/data".
  if (copy.BaseDir == EffectiveDir(configured_base_dir, "TarvoDB")) copy.BaseDir = configured_base_dir;
  if (copy.LogsDir == EffectiveDir(configured_logs_dir, "TarvoLogs")) copy.LogsDir = configured_logs_dir;
  return WriteServerParams(program_dir, copy);
}

// Shutdown comes first so that no listener or timer adds work while the members are torn down.
TTarvoServer::TImpl::~TImpl() {
  Shutdown();
  // Connections whose last bytes did not leave in time close now.
  std::vector<std::shared_ptr<TTarvoClient>> rest = clients;
  // Loops over a copy, since closing can change clients.
  for (auto& c : rest) c->CloseSocketNow();
  clients.clear();
  // logged_in holds raw pointers into the clients just released, so it is emptied with them.
  logged_in.clear();
  extman.reset();
  admin.reset();
  // The extension manager and the admin go before base, which both were handed when they were
  // built.
  base.reset();  // the library writes its tables
  SaveGeneralList(program_dir + "gencl.tvc", general_cl);
  RemoveFtReadMarker();
}

// The shut_down flag makes repeat calls, including the one from the destructor, do nothing;
// AcceptTls reads the same flag.
void TTarvoServer::TImpl::Shutdown() {
  if (shut_down) return;
  shut_down = true;
  timer.SetEnabled(false);
  StopFamily(plain);
  StopFamily(tls);
  web.Close();
  web_tls.Close();
  DropConnections();
  // The router counters are printed once, at shutdown.
  if (router) Warn(RouterCountersText(router->Counters()));
  if (cluster_bus) cluster_bus->Stop();
  extman->Stop();
  admin->Stop(true);
  admin->StopTls();
}

// ---- listeners ----------------------------------------------------------------

bool TTarvoServer::TImpl::StartFamily(TListenerFamily& f, uint32_t port, uint32_t opt1,
                                      uint32_t opt2) {
  // A family whose main listener is already open is left alone, and false is returned.
  if (f.main.IsOpen()) return false;
  timer.SetEnabled(true);
  const std::string& address = params.BindAddress.empty() ? std::string(kBindAnyAddress)
                                                          : params.BindAddress;
  // Set before listening, and reset on failure, so that a failed start leaves the family marked as
  // not started.
  f.started = true;
  const char* kind = &f == &tls ? "TLS" : "plain";
  // The range check comes before the cast; otherwise 70000 would quietly become port 4464.
  if (port > 0xFFFF || !f.main.Listen(address, static_cast<uint16_t>(port))) {
    f.started = false;
    Warn(std::string("cannot listen (") + kind + ") on " + address + ":" + std::to_string(port) + ": " +
         (port > 0xFFFF ? "not a port number" : f.main.LastError()));
    return false;
  }
  const uint32_t opts[2] = {opt1, opt2};
  // Optional ports that are zero, out of range or already open are skipped, and a failed one only
  // warns: the family counts as started once its main port listens.
  for (int i = 0; i < 2; ++i) {
    if (opts[i] != 0 && opts[i] <= 0xFFFF && !f.opt[i].IsOpen() &&
        !f.opt[i].Listen(address, static_cast<uint16_t>(opts[i]))) {
      Warn(std::string("cannot listen (") + kind + ", optional port) on " + address + ":" +
           std::to_string(opts[i]) + ": " + f.opt[i].LastError());
    }
  }
  return true;
}

bool TTarvoServer::TImpl::StartPlain(uint32_t port, uint32_t opt1, uint32_t opt2) {
  return StartFamily(plain, port, opt1, opt2);
}

bool TTarvoServer::TImpl::StartTls(uint32_t port, uint32_t opt1, uint32_t opt2) {
  // Checked before LoadCertificate, so an open TLS family does not reload its certificate.
  if (tls.main.IsOpen()) return false;
  if (!LoadCertificate()) return false;
  return StartFamily(tls, port, opt1, opt2);
}

bool TTarvoServer::TImpl::LoadCertificate() {
  return LoadCertificateInto(tls_context, ReadCertificateSettings(program_dir), nullptr);
}

// Returns the result of closing the main listener only.
bool TTarvoServer::TImpl::StopFamily(TListenerFamily& f) {
  f.opt[0].Close();
  f.opt[1].Close();
  f.started = false;
  return f.main.Close();
}

// Used for a port change while running. On failure it reopens the family on the configured port
// and still returns false. For example, moving plain to 7000 while that port is taken falls back
// to PortMain and reports false.
bool TTarvoServer::TImpl::MoveMainPort(TListenerFamily& f, bool is_tls, uint32_t port,
                                       bool stop_only) {
  // Stops the family even when only its started flag is set, as after a failed main listen.
  if (f.started || f.main.IsOpen()) StopFamily(f);
  if (stop_only) return true;
  const uint32_t opt1 = is_tls ? params.PortMainOpt1SSL : params.PortMainOpt1;
  const uint32_t opt2 = is_tls ? params.PortMainOpt2SSL : params.PortMainOpt2;
  auto start = [&](uint32_t p) { return is_tls ? StartTls(p, opt1, opt2) : StartPlain(p, opt1, opt2); };
  if (start(port)) return true;
  start(is_tls ? params.PortMainSSL : params.PortMain);
  return false;
}

// which is 1 or 2 and picks opt[0] or opt[1]. For a family that is not started, nothing is opened
// and true is returned.
bool TTarvoServer::TImpl::MoveOptPort(TListenerFamily& f, int which, uint32_t port) {
  if (which < 1 || which > 2) return false;
  if (!f.started) return true;
  TTarvoListener& l = f.opt[which - 1];
  l.Close();
  // Port zero means the optional port is closed.
  if (port == 0) return true;
  const std::string& address = params.BindAddress.empty() ? std::string(kBindAnyAddress)
                                                          : params.BindAddress;
  if (port <= 0xFFFF && l.Listen(address, static_cast<uint16_t>(port))) return true;
  const bool is_tls = &f == &tls;
  const uint32_t configured = which == 1 ? (is_tls ? params.PortMainOpt1SSL : params.PortMainOpt1)
                                         : (is_tls ? params.PortMainOpt2SSL : params.PortMainOpt2);
  // Falls back to the configured optional port, as MoveMainPort does for the main one.
  if (configured != 0 && configured <= 0xFFFF) l.Listen(address, static_cast<uint16_t>(configured));
  return false;
}

bool TTarvoServer::TImpl::StartWeb(bool is_tls, uint32_t port) {
  TTarvoListener& l = is_tls ? web_tls : web;
  if (l.IsOpen()) return false;
  timer.SetEnabled(true);
  const std::string address = BindText();
  // Zero counts as an error here, whereas StartFamily treats a zero optional port as off.
  if (port == 0 || port > 0xFFFF || !l.Listen(address, static_cast<uint16_t>(port))) {
    Warn(std::string("cannot listen (browser") + (is_tls ? ", TLS" : "") + ") on " + address + ":" +
         std::to_string(port) + ": " + (port == 0 || port > 0xFFFF ? "not a port number" : l.LastError()));
    return false;
  }
  return true;
}

bool TTarvoServer::TImpl::MoveWebPort(bool is_tls, uint32_t port, bool stop_only) {
  TTarvoListener& l = is_tls ? web_tls : web;
  l.Close();
  // stop_only or port zero leaves the listener closed and counts as success.
  if (stop_only || port == 0) return true;
  // Without a certificate the TLS browser port waits for one, as at start.
  if (is_tls && !ReadCertificateSettings(program_dir).Usable) return true;
  if (is_tls && !LoadCertificate()) return false;
  if (StartWeb(is_tls, port)) return true;
  const uint32_t configured = is_tls ? params.PortWebSSL : params.PortWeb;
  if (configured != 0) StartWeb(is_tls, configured);
  return false;
}

// Called by every listener with its own kind. Both logging and the ban check use the peer address
// text.
void TTarvoServer::TImpl::Accept(asio::ip::tcp::socket socket, TPortKind kind) {
  const std::string address = PeerAddressText(socket);
  WriteLogLine(kLogMain, kLogConnected, "", address);
  if (ban_list.IsBanned(address)) {
    WriteLogLine(kLogMain, kLogIpBanned, "", address);
    return;  // the socket closes here, before any handshake or BEX
  }
  // Every socket that passes the ban check takes a ticket, before it can send anything;
  // ApplyAdmission may then pause all listeners.
  uint64_t ticket = admission.Admit();
  ApplyAdmission();
  const bool is_web = kind == TPortKind::kWeb || kind == TPortKind::kWebTls;
  if (kind == TPortKind::kPlain || kind == TPortKind::kWeb) {
    auto client = std::make_shared<TTarvoClient>(*env, std::move(socket), nullptr, is_web);
    client->admission_ticket = ticket;
    AddClient(std::move(client));
    return;
  }
  // The handshake pool is created only when the first TLS socket arrives.
  if (!tls_pool) {
    tls_pool = std::make_unique<TTlsHandshakePool>(io, TTlsHandshakePool::DefaultThreads(),
                                                   [this](TTlsHandshaken conn) { AcceptTls(std::move(conn)); });
  }
  // The handshake counts against the time a connection has to log in.
  // The pool hands the tag back: the ticket, marked for the browser port.
  if (!tls_pool->Add(std::move(socket), tls_context.native_handle(),
                     std::chrono::seconds(std::max<uint32_t>(params.AuthTimeout, 1)),
                     is_web ? ticket | kWebTlsTag : ticket)) {
    // The pool refused the socket, so its ticket is returned at once.
    ReleaseAdmission(ticket);
  }
}

void TTarvoServer::TImpl::AcceptTls(TTlsHandshaken conn) {
  if (shut_down) return;  // closed with conn
  // For example, ticket 5 from the browser TLS port comes back as 5 | 2^63; the mask restores 5
  // and the high bit chooses a browser client.
  const bool is_web = (conn.tag & kWebTlsTag) != 0;
  uint64_t ticket = conn.tag & ~kWebTlsTag;
  asio::ip::tcp::socket socket = conn.TakeSocket(io);
  if (!socket.is_open()) {
    ReleaseAdmission(ticket);  // its handshake failed or ran out of time
    return;
  }
  auto client = std::make_shared<TTarvoClient>(*env, std::move(socket), std::move(conn.ssl), is_web);
  client->admission_ticket = ticket;
  AddClient(std::move(client));
}

void TTarvoServer::TImpl::AddClient(std::shared_ptr<TTarvoClient> client) {
  // registry_index must always equal the client's position in clients; ClientClosed relies on it
  // for removal in constant time.
  client->registry_index = clients.size();
  clients.push_back(client);
  client->Start();
}

// Zeroes the caller's ticket, so a second call for the same client does nothing; ClientClosed
// after LoginNotice is that case.
void TTarvoServer::TImpl::ReleaseAdmission(uint64_t& ticket) {
  if (ticket == 0) return;
  admission.Release(ticket);
  ticket = 0;
  ApplyAdmission();
}

void TTarvoServer::TImpl::ApplyAdmission() {
  const bool full = admission.Full();
  // Acts only when the full state changes, so listeners are not paused or resumed on every call.
  if (full == admission_paused) return;
  admission_paused = full;
  // A listener keeps this across a port move, so one opened while paused
  // waits too.
  for (TTarvoListener* l : {&plain.main, &plain.opt[0], &plain.opt[1], &tls.main, &tls.opt[0], &tls.opt[1],
                            &web, &web_tls}) {
    if (full) {
      l->Pause();
    } else {
      l->Resume();
    }
  }
}

// ---- tick -------------------------------------------------------------------

void TTarvoServer::TImpl::OnTick() {
  // Accounts are counted on every other tick only.
  tick_parity ^= 1;
  if (tick_parity == 0) {
    uint32_t count = 0;
    base->CountAccounts(count);
    params.RegisteredCount = count;
    // The admin is told only when the registered or logged-in count changed since it last heard.
    if (count != last_account_count || params.LoggedInCount != last_online_count) {
      last_account_count = count;
      last_online_count = params.LoggedInCount;
      admin->NotifyUserCounts();
    }
  }
  admission.Tick();
  ApplyAdmission();
  reg_addresses.Tick();
  login_throttle.Tick();
  avatar_changes.Tick();
  // From the highest index down: a connection that closes during its tick
  // swaps the last one (already visited) into its place.
  for (size_t i = clients.size(); i-- > 0;) {
    // Skips indexes left past the end when a tick closed more than one client.
    if (i >= clients.size()) continue;
    // A local shared_ptr keeps the client alive while its own tick may remove it from clients.
    std::shared_ptr<TTarvoClient> c = clients[i];
    c->Tick();
    c->AntiFloodTick();
  }
  base->Tick();
  CheckSaveStatus();
  ClusterTick();
}

void TTarvoServer::TImpl::CheckSaveStatus() {
  uint32_t failures = 0;
  std::string problem;
  // A base that is not bound has nothing to save, so it counts as keeping its changes.
  if (base->SaveStatus(failures, problem) || !base->Bound()) {
    if (!save_problem.empty()) Warn("the user base keeps its changes again");
    save_problem.clear();
    return;
  }
  if (problem.empty()) problem = "the user base reports a problem";
  if (failures > 0) problem += " (" + std::to_string(failures) + " failed saves)";
  // Once per streak: the line is for a person, not a counter.
  if (save_problem.empty()) Warn("the user base cannot keep changes: " + problem);
  save_problem = problem;
}

// ---- switchboard --------------------------------------------------------------

TTarvoClient* TTarvoServer::TImpl::FindLoggedIn(const std::string& account) {
  // Keys are lower-cased, so account names match regardless of case.
  auto it = logged_in.find(LowerCase(account));
  return it == logged_in.end() ? nullptr : it->second;
}

void TTarvoServer::TImpl::LoginNotice(TTarvoClient& client, const std::string& account,
                                      const std::string& address) {
  // login_counted marks that this client added to LoggedInCount, so ClientClosed subtracts only
  // once.
  ++params.LoggedInCount;
  client.login_counted = true;
  // A logged-in connection no longer holds an admission place.
  ReleaseAdmission(client.admission_ticket);
  WriteLogLine(kLogMain, kLogLoggedIn, account, address);
  const std::string key = LowerCase(account);
  full_mailboxes.erase(key);  // the account may delete its stored messages now
  SessionChanged(key);
  auto it = logged_in.find(key);
  // The entry is moved to the new client before the older one is closed. When the older one's
  // ClientClosed runs, the entry no longer points at it, and the entry is kept.
  if (it != logged_in.end() && it->second != &client) {
    TTarvoClient* older = it->second;
    it->second = &client;  // the new login owns the account from now on
    older->Close(static_cast<uint16_t>(TDisconnectReason::kNewLogin), true);
  } else {
    logged_in[key] = &client;
  }
}

void TTarvoServer::TImpl::KickAccount(const std::string& account) {
  // When the router takes the account, it handles the kick, and nothing is done locally.
  if (router && router->Forward(LowerCase(account), TRouteKind::kKickAccount, TRouteAccount{account})) return;
  if (TTarvoClient* c = FindLoggedIn(account)) {
    c->Close(static_cast<uint16_t>(TDisconnectReason::kAccountKicked), true);
  }
}

void TTarvoServer::TImpl::DropConnections() {
  // Loops over a copy, so removals from clients during the loop cannot shift the entries being
  // visited.
  std::vector<std::shared_ptr<TTarvoClient>> all = clients;
  for (auto& c : all) {
    if (c->SocketOpen()) c->Close(static_cast<uint16_t>(TDisconnectReason::kServerShutdown), true);
  }
}

// position is a cursor that the caller keeps between calls; it moves past each client it looks at,
// and nullptr marks the end.
TTarvoClient* TTarvoServer::TImpl::NextLoggedIn(uint32_t& position) {
  while (position < clients.size()) {
    TTarvoClient* c = clients[position++].get();
    if (c->LoggedIn() && !c->Closing()) return c;
  }
  return nullptr;
}

void TTarvoServer::TImpl::BanStateChanged(const std::string& account, const TBanInfo& ban) {
  // As with kicks, a forwarded ban change is not applied here; otherwise only the in-memory copy
  // of a logged-in account is updated.
  if (router && router->Forward(LowerCase(account), TRouteKind::kBanChanged, TRouteBan{account, ban})) return;
  if (TTarvoClient* c = FindLoggedIn(account)) {
    TTarvoUser& u = c->Account();
    u.Banned = ban.Banned;
    u.BanDate = ban.BanDate;
    u.BanReason = ban.BanReason;
  }
}

void TTarvoServer::TImpl::AccountDataChanged(const TTarvoUser& user) {
  if (TTarvoClient* c = FindLoggedIn(user.AccountName.ToUtf8())) c->Account() = user;
}

bool TTarvoServer::TImpl::RegistrationAddressCheck(const std::string& address, bool check_only) {
  // An IPv6 subscriber holds a whole /64: it counts as one address.
  const std::string key = PeerAddressKey(address);
  // A check only reads the limit; the other form records a registration and always returns false.
  if (check_only) return reg_addresses.LimitReached(key);
  reg_addresses.Count(key);
  return false;
}

void TTarvoServer::TImpl::WriteLogLine(int kind, int event, const std::string& account,
                                       const std::string& address) {
  // Main and admin lines obey their own settings; any other kind is always written.
  if ((kind == kLogMain && !params.LogMain) || (kind == kLogAdmin && !params.LogAdmin)) return;
  log.AddEvent(kind, event, account, address);
}

void TTarvoServer::TImpl::ClientClosed(TTarvoClient& client) {
  ReleaseAdmission(client.admission_ticket);
  WriteLogLine(kLogMain, kLogDisconnected, client.LoggedIn() ? client.AccountName() : "",
               client.PeerAddress());
  if (client.login_counted) {
    client.login_counted = false;
    if (params.LoggedInCount > 0) --params.LoggedInCount;
    auto it = logged_in.find(client.AccountKey());
    // Only removed when this client still owns the entry; a newer login of the same account keeps
    // it.
    if (it != logged_in.end() && it->second == &client) logged_in.erase(it);
    SessionChanged(client.AccountKey());
  }
  size_t i = client.registry_index;
  // Checked in case the client was never added or was already removed.
  if (i < clients.size() && clients[i].get() == &client) {
    // The caller holds its own reference, so the object outlives this call.
    clients[i] = std::move(clients.back());
    clients[i]->registry_index = i;
    clients.pop_back();
  }
}

// ---- TTarvoServer ---------------------------------------------------------------

TTarvoServer::TTarvoServer(asio::io_context& io, const std::string& program_dir)
    : impl_(std::make_unique<TImpl>(io, program_dir)) {}

TTarvoServer::~TTarvoServer() = default;

void TTarvoServer::Shutdown() { impl_->Shutdown(); }

// Only true when no client connection and no admin connection remain.
bool TTarvoServer::ConnectionsClosed() const {
  return impl_->clients.empty() && impl_->admin->ConnectionCount() == 0;
}

TSwitchboard& TTarvoServer::Switchboard() { return *impl_; }

uint16_t TTarvoServer::PlainPort() const { return impl_->plain.main.Port(); }
uint16_t TTarvoServer::TlsPort() const { return impl_->tls.main.Port(); }
uint16_t TTarvoServer::AdminPort() const { return impl_->admin->Port(); }

const std::string& TTarvoServer::StartError() const { return impl_->start_error; }

std::string TTarvoServer::Describe() const {
  const TImpl& s = *impl_;
  std::string out = std::string(kProgramName) + " " + kServerVersionText + "\n";
  out += "settings: " + s.program_dir + kServerIniName + "\n";
  out += "data:     " + s.params.BaseDir + "\n";
  out += "logs:     " + s.params.LogsDir + "\n";
  if (!s.replay_note.empty()) out += "journal:  " + s.replay_note + "\n";
  const std::string address = s.BindText();
  const std::string admin_address =
      s.params.AdminBindAddress.empty() ? std::string(kBindAnyAddress) : s.params.AdminBindAddress;
  auto listening = [&](const char* what, uint16_t port, const std::string& where) {
    // Listeners with port zero are closed and give no line.
    if (port != 0) out += std::string("listening ") + what + " on " + where + ":" + std::to_string(port) + "\n";
  };
  for (const auto* f : {&s.plain, &s.tls}) {
    const char* kind = f == &s.tls ? "(TLS)" : "(plain)";
    listening(kind, f->main.Port(), address);
    for (const TTarvoListener& l : f->opt) listening(kind, l.Port(), address);
  }
  listening("(browser)", s.web.Port(), address);
  listening("(browser, TLS)", s.web_tls.Port(), address);
  listening("(admin)", s.admin->Port(), admin_address);
  // The admin TLS port is shown with the general bind address, not the admin one.
  listening("(admin, TLS)", s.admin->TlsPort(), address);
  if (!s.plain.main.IsOpen() && !s.tls.main.IsOpen()) out += "no client port is listening\n";
  return out;
}

}  // namespace korvel
