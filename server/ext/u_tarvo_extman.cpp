/*
 * Runs the loopback extension port. It starts one host process per installed extension library,
 * accepts only connections from those processes, keeps them in accept order in connections_, and
 * ticks their keep-alive each second. It answers the server's questions about extensions (online,
 * allowed for an account, the admin list), applies admin updates and fans messages out to plugins.
 * As TExtenOwner of every connection, it turns instance reports into switchboard calls.
 * StartExtensions opens the port; after Stop, neither Accept nor StartExtensions does anything.
 */
#include "server/ext/u_tarvo_extman.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/u_ext_const.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/ext/u_ext_config.h"
#include "server/ext/u_ext_peer_check.h"
#include "server/u_switchboard.h"

namespace korvel {

namespace {

constexpr char kExtBindAddress[] = "127.0.0.1";
constexpr int kHostStopGraceMs = 2000;

// A transport's entry of the admin list, after its identifier and length.
std::string TransportAdminEntry(const TTarvoExtenClient& c, uint32_t instances) {
  const TExtensionInfo& info = c.Info();
  const TExtConfig& cfg = c.Config();
  std::string e;
  AppendStld(e, 1, info.InfoName);
  AppendStld(e, 2, info.InfoNote);
  AppendStld(e, 3, info.InfoText1);
  AppendStld(e, 4, info.InfoText2);
  AppendStld(e, 5, DWordToBytes(instances));
  AppendStld(e, 6, ByteToBytes(cfg.Enabled ? 1 : 0));
  AppendStld(e, 7, ByteToBytes(cfg.UseAllowList ? 1 : 0));
  std::string allow = cfg.AllowList.Text();
  if (allow.size() > 0xFFFF) allow.resize(0xFFFF);
  AppendStld(e, 8, allow);
  AppendStld(e, 160, ByteToBytes(cfg.Proxy.ProxyType));
  AppendStld(e, 161, cfg.Proxy.ProxyHost);
  AppendStld(e, 162, DWordToBytes(static_cast<uint32_t>(cfg.Proxy.ProxyPort)));
  AppendStld(e, 163, cfg.Proxy.ProxyUser);
  AppendStld(e, 164, cfg.Proxy.ProxyPass);
  return e;
}

// A plugin's entry: what names it. The list once left it empty, which gave
// an administrator nothing but identifiers; a reader of the list skips what
// it does not know. The switches, proxy and instance count are a
// transport's only (a plugin keeps no settings file).
std::string PluginAdminEntry(const TTarvoExtenClient& c) {
  const TExtensionInfo& info = c.Info();
  std::string e;
  AppendStld(e, 1, info.InfoName);
  AppendStld(e, 2, info.InfoNote);
  AppendStld(e, 3, info.InfoText1);
  AppendStld(e, 4, info.InfoText2);
  return e;
}

}  // namespace

uint32_t ReadExtIdleSecs(const std::string& program_dir) {
  TIniFile ini;
  ini.Load(program_dir + kServerIniName);
  const uint32_t v = ini.ReadUInt32(kServerSection, kExtIdleSecsKey, kExtIdleSecsDefault);
  // A zero in the INI file falls back to the default, just as a missing key does.
  return v == 0 ? kExtIdleSecsDefault : v;
}

TTarvoExtman::TTarvoExtman(asio::io_context& io, const std::string& program_dir, const TServerParams& params,
                           std::function<void(const std::string&)> log, uint32_t idle_secs)
    : program_dir_(program_dir),
      config_dir_(program_dir + kExtDirName + "/" + kExtCfgDirName + "/"),
      params_(params),
      log_(std::move(log)),
      idle_secs_(idle_secs),
      listener_(io, [this](asio::ip::tcp::socket s) { Accept(std::move(s)); }),
      timer_(io) {
  std::error_code ec;
  // A failure to create the directory is ignored here.
  std::filesystem::create_directories(config_dir_, ec);
  // The timer stays off until StartExtensions.
  timer_.SetEnabled(false);
  timer_.SetInterval(1000);
  timer_.SetOnTimer([this](TTarvoTimer&) { OnTick(); });
}

TTarvoExtman::~TTarvoExtman() { Stop(); }

void TTarvoExtman::StartExtensions() {
  // Nothing happens after Stop or while the listener is already open; a call after a failed listen
  // tries again.
  if (stopped_ || listener_.IsOpen()) return;
  timer_.SetEnabled(true);
  // The default port is tried first, then any free port (0). If both fail, the timer still runs
  // but no host starts.
  if (!listener_.Listen(kExtBindAddress, kExtPortDefault) && !listener_.Listen(kExtBindAddress, 0)) {
    log_("extension port not opened: " + listener_.LastError() + "; no extension runs");
    return;
  }
  port_ = listener_.Port();
  const std::string host = program_dir_ + kExtHostName;
  // Hosts start only when the host program is executable. Each installed library gets its own host
  // process, and a failed start is logged and skipped.
  if (access(host.c_str(), X_OK) == 0) {
    for (const std::string& lib : FindInstalledExtensions(program_dir_ + kExtDirName)) {
      if (!hosts_.Start(host, lib, port_, program_dir_)) log_("extension host for " + lib + " not started");
    }
  }
  // With no host started nothing may connect, so the listener closes.
  if (hosts_.StartedCount() == 0) listener_.Close();
}

void TTarvoExtman::Stop() {
  if (stopped_) return;
  stopped_ = true;
  timer_.SetEnabled(false);
  listener_.Close();
  // Abort may reach ExtensionClosed, which erases from connections_; walking a copy keeps the loop
  // valid.
  std::vector<std::shared_ptr<TTarvoExtenClient>> all = connections_;
  for (auto& c : all) c->Abort();
  connections_.clear();
  message_plugins_ = 0;
  hosts_.StopAll(kHostStopGraceMs);
}

void TTarvoExtman::Accept(asio::ip::tcp::socket socket) {
  if (stopped_) return;
  // Another process that sneaks onto the loopback port is not served.
  const std::vector<pid_t> pids = hosts_.Pids();
  // Only a peer whose process is among the started hosts' process ids is served.
  if (!PeerOwner(socket, pids)) {
    log_("extension port: a connection from a process that is not a started host was closed");
    return;  // the socket closes with its object
  }
  // Close-on-exec keeps this socket out of any child process spawned later.
  fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  auto c = std::make_shared<TTarvoExtenClient>(static_cast<TExtenOwner&>(*this), std::move(socket), idle_secs_);
  // The index is the connection's position in connections_, so ExtensionClosed can find and erase
  // it without searching.
  c->registry_index = connections_.size();
  connections_.push_back(c);
  ++host_connections_;
  c->Start();
  // Every started host is connected: nobody else may connect.
  if (connections_.size() >= hosts_.StartedCount()) listener_.Close();
}

void TTarvoExtman::OnTick() {
  for (size_t i = 0; i < connections_.size(); ++i) {
    // The local shared copy keeps the connection alive through its Tick even if closing removes it
    // from connections_.
    std::shared_ptr<TTarvoExtenClient> c = connections_[i];
    c->Tick();
  }
  for (const TExtHost& h : hosts_.ReapEnded()) {
    log_("extension host " + std::to_string(h.ProcessId) + " (" + h.Library + ") ended");
  }
}

// ---- lookups ----------------------------------------------------------------------

TTarvoExtenClient* TTarvoExtman::FindExtension(std::string_view uuid, const TTarvoExtenClient* skip) {
  for (auto& c : connections_) {
    // Connections that are closing or not logged in are never found, so a host reconnecting while
    // its old connection closes is not refused as a duplicate.
    if (c.get() != skip && c->LoggedIn() && !c->Closing() && c->ExtUUID() == uuid) return c.get();
  }
  return nullptr;
}

bool TTarvoExtman::IsExtensionOnline(uint16_t type, std::string_view uuid) {
  const TTarvoExtenClient* c = FindExtension(uuid);
  // Both the identifier and the type must match.
  return c != nullptr && c->ExtType() == type;
}

bool TTarvoExtman::MayUse(uint16_t type, std::string_view uuid, std::string_view account) {
  const TTarvoExtenClient* c = FindExtension(uuid);
  if (c == nullptr || c->ExtType() != type || !c->Config().Enabled) return false;
  // For example, an enabled extension with UseAllowList off serves every account; with it on, only
  // accounts the list contains are served.
  return !c->Config().UseAllowList || c->Config().AllowList.Contains(account);
}

std::string TTarvoExtman::ListExtensionsForAdmin(uint16_t type) {
  std::vector<const TTarvoExtenClient*> listed;
  for (auto& c : connections_) {
    if (c->LoggedIn() && !c->Closing() && c->ExtType() == type) listed.push_back(c.get());
  }
  // No matching extension gives an empty string rather than a count of 0.
  if (listed.empty()) return {};
  // The stable sort compares lowercase names, so equal names keep their accept order.
  std::stable_sort(listed.begin(), listed.end(), [](const TTarvoExtenClient* a, const TTarvoExtenClient* b) {
    return LowerCase(a->Info().InfoName) < LowerCase(b->Info().InfoName);
  });
  // Layout: a u32 count, then per extension its identifier, the u32 length of its entry and the
  // entry. The identifier carries no length because Hello fixed it at kExtUuidLen bytes.
  std::string out = DWordToBytes(static_cast<uint32_t>(listed.size()));
  for (const TTarvoExtenClient* c : listed) {
    const std::string entry =
        type == kExtTypeTransport ? TransportAdminEntry(*c, InstanceCount(c->ExtUUID())) : PluginAdminEntry(*c);
    out += c->ExtUUID();
    out += DWordToBytes(static_cast<uint32_t>(entry.size()));
    out += entry;
  }
  return out;
}

bool TTarvoExtman::UpdateExtension(const TExtAdminUpd& update) {
  TTarvoExtenClient* c = FindExtension(update.ExtUUID);
  // Updates for an extension that is closing or not logged in fail here.
  if (c == nullptr) return false;
  const bool transport = c->ExtType() == kExtTypeTransport;
  TExtConfig& cfg = c->Config();
  cfg.Enabled = update.Enabled;
  cfg.UseAllowList = update.UseAllowList;
  // Only a transport takes the update's proxy; the transport flag also decides how SaveExtConfig
  // writes the file.
  if (transport) cfg.Proxy = update.Proxy;
  cfg.AllowList.Assign(update.AllowList);
  SaveExtConfig(config_dir_, c->ExtUUID(), transport, cfg);
  // The extension is told of the change with an empty notice and request id 0.
  c->Send(kBexExtCommon, kExtSettingsChanged, true, 0, {});
  return true;
}

// ---- plugins -----------------------------------------------------------------------

void TTarvoExtman::CountMessagePlugins() {
  // A full recount, rather than a running count, excludes connections that are closing.
  message_plugins_ = 0;
  for (auto& c : connections_) {
    if (c->WantsMessages() && !c->Closing()) ++message_plugins_;
  }
}

void TTarvoExtman::SendToPlugins(const TCommonMsg& msg, bool offline, std::string_view transp_uuid,
                                 std::string_view owner, bool via_transport) {
  std::string& w = plugin_wire_;
  // The member buffer is cleared and reused for each message.
  w.clear();
  AppendWtld(w, kPlugFromWtld, msg.Sender);
  AppendWtld(w, kPlugToWtld, msg.Recipient);
  AppendWtld(w, kPlugTypeWtld, DWordToBytes(msg.MsgType));
  AppendWtld(w, kPlugDataWtld, msg.Data);
  if (msg.AckRequested) AppendWtld(w, kPlugAckWtld, {});
  if (msg.Encrypted) AppendWtld(w, kPlugEncryptedWtld, {});
  if (msg.SystemMsg) {
    AppendWtld(w, kPlugSystemWtld, {});
    AppendWtld(w, kPlugSystemClassWtld, ByteToBytes(msg.SystemMsgClass));
  }
  if (msg.MultipleMsg) AppendWtld(w, kPlugMultipleWtld, {});
  if (offline) AppendWtld(w, kPlugOfflineWtld, {});
  if (via_transport) {
    AppendWtld(w, kPlugTranspOwnerWtld, owner);
    AppendWtld(w, kPlugTranspUuidWtld, transp_uuid);
  }
  // A plugin that closes while it is told leaves the list: walk a copy.
  std::vector<std::shared_ptr<TTarvoExtenClient>> all = connections_;
  for (size_t i = all.size(); i-- > 0;) {
    // Each connection whose WantsMessages holds gets the same bytes as one plugin message with
    // request id 0.
    if (all[i]->WantsMessages()) all[i]->Send(kBexExtPlugin, kPlugMessage, true, 0, w);
  }
}

// ---- TExtenOwner -------------------------------------------------------------------

bool TTarvoExtman::OtherLoggedIn(std::string_view uuid, const TTarvoExtenClient& self) {
  return FindExtension(uuid, &self) != nullptr;
}

void TTarvoExtman::InstanceOpened(TTarvoExtenClient& from, uint16_t result, uint32_t instance_id,
                                  std::string_view options) {
  // Instance reports from a plugin connection are ignored.
  if (from.ExtType() != kExtTypeTransport) return;
  const std::optional<TExtenObj> opened = instances_.OpenReply(from.ExtUUID(), result, instance_id, options);
  // Nothing more happens unless the instance table yields an entry with an owner and a non-zero
  // item id, and a switchboard is set.
  if (!opened || opened->Owner.empty() || opened->ItemId == 0 || switchboard_ == nullptr) return;
  if (switchboard_->FindTransportOwner(opened->Owner) == nullptr) {
    // The owner left while the instance was opening, when it had no id to
    // close it by: it is closed now rather than left running for nobody.
    from.Send(kBexExtCommon, kExtInstanceClose, true, 0, MakeWtld(1, DWordToBytes(instance_id)));
    return;
  }
  // Otherwise the owner's item is told it is ready, together with the options the table returned.
  switchboard_->TransportReady(opened->Owner, opened->ItemId, opened->Options);
}

void TTarvoExtman::InstanceClosed(TTarvoExtenClient& from, uint32_t instance_id) {
  // Only a transport's instances are removed, by that transport's identifier and the instance id.
  if (from.ExtType() == kExtTypeTransport) instances_.RemoveById(from.ExtUUID(), instance_id);
}

void TTarvoExtman::ParamsAccepted(TTarvoExtenClient&) { CountMessagePlugins(); }

void TTarvoExtman::ExtensionClosed(TTarvoExtenClient& from) {
  // The owners are not told: their items keep the status last reported.
  if (from.LoggedIn() && from.ExtType() == kExtTypeTransport && FindExtension(from.ExtUUID(), &from) == nullptr) {
    instances_.RemoveTransport(from.ExtUUID());
  }
  const size_t i = from.registry_index;
  // The check skips a connection that is no longer at its index, for example after Stop has
  // cleared connections_.
  if (i < connections_.size() && connections_[i].get() == &from) {
    // Kept in accept order: plugins are told newest first.
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    // Later connections shift down by one and take their new index. For example, closing index 1
    // of 4 renumbers the last two to 1 and 2.
    for (size_t k = i; k < connections_.size(); ++k) connections_[k]->registry_index = k;
  }
  CountMessagePlugins();
  // After Stop, ended hosts are not reaped here.
  if (!stopped_) {
    for (const TExtHost& h : hosts_.ReapEnded()) {
      log_("extension host " + std::to_string(h.ProcessId) + " (" + h.Library + ") ended");
    }
  }
}

}  // namespace korvel
