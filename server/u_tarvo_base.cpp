/*
 * Binds the user database library at run time and wraps each export in a method that returns the
 * result convention its callers expect. The constructor opens the library and sets bound_ only
 * when every core export resolves. It then resolves optional exports one at a time, and related
 * ones as all-or-nothing sets. Each wrapper checks bound_ or its own pointer before calling.
 * Account names and paths cross to the library as zero-terminated UTF-16. Most calls first run
 * Settle, so that registrations and stored messages queued in the TBaseBatch are handed over
 * before any other read or write. The destructor flushes the batch, frees the base and then closes
 * the library.
 */
#include "server/u_tarvo_base.h"

#include <dlfcn.h>

#include <array>

#include "core/u_wide_str.h"

namespace korvel {

namespace {

// Account names go to the library as zero-terminated UTF-16.
class TAccountArg {
 public:
  // The text is converted once here, and get() stays valid while this object lives, so a temporary
  // passed as a call argument lasts until the whole call returns.
  explicit TAccountArg(std::string_view utf8) : text_(Utf8ToUtf16(utf8)) {}
  const char16_t* get() const { return text_.c_str(); }

 private:
  std::u16string text_;
};

// Casts the dlsym result to the function-pointer type and answers true when the name was found.
template <typename Fn>
bool Resolve(void* module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(module, name));
  return out != nullptr;
}

// Exports that only work as a set: every one of them, or none (the host
// then runs without what they offer).
template <class... Fns>
void ResolveSet(void* module, const std::array<const char*, sizeof...(Fns)>& names, Fns&... fns) {
  // Resolve runs before && checks all, so every name is looked up even after a miss; i++ in the
  // left-to-right comma fold pairs names[i] with the i-th pointer.
  bool all = true;
  size_t i = 0;
  ((all = Resolve(module, names[i++], fns) && all), ...);
  // If one export is missing, every pointer of the set is cleared. For example, five of the six
  // node exports found still leaves all six null, and OffersNodes reports false.
  if (!all) ((fns = nullptr), ...);
}

}  // namespace

