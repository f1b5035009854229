#include "ftserver/u_tarvo_ftserver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "core/u_console_log.h"
#include "core/u_peer_address.h"
#include "core/u_program_dir.h"
#include "ftserver/u_tarvo_ftclient.h"

namespace korvel {

namespace {

constexpr char kTodayTransferKey[] = "FTTodayTransfer";
constexpr char kFtLockName[] = "KrvFtSrv32.lock";

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

int TodayDayOfMonth() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_mday;
}

TTarvoFtServer::TTarvoFtServer(asio::io_context& io, const std::string& program_dir, const std::string& marker)
    : io_(io),
      program_dir_(program_dir),
      marker_(marker),
      timer_(io),
      listener_(io, [this](asio::ip::tcp::socket s) { Accept(std::move(s)); }) {
  timer_.SetEnabled(false);
  timer_.SetInterval(1000);
  timer_.SetOnTimer([this](TTarvoTimer&) { Tick(); });
  // One relay per program directory: two would both count the day's
  // traffic into the same file.
  if (!lock_.Acquire(program_dir_, kFtLockName)) {
    Fatal("the program directory is in use: " + lock_.Error());
    return;
  }
  ReadSettings();
  if (!start_error_.empty()) return;
  bans_.LoadBanFile(JoinPath(program_dir_, "banlist.txt"));
  StartLog();
  StartListening();
  // Relaying switched on but impossible: better an error (and a restart by
  // systemd) than a relay that silently serves nobody. Port 0 is the
  // administrator's choice, already reported: a restart would not change it,
  // and the idle relay still takes a new port on the re-read signal.
  if (params_.FileTransferEnabled && params_.FTProxiedEnabled && params_.FTProxyPort != 0 &&
      !listener_.IsOpen()) {
    Fatal("the relay port is not listening");
    return;
  }
  timer_.SetEnabled(true);
}

void TTarvoFtServer::Fatal(const std::string& text) {
  ConsoleLine("KrvFtSrv32", text);
  if (start_error_.empty()) start_error_ = text;
}

TTarvoFtServer::~TTarvoFtServer() { Stop(); }

void TTarvoFtServer::ReadSettings() {
  params_ = DefaultFtParams();
  const std::string file = JoinPath(program_dir_, kFtIniName);
  std::vector<std::string> warnings;
  const TIniLoad load = ReadFtParams(program_dir_, params_, &warnings);
  for (const std::string& w : warnings) ConsoleLine("KrvFtSrv32", w);
  if (load == TIniLoad::kUnreadable) {
    Fatal(file + " cannot be read as settings; not starting on the defaults");
    return;
  }
  TIniFile ini;
  ini.Load(file);
  logs_dir_ = ini.ReadString(kFtSection, kFtLogsDirKey, "");
  day_ = ini.ReadInteger(kFtSection, kFtDayKey, 0);
  if (day_ == 0) {
    day_ = TodayDayOfMonth();
    params_.FTTodayTransfer = 0;
  }
  // A first start leaves a complete file for the administrator to edit.
  if (load == TIniLoad::kMissing &&
      !WriteFtParams(program_dir_, params_, TFtWriteForm::kWithCounter, marker_)) {
    ConsoleLine("KrvFtSrv32", "cannot write " + file + ": the day's traffic will not be kept");
  }
}

void TTarvoFtServer::StartLog() {
  const std::string file = JoinPath(program_dir_, kFtIniName);
  const bool configured = !logs_dir_.empty();
  if (!configured) logs_dir_ = JoinPath(program_dir_, "TarvoLogs");
  // The default directory is not written into the settings, so that a
  // copy of the program directory logs into its own.
  if (!IsDirectory(logs_dir_)) {
    std::error_code ec;
    std::filesystem::create_directories(logs_dir_, ec);
    if (!IsDirectory(logs_dir_)) {
      ConsoleLine("KrvFtSrv32", "cannot create the log directory " + logs_dir_ + ": " + ec.message() +
                                    "; no event log is written");
      return;
    }
  }
  (void)configured;
  (void)file;
  // The messaging server may log into the same directory: only ft_ files
  // are this program's to delete.
  log_.SetKeepDays(params_.LogKeepDays, {kLogFt});
  log_.Start(logs_dir_.back() == '/' ? logs_dir_ : logs_dir_ + "/");
  log_.SetKindEnabled(kLogFt, params_.FTProxyLog);
}

void TTarvoFtServer::StartListening() {
  listener_.Close();
  if (!params_.FileTransferEnabled || !params_.FTProxiedEnabled) {
    std::printf("KrvFtSrv32: relaying is off\n");
    return;
  }
  if (params_.FTProxyPort == 0) {
    // Port 0 means "no relay" to the messaging server, which then announces
    // none; listening on a port the system picks would serve nobody. Said on
    // both outputs, since relaying is switched on and yet nothing listens.
    ConsoleLine("KrvFtSrv32", "FTProxyPort is 0: the relay does not listen (set a port to relay)");
    std::printf("KrvFtSrv32: not listening: FTProxyPort is 0\n");
    std::fflush(stdout);
    return;
  }
  const std::string address = params_.BindAddress.empty() ? "0.0.0.0" : params_.BindAddress;
  // A port that cannot be had leaves the server idle until the next re-read.
  if (params_.FTProxyPort > 0xFFFF || !listener_.Listen(address, static_cast<uint16_t>(params_.FTProxyPort))) {
    ConsoleLine("KrvFtSrv32", "cannot listen on " + address + ":" + std::to_string(params_.FTProxyPort) + ": " +
                                  (params_.FTProxyPort > 0xFFFF ? "not a port number" : listener_.LastError()));
  } else {
    std::printf("KrvFtSrv32: listening on %s:%u\n", address.c_str(), listener_.Port());
  }
  std::fflush(stdout);
}

void TTarvoFtServer::Accept(asio::ip::tcp::socket socket) {
  asio::error_code ec;
  std::string address = PeerAddressText(socket);
  if (address.empty()) address = "0.0.0.0";
  Log(kLogConnected, "", address);
  const uint32_t per_address = params_.MaxClientsPerAddress;
  if (clients_.size() + 1 > params_.MaxClientsCount || bans_.IsBanned(address) ||
      (per_address != 0 && ConnectionsFrom(PeerAddressKey(address)) + 1 > per_address)) {
    // The same text whether the address or a limit is the cause.
    Log(kLogIpBanned, "", address);
    socket.close(ec);
    return;
  }
  auto c = std::make_shared<TTarvoFtClient>(*this, std::move(socket), std::move(address));
  clients_.push_back(c);
  c->Start();
}

size_t TTarvoFtServer::ConnectionsFrom(const std::string& key) const {
  return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [&](const auto& c) {
    return c->SocketOpen() && PeerAddressKey(c->Address()) == key;
  }));
}

