// Several servers as one service: what the other nodes learn of this
// node's logins. A change only marks the account; once a tick the marked
// logins go to the user base as they stand then, so a burst of status or
// list changes costs one note per account, and the library writes them
// behind on its own thread.
#include <algorithm>
#include <string>
#include <utility>

#include "core/u_wide_str.h"
#include "server/u_tarvo_server_impl.h"

namespace korvel {

namespace {

template <size_t N>
void PutText(std::string_view utf8, char16_t (&out)[N]) {
  const std::u16string t = Utf8ToUtf16(utf8);
  const size_t n = std::min<size_t>(t.size(), N - 1);
  std::copy_n(t.data(), n, out);
  out[n] = 0;
}

// The note of one login: what the presence rule needs of the subject on
// another node (its status and its contacts' privacy types other than 0,
// each as the list's own lookup by key finds it) and what the admin list
// shows.
TTarvoBase::TSessionNote NoteOf(TTarvoClient& c) {
  TTarvoBase::TSessionNote note;
  const TStatusInfo& p = c.Presence();
  PutText(c.AccountKey(), note.info.Account);
  // The status as the home's own user base holds it (offline until the
  // client activates presence, then the announced one): a search elsewhere
  // then marks the account exactly as a search on its home does.
  note.info.Status = c.Account().Status;
  note.info.LoginTime = p.OnlineSince;
  PutText(c.PeerAddress(), note.info.Address);
  PutText(p.ClientName, note.info.ClientName);
  note.info.HasClientVersion = p.ClientVersion.size() == 8;
  if (note.info.HasClientVersion) std::copy_n(p.ClientVersion.data(), 8, note.info.ClientVersion);
  const TTarvoCL& cl = c.ContactList();
  for (const auto& item : cl.Items()) {
    if (item->type != kItemContact) continue;
    const TTarvoItem* found = cl.FindContactByKey(item->key);
    // Once per key: the item the lookup finds is the one whose type counts.
    if (found != item.get() || found->privacy == kPrivacyNone) continue;
    note.privacy.emplace_back(found->key, found->privacy);
  }
  return note;
}

}  // namespace

void TTarvoServer::TImpl::SessionChanged(const std::string& account_key) {
  // Alone, nobody reads the notes: nothing is kept.
  if (params.NodeId == 0 || !base->OffersSessions()) return;
  session_changes.insert(account_key);
}

void TTarvoServer::TImpl::FlushSessionNotes() {
  for (const std::string& key : session_changes) {
    TTarvoClient* c = FindLoggedIn(key);
    if (c != nullptr && c->LoggedIn() && !c->Closing()) {
      base->NoteSession(NoteOf(*c));
    } else {
      base->NoteSessionEnd(key);
    }
  }
  session_changes.clear();
}

void TTarvoServer::TImpl::NoteAllSessionsOnNewEpoch() {
  for (const TNodeInfo& n : cluster_view.Nodes()) {
    if (n.NodeId != params.NodeId || n.Epoch == noted_epoch) continue;
    // The first join has nothing noted yet; later ones have.
    const bool again = noted_epoch != 0;
    noted_epoch = n.Epoch;
    if (!again) return;
    for (const auto& entry : logged_in) SessionChanged(entry.first);
  }
}

}  // namespace korvel
