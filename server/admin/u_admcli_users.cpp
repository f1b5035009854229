// ADM_USER_OPER and ADM_GET_USERS_LIST: account operations and the users
// lists of the admin port.
#include <string>

#include "core/u_admin_params.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_srv_types.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "core/u_wtld_reader.h"
#include "server/admin/u_tarvo_admcli.h"
#include "server/admin/u_tarvo_admin.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

using TResult = TAdminOperResult;

// A parsed ADM_USER_OPER: the operation, the presence of each wTLD 2 to
// 30, the account fields and the clear password.
struct TAdminOper {
  uint16_t code = 0;
  bool has_code = false;
  uint32_t present = 0;  // bit n: wTLD n was sent
  TTarvoUser user;
  std::string password;

  bool Has(uint32_t wtld) const { return (present >> wtld) & 1; }
};

// The outcome of parsing: ok, a result code for the reply, or a BYE.
struct TParse {
  enum class TKind : uint8_t { kOk, kAnswer, kBye } kind = TKind::kOk;
  uint16_t value = 0;
};

// Reads the request. Texts over their limit end it with result 4, an empty
// account or password and a wrong width of the numbers with result 1; an
// unknown type is BYE reason 9 and a broken stream a silent close.
TParse ParseOper(std::string_view data, const TServerParams& params, TAdminOper& op) {
  // Both limits come from the user-directory settings in force at request time, so a parameter
  // change applies to the next ADM_USER_OPER.
  const uint32_t field_max = params.TarvoParams.UserDirectory.MaxDetailsFieldLen;
  const uint32_t about_max = params.TarvoParams.UserDirectory.MaxAboutFieldLen;
  TTarvoUser& u = op.user;
  TWtldCursor cursor(data);
  TWtldItem item;
  // Wraps a reply result as a kAnswer outcome; parsing stops at the first such answer, so later
  // wTLDs are never read.
  auto answer = [](TResult r) { return TParse{TParse::TKind::kAnswer, static_cast<uint16_t>(r)}; };
  // A repeated wTLD overwrites the earlier value and leaves its bit in present set, so the last
  // copy wins.
  while (cursor.Next(item)) {
    const std::string_view v = item.value;
    const uint32_t t = item.type;
    // Texts: the limit of each, or 0 for a number.
    uint32_t limit = 0;
    // Stays null only for the password (wTLD 3), which is stored as UTF-8 in op.password rather
    // than in a wide field.
    TWideStr* text = nullptr;
    switch (t) {
      // A wrong width of the operation code ends the connection, while a wrong width of the
      // numeric fields 9 to 17 and 27 only answers kBadRequest; has_code records the code instead
      // of a present bit.
      case 1:
        if (v.size() != 2) return {TParse::TKind::kBye, kIncorrectWtldReason};
        op.code = LoadU16BE(v.data());
        op.has_code = true;
        continue;
      // Text types break out of the switch to the shared length, emptiness and storage steps
      // below; number types continue past them.
      case 2: limit = params.MaxAccNameLen; text = &u.AccountName; break;
      case 3: limit = kAdmOperMaxPasswordLen; break;
      case 4: limit = kAdmOperMaxSecureEmailLen; text = &u.SecureEmail; break;
      case 5: limit = kAdmOperMaxBanReasonLen; text = &u.BanReason; break;
      case 6: limit = field_max; text = &u.Nick; break;
      case 7: limit = field_max; text = &u.FirstName; break;
      case 8: limit = field_max; text = &u.LastName; break;
      case 10: limit = field_max; text = &u.RegionState; break;
      case 11: limit = field_max; text = &u.City; break;
      case 12: limit = field_max; text = &u.ZipCode; break;
      case 13: limit = field_max; text = &u.Address; break;
      case 18: limit = field_max; text = &u.Homepage; break;
      case 19: limit = about_max; text = &u.About; break;
      case 20: limit = field_max; text = &u.Interests; break;
      case 21: limit = field_max; text = &u.Email; break;
      case 22: limit = field_max; text = &u.AddEmail; break;
      case 23: limit = field_max; text = &u.HomePhone; break;
      case 24: limit = field_max; text = &u.WorkPhone; break;
      case 25: limit = field_max; text = &u.CellPhone; break;
      case 26: limit = field_max; text = &u.FaxNumber; break;
      case 28: limit = field_max; text = &u.Company; break;
      case 29: limit = field_max; text = &u.Department; break;
      case 30: limit = field_max; text = &u.Position; break;
      // Numbers must have their exact width (2 bytes here, 1 for 16 and 27, 8 for 17) and are read
      // big-endian.
      case 9:
      case 14:
      case 15:
        if (v.size() != 2) return answer(TResult::kBadRequest);
        (t == 9 ? u.CountryCode : t == 14 ? u.LangCode : u.AddLangCode) = LoadU16BE(v.data());
        op.present |= 1u << t;
        continue;
      case 16:
      case 27:
        if (v.size() != 1) return answer(TResult::kBadRequest);
        (t == 16 ? u.Gender : u.HideOnlineInSearch) = static_cast<uint8_t>(v[0]);
        op.present |= 1u << t;
        continue;
      case 17:
        if (v.size() != 8) return answer(TResult::kBadRequest);
        // The 8 big-endian bytes are read as a signed 64-bit wire date before conversion.
        u.BirthDate = WireToDate(static_cast<int64_t>(LoadU64BE(v.data())));
        op.present |= 1u << t;
        continue;
      // wTLD 0 and any type above 30 are refused, so every bit set in present is in the range 2 to
      // 30.
      default:
        return {TParse::TKind::kBye, kIncorrectWtldReason};
    }
    // The limit is checked on the raw UTF-8 byte count before sanitizing, so with a limit of 64 a
    // 65-byte value answers kTooLong.
    if (v.size() > limit) return answer(TResult::kTooLong);
    // Only the account and the password must be non-empty; an empty value for any other text is
    // accepted and clears that field.
    if ((t == 2 || t == 3) && v.empty()) return answer(TResult::kBadRequest);
    // The password stays UTF-8 because NewPasswordHash takes it as bytes; every other text is
    // converted to a wide string.
    if (t == 3) {
      op.password = SanitizeUtf8(v);
    } else {
      *text = TWideStr::FromUtf8(SanitizeUtf8(v));
    }
    op.present |= 1u << t;
  }
  // Next also returns false on a broken stream; the cursor's fault then gives the BYE reason.
  if (!cursor.Fault().Ok()) {
    const TWtldResult& f = cursor.Fault();
    return {TParse::TKind::kBye, f.Value()};
  }
  // A default TParse is kOk with value 0, which UserOper treats as a parsed request.
  return {};
}

