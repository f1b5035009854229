// The switchboard requests of contact lists and authorisation.
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/u_tarvo_server_impl.h"

namespace korvel {

namespace {

constexpr uint16_t kAuthGranted = 1;

// The kind byte of a stored entry.
uint8_t StoredKind(uint16_t subtype) {
  switch (subtype) {
    case kClAuthRequest: return 1;
    case kClAuthReply: return 2;
    default: return 3;
  }
}

// One stored authorisation message: u32 length of the rest, kind byte, then
// the fields as the recipient will get them (sender, reason or reply code,
// the stored mark, the moment of storing).
std::string StoredAuthEntry(uint16_t subtype, const TCommonMsg& msg, double now) {
  std::string rest(1, static_cast<char>(StoredKind(subtype)));
  AppendWtld(rest, 0x0001, msg.Sender);
  AppendWtld(rest, 0x0002, subtype == kClAuthReply ? WordToBytes(msg.Kind) : std::string(msg.Text));
  AppendWtld(rest, 0x0003, {});
  AppendWtld(rest, 0x0004, QWordToBytes(static_cast<uint64_t>(DateToWire(now))));
  return DWordToBytes(static_cast<uint32_t>(rest.size())) + rest;
}

}  // namespace

void TTarvoServer::TImpl::RouteAuthMessage(uint16_t kind, const TCommonMsg& msg) {
  const std::string key = LowerCase(msg.Recipient);
  if (router && router->Forward(key, TRouteKind::kAuth, TRouteAuth{kind, msg})) return;
  // A closing connection has already written its state back: what reaches
  // it now must go to the stored records instead.
  if (TTarvoClient* c = FindLoggedIn(key); c && !c->Closing()) {
    c->DeliverAuthMessage(kind, msg);
    return;
  }

  // Nothing is kept for an account that does not exist: entries stored under
  // a free name would wait for whoever registers it next.
  TTarvoAuth auth;
  if (base->GetLoginData(key, auth) != TLoginLookup::kFound) return;

  TTarvoUserCL stored;
  if (base->GetContactList(key, stored) == 0) {
    TTarvoCL list(params);
    list.Load(stored.CLData.ToBytes());
    if (TTarvoItem* contact = list.FindContactByKey(ClKey(msg.Sender))) {
      std::optional<bool> flag;
      if (kind == kClAuthRevoke && !contact->not_authorised) flag = true;
      if (kind == kClAuthReply && msg.Kind == kAuthGranted && contact->not_authorised) flag = false;
      if (flag) {
        TContactChange change;
        change.not_authorised = *flag;
        list.ChangeContact(contact->id, change);
        stored.CLData = TWideStr::FromBytes(list.Data());
        base->UpdateContactList(key, stored);
      }
      if (contact->privacy == kPrivacyIgnore || contact->privacy == kPrivacyIgnoreOutside) return;
    }
  }

  TTarvoOfflineMsgs queue;
  const uint16_t got = base->GetOfflineAuths(key, queue);
  if (got == 4) {
    queue = TTarvoOfflineMsgs{};
    queue.AccountName = TWideStr::FromUtf8(key);
  } else if (got != 0) {
    return;  // the record exists but cannot be read: do not overwrite it
  }
  if (queue.MsgCount >= kMaxOfflineAuths) return;
  std::string data = queue.Data.ToBytes();
  data += StoredAuthEntry(kind, msg, NowUtc());
  queue.Data = TWideStr::FromBytes(data);
  ++queue.MsgCount;
  base->UpdateOfflineAuths(key, queue);
}

void TTarvoServer::TImpl::GeneralClChanged() {
  SaveGeneralList(program_dir + kGeneralListFileName, general_cl);
  if (!params.ClearUsersClOnGenUpd) return;
  uint32_t index = 0;
  TTarvoUser* user = nullptr;
  // Updating a stored list adds or removes no account, so the records the
  // enumeration points at stay valid.
  while (base->Enumerate(index, user, false) && user != nullptr) {
    const std::string key = LowerCase(user->AccountName.ToUtf8());
    if (TTarvoClient* c = FindLoggedIn(key); c && !c->Closing()) {
      c->ContactList().SetGenChanged(true);
      continue;
    }
    TTarvoUserCL stored;
    if (base->GetContactList(key, stored) != 0) continue;  // never logged in: nothing to replace
    stored.GenCLChanged = 1;
    base->UpdateContactList(key, stored);
  }
}

void TTarvoServer::TImpl::ClearClOfAccount(const std::string& account) {
  const std::string key = LowerCase(account);
  if (router && router->Forward(key, TRouteKind::kClearCl, TRouteAccount{account})) return;
  if (TTarvoClient* c = FindLoggedIn(key); c && !c->Closing()) {
    c->ContactList().SetClearOnLogin(true);
    return;
  }
  TTarvoUserCL stored;
  if (base->GetContactList(key, stored) != 0) return;
  stored.ClearCLOnLogin = 1;
  base->UpdateContactList(key, stored);
}

}  // namespace korvel
