// Several servers as one service: this node's membership (taken from the
// user base, which holds the leases in PostgreSQL), the homes of accounts,
// and what the node does when the live nodes change.
//
// The view is refreshed once per tick, on this thread, so that every
// decision of one turn of the loop (where a hello is sent, where a message
// goes) uses the same picture of the service.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/u_tarvo_codes.h"
#include "core/u_wide_str.h"
#include <asio/post.hpp>
#include "server/u_tarvo_server_impl.h"

namespace korvel {

namespace {

uint32_t Advertised(uint32_t configured, bool listening, uint32_t port) {
  if (configured != 0) return configured;
  return listening ? port : 0;
}

}  // namespace

bool TTarvoServer::TImpl::JoinService() {
  if (params.NodeId == 0) return true;
  if (params.NatsUrl.empty()) {
    // Without the broker no request could reach another node.
    Warn("NodeId is set but NatsUrl is not: running alone");
    params.NodeId = 0;
    return true;
  }
  TNodeIdentity me;
  me.NodeId = params.NodeId;
  std::string host = params.NodeHost.empty() ? params.BindAddress : params.NodeHost;
  if (host.empty()) {
    Fatal("NodeHost is not set: clients sent to this node would not know where to connect");
    return false;
  }
  const std::u16string wide = Utf8ToUtf16(host);
  if (wide.size() >= kNodeHostUnits) {
    Fatal("NodeHost is too long");
    return false;
  }
  std::copy(wide.begin(), wide.end(), me.Host);
  // Where clients reach this node; a port it does not listen on is not
  // offered, so that no client is sent there.
  const bool web_tls = params.PortWebSSL != 0 && ReadCertificateSettings(program_dir).Usable;
  me.PortPlain = Advertised(params.NodePort, params.StartMain, params.PortMain);
  me.PortTls = Advertised(params.NodePortSSL, params.StartMainSSL, params.PortMainSSL);
  me.PortWeb = Advertised(params.NodePortWeb, params.PortWeb != 0, params.PortWeb);
  me.PortWebTls = Advertised(params.NodePortWebSSL, web_tls, params.PortWebSSL);
  if (base->SetNodeIdentity(me) != 0) {
    Fatal("NodeId is set but the user base " + UserBaseLibPath() +
          " cannot share its accounts with other nodes (use KrvBasePg.so)");
    return false;
  }
  return true;
}

void TTarvoServer::TImpl::ClusterTick() {
  if (params.NodeId == 0) return;
  base->SetNodeOnline(params.LoggedInCount);
  FlushSessionNotes();
  // Said once per loss: the others give this node's accounts new homes
  // while it cannot renew its lease; it joins again by itself.
  const bool lost = base->LeaseLost();
  if (lost && !lease_lost) Warn("this node's lease in the user base is lost; it joins again when it can");
  if (!lost && lease_lost) Warn("this node holds its lease again");
  lease_lost = lost;
  const auto now = std::chrono::steady_clock::now();
  if (router) router->Tick(now);
  std::vector<TNodeInfo> nodes = base->ClusterNodes();
  if (nodes.empty()) return;  // nothing known yet: keep serving as before
  int64_t own_age = 0;
  for (const TNodeInfo& n : nodes) {
    if (n.NodeId == params.NodeId) own_age = n.LeaseAgeMs;
  }
  const bool held = !lost && own_age < TClusterFence::kUnconfirmedAfterMs;
  if (router) {
    TRouteNodeStatus status;
    status.LeaseHeld = held;
    for (const TNodeInfo& n : nodes) status.Live.push_back(n.NodeId);
    router->ToAll(TRouteKind::kNodeStatus, std::move(status));
  }
  if (Fenced(nodes, lost, own_age, now)) return;
  const uint64_t version = base->MembershipVersion();
  if (version == cluster_view.Version() && cluster_view.Active()) return;
  cluster_view.Reset(params.NodeId, std::move(nodes), version);
  NoteAllSessionsOnNewEpoch();
  params.ClusterWebOrigins.clear();
  for (const TNodeInfo& n : cluster_view.Nodes()) {
    const std::string host = Utf16ToUtf8(std::u16string_view(n.Host, Utf16Length(n.Host)));
    if (n.PortWeb != 0) params.ClusterWebOrigins += "http://" + host + ":" + std::to_string(n.PortWeb) + ",";
    if (n.PortWebTls != 0) params.ClusterWebOrigins += "https://" + host + ":" + std::to_string(n.PortWebTls) + ",";
  }
  HomesChanged();
}

bool TTarvoServer::TImpl::Fenced(const std::vector<TNodeInfo>& nodes, bool lost, int64_t own_age,
                                 std::chrono::steady_clock::time_point now) {
  const std::vector<uint32_t> live = fence.DroppedBy(params.NodeId, lost, own_age, now);
  if (!live.empty()) {
    // The others serve this node's accounts: a view without this node sends
    // every login here to its new home. The node information (host and
    // ports) comes from this node's last view of them.
    std::vector<TNodeInfo> others;
    for (const TNodeInfo& n : nodes) {
      if (std::find(live.begin(), live.end(), n.NodeId) != live.end()) {
        others.push_back(n);
        others.back().Self = false;
      }
    }
    if (others.empty()) return fenced;
    bool same = fenced && others.size() == cluster_view.Nodes().size();
    for (size_t i = 0; same && i < others.size(); ++i) same = others[i].NodeId == cluster_view.Nodes()[i].NodeId;
    if (same) return true;
    if (!fenced) {
      Warn("the other nodes serve this node's accounts while it cannot renew its lease: its users are sent to them");
    }
    fenced = true;
    // Version 0 is never the user base's, so the first view taken once the
    // lease is back replaces this one.
    cluster_view.Reset(params.NodeId, std::move(others), 0);
    HomesChanged();
    return true;
  }
  if (!fenced) return false;
  // Without fresh word from the others the node stays as it is until its
  // own lease is renewed again.
  if (lost || own_age >= TClusterFence::kUnconfirmedAfterMs) return true;
  Warn("this node serves its own accounts again");
  fenced = false;
  return false;
}

TSwitchboard::THomeAnswer TTarvoServer::TImpl::AccountHome(const std::string& key, bool tls,
                                                           bool web, std::string& host,
                                                           uint32_t& port) {
  const TNodeInfo* home = cluster_view.Home(key);
  if (home == nullptr) return THomeAnswer::kAlone;
  if (home->NodeId == params.NodeId) return THomeAnswer::kHere;
  host = Utf16ToUtf8(std::u16string_view(home->Host, Utf16Length(home->Host)));
  const TClientPortKind kind = web ? (tls ? TClientPortKind::kWebTls : TClientPortKind::kWeb)
                                   : (tls ? TClientPortKind::kTls : TClientPortKind::kPlain);
  port = NodePortFor(*home, kind);
  return THomeAnswer::kElsewhere;
}

void TTarvoServer::TImpl::HomesChanged() {
  // An account is logged in on its home only: a login that moved away is
  // closed (its state saved) and the client, connecting again, is sent to
  // the new home. Never two logged-in connections of one account.
  std::vector<TTarvoClient*> moved;
  for (const auto& [key, client] : logged_in) {
    if (!cluster_view.AtHome(key)) moved.push_back(client);
  }
  for (TTarvoClient* c : moved) c->Close(static_cast<uint16_t>(TDisconnectReason::kServerShutdown), true);
  if (router) router->MembershipChanged();
}

void TTarvoServer::TImpl::StartRouting() {
  if (params.NodeId == 0) return;
  cluster_bus = std::make_unique<TClusterBus>(io, params.NatsUrl, params.NodeId,
                                              [this](const std::string& t) { Warn(t); });
  router = std::make_unique<TClusterRouter>(cluster_view, *cluster_bus, *this,
                                            [this](std::function<void()> f) { asio::post(io, std::move(f)); });
  cluster_bus->SetRouter(router.get());
  watchers.SetListener(this);
  if (!cluster_bus->Start()) Warn("NatsUrl " + params.NatsUrl + " is not a broker address this server can use");
  ClusterTick();  // the view as the user base has it now
}

std::string TTarvoServer::TImpl::ClusterNodesText() const {
  std::string out;
  if (params.NodeId == 0) return out;
  // Asked of the membership now: the view keeps the set, not the figures.
  for (const TNodeInfo& n : base->ClusterNodes()) {
    // The online count of this node is the one of now, not of its last lease.
    const uint32_t online = n.NodeId == params.NodeId ? params.LoggedInCount : n.Online;
    out += "node " + std::to_string(n.NodeId) + " epoch " + std::to_string(n.Epoch) + " host " +
           Utf16ToUtf8(std::u16string_view(n.Host, Utf16Length(n.Host))) + " ports " +
           std::to_string(n.PortPlain) + "/" + std::to_string(n.PortTls) + "/" + std::to_string(n.PortWeb) + "/" +
           std::to_string(n.PortWebTls) + " lease " + std::to_string(n.LeaseAgeMs) + " ms online " +
           std::to_string(online) + (n.NodeId == params.NodeId ? " (this node)" : "") + "\n";
  }
  return out;
}

uint32_t TTarvoServer::TImpl::ServiceOnline() const {
  if (!cluster_view.Active()) return params.LoggedInCount;
  uint32_t total = 0;
  for (const TNodeInfo& n : base->ClusterNodes()) total += n.NodeId == params.NodeId ? params.LoggedInCount : n.Online;
  return total;
}

void TTarvoServer::TImpl::AccountWritten(const std::string& account) {
  if (router) router->Forward(LowerCase(account), TRouteKind::kAccountDataChanged, TRouteAccount{account});
}

void TTarvoServer::TImpl::WatchStarted(const std::string& watched_key, TTarvoClient& watcher) {
  if (router) router->Watch(watched_key, watcher.AccountKey());
}

void TTarvoServer::TImpl::WatchEnded(const std::string& watched_key, TTarvoClient& watcher) {
  if (router) router->Unwatch(watched_key, watcher.AccountKey());
}

void TTarvoServer::TImpl::CarryOut(const TRouteRequest& req) {
  const TRoutePayload& p = req.Payload;
  switch (req.Env.Kind) {
    case TRouteKind::kMessage: RouteMessage(std::get<TCommonMsg>(p)); return;
    case TRouteKind::kMsgAck: RouteMsgAck(std::get<TCommonMsg>(p)); return;
    case TRouteKind::kNotification: RouteNotification(std::get<TCommonMsg>(p)); return;
    case TRouteKind::kKeyRequest: RouteKeyRequest(std::get<TCommonMsg>(p)); return;
    case TRouteKind::kKeyReply: RouteKeyReply(std::get<TCommonMsg>(p)); return;
    case TRouteKind::kBroadcast: BroadcastMessage(std::get<TCommonMsg>(p)); return;
    case TRouteKind::kAuth: {
      const TRouteAuth& a = std::get<TRouteAuth>(p);
      RouteAuthMessage(a.SubKind, a.Msg);
      return;
    }
    case TRouteKind::kFileOffer: RouteFileOffer(std::get<TFileMsg>(p)); return;
    case TRouteKind::kFileReply: RouteFileReply(std::get<TFileMsg>(p)); return;
    case TRouteKind::kFileControl: RouteFileControl(std::get<TFileMsg>(p)); return;
    case TRouteKind::kKickAccount: KickAccount(std::get<TRouteAccount>(p).Account); return;
    case TRouteKind::kBanChanged: {
      const TRouteBan& b = std::get<TRouteBan>(p);
      BanStateChanged(b.Account, b.Ban);
      return;
    }
    case TRouteKind::kPresencePush: ApplyRemotePresence(std::get<TRoutePushes>(p)); return;
    case TRouteKind::kAccountDataChanged: {
      // Written by the node the administrator used: this home reads it
      // again, and a login of it takes the record (a deleted one is kicked
      // by its own request).
      const std::string& account = std::get<TRouteAccount>(p).Account;
      if (base->RefreshAccount(account) != 0) return;
      TTarvoUser user;
      if (base->GetAccount(account, user) == 0) AccountDataChanged(user);
      return;
    }
    case TRouteKind::kClearCl: ClearClOfAccount(std::get<TRouteAccount>(p).Account); return;
    case TRouteKind::kNodeStatus: {
      const TRouteNodeStatus& status = std::get<TRouteNodeStatus>(p);
      fence.Heard(req.Env.OriginNode, status.LeaseHeld, status.Live, std::chrono::steady_clock::now());
      return;
    }
    case TRouteKind::kParamChanged: {
      const TRouteParam& param = std::get<TRouteParam>(p);
      admin->ApplyFromPeer(param.Id, param.Value);
      return;
    }
    default:
      return;  // kinds this node does not act on
  }
}

}  // namespace korvel
