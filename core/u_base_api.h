// The flat interface of the user database library (KrvBase32.so): 23 exports
// with C linkage. Every export that has a result code first sets it to 3.
// Result codes: 0 success; 1 and 2 outcomes of LoadUserBase; 3 no base
// loaded, add refused (damaged base) or avatar directory unavailable; 4 not
// found; 5 exists; 6 invalid (empty name or hash).
//
// Both the library and the server's binding include this header; the
// binding resolves the names with dlsym and keeps the pointer types below.
//
// Every change (add, update, delete, ban) is written to the library's
// journal before its export answers 0; when the journal cannot be written
// (disk full, I/O error, unwritable directory) the change is not made and
// the export answers 3.
#pragma once

#include <cstdint>

#include "core/u_base_types.h"
#include "core/u_node_types.h"

extern "C" {

using KrvAccount = const char16_t*;  // zero-terminated UTF-16 account name

void LoadUserBase(const char16_t* dir, uint16_t* res);
void FreeUserBase();
void GetAccountAuth(KrvAccount account, korvel::TTarvoAuth* auth, uint16_t* res);
void GetAccountData(KrvAccount account, korvel::TTarvoUser* user, uint16_t* res);
void UpdAccountData(KrvAccount account, const korvel::TTarvoUser* user, uint16_t* res);
void GetAccountCL(KrvAccount account, korvel::TTarvoUserCL* cl, uint16_t* res);
void UpdAccountCL(KrvAccount account, const korvel::TTarvoUserCL* cl, uint16_t* res);
void DelAccountCL(KrvAccount account, uint16_t* res);
void GetAccountOffMsgs(KrvAccount account, korvel::TTarvoOfflineMsgs* msgs, uint16_t* res);
void UpdAccountOffMsgs(KrvAccount account, const korvel::TTarvoOfflineMsgs* msgs, uint16_t* res);
void DelAccountOffMsgs(KrvAccount account, uint16_t* res);
void GetAccountOffAuth(KrvAccount account, korvel::TTarvoOfflineMsgs* msgs, uint16_t* res);
void UpdAccountOffAuth(KrvAccount account, const korvel::TTarvoOfflineMsgs* msgs, uint16_t* res);
void DelAccountOffAuth(KrvAccount account, uint16_t* res);
bool SearchUsers(uint32_t* cursor, uint32_t* total, korvel::TSearchReply* reply,
                 const korvel::TSearchRequest* request, uint32_t* returned);
void UpdAccountStatus(KrvAccount account, uint32_t status, uint16_t* res);
void AddAccount(const korvel::TTarvoUser* user, uint16_t* res);
void DelAccount(KrvAccount account, uint16_t* res);
void BanAccount(KrvAccount account, const korvel::TBanInfo* ban, uint16_t* res);
void GetAccountsCount(uint32_t* count, uint16_t* res);
void GetUserAvatar(korvel::TUserAvatar* avatar, uint16_t* res);
void SaveUserAvatar(const korvel::TUserAvatar* avatar, uint16_t* res);
bool EnumAccounts(uint32_t* index, korvel::TTarvoUser** user, bool reverse);

// Optional: runs the library's periodic save when it is due. A host that
// drives the library from its own event loop calls it now and then (once a
// second is plenty); a library without it is still fully usable. The save
// runs in a child process: the call itself returns at once, and a later
// call collects the outcome.
void TickUserBase();

// Optional: when each_change is true, every change is synced to disk
// (fdatasync of the journal) before its export returns 0, so a confirmed
// change survives a power loss; slower. When false (the default), changes
// are written to the journal before they are confirmed (surviving a crash
// of the process) and synced in the background within about a second. May
// be called before LoadUserBase; the setting outlives FreeUserBase.
void SetJournalSync(bool each_change);

// Optional: how the library keeps its data on disk, for the host's log and
// status displays. Returns true when a base is loaded and sound, its last
// table save (if any) succeeded, and its journal writes and syncs work;
// false otherwise. failures (may be null) receives the number of table
// saves that failed since the last one that succeeded. last_error (may be
// null; buf_len units) receives the latest problem as zero-terminated
// UTF-16, cut to buf_len - 1 units, e.g. "saving tarvo_users.tvb: No space
// left on device"; empty when healthy. A failed save is retried by
// TickUserBase about every 30 s; while the journal cannot be written every
// change is refused with result 3.
bool GetSaveStatus(uint32_t* failures, char16_t* last_error, uint32_t buf_len);

// Optional: what the last LoadUserBase replayed from the journal, so that a
// host can say at start that a recovery happened. records (may be null)
// receives the number of records replayed over all journal files; cut (may
// be null) whether a damaged record ended the replay. text (may be null;
// buf_len units) receives, as zero-terminated UTF-16 cut to buf_len - 1
// units, the files with their records and the cut, e.g.
// "tarvo_journal.0000000003.tvj (12 records); cut at a damaged record at
// byte 4711 of tarvo_journal.0000000003.tvj (20 bytes dropped)"; empty when
// nothing was replayed. Returns false when no base is loaded.
bool GetReplayReport(uint32_t* records, bool* cut, char16_t* text, uint32_t buf_len);


// ---- Optional: several nodes sharing one user base ----------------------
// A library that keeps its accounts where several servers reach them (the
// PostgreSQL one) offers these; the embedded base does not. A host that
// never calls SetNodeIdentity runs alone, exactly as without them.
//
// SetNodeIdentity (before LoadUserBase): the node this host is. At load the
// library takes a lease for it (a new epoch each time it joins) and renews
// it every second on a thread of its own; a lease not renewed for 5 s is
// dead. res: 0 accepted, 6 invalid (node id 0 or empty host), 3 a base is
// already loaded. The identity outlives FreeUserBase, like the connection
// settings, so a host that loads again joins again (with a new epoch).
void SetNodeIdentity(const korvel::TNodeIdentity* node, uint16_t* res);
// The account's home: the rendezvous hash of its lower-cased name over the
// live nodes. res: 0 (home->Self says whether it is this node), 3 no live
// node known (no identity set, or the database unreachable since start).
// Once the home is another node, GetAccountAuth answers RedirectOnHello
// with the home's host and plain port; the host picks the port of its
// connection's kind from GetAccountHome.
void GetAccountHome(KrvAccount account, korvel::TNodeInfo* home, uint16_t* res);
// The live nodes, ordered by node id: writes at most max, returns how many
// there are. This node's own entry is always there once it has joined; its
// LeaseAgeMs is the time since its own last successful renewal.
uint32_t GetClusterNodes(korvel::TNodeInfo* out, uint32_t max);
// Changes whenever the set of live nodes or an epoch changes; the host
// re-checks the homes of what it holds when it sees a new value.
uint64_t GetMembershipVersion();
// The number of this node's logged-in accounts, written with its next lease
// renewal (for status displays across nodes).
void SetNodeOnline(uint32_t online);
// True while this node's lease is lost: its renewals failed for 5 s (the
// database away) or another process joined under its node id. The others
// may have given its accounts new homes by then (unless the database is
// away for them too); the library joins anew (a new epoch) as soon as the
// database answers. False for a host that set no identity.
bool NodeLeaseLost();
// Optional: reads one account afresh from where the accounts are kept,
// after another node changed it there (an administrator's change made
// through that node). res: 0 there, 4 no longer there, 3 not reachable.
void RefreshAccount(KrvAccount account, uint16_t* res);

// Optional: the logged-in accounts of the whole service. Every node tells
// its library of its own logins, log-offs and changes; the library writes
// them behind (about once a second, on a thread of its own) where the
// other nodes read them, and reads theirs as often. Nothing here waits for
// the database; with no identity set they do nothing.
//
// NoteSession: the account (session->Account) is logged in here now, with
// this status, address and client; contacts/privacy (count entries) are
// the privacy types of its own contacts that are not 0, for the presence
// rule the other nodes evaluate. A later note replaces it whole.
void NoteSession(const korvel::TSessionInfo* session, const KrvAccount* contacts,
                 const uint8_t* privacy, uint32_t count);
// The account is no longer logged in here.
void NoteSessionEnd(KrvAccount account);
// The other live nodes' sessions, ordered by node id and account, from
// position from on: writes at most max, returns how many it wrote.
uint32_t GetServiceSessions(uint32_t from, korvel::TSessionInfo* out, uint32_t max);
// The session of an account on another live node: its status, node and
// the privacy type its list gives viewer (0 when none). False when the
// account is logged in on no other live node (as far as the last read
// knows).
bool GetSessionPresence(KrvAccount account, KrvAccount viewer, uint32_t* status,
                        uint8_t* viewer_privacy, uint32_t* node);
}  // extern "C"