// Copies the account fields sent with wTLD 6 to 30 into the stored record.
void CopyPresentFields(const TAdminOper& op, TTarvoUser& to) {
  // Fields not sent keep the stored values; wTLD 2 to 5 are left out here because UserOper handles
  // the account, password, secure email and ban reason itself.
  const TTarvoUser& f = op.user;
  // A generic lambda with a pointer to member, so the same body copies wide strings, 16-bit codes,
  // bytes and dates.
  auto copy = [&](uint32_t wtld, auto member) {
    if (op.Has(wtld)) to.*member = f.*member;
  };
  copy(6, &TTarvoUser::Nick);
  copy(7, &TTarvoUser::FirstName);
  copy(8, &TTarvoUser::LastName);
  copy(9, &TTarvoUser::CountryCode);
  copy(10, &TTarvoUser::RegionState);
  copy(11, &TTarvoUser::City);
  copy(12, &TTarvoUser::ZipCode);
  copy(13, &TTarvoUser::Address);
  copy(14, &TTarvoUser::LangCode);
  copy(15, &TTarvoUser::AddLangCode);
  copy(16, &TTarvoUser::Gender);
  copy(17, &TTarvoUser::BirthDate);
  copy(18, &TTarvoUser::Homepage);
  copy(19, &TTarvoUser::About);
  copy(20, &TTarvoUser::Interests);
  copy(21, &TTarvoUser::Email);
  copy(22, &TTarvoUser::AddEmail);
  copy(23, &TTarvoUser::HomePhone);
  copy(24, &TTarvoUser::WorkPhone);
  copy(25, &TTarvoUser::CellPhone);
  copy(26, &TTarvoUser::FaxNumber);
  copy(27, &TTarvoUser::HideOnlineInSearch);
  copy(28, &TTarvoUser::Company);
  copy(29, &TTarvoUser::Department);
  copy(30, &TTarvoUser::Position);
}