TTarvoBase::TTarvoBase(const std::string& library_path) {
  // Replaced below when the library takes records together.
  batch_ = std::make_unique<TBaseBatch>(nullptr, nullptr);
  // RTLD_LOCAL keeps the library's own copy of the core to itself.
  module_ = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Returning here leaves bound_ false and the batch without library pointers, so each wrapper
  // returns its failure code, and the destructor skips FreeUserBase and dlclose.
  if (module_ == nullptr) return;
  // Stop at the first missing export, as a partial library is not usable.
  bound_ = Resolve(module_, "LoadUserBase", load_user_base_) &&
           Resolve(module_, "FreeUserBase", free_user_base_) &&
           Resolve(module_, "GetAccountAuth", get_account_auth_) &&
           Resolve(module_, "GetAccountData", get_account_data_) &&
           Resolve(module_, "UpdAccountData", upd_account_data_) &&
           Resolve(module_, "GetAccountCL", get_account_cl_) &&
           Resolve(module_, "UpdAccountCL", upd_account_cl_) &&
           Resolve(module_, "DelAccountCL", del_account_cl_) &&
           Resolve(module_, "GetAccountOffMsgs", get_account_off_msgs_) &&
           Resolve(module_, "UpdAccountOffMsgs", upd_account_off_msgs_) &&
           Resolve(module_, "DelAccountOffMsgs", del_account_off_msgs_) &&
           Resolve(module_, "GetAccountOffAuth", get_account_off_auth_) &&
           Resolve(module_, "UpdAccountOffAuth", upd_account_off_auth_) &&
           Resolve(module_, "DelAccountOffAuth", del_account_off_auth_) &&
           Resolve(module_, "SearchUsers", search_users_) &&
           Resolve(module_, "UpdAccountStatus", upd_account_status_) &&
           Resolve(module_, "AddAccount", add_account_) &&
           Resolve(module_, "DelAccount", del_account_) &&
           Resolve(module_, "BanAccount", ban_account_) &&
           Resolve(module_, "GetAccountsCount", get_accounts_count_) &&
           Resolve(module_, "GetUserAvatar", get_user_avatar_) &&
           Resolve(module_, "SaveUserAvatar", save_user_avatar_) &&
           Resolve(module_, "EnumAccounts", enum_accounts_);
  // Optional exports are looked up only for a bound library; each one stays null when it is
  // absent.
  if (bound_) {
    Resolve(module_, "TickUserBase", tick_user_base_);
    Resolve(module_, "SetJournalSync", set_journal_sync_);
    Resolve(module_, "GetSaveStatus", get_save_status_);
    Resolve(module_, "GetReplayReport", get_replay_report_);
    Resolve(module_, "SetPgConnection", set_pg_connection_);
    Resolve(module_, "SetPgWorkingSet", set_pg_working_set_);
    Resolve(module_, "RefreshAccount", refresh_account_);
    Resolve(module_, "AddAccounts", add_accounts_);
    Resolve(module_, "StoreOfflineMsgs", store_offline_msgs_);
    // Without any one of the node exports this node runs alone.
    ResolveSet(module_,
               {"SetNodeIdentity", "GetAccountHome", "GetClusterNodes", "GetMembershipVersion", "SetNodeOnline",
                "NodeLeaseLost"},
               set_node_identity_, get_account_home_, get_cluster_nodes_, get_membership_version_,
               set_node_online_, node_lease_lost_);
    ResolveSet(module_, {"NoteSession", "NoteSessionEnd", "GetServiceSessions", "GetSessionPresence"},
               note_session_, note_session_end_, get_service_sessions_, get_session_presence_);
    // The bulk exports may be null here; the batch is rebuilt with whatever resolved.
    batch_ = std::make_unique<TBaseBatch>(add_accounts_, store_offline_msgs_);
  }
}

TTarvoBase::~TTarvoBase() {
  // What was queued is still written: a stored message has no reply to
  // wait for, so its sender counts on it.
  batch_->Detach();
  // Settle runs before FreeUserBase and dlclose, so the queued calls still reach loaded library
  // code.
  Settle();
  // The library saves its tables here, even when a later export was missing.
  if (free_user_base_ != nullptr) free_user_base_();
  // Closing comes last, because every stored function pointer is invalid after dlclose.
  if (module_ != nullptr) dlclose(module_);
}

// The library's code passes through unchanged; if the library never writes res, the caller sees 3.
uint16_t TTarvoBase::LoadBase(const std::string& dir) {
  if (!bound_) return 2;
  std::u16string wdir = Utf8ToUtf16(dir);
  uint16_t res = 3;
  load_user_base_(wdir.c_str(), &res);
  return res;
}

// Code 0 becomes kFound, 4 becomes kNotFound, and anything else, including an unwritten 3, becomes
// kFailure. This lets login tell an unknown name apart from a database failure.
static TLoginLookup FoldLookup(uint16_t res) {
  if (res == 0) return TLoginLookup::kFound;
  if (res == 4) return TLoginLookup::kNotFound;
  return TLoginLookup::kFailure;
}

// Settle first, so that an account registered earlier in this turn is already visible to login.
TLoginLookup TTarvoBase::GetLoginData(std::string_view account, TTarvoAuth& auth) {
  Settle();
  if (!bound_) return TLoginLookup::kFailure;
  uint16_t res = 3;
  get_account_auth_(TAccountArg(account).get(), &auth, &res);
  return FoldLookup(res);
}

TLoginLookup TTarvoBase::GetAccountForLogin(std::string_view account, TTarvoUser& user) {
  Settle();
  if (!bound_) return TLoginLookup::kFailure;
  uint16_t res = 3;
  get_account_data_(TAccountArg(account).get(), &user, &res);
  return FoldLookup(res);
}

