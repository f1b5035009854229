// TTarvoBase: the server's only door to the user database library. Loads
// KrvBase32.so from the program directory, resolves its exports by name and
// offers one method per operation with the result convention each caller
// needs. When binding fails the server still runs and every operation
// reports failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/u_base_api.h"
#include "core/u_base_types.h"
#include "core/u_node_types.h"
#include "server/u_base_batch.h"

namespace korvel {

// Outcome of the two getters used by login.
enum class TLoginLookup : uint16_t { kFound = 0, kNotFound = 1, kFailure = 2 };

class TTarvoBase {
 public:
  // Loads library_path (normally ProgramDir() + "KrvBase32.so").
  explicit TTarvoBase(const std::string& library_path);
  ~TTarvoBase();
  TTarvoBase(const TTarvoBase&) = delete;
  TTarvoBase& operator=(const TTarvoBase&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  bool Bound() const { return bound_; }

  // Library code: 1 loaded and sound, 2 otherwise (2 when not bound).
  uint16_t LoadBase(const std::string& dir);

  TLoginLookup GetLoginData(std::string_view account, TTarvoAuth& auth);
  TLoginLookup GetAccountForLogin(std::string_view account, TTarvoUser& user);
  uint16_t GetAccount(std::string_view account, TTarvoUser& user);
  // 0 when the library answered 0, else 2.
  uint16_t UpdateAccount(std::string_view account, const TTarvoUser& user);
  uint16_t GetContactList(std::string_view account, TTarvoUserCL& cl);
  uint16_t UpdateContactList(std::string_view account, const TTarvoUserCL& cl);
  uint16_t GetOfflineMessages(std::string_view account, TTarvoOfflineMsgs& msgs);
  uint16_t UpdateOfflineMessages(std::string_view account, const TTarvoOfflineMsgs& msgs);
  uint16_t GetOfflineAuths(std::string_view account, TTarvoOfflineMsgs& msgs);
  uint16_t UpdateOfflineAuths(std::string_view account, const TTarvoOfflineMsgs& msgs);
  uint16_t AddAccount(const TTarvoUser& user);

  // Changes confirmed together (TBaseBatch): once the server gives the
  // batch its event loop, a library that takes several records at once is
  // handed the registrations and stored messages of a turn together at its
  // end, and done runs (posted to the loop) after the commit. Any other
  // call of this class first hands over what is queued (a contact list
  // read excepted: nothing queued changes one), so every read and write
  // sees the queued changes made, in order.
  void SetTurnPost(TBaseBatch::TPost post) { batch_->SetPost(std::move(post)); }
  // done(AddAccount's code); at once, as AddAccount, when the library
  // takes accounts one by one.
  void AddAccountSoon(const TTarvoUser& user, TBaseBatch::TAddDone done);
  // Appends one stored entry (a counted block, see contacts/u_offline_msgs.h)
  // to the account's offline messages unless it holds max_msgs entries:
  // false when the library does not take entries (the caller then stores
  // the whole record as before).
  bool StoreOfflineSoon(std::string_view account, std::string entry, uint32_t max_msgs,
                        TBaseBatch::TStoreDone done);
  // Hands over what is queued now.
  void Settle() {
    if (!batch_->empty()) batch_->Flush();
  }
  uint16_t DeleteAccount(std::string_view account);
  uint16_t BanAccount(std::string_view account, const TBanInfo& ban);
  uint16_t CountAccounts(uint32_t& count);
  bool SearchNext(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                  const TSearchRequest& request, uint32_t& returned);
  uint16_t SetStatus(std::string_view account, uint32_t status);
  uint16_t GetAvatar(TUserAvatar& avatar);
  uint16_t SaveAvatar(const TUserAvatar& avatar);
  // The record points into the library and stays valid until the next add
  // or delete of an account.
  bool Enumerate(uint32_t& index, TTarvoUser*& user, bool reverse);
  // Drives the library's periodic save, when the library offers it.
  void Tick();
  // The connection settings of a library kept in PostgreSQL (when the
  // library takes them): conninfo without the password, the password file,
  // the statement timeout in milliseconds.
  void SetPgConnection(const std::string& conninfo, const std::string& password_file,
                       uint32_t statement_timeout_ms);
  // Hold every account in memory from the start, or each from its first
  // use (when the library takes it).
  void SetPgWorkingSet(bool first_use);
  // Sync the journal before every confirmation (when the library offers it).
  void SetJournalSync(bool each_change);
  // True while the library keeps its changes; otherwise the number of failed
  // saves since the last good one and the library's words for the problem.
  bool SaveStatus(uint32_t& failures, std::string& problem);
  // What the load replayed from the library's journal: the number of
  // records, whether damage cut it, and the library's words naming the
  // files. False (all empty) when the library does not tell.
  bool ReplayReport(uint32_t& records, bool& cut, std::string& text);

  // Several nodes sharing one user base, when the library offers it; a
  // library without these exports runs alone (homes: always this node).
  bool OffersNodes() const { return set_node_identity_ != nullptr; }
  // Before LoadBase. The library's code: 0 accepted, 6 invalid, 3 refused
  // (loaded already, or no such export).
  uint16_t SetNodeIdentity(const TNodeIdentity& node);
  // 0 with the account's home, 3 when no live node is known (or alone).
  uint16_t AccountHome(std::string_view account, TNodeInfo& home);
  // The live nodes by node id; empty when alone.
  std::vector<TNodeInfo> ClusterNodes();
  // Changes with the set of live nodes or an epoch; 0 when alone.
  uint64_t MembershipVersion();
  // This node's logged-in accounts, for the others' status displays.
  void SetNodeOnline(uint32_t online);
  // True while this node's lease is lost (its renewals failed for 5 s):
  // the other nodes give its accounts new homes meanwhile.
  bool LeaseLost();
  // Reads the account afresh from the database after another node wrote
  // it (when the library offers it): 0 there, 4 gone, 3 otherwise.
  uint16_t RefreshAccount(std::string_view account);

  // The service's sessions, when the library offers them (it keeps them
  // only with a node identity). One of this node's logins as it stands
  // now, with its contacts of a privacy type other than 0; queued by the
  // library, never waited for.
  struct TSessionNote {
    TSessionInfo info;
    std::vector<std::pair<std::string, uint8_t>> privacy;  // contact key, type
  };
  bool OffersSessions() const { return note_session_ != nullptr; }
  void NoteSession(const TSessionNote& note);
  void NoteSessionEnd(std::string_view account);
  // The other live nodes' sessions from position from on, at most max.
  std::vector<TSessionInfo> ServiceSessions(uint32_t from, uint32_t max);
  // An account's session on another live node: its status and the privacy
  // type its list gives viewer. False when it has none there.
  bool RemotePresence(std::string_view account, std::string_view viewer, uint32_t& status,
                      uint8_t& viewer_privacy, uint32_t& node);

 private:
  void* module_ = nullptr;
  bool bound_ = false;
  std::unique_ptr<TBaseBatch> batch_;

  // Entry points in the order they are resolved.
  decltype(&::LoadUserBase) load_user_base_ = nullptr;
  decltype(&::FreeUserBase) free_user_base_ = nullptr;
  decltype(&::GetAccountAuth) get_account_auth_ = nullptr;
  decltype(&::GetAccountData) get_account_data_ = nullptr;
  decltype(&::UpdAccountData) upd_account_data_ = nullptr;
  decltype(&::GetAccountCL) get_account_cl_ = nullptr;
  decltype(&::UpdAccountCL) upd_account_cl_ = nullptr;
  decltype(&::DelAccountCL) del_account_cl_ = nullptr;
  decltype(&::GetAccountOffMsgs) get_account_off_msgs_ = nullptr;
  decltype(&::UpdAccountOffMsgs) upd_account_off_msgs_ = nullptr;
  decltype(&::DelAccountOffMsgs) del_account_off_msgs_ = nullptr;
  decltype(&::GetAccountOffAuth) get_account_off_auth_ = nullptr;
  decltype(&::UpdAccountOffAuth) upd_account_off_auth_ = nullptr;
  decltype(&::DelAccountOffAuth) del_account_off_auth_ = nullptr;
  decltype(&::SearchUsers) search_users_ = nullptr;
  decltype(&::UpdAccountStatus) upd_account_status_ = nullptr;
  decltype(&::AddAccount) add_account_ = nullptr;
  decltype(&::DelAccount) del_account_ = nullptr;
  decltype(&::BanAccount) ban_account_ = nullptr;
  decltype(&::GetAccountsCount) get_accounts_count_ = nullptr;
  decltype(&::GetUserAvatar) get_user_avatar_ = nullptr;
  decltype(&::SaveUserAvatar) save_user_avatar_ = nullptr;
  decltype(&::EnumAccounts) enum_accounts_ = nullptr;
  // Optional; not part of the binding rule.
  decltype(&::TickUserBase) tick_user_base_ = nullptr;
  decltype(&::SetJournalSync) set_journal_sync_ = nullptr;
  decltype(&::GetSaveStatus) get_save_status_ = nullptr;
  decltype(&::GetReplayReport) get_replay_report_ = nullptr;
  void (*set_pg_connection_)(const char16_t*, const char16_t*, uint32_t) = nullptr;
  void (*set_pg_working_set_)(uint32_t) = nullptr;
  decltype(&::RefreshAccount) refresh_account_ = nullptr;
  decltype(&::SetNodeIdentity) set_node_identity_ = nullptr;
  decltype(&::GetAccountHome) get_account_home_ = nullptr;
  decltype(&::GetClusterNodes) get_cluster_nodes_ = nullptr;
  decltype(&::GetMembershipVersion) get_membership_version_ = nullptr;
  decltype(&::SetNodeOnline) set_node_online_ = nullptr;
  decltype(&::NodeLeaseLost) node_lease_lost_ = nullptr;
  decltype(&::AddAccounts) add_accounts_ = nullptr;
  decltype(&::StoreOfflineMsgs) store_offline_msgs_ = nullptr;
  decltype(&::NoteSession) note_session_ = nullptr;
  decltype(&::NoteSessionEnd) note_session_end_ = nullptr;
  decltype(&::GetServiceSessions) get_service_sessions_ = nullptr;
  decltype(&::GetSessionPresence) get_session_presence_ = nullptr;
};

}  // namespace korvel