// Bits 0 to 30 (0x7FFFFFFF) with bits 0 to 5 cleared give 0x7FFFFFC0, one bit per detail wTLD.
constexpr uint32_t kDetailFieldsMask = ((1u << 31) - 1) & ~((1u << 6) - 1);  // wTLD 6 to 30

// The account enters the hash, so callers pass the lower-cased account; the same password under
// another account name hashes differently.
std::string NewPasswordHash(std::string_view account, std::string_view password) {
  return Base64Encode(PasswordHash(account, password));
}

// Returns 0 for any code outside the eight operations, which UserOper treats as an unknown
// operation.
int OperEvent(TAdminOperCode code) {
  switch (code) {
    case TAdminOperCode::kAdd: return kLogAdmUserAdd;
    case TAdminOperCode::kDelete: return kLogAdmUserDel;
    case TAdminOperCode::kUpdate: return kLogAdmUserUpd;
    case TAdminOperCode::kBan: return kLogAdmUserBan;
    case TAdminOperCode::kUnban: return kLogAdmUserUnban;
    case TAdminOperCode::kKick: return kLogAdmUserKick;
    case TAdminOperCode::kDetails: return kLogAdmUserDetails;
    case TAdminOperCode::kClearCl: return kLogAdmClearCl;
    default: return 0;
  }
}

// Results not listed here, such as kTooLong, map to 0 and are replied to without a result log
// entry.
int ResultEvent(TResult r) {
  switch (r) {
    case TResult::kDone: return kLogAdmSuccess;
    case TResult::kBadRequest: return kLogAdmBadRequest;
    case TResult::kNotFound: return kLogAdmUserNotFound;
    case TResult::kExists: return kLogAdmUserExists;
    case TResult::kUnavailable: return kLogAdmSvcTempUnavail;
    default: return 0;
  }
}

}  // namespace