// Unlike GetAccountForLogin, the code is not folded: the caller gets the library's raw value, or 3
// when unbound.
uint16_t TTarvoBase::GetAccount(std::string_view account, TTarvoUser& user) {
  Settle();
  if (!bound_) return 3;
  uint16_t res = 3;
  get_account_data_(TAccountArg(account).get(), &user, &res);
  return res;
}

// Any nonzero library code, whatever its meaning, collapses to 2.
uint16_t TTarvoBase::UpdateAccount(std::string_view account, const TTarvoUser& user) {
  Settle();
  if (!bound_) return 2;
  uint16_t res = 3;
  upd_account_data_(TAccountArg(account).get(), &user, &res);
  return res == 0 ? 0 : 2;
}

// The remaining calls pass the library's code through unchanged.
#define KORVEL_BASE_CALL(fn, ...)  \
  if (!bound_) return 3;           \
  Settle();                        \
  uint16_t res = 3;                \
  fn(__VA_ARGS__, &res);           \
  return res

// Nothing queued changes a contact list: read without handing it over, so
// that storing messages (which reads the recipient's list for each) keeps
// its batch.
uint16_t TTarvoBase::GetContactList(std::string_view account, TTarvoUserCL& cl) {
  if (!bound_) return 3;
  uint16_t res = 3;
  get_account_cl_(TAccountArg(account).get(), &cl, &res);
  return res;
}
uint16_t TTarvoBase::UpdateContactList(std::string_view account, const TTarvoUserCL& cl) {
  // Through the macro, an unbound base returns 3 without settling; a bound one hands over the
  // queue first, then returns the library's code.
  KORVEL_BASE_CALL(upd_account_cl_, TAccountArg(account).get(), &cl);
}
uint16_t TTarvoBase::GetOfflineMessages(std::string_view account, TTarvoOfflineMsgs& msgs) {
  KORVEL_BASE_CALL(get_account_off_msgs_, TAccountArg(account).get(), &msgs);
}
uint16_t TTarvoBase::UpdateOfflineMessages(std::string_view account,
                                           const TTarvoOfflineMsgs& msgs) {
  KORVEL_BASE_CALL(upd_account_off_msgs_, TAccountArg(account).get(), &msgs);
}
uint16_t TTarvoBase::GetOfflineAuths(std::string_view account, TTarvoOfflineMsgs& msgs) {
  KORVEL_BASE_CALL(get_account_off_auth_, TAccountArg(account).get(), &msgs);
}
uint16_t TTarvoBase::UpdateOfflineAuths(std::string_view account, const TTarvoOfflineMsgs& msgs) {
  KORVEL_BASE_CALL(upd_account_off_auth_, TAccountArg(account).get(), &msgs);
}
uint16_t TTarvoBase::AddAccount(const TTarvoUser& user) { KORVEL_BASE_CALL(add_account_, &user); }
uint16_t TTarvoBase::DeleteAccount(std::string_view account) {
  KORVEL_BASE_CALL(del_account_, TAccountArg(account).get());
}
uint16_t TTarvoBase::BanAccount(std::string_view account, const TBanInfo& ban) {
  KORVEL_BASE_CALL(ban_account_, TAccountArg(account).get(), &ban);
}
uint16_t TTarvoBase::CountAccounts(uint32_t& count) { KORVEL_BASE_CALL(get_accounts_count_, &count); }
uint16_t TTarvoBase::SetStatus(std::string_view account, uint32_t status) {
  KORVEL_BASE_CALL(upd_account_status_, TAccountArg(account).get(), status);
}
uint16_t TTarvoBase::GetAvatar(TUserAvatar& avatar) { KORVEL_BASE_CALL(get_user_avatar_, &avatar); }
uint16_t TTarvoBase::SaveAvatar(const TUserAvatar& avatar) {
  KORVEL_BASE_CALL(save_user_avatar_, &avatar);
}

#undef KORVEL_BASE_CALL

