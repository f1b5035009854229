// The switchboard requests of presence, and the offline notices when a
// connection goes.
//
// Every fan-out walks the watch index (the logged-in connections whose list
// holds the subject), never the connections online: an event costs what
// its watchers cost, whether ten or a million accounts are online.
#include <array>
#include <string>
#include <unordered_map>

#include "core/u_tarvo_const.h"
#include "server/contacts/u_presence_rules.h"
#include "server/u_tarvo_server_impl.h"

namespace korvel {

namespace {

// Contact online of one subject, encoded once per distinct receiver detail
// flags: a fan-out to a thousand watchers builds it once or twice, not a
// thousand times.
class TOnlineData {
 public:
  explicit TOnlineData(const TStatusInfo& subject) : subject_(subject) {}
  std::string_view For(uint32_t receiver_flags) {
    const uint32_t k = receiver_flags & kDetailMask;
    if (!built_[k]) {
      AppendContactOnline(subject_, k, data_[k]);
      built_[k] = true;
    }
    return data_[k];
  }

 private:
  const TStatusInfo& subject_;
  std::array<std::string, kDetailMask + 1> data_;
  std::array<bool, kDetailMask + 1> built_{};
};

bool Present(const TTarvoClient* c) { return c != nullptr && c->LoggedIn() && !c->Closing(); }

// Evaluates subject for observer and shows the outcome to the observer.
void Evaluate(TTarvoClient& subject, TTarvoClient& observer, TOnlineData& online) {
  if (!Present(&observer)) return;
  TTarvoItem* seen = observer.ContactList().FindContactByKey(subject.AccountKey());
  // Settled before the lookup in the subject's list: the lookups in lists
  // that are cold in the cache are most of what a fan-out costs.
  if (seen == nullptr || !ReceivesPresenceOf(*seen)) return;
  const TTarvoItem* back = subject.ContactList().FindContactByKey(observer.AccountKey());
  const uint32_t status = subject.Presence().Status;
  switch (EvaluatePresence(seen, back ? back->privacy : kPrivacyNone, status)) {
    case TPresenceView::kNothing:
      return;
    case TPresenceView::kOnline:
      seen->presence_status = status;
      if (observer.PresenceActivated()) {
        observer.Send(kBexPresence, kPresContactOnline, true, 0,
                      online.For(observer.Presence().DetailFlags));
      }
      return;
    case TPresenceView::kOffline:
      if (seen->presence_status == kStatusOffline) return;
      seen->presence_status = kStatusOffline;
      if (observer.PresenceActivated()) {
        observer.Send(kBexPresence, kPresContactOffline, true, 0,
                      ContactOfflineData(subject.AccountName()));
      }
      return;
  }
}

// The logged-in connection of an account given by its key (the usual
// case: callers pass contact keys, ClKey) or by its name in any letter case.
TTarvoClient* ConnectionOf(const std::unordered_map<std::string, TTarvoClient*>& logged_in,
                           TSwitchboard& switchboard, const std::string& account) {
  if (!LooksLikeKey(account)) return switchboard.FindLoggedIn(account);
  auto it = logged_in.find(account);
  return it == logged_in.end() ? nullptr : it->second;
}

}  // namespace

void TTarvoServer::TImpl::PresenceChanged(TTarvoClient& subject) {
  SessionChanged(subject.AccountKey());
  if (router) router->PushPresence(subject.AccountKey());
  const std::vector<TTarvoClient*>* list = watchers.Watchers(subject.AccountKey());
  if (list == nullptr) return;
  TOnlineData online(subject.Presence());
  // Sending never closes a connection synchronously (write errors arrive
  // later as events), so the watcher list cannot change under the walk. A
  // watcher whose previous write is still under way has the notice joined
  // to its next write: under churn the writes grow slower than the notices.
  for (TTarvoClient* observer : *list) Evaluate(subject, *observer, online);
}

bool TTarvoServer::TImpl::GetPresenceAsSeenBy(TTarvoClient& requester, const std::string& account,
                                              bool flush) {
  if (router && !cluster_view.AtHome(LowerCase(account))) {
    // Its home answers later, as a push, if the requester may see it.
    router->AskPresence(LowerCase(account), requester.AccountKey());
    return false;
  }
  TTarvoClient* subject = ConnectionOf(logged_in, *this, account);
  if (!Present(subject)) return false;
  const TStatusInfo& presence = subject->Presence();
  const TTarvoItem* back = subject->ContactList().FindContactByKey(requester.AccountKey());
  if (!MaySeePresence(back ? back->privacy : kPrivacyNone, presence.Status)) return false;
  if (TTarvoItem* seen = requester.ContactList().FindContactByKey(subject->AccountKey())) {
    seen->presence_status = presence.Status;
  }
  if (requester.PresenceActivated()) {
    requester.Send(kBexPresence, kPresContactOnline, flush, 0,
                   ContactOnlineData(presence, requester.Presence().DetailFlags & kDetailMask));
  }
  return true;
}

void TTarvoServer::TImpl::ExchangePresence(const std::string& first, const std::string& second) {
  if (router) {
    const std::string first_key = LowerCase(first);
    const std::string second_key = LowerCase(second);
    if (!cluster_view.AtHome(first_key)) {
      if (cluster_view.AtHome(second_key)) router->AskPresence(first_key, second_key);
      return;
    }
    if (!cluster_view.AtHome(second_key)) {
      router->PushPresence(first_key);
      return;
    }
  }
  TTarvoClient* subject = ConnectionOf(logged_in, *this, first);
  TTarvoClient* observer = ConnectionOf(logged_in, *this, second);
  if (!Present(subject) || !Present(observer)) return;
  TOnlineData online(subject->Presence());
  Evaluate(*subject, *observer, online);
}

void TTarvoServer::TImpl::ClientDisconnecting(TTarvoClient& client) {
  if (!client.LoggedIn()) return;
  if (router) router->PushPresence(client.AccountKey(), true);
  const std::vector<TTarvoClient*>* list = watchers.Watchers(client.AccountKey());
  if (list == nullptr) return;
  std::string data;
  for (TTarvoClient* observer : *list) {
    if (observer == &client || !Present(observer)) continue;
    TTarvoItem* seen = observer->ContactList().FindContactByKey(client.AccountKey());
    if (seen == nullptr || !ReceivesPresenceOf(*seen) || seen->presence_status == kStatusOffline) {
      continue;
    }
    seen->presence_status = kStatusOffline;
    // Before activation a connection is told nothing of its contacts.
    if (!observer->PresenceActivated()) continue;
    if (data.empty()) data = ContactOfflineData(client.AccountName());
    observer->Send(kBexPresence, kPresContactOffline, true, 0, data);
  }
}

// ---- presence across nodes ----------------------------------------------------

bool TTarvoServer::TImpl::CurrentPresence(const std::string& watched_key, const std::string& watcher_key,
                                          TPresencePush& push) {
  TTarvoClient* subject = ConnectionOf(logged_in, *this, watched_key);
  if (!Present(subject)) return false;
  // The subject's side of the evaluation is settled here, where its list
  // is; the watcher's side (does it list the subject, authorised) on the
  // watcher's node. A receiving contact stands in for the watcher's.
  TTarvoItem receiving;
  receiving.type = kItemContact;
  const TTarvoItem* back = subject->ContactList().FindContactByKey(watcher_key);
  const TStatusInfo& presence = subject->Presence();
  const TPresenceView view = EvaluatePresence(&receiving, back ? back->privacy : kPrivacyNone, presence.Status);
  if (view == TPresenceView::kNothing) return false;
  push.Watcher = watcher_key;
  push.Watched = watched_key;
  push.Online = view == TPresenceView::kOnline;
  if (push.Online) push.Status = presence;
  return true;
}

void TTarvoServer::TImpl::ApplyRemotePresence(const TRoutePushes& pushes) {
  for (const TPresencePush& push : pushes.Pushes) {
    TTarvoClient* observer = ConnectionOf(logged_in, *this, push.Watcher);
    if (!Present(observer)) continue;
    TTarvoItem* seen = observer->ContactList().FindContactByKey(push.Watched);
    if (seen == nullptr || !ReceivesPresenceOf(*seen)) continue;
    if (push.Online) {
      seen->presence_status = push.Status.Status;
      if (observer->PresenceActivated()) {
        observer->Send(kBexPresence, kPresContactOnline, true, 0,
                       ContactOnlineData(push.Status, observer->Presence().DetailFlags & kDetailMask));
      }
      continue;
    }
    if (seen->presence_status == kStatusOffline) continue;
    seen->presence_status = kStatusOffline;
    if (observer->PresenceActivated()) {
      observer->Send(kBexPresence, kPresContactOffline, true, 0, ContactOfflineData(push.Watched));
    }
  }
}

void TTarvoServer::TImpl::RemoteSubjectGone(const std::string& watched_key) {
  const std::vector<TTarvoClient*>* list = watchers.Watchers(watched_key);
  if (list == nullptr) return;
  std::string data;
  for (TTarvoClient* observer : *list) {
    if (!Present(observer)) continue;
    TTarvoItem* seen = observer->ContactList().FindContactByKey(watched_key);
    if (seen == nullptr || !ReceivesPresenceOf(*seen) || seen->presence_status == kStatusOffline) continue;
    seen->presence_status = kStatusOffline;
    if (!observer->PresenceActivated()) continue;
    if (data.empty()) data = ContactOfflineData(watched_key);
    observer->Send(kBexPresence, kPresContactOffline, true, 0, data);
  }
}

}  // namespace korvel