// Parses the request, logs the operation, looks the account up and runs the operation; every reply
// uses the single result wTLD 1, followed by the account fields only for kDetails.
TBexOutcome TTarvoAdminClient::UserOper(const TBexView& bex) {
  TAdminEnv& env = owner_.Env();
  TAdminOper op;
  const TParse parsed = ParseOper(bex.data, env.params, op);
  // Always continues the connection; only a parse BYE closes it.
  auto reply = [&](TResult r, const TTarvoUser* details = nullptr) {
    std::string data = MakeWtld(0x0001, WordToBytes(static_cast<uint16_t>(r)));
    if (details != nullptr) AppendAdminWire(data, *details);
    Send(kBexAdmin, kAdmUserOperReply, true, bex.request_id, data);
    return TBexOutcome::Continue();
  };
  // Parse failures are answered or closed before any log entry, so malformed requests leave no
  // operation event.
  if (parsed.kind == TParse::TKind::kBye) return TBexOutcome::Close(parsed.value);
  if (parsed.kind == TParse::TKind::kAnswer) return reply(static_cast<TResult>(parsed.value));
  // Code 0 counts as absent, and every operation needs the account name (wTLD 2).
  if (!op.has_code || op.code == 0 || !op.Has(2)) return reply(TResult::kBadRequest);

  const auto code = static_cast<TAdminOperCode>(op.code);
  const int event = OperEvent(code);
  if (event == 0) return reply(TResult::kBadRequest);  // unknown operation: not logged
  // The account is lower-cased once, so the lookup, the hash, the stored name and the logs all use
  // one form; "Alice" becomes "alice".
  const std::string account = LowerCase(op.user.AccountName.ToUtf8());
  Log(event, account);

  // Logs the result event, when it has one, and then replies.
  auto finish = [&](TResult r, const TTarvoUser* details = nullptr) {
    if (int e = ResultEvent(r); e != 0) Log(e, account);
    return reply(r, details);
  };

  TTarvoUser stored;
  // GetAccount returns 0 when the account is found and 4 when it is not; any other code answers
  // kUnavailable for every operation, add included.
  const uint16_t lookup = env.base.GetAccount(account, stored);
  const bool found = lookup == 0;
  if (!found && lookup != 4) return finish(TResult::kUnavailable);
  if (code == TAdminOperCode::kAdd) {
    if (found) return finish(TResult::kExists);
    // The parser refuses an empty password, so an empty one here means wTLD 3 was not sent.
    if (op.password.empty()) return finish(TResult::kBadRequest);
    // Starts from all parsed fields, so detail fields that were not sent take their TTarvoUser
    // defaults.
    TTarvoUser fresh = op.user;
    fresh.AccountName = TWideStr::FromUtf8(account);
    fresh.PasswordHash = TWideStr::FromUtf8(NewPasswordHash(account, op.password));
    fresh.SecureEmail = TWideStr::FromUtf8(LowerCase(op.user.SecureEmail.ToUtf8()));
    // A new account never starts with a ban reason, even when wTLD 5 was sent.
    fresh.BanReason = TWideStr();
    fresh.RegDate = NowUtc();
    fresh.Status = kStatusOffline;
    // The last address is the admin connection's peer, not a user's.
    fresh.LastIP = TWideStr::FromUtf8(peer_address_);
    return finish(env.base.AddAccount(fresh) == 0 ? TResult::kDone : TResult::kUnavailable);
  }
  if (!found) return finish(TResult::kNotFound);

  switch (code) {
    case TAdminOperCode::kDelete:
      // Sessions are kicked before the delete, so a failed delete still leaves them disconnected;
      // AccountWritten is called only after the base write succeeds.
      env.switchboard.KickAccount(account);
      if (env.base.DeleteAccount(account) != 0) return finish(TResult::kUnavailable);
      env.switchboard.AccountWritten(account);
      return finish(TResult::kDone);
    case TAdminOperCode::kUpdate: {
      if (op.Has(3) && op.password.empty()) return finish(TResult::kBadRequest);
      // An update must change something: a password, the secure email or a detail field; the
      // account alone or a ban reason alone answers kBadRequest.
      if (!op.Has(3) && !op.Has(4) && (op.present & kDetailFieldsMask) == 0) {
        return finish(TResult::kBadRequest);
      }
      if (op.Has(3)) stored.PasswordHash = TWideStr::FromUtf8(NewPasswordHash(account, op.password));
      if (op.Has(4)) stored.SecureEmail = TWideStr::FromUtf8(LowerCase(op.user.SecureEmail.ToUtf8()));
      // stored is the record read by GetAccount, so only the sent fields change.
      CopyPresentFields(op, stored);
      // Live sessions are told of the new data before the base write; on a failed write the reply
      // is kUnavailable and AccountWritten is skipped.
      env.switchboard.AccountDataChanged(stored);
      if (env.base.UpdateAccount(account, stored) != 0) return finish(TResult::kUnavailable);
      env.switchboard.AccountWritten(account);
      return finish(TResult::kDone);
    }
    case TAdminOperCode::kBan:
    case TAdminOperCode::kUnban: {
      // Ban and unban both record the current time and the reason from wTLD 5, which is empty when
      // it was not sent.
      TBanInfo ban;
      ban.Banned = code == TAdminOperCode::kBan ? 1 : 0;
      ban.BanDate = NowUtc();
      ban.BanReason = op.user.BanReason;
      env.switchboard.BanStateChanged(account, ban);
      if (env.base.BanAccount(account, ban) != 0) return finish(TResult::kUnavailable);
      env.switchboard.AccountWritten(account);
      return finish(TResult::kDone);
    }
    case TAdminOperCode::kKick:
      // Kicking only ends the live sessions; the base is not written.
      env.switchboard.KickAccount(account);
      return finish(TResult::kDone);
    case TAdminOperCode::kDetails:
      // Replies with the record as read from the base, through AppendAdminWire.
      return finish(TResult::kDone, &stored);
    case TAdminOperCode::kClearCl:
      env.switchboard.ClearClOfAccount(account);
      return finish(TResult::kDone);
    default:
      return finish(TResult::kBadRequest);
  }
}