// cursor, total and returned are passed by address, so the library may update them. The result is
// the library's own bool, or false when unbound.
bool TTarvoBase::SearchNext(uint32_t& cursor, uint32_t& total, TSearchReply& reply,
                            const TSearchRequest& request, uint32_t& returned) {
  Settle();
  if (!bound_) return false;
  return search_users_(&cursor, &total, &reply, &request, &returned);
}

// user is cleared first, so an unbound base returns false with no stale pointer left from an
// earlier call.
bool TTarvoBase::Enumerate(uint32_t& index, TTarvoUser*& user, bool reverse) {
  Settle();
  user = nullptr;
  if (!bound_) return false;
  return enum_accounts_(&index, &user, reverse);
}

// In the fallback, done runs synchronously with AddAccount's code before this method returns, not
// later from the loop.
void TTarvoBase::AddAccountSoon(const TTarvoUser& user, TBaseBatch::TAddDone done) {
  if (!bound_ || !batch_->TakesAccounts()) {
    done(AddAccount(user));
    return;
  }
  batch_->QueueAccount(user, std::move(done));
}

// There is no immediate fallback here. On false, done is not called, and the caller stores the
// whole record itself.
bool TTarvoBase::StoreOfflineSoon(std::string_view account, std::string entry, uint32_t max_msgs,
                                  TBaseBatch::TStoreDone done) {
  if (!bound_ || !batch_->TakesMessages()) return false;
  batch_->QueueMessage(account, std::move(entry), max_msgs, std::move(done));
  return true;
}

// Settle runs even when the library has no tick export, so queued changes are still handed over
// each tick.
void TTarvoBase::Tick() {
  Settle();
  if (tick_user_base_ != nullptr) tick_user_base_();
}

// There is no bound_ check; optional exports are resolved only for a bound library, so the null
// pointer covers that case.
uint16_t TTarvoBase::RefreshAccount(std::string_view account) {
  Settle();
  if (refresh_account_ == nullptr) return 3;
  uint16_t res = 3;
  refresh_account_(TAccountArg(account).get(), &res);
  return res;
}

// The converted strings are kept as locals, so their buffers outlive the call.
void TTarvoBase::SetPgConnection(const std::string& conninfo, const std::string& password_file,
                                 uint32_t statement_timeout_ms) {
  if (set_pg_connection_ == nullptr) return;
  const std::u16string c = Utf8ToUtf16(conninfo);
  const std::u16string f = Utf8ToUtf16(password_file);
  set_pg_connection_(c.c_str(), f.c_str(), statement_timeout_ms);
}

void TTarvoBase::SetPgWorkingSet(bool first_use) {
  // The bool is mapped to 1 or 0 for the export's integer parameter.
  if (set_pg_working_set_ != nullptr) set_pg_working_set_(first_use ? 1 : 0);
}

void TTarvoBase::SetJournalSync(bool each_change) {
  if (set_journal_sync_ != nullptr) set_journal_sync_(each_change);
}

// The outputs are reset first, so a missing export reports true with no failures and no problem
// text.
bool TTarvoBase::SaveStatus(uint32_t& failures, std::string& problem) {
  failures = 0;
  problem.clear();
  // A library without the status keeps its data the way it always did.
  if (get_save_status_ == nullptr) return true;
  // The capacity is passed in char16_t units, which is 512 here, not the 1024 bytes of
  // sizeof(buf).
  char16_t buf[512] = {};
  const bool ok = get_save_status_(&failures, buf, sizeof(buf) / sizeof(buf[0]));
  // The view ends at the first zero unit, and the zero-filled buffer supplies one when the library
  // writes less.
  problem = Utf16ToUtf8(std::u16string_view(buf));
  return ok;
}

bool TTarvoBase::ReplayReport(uint32_t& records, bool& cut, std::string& text) {
  records = 0;
  cut = false;
  text.clear();
  if (get_replay_report_ == nullptr) return false;
  char16_t buf[1024] = {};
  // When the library declines, text stays empty even if records or cut were written.
  if (!get_replay_report_(&records, &cut, buf, sizeof(buf) / sizeof(buf[0]))) return false;
  text = Utf16ToUtf8(std::u16string_view(buf));
  return true;
}