// ---- Optional: changes confirmed together -------------------------------
// A library whose every change costs a durable commit (the PostgreSQL one)
// offers these, so that the host can confirm what arrived together with one
// commit instead of one each. A host calls the single exports instead when
// a library lacks them; the outcome of each record is the same either way.
extern "C" {

// One stored message for an account: entry is one counted block of the
// offline message record's data (the same bytes the record's Data holds
// for it, one byte per unit there).
struct KrvOfflineEntry {
  KrvAccount account;
  const char* entry;
  uint32_t entry_len;
};

// Adds count accounts in order, all in one commit: results[i] is what
// AddAccount would have answered for users[i] at its place in the order
// (0 added, 5 the name exists, also when an earlier record of the same call
// took it; 6 invalid; 3 refused: when the commit fails every record that
// would have been added answers 3 and none is added).
void AddAccounts(const korvel::TTarvoUser* users, uint32_t count, uint16_t* results);

// Appends each entry to its account's offline messages, in order, all in
// one commit; an account without a record gets one under the given name.
// results[i]: 0 appended, 7 the record already holds max_msgs entries
// (nothing appended), 6 invalid (empty name or entry), 3 refused (every
// record that would have been appended answers 3 and none is). counts (may
// be null) receives each record's number of entries after its append.
void StoreOfflineMsgs(const KrvOfflineEntry* entries, uint32_t count, uint32_t max_msgs,
                      uint16_t* results, uint32_t* counts);
}  // extern "C"