// ---- users lists ------------------------------------------------------------------

namespace {

// One source of list entries: the logged-in connections, or the user base
// in registration order (or its reverse).
class TUsersSource {
 public:
  TUsersSource(TAdminEnv& env, TAdminListKind kind) : env_(env), kind_(kind) {}

  // The next entry from position (moved past it) into entry, when given;
  // false at the end.
  bool Next(uint32_t& position, std::string* entry) {
    // Positions below kAdmRemotePositions walk this node's logged-in connections; from
    // kAdmRemotePositions on, they index the other nodes' sessions.
    if (kind_ == TAdminListKind::kLoggedIn) {
      if (position < kAdmRemotePositions) {
        // NextLoggedIn moves position past the connection, so each entry carries the position a
        // following request should start from.
        TTarvoClient* c = env_.switchboard.NextLoggedIn(position);
        if (c != nullptr) {
          if (entry != nullptr) *entry = Entry(position, c->Account(), c, env_.params.NodeId);
          return true;
        }
        // This node's own are done; the other nodes' follow (none alone).
        position = kAdmRemotePositions;
      }
      return NextRemote(position, entry);
    }
    TTarvoUser* user = nullptr;
    // Enumerate moves position itself; its last argument selects reverse registration order for
    // kLastRegistered.
    while (env_.base.Enumerate(position, user, kind_ == TAdminListKind::kLastRegistered)) {
      if (user == nullptr || user->AccountName.empty()) continue;  // an empty slot
      if (entry != nullptr) {
        *entry = Entry(position, *user, env_.switchboard.FindLoggedIn(user->AccountName.ToUtf8()), 0);
      }
      return true;
    }
    return false;
  }

  // Whether another entry follows position (which is not moved).
  bool More(uint32_t position) { return Next(position, nullptr); }

 private:
  // A login on another node, from the service's sessions as last read:
  // what its row tells (address, login time, client), with its node.
  bool NextRemote(uint32_t& position, std::string* entry) {
    // Node 0 has no other nodes, so a logged-in list ends after this node's connections.
    if (env_.params.NodeId == 0) return false;
    // Reads a single session row; position kAdmRemotePositions + 2 asks for the third one.
    const std::vector<TSessionInfo> s = env_.base.ServiceSessions(position - kAdmRemotePositions, 1);
    if (s.empty()) return false;
    // Moved before the entry is built, so, as for local entries, the position sent is the resume
    // point.
    ++position;
    if (entry == nullptr) return true;
    const TSessionInfo& info = s.front();
    // Fields not in the session row keep TUserUser defaults and are still written, such as a login
    // count of 0 and empty names.
    TTarvoUser u;
    u.AccountName = TWideStr(std::u16string_view(info.Account));
    u.LastIP = TWideStr(std::u16string_view(info.Address));
    u.LastLoginDate = info.LoginTime;
    const std::string client = Utf16ToUtf8(std::u16string_view(info.ClientName));
    // In the field order of the local entries: client, then the node.
    std::string tail;
    if (!client.empty()) AppendWtld(tail, kAdmItemClientNameWtld, client);
    if (info.HasClientVersion) {
      AppendWtld(tail, kAdmItemClientVersionWtld,
                 std::string_view(reinterpret_cast<const char*>(info.ClientVersion), 8));
    }
    *entry = Entry(position, u, nullptr, 0) + tail + NodeWtld(info.NodeId);
    return true;
  }

  static std::string NodeWtld(uint32_t node) {
    // Node 0 adds no wTLD.
    return node == 0 ? std::string() : MakeWtld(kAdmItemNodeWtld, DWordToBytes(node));
  }