void TTarvoFtServer::Log(int event, std::string_view detail, std::string_view address) {
  log_.AddEvent(kLogFt, event, detail, address);
}

TTarvoFtClient* TTarvoFtServer::FindPartner(const TTarvoFtClient& c) const {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    TTarvoFtClient* other = it->get();
    if (other == &c || !other->SocketOpen() || other->Cookie() != c.Cookie()) continue;
    return other->Paired() ? nullptr : other;
  }
  return nullptr;
}

void TTarvoFtServer::ConnectionClosed(TTarvoFtClient& c) {
  if (auto detail = TransferLogDetail(c.SentBytes(), c.ReceivedBytes(), c.Account(), c.PeerAccount())) {
    Log(kLogTransferred, *detail, c.Address());
  }
  Log(CloseLogEvent(c.Reason()), c.Account(), c.Address());
  // Its bytes were counted into the day's total as they passed.
  if (TTarvoFtClient* peer = c.Peer()) {
    c.Unlink();
    peer->Unlink();
  }
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& p) { return p.get() == &c; });
  if (it != clients_.end()) clients_.erase(it);
}

void TTarvoFtServer::Tick() {
  if (stopped_) return;
  const int today = TodayDayOfMonth();
  if (today != day_) {
    day_ = today;
    params_.FTTodayTransfer = 0;
  }
  if (TakeFtReadMarker(marker_)) ReReadSettings();
  // A copy: a connection may close (and leave the list) while it is ticked.
  const std::vector<std::shared_ptr<TTarvoFtClient>> all = clients_;
  for (const auto& c : all) c->Tick();
}

void TTarvoFtServer::ReReadSettings() {
  TFileTransferParams fresh = params_;
  if (ReadFtParams(program_dir_, fresh) == TIniLoad::kUnreadable) return;
  // Only these change at run time; the length limits and the host stay.
  params_.FileTransferEnabled = fresh.FileTransferEnabled;
  params_.FTProxiedEnabled = fresh.FTProxiedEnabled;
  params_.FTProxyPort = fresh.FTProxyPort;
  params_.FTProxyLimit = fresh.FTProxyLimit;
  params_.FTProxyLog = fresh.FTProxyLog;
  params_.MaxClientsCount = fresh.MaxClientsCount;
  params_.MaxClientsPerAddress = fresh.MaxClientsPerAddress;
  params_.LogKeepDays = fresh.LogKeepDays;
  log_.SetKindEnabled(kLogFt, params_.FTProxyLog);
  log_.SetKeepDays(params_.LogKeepDays, {kLogFt});
  // Existing connections stay; only the listening socket moves.
  StartListening();
}

void TTarvoFtServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Not started: the files are another relay's, or not settings at all.
  if (!lock_.Held() || !start_error_.empty()) return;
  timer_.SetEnabled(false);
  listener_.Close();
  const std::vector<std::shared_ptr<TTarvoFtClient>> all = clients_;
  for (const auto& c : all) c->CloseSocketNow();
  clients_.clear();
  // Only the counter and its day: the other keys may hold newer settings
  // that this server has not taken yet.
  const std::string file = JoinPath(program_dir_, kFtIniName);
  TIniFile ini;
  if (ini.Load(file) != TIniLoad::kUnreadable) {
    ini.WriteUInt64(kFtSection, kTodayTransferKey, params_.FTTodayTransfer);
    ini.WriteInteger(kFtSection, kFtDayKey, day_);
    ini.Save(file);
  }
}

std::string TTarvoFtServer::Describe() const {
  std::string out = "KrvFtSrv32: program directory " + program_dir_ + "\n";
  out += "KrvFtSrv32: logs " + (log_.Started() ? logs_dir_ : std::string("off")) + "\n";
  out += "KrvFtSrv32: relayed today " + std::to_string(params_.FTTodayTransfer) + " bytes";
  return out;
}

}  // namespace korvel