// This call does not settle or check bound_; per the header it belongs before LoadBase.
uint16_t TTarvoBase::SetNodeIdentity(const TNodeIdentity& node) {
  if (set_node_identity_ == nullptr) return 3;
  uint16_t res = 3;
  set_node_identity_(&node, &res);
  return res;
}

uint16_t TTarvoBase::AccountHome(std::string_view account, TNodeInfo& home) {
  Settle();
  if (get_account_home_ == nullptr) return 3;
  uint16_t res = 3;
  get_account_home_(TAccountArg(account).get(), &home, &res);
  return res;
}

// The first call, with null and 0, returns only the count. For example, with a count of 3, if a
// node joins before the copy, the copy returns 4, so n becomes 4 and the copy is retried. After
// four tries without a fit, the vector is returned at the last requested size.
std::vector<TNodeInfo> TTarvoBase::ClusterNodes() {
  std::vector<TNodeInfo> out;
  if (get_cluster_nodes_ == nullptr) return out;
  // A node may join between the count and the copy: ask again until the
  // room sufficed.
  uint32_t n = get_cluster_nodes_(nullptr, 0);
  for (int tries = 0; tries < 4; ++tries) {
    out.resize(n);
    const uint32_t got = get_cluster_nodes_(out.data(), n);
    // got may also be smaller than n when a node leaves; the vector is then trimmed to got.
    if (got <= n) {
      out.resize(got);
      return out;
    }
    n = got;
  }
  return out;
}

uint64_t TTarvoBase::MembershipVersion() {
  return get_membership_version_ == nullptr ? 0 : get_membership_version_();
}

void TTarvoBase::SetNodeOnline(uint32_t online) {
  if (set_node_online_ != nullptr) set_node_online_(online);
}

// Reports false when the library has no lease export, as for a node running alone.
bool TTarvoBase::LeaseLost() { return node_lease_lost_ != nullptr && node_lease_lost_(); }

void TTarvoBase::NoteSession(const TSessionNote& note) {
  if (note_session_ == nullptr) return;
  std::vector<std::u16string> names;
  std::vector<const char16_t*> ptrs;
  std::vector<uint8_t> types;
  names.reserve(note.privacy.size());
  for (const auto& [key, type] : note.privacy) {
    names.push_back(Utf8ToUtf16(key));
    types.push_back(type);
  }
  // The pointers are taken only after every name is stored, so that growing names cannot move a
  // string out from under a pointer already saved.
  for (const std::u16string& n : names) ptrs.push_back(n.c_str());
  // ptrs and types are parallel arrays of the same length, and that length goes to the library as
  // a uint32_t.
  note_session_(&note.info, ptrs.data(), types.data(), static_cast<uint32_t>(ptrs.size()));
}

void TTarvoBase::NoteSessionEnd(std::string_view account) {
  if (note_session_end_ != nullptr) note_session_end_(TAccountArg(account).get());
}

std::vector<TSessionInfo> TTarvoBase::ServiceSessions(uint32_t from, uint32_t max) {
  std::vector<TSessionInfo> out;
  // Nothing is asked of the library when max is 0.
  if (get_service_sessions_ == nullptr || max == 0) return out;
  out.resize(max);
  // The vector is shrunk to the count the library reports having filled.
  out.resize(get_service_sessions_(from, out.data(), max));
  return out;
}

bool TTarvoBase::RemotePresence(std::string_view account, std::string_view viewer,
                                uint32_t& status, uint8_t& viewer_privacy, uint32_t& node) {
  if (get_session_presence_ == nullptr) return false;
  // Both temporary UTF-16 names live until the library call returns.
  return get_session_presence_(TAccountArg(account).get(), TAccountArg(viewer).get(), &status,
                               &viewer_privacy, &node);
}

}  // namespace korvel