  static std::string Entry(uint32_t position, const TTarvoUser& u, TTarvoClient* online,
                           uint32_t node) {
    // The field order is fixed: position, account, last address, login count, secure email, nick,
    // first and last name, last login, then the optional client and node fields.
    std::string e = MakeWtld(kAdmItemPositionWtld, DWordToBytes(position));
    AppendWtld(e, kAdmItemAccountWtld, u.AccountName.ToUtf8());
    AppendWtld(e, kAdmItemLastIpWtld, u.LastIP.ToUtf8());
    AppendWtld(e, kAdmItemLoginCountWtld, QWordToBytes(u.LoginCount));
    AppendWtld(e, kAdmItemSecureEmailWtld, u.SecureEmail.ToUtf8());
    AppendWtld(e, kAdmItemNickWtld, u.Nick.ToUtf8());
    AppendWtld(e, kAdmItemFirstNameWtld, u.FirstName.ToUtf8());
    AppendWtld(e, kAdmItemLastNameWtld, u.LastName.ToUtf8());
    // The date goes out as its 64-bit wire value.
    AppendWtld(e, kAdmItemLastLoginWtld, QWordToBytes(static_cast<uint64_t>(DateToWire(u.LastLoginDate))));
    if (online != nullptr) {
      const TStatusInfo& p = online->Presence();
      if (!p.ClientName.empty()) AppendWtld(e, kAdmItemClientNameWtld, p.ClientName);
      // A local client version is sent only when it is exactly 8 bytes.
      if (p.ClientVersion.size() == 8) AppendWtld(e, kAdmItemClientVersionWtld, p.ClientVersion);
    }
    return e + NodeWtld(node);
  }

  TAdminEnv& env_;
  TAdminListKind kind_;
};

}  // namespace

// Sends up to kUsersListPage items per request, each with a more flag and one entry; the client
// resumes from the position in the last entry.
TBexOutcome TTarvoAdminClient::GetUsersList(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {TWtldField::Word(kAdmListKindWtld), TWtldField::DWord(kAdmListStartWtld)};
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<2> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const uint16_t kind = v.U16(0);
  uint32_t position = v.U32(1);
  int event = 0;
  // Kinds outside the three lists leave event at 0.
  switch (static_cast<TAdminListKind>(kind)) {
    case TAdminListKind::kLoggedIn: event = kLogAdmGetConnected; break;
    case TAdminListKind::kRegistered: event = kLogAdmGetRegistered; break;
    case TAdminListKind::kLastRegistered: event = kLogAdmGetLastRegistered; break;
  }
  if (event == 0) {
    // An unknown kind gets one final item whose more wTLD holds kUsersListBadKind instead of 0 or
    // 1; the connection stays open.
    Send(kBexAdmin, kAdmUsersListItem, true, bex.request_id, MakeWtld(kAdmItemMoreWtld, WordToBytes(kUsersListBadKind)));
    return TBexOutcome::Continue();
  }
  Log(event);

  TUsersSource source(owner_.Env(), static_cast<TAdminListKind>(kind));
  const uint32_t start = position;
  uint32_t produced = 0;
  std::string entry;
  while (source.Next(position, &entry)) {
    ++produced;
    // When the connection closes during the walk, the rest is dropped without a final item.
    if (!socket_open_ || closing_) return TBexOutcome::Continue();
    // Probes one entry ahead, so a full page still tells whether more follow; with a page of 50
    // and 120 entries, the 50th item has more = 1 and is marked last.
    const bool more = source.More(position);
    std::string item = MakeWtld(kAdmItemMoreWtld, WordToBytes(more ? 1 : 0));
    item += entry;
    const bool last = !more || produced == kUsersListPage;
    Send(kBexAdmin, kAdmUsersListItem, last, bex.request_id, item);
    if (last) return TBexOutcome::Continue();
  }
  // An empty list still gets one final item, with more = 0 and the start position echoed back.
  if (produced == 0) {
    std::string item = MakeWtld(kAdmItemMoreWtld, WordToBytes(0));
    AppendWtld(item, kAdmItemPositionWtld, DWordToBytes(start));
    Send(kBexAdmin, kAdmUsersListItem, true, bex.request_id, item);
  }
  return TBexOutcome::Continue();
}

}  // namespace korvel
