// Family 0x0005 on a logged-in connection: the public details of accounts,
// updates of the own details, the directory search, and changes of the own
// secure e-mail and password. Details of strangers and searches count
// against the details counter, every change against the change counter.
#include <openssl/crypto.h>

#include <algorithm>

#include "core/u_ext_const.h"
#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_srv_types.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/ext/u_ext_tp_details.h"
#include "server/contacts/u_presence_rules.h"
#include "server/session/u_tarvo_client.h"

namespace korvel {

namespace {

// Details reply results.
constexpr uint16_t kDetailsFound = 0;
constexpr uint16_t kDetailsNotFound = 1;
constexpr uint16_t kDetailsRefused = 2;
constexpr uint16_t kDetailsBaseError = 3;

// Update and change-secure results.
constexpr uint16_t kChangeDone = 0;
constexpr uint16_t kChangeRefused = 1;
constexpr uint16_t kChangeCounter = 2;
constexpr uint16_t kChangeNotAllowed = 3;

// Search results.
constexpr uint16_t kSearchHit = 0;
constexpr uint16_t kSearchNoHit = 1;
constexpr uint16_t kSearchBadRequest = 2;
constexpr uint16_t kSearchCounter = 3;

// The user base answers at most this many hits per search request.
constexpr size_t kMaxSearchHits = 30;
constexpr uint32_t kMaxSecretLen = 1024;
// Library code of an account without an entry.
constexpr uint16_t kBaseNotFound = 4;

bool Blank(std::string_view text) { return Trim(text).empty(); }

// The fields of a details update as the transport family numbers them.
std::string TransportDetailsFields(std::string_view data) {
  std::string out;
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) {
    if (const uint32_t type = UpdateToTransportWtld(item.type)) AppendWtld(out, type, item.value);
  }
  return out;
}

std::string ResultWtld(uint16_t result) { return MakeWtld(0x0001, WordToBytes(result)); }

// ---- search ----------------------------------------------------------------------

// A search hit as the reply carries it.
struct THit {
  std::string account, nick, first_name, last_name;
  uint8_t gender = 0, age = 0;
  bool online = false;
};

// Where each field of a search request is among the values read: the
// criteria in wTLD order (wTLD n at n - 1), then the transport item.
enum TSearchField : size_t {
  kSfAccount,
  kSfEmail,
  kSfNick,
  kSfFirstName,
  kSfLastName,
  kSfCountry,
  kSfCity,
  kSfLanguage,
  kSfGender,
  kSfMinAge,
  kSfMaxAge,
  kSfZodiac,
  kSfInterests,
  kSfOnlineOnly,
  kSfTransportItem,
  kSfCount,
};
static_assert(kSfAccount + 1 == kSearchAccountWtld && kSfOnlineOnly + 1 == kSearchOnlineOnlyWtld);
using TSearchValues = TWtldValues<kSfCount>;

TWtldResult ReadSearch(std::string_view data, const TUserDirectoryParams& p, TSearchValues& v) {
  const uint32_t max_field = p.MaxDetailsFieldLen;
  const TWtldField fields[kSfCount] = {
      TWtldField::Text(kSearchAccountWtld, 0, p.MaxAccNameLen),
      TWtldField::Text(kSearchEmailWtld, 0, max_field),
      TWtldField::Text(kSearchNickWtld, 0, max_field),
      TWtldField::Text(kSearchFirstNameWtld, 0, max_field),
      TWtldField::Text(kSearchLastNameWtld, 0, max_field),
      TWtldField::Word(kSearchCountryWtld),
      TWtldField::Text(kSearchCityWtld, 0, max_field),
      TWtldField::Word(kSearchLanguageWtld),
      TWtldField::Byte(kSearchGenderWtld),
      TWtldField::Byte(kSearchMinAgeWtld),
      TWtldField::Byte(kSearchMaxAgeWtld),
      TWtldField::Byte(kSearchZodiacWtld),
      TWtldField::Text(kSearchInterestsWtld, 0, max_field),
      TWtldField::Flag(kSearchOnlineOnlyWtld),
      TWtldField::DWord(kTransportItemWtld),
  };
  const TWtldSpec spec{fields};
  return ReadWtlds(data, spec, v);
}

// One kind of search only (by account, by e-mail or by criteria), a
// non-blank account, a valid e-mail, and both ages or neither, in order.
bool SearchWellFormed(const TSearchValues& v) {
  bool by_criteria = false;
  for (size_t i = kSfNick; i <= kSfOnlineOnly; ++i) by_criteria = by_criteria || v.Has(i);
  const int kinds = int{v.Has(kSfAccount)} + int{v.Has(kSfEmail)} + int{by_criteria};
  if (kinds > 1) return false;
  if (v.Has(kSfAccount) && Blank(v.Bytes(kSfAccount))) return false;
  if (v.Has(kSfEmail) && !IsValidEmail(v.Bytes(kSfEmail))) return false;
  if (v.Has(kSfMinAge) != v.Has(kSfMaxAge)) return false;
  if (!v.Has(kSfMinAge)) return true;
  const uint8_t min_age = v.U8(kSfMinAge), max_age = v.U8(kSfMaxAge);
  return min_age != 0 && max_age != 0 && max_age >= min_age;
}

// The criteria as the transport family carries them: criterion wTLD n goes
// as wTLD n + 1; the account alone, else the e-mail alone, else every
// criterion that is set (numbers only when not 0). Empty when none is set.
std::string TransportSearchFields(const TSearchValues& v) {
  auto wtld = [](size_t field) { return static_cast<uint32_t>(field + 2); };
  std::string f;
  if (v.Has(kSfAccount)) {
    AppendWtld(f, wtld(kSfAccount), v.Text(kSfAccount));
    return f;
  }
  if (v.Has(kSfEmail)) {
    AppendWtld(f, wtld(kSfEmail), v.Text(kSfEmail));
    return f;
  }
  for (size_t i : {kSfNick, kSfFirstName, kSfLastName}) {
    if (v.Has(i)) AppendWtld(f, wtld(i), v.Text(i));
  }
  if (v.U16(kSfCountry) != 0) AppendWtld(f, wtld(kSfCountry), WordToBytes(v.U16(kSfCountry)));
  if (v.Has(kSfCity)) AppendWtld(f, wtld(kSfCity), v.Text(kSfCity));
  if (v.U16(kSfLanguage) != 0) AppendWtld(f, wtld(kSfLanguage), WordToBytes(v.U16(kSfLanguage)));
  for (size_t i : {kSfGender, kSfMinAge, kSfMaxAge, kSfZodiac}) {
    if (v.U8(i) != 0) AppendWtld(f, wtld(i), ByteToBytes(v.U8(i)));
  }
  if (v.Has(kSfInterests)) AppendWtld(f, wtld(kSfInterests), v.Text(kSfInterests));
  if (v.Has(kSfOnlineOnly)) AppendWtld(f, wtld(kSfOnlineOnly), {});
  return f;
}

// What tells one search from another: the MD5 (upper-case hex) of its texts
// and the decimal forms of its numbers in field order.
std::string SearchKey(const TSearchValues& v) {
  std::string text;
  for (size_t i : {kSfAccount, kSfEmail, kSfNick, kSfFirstName, kSfLastName}) text += v.Bytes(i);
  text += std::to_string(v.U16(kSfCountry));
  text += v.Bytes(kSfCity);
  for (size_t i : {kSfLanguage, kSfGender, kSfMinAge, kSfMaxAge, kSfZodiac}) text += std::to_string(v.U32(i));
  text += v.Bytes(kSfInterests);
  text += v.Has(kSfOnlineOnly) ? "True" : "False";
  return Md5Hex(text);
}

TSearchRequest SearchRequestOf(const TSearchValues& v) {
  TSearchRequest req;
  req.Account = TWideStr::FromUtf8(v.Text(kSfAccount));
  req.Email = TWideStr::FromUtf8(v.Text(kSfEmail));
  req.Nick = TWideStr::FromUtf8(v.Text(kSfNick));
  req.FirstName = TWideStr::FromUtf8(v.Text(kSfFirstName));
  req.LastName = TWideStr::FromUtf8(v.Text(kSfLastName));
  req.Country = v.U16(kSfCountry);
  req.City = TWideStr::FromUtf8(v.Text(kSfCity));
  req.Language = v.U16(kSfLanguage);
  req.Gender = v.U8(kSfGender);
  req.MinAge = v.U8(kSfMinAge);
  req.MaxAge = v.U8(kSfMaxAge);
  req.Zodiac = v.U8(kSfZodiac);
  req.Interests = TWideStr::FromUtf8(v.Text(kSfInterests));
  req.OnlineOnly = v.Has(kSfOnlineOnly) ? 1 : 0;
  return req;
}

// One page of hits from cursor on; cursor and total are the user base's.
std::vector<THit> SearchHits(TTarvoBase& base, const TSearchRequest& req, uint32_t& cursor, uint32_t& total) {
  std::vector<THit> hits;
  uint32_t returned = 0;
  TSearchReply reply;
  while (hits.size() < kMaxSearchHits && base.SearchNext(cursor, total, reply, req, returned)) {
    hits.push_back({reply.Account.ToUtf8(), reply.Nick.ToUtf8(), reply.FirstName.ToUtf8(),
                    reply.LastName.ToUtf8(), reply.Gender, reply.Age, reply.Online != 0});
  }
  return hits;
}

// Whether viewer may see account online by the rules of presence. A login
// on another node of the service is judged by the same rule from what that
// node wrote of it (its status, its list's privacy type for the viewer),
// read without waiting.
bool ShownOnlineTo(const TTarvoClient& viewer, TSwitchboard& switchboard, TTarvoBase& base,
                   const std::string& account) {
  const TTarvoClient* c = switchboard.FindLoggedIn(account);
  if (c == &viewer) return true;
  if (c == nullptr) {
    uint32_t status = 0, node = 0;
    uint8_t privacy = kPrivacyNone;
    if (!base.RemotePresence(LowerCase(account), viewer.AccountKey(), status, privacy, node)) {
      return false;
    }
    return MaySeePresence(privacy, status);
  }
  if (!c->LoggedIn() || c->Closing()) return false;
  const TTarvoItem* back = c->ContactList().FindContactByKey(viewer.AccountKey());
  return MaySeePresence(back ? back->privacy : kPrivacyNone, c->Presence().Status);
}

// One search reply; the last one also ends the results with the total.
std::string HitWtlds(const THit& h, bool last, uint32_t total) {
  std::string data = ResultWtld(kSearchHit);
  AppendWtld(data, kHitAccountWtld, h.account);
  AppendWtld(data, kHitNickWtld, h.nick);
  AppendWtld(data, kHitFirstNameWtld, h.first_name);
  AppendWtld(data, kHitLastNameWtld, h.last_name);
  AppendWtld(data, kHitGenderWtld, ByteToBytes(h.gender));
  AppendWtld(data, kHitAgeWtld, ByteToBytes(h.age));
  if (h.online) AppendWtld(data, kHitOnlineWtld, {});
  if (last) {
    AppendWtld(data, kHitEndWtld, {});
    AppendWtld(data, kHitTotalWtld, DWordToBytes(total));
  }
  return data;
}

}  // namespace

TBexOutcome TTarvoClient::HandleDetails(const TBexView& bex) {
  switch (bex.subtype) {
    case kDetParamsRequest: return DetailsParams(bex);
    case kDetRequest: return DetailsRequest(bex);
    case kDetUpdate: return DetailsUpdate(bex);
    case kDetSearch: return DetailsSearch(bex);
    case kDetChangeSecure: return DetailsChangeSecure(bex);
    default: return TBexOutcome::Close(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
  }
}

TBexOutcome TTarvoClient::DetailsParams(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  const TUserDirectoryParams& p = env_.params.TarvoParams.UserDirectory;
  std::string data = MakeWtld(0x0001, DWordToBytes(p.MaxAccNameLen));
  AppendWtld(data, 0x0002, DWordToBytes(p.MaxDetailsFieldLen));
  AppendWtld(data, 0x0003, DWordToBytes(p.MaxAboutFieldLen));
  AppendWtld(data, 0x0004, ByteToBytes(p.AllowChangeSecEmail ? 1 : 0));
  AppendWtld(data, 0x0005, ByteToBytes(p.AllowChangePassword ? 1 : 0));
  if (!Blank(p.SecureEmailPassChangeURL)) AppendWtld(data, 0x0006, p.SecureEmailPassChangeURL);
  Send(kBexDetails, kDetParams, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

// ---- details of an account ----------------------------------------------------

TBexOutcome TTarvoClient::DetailsRequest(const TBexView& bex) {
  const TWtldField fields[] = {
      TWtldField::Text(0x0001, 1, env_.params.TarvoParams.UserDirectory.MaxAccNameLen).Required(),
      TWtldField::DWord(kTransportItemWtld),
  };
  const TWtldSpec spec{fields};
  TWtldValues<2> v;
  if (TWtldResult r = ReadWtlds(bex.data, spec, v); !r.Ok()) return r.Outcome();
  if (Blank(v.Bytes(0))) return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  if (v.Has(1)) {
    if (!HasCapability(presence_.Caps, TCapability::kTransports)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
    // The transport's instance answers with the other network's details.
    return ForwardToTransport(v.U32(1), kTpDetailsRequest, bex.request_id, MakeWtld(2, v.Text(0)));
  }
  const std::string key = LowerCase(v.Text(0));
  auto fail = [&](uint16_t result) {
    std::string data = ResultWtld(result);
    AppendWtld(data, 0x0002, key);
    Send(kBexDetails, kDetReply, true, bex.request_id, data);
    return TBexOutcome::Continue();
  };

  // Authorised contacts may be asked about freely; anybody else (the own
  // account included) counts.
  const TTarvoItem* item = cl_.FindContactByKey(key);
  const bool authorised = item != nullptr && !item->not_authorised;
  if (!authorised && !details_counter_.Check()) return fail(kDetailsRefused);

  std::string data = ResultWtld(kDetailsFound);
  if (key == account_key_) {
    AppendDetailsWire(data, user_, TDetailsForm::kOwn);
  } else {
    TTarvoUser other;
    const uint16_t res = env_.base.GetAccount(key, other);
    if (res == kBaseNotFound) return fail(kDetailsNotFound);
    if (res != 0) return fail(kDetailsBaseError);
    AppendDetailsWire(data, other, authorised ? TDetailsForm::kOther : TDetailsForm::kLimited);
  }
  Send(kBexDetails, kDetReply, true, bex.request_id, data);
  return TBexOutcome::Continue();
}

// ---- own details ------------------------------------------------------------------

TBexOutcome TTarvoClient::DetailsUpdate(const TBexView& bex) {
  const TUserDirectoryParams& p = env_.params.TarvoParams.UserDirectory;
  TDetailsUpdate upd;
  switch (ReadDetailsUpdate(bex.data, upd)) {
    case TWireResult::kOk: break;
    case TWireResult::kBadField: return TBexOutcome::Close(TDisconnectReason::kBadWtld);
    case TWireResult::kBrokenStream: return TBexOutcome::Close(uint16_t{0});
  }
  if (!upd.Account || Blank(*upd.Account) || upd.Account->size() > p.MaxAccNameLen ||
      !upd.TextsWithin(p.MaxDetailsFieldLen, p.MaxAboutFieldLen)) {
    return TBexOutcome::Close(TDisconnectReason::kBadWtld);
  }
  if (upd.TransportItem) {
    if (!HasCapability(presence_.Caps, TCapability::kTransports)) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
    return ForwardToTransport(*upd.TransportItem, kTpUpdateDetails, bex.request_id, TransportDetailsFields(bex.data));
  }
  auto reply = [&](uint16_t result) {
    Send(kBexDetails, kDetUpdateReply, true, bex.request_id, ResultWtld(result));
    return TBexOutcome::Continue();
  };
  if (!change_counter_.Check()) return reply(kChangeCounter);
  if (LowerCase(SanitizeUtf8(*upd.Account)) != account_key_) return reply(kChangeRefused);
  // Stored first: a change the user base cannot keep is refused, and the
  // connection's copy stays as it was.
  TTarvoUser changed = user_;
  ApplyDetailsUpdate(upd, changed);
  if (env_.base.UpdateAccount(account_key_, changed) != 0) return reply(kChangeRefused);
  user_ = std::move(changed);
  return reply(kChangeDone);
}

TBexOutcome TTarvoClient::DetailsChangeSecure(const TBexView& bex) {
  static constexpr TWtldField kFields[] = {
      TWtldField::Text(0x0001),                   // account
      TWtldField::Text(0x0002, 0, kMaxSecretLen),  // current password
      TWtldField::Text(0x0003, 0, kMaxSecretLen),  // new secure e-mail
      TWtldField::Text(0x0004, 0, kMaxSecretLen),  // new password
  };
  static constexpr TWtldSpec kSpec{kFields};
  TWtldValues<4> v;
  if (TWtldResult r = ReadWtlds(bex.data, kSpec, v); !r.Ok()) return r.Outcome();
  const TUserDirectoryParams& p = env_.params.TarvoParams.UserDirectory;
  if (v.Bytes(0).size() > p.MaxAccNameLen) return TBexOutcome::Close(TDisconnectReason::kBadWtld);

  const uint16_t result = [&]() -> uint16_t {
    if (!change_counter_.Check()) return kChangeCounter;
    if (!v.Has(0) || LowerCase(v.Text(0)) != account_key_) return kChangeRefused;
    if (v.Bytes(1).empty()) return kChangeRefused;
    std::string stored;
    Base64Decode(user_.PasswordHash.ToUtf8(), stored);
    std::string given = PasswordHash(account_key_, v.Bytes(1));
    // Through their digests: equal lengths, and a comparison in constant time.
    const std::string a = Md5(stored), b = Md5(given);
    OPENSSL_cleanse(given.data(), given.size());
    if (CRYPTO_memcmp(a.data(), b.data(), a.size()) != 0) return kChangeRefused;
    const bool new_email = v.Has(2), new_password = v.Has(3);
    if (!new_email && !new_password) return kChangeRefused;
    if (new_email && !p.AllowChangeSecEmail) return kChangeNotAllowed;
    if (new_email && !IsValidEmail(v.Bytes(2))) return kChangeRefused;
    if (new_password && !p.AllowChangePassword) return kChangeNotAllowed;
    if (new_password && v.Bytes(3).empty()) return kChangeRefused;
    TTarvoUser changed = user_;
    if (new_email) changed.SecureEmail = TWideStr::FromUtf8(v.Text(2));
    if (new_password) {
      std::string hash = PasswordHash(account_key_, v.Bytes(3));
      changed.PasswordHash = TWideStr::FromUtf8(Base64Encode(hash));
      OPENSSL_cleanse(hash.data(), hash.size());
    }
    // Confirmed only once kept: otherwise the old password stays in force
    // and the client is told so.
    if (env_.base.UpdateAccount(account_key_, changed) != 0) return kChangeRefused;
    user_ = std::move(changed);
    return kChangeDone;
  }();
  Send(kBexDetails, kDetChangeSecureReply, true, bex.request_id, ResultWtld(result));
  return TBexOutcome::Continue();
}

// ---- search --------------------------------------------------------------------------

TBexOutcome TTarvoClient::DetailsSearch(const TBexView& bex) {
  TSearchValues v;
  if (TWtldResult r = ReadSearch(bex.data, env_.params.TarvoParams.UserDirectory, v); !r.Ok()) return r.Outcome();
  if (v.Has(kSfTransportItem) && !HasCapability(presence_.Caps, TCapability::kTransports)) {
    return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
  }
  auto refuse = [&](uint16_t result) {
    std::string data = ResultWtld(result);
    AppendWtld(data, kHitEndWtld, {});
    Send(kBexDetails, kDetSearchReply, true, bex.request_id, data);
    return TBexOutcome::Continue();
  };
  if (!SearchWellFormed(v)) {
    last_search_key_.clear();
    last_search_cursor_ = 0;
    return refuse(kSearchBadRequest);
  }
  if (v.Has(kSfTransportItem)) {
    const std::string f = TransportSearchFields(v);
    if (f.empty()) return TBexOutcome::Close(TDisconnectReason::kNotAllowed);
    return ForwardToTransport(v.U32(kSfTransportItem), kTpSearch, bex.request_id, f);
  }
  if (!details_counter_.Check()) return refuse(kSearchCounter);

  // Repeating the same search pages on from where the last one stopped.
  std::string key = SearchKey(v);
  uint32_t cursor = key == last_search_key_ ? last_search_cursor_ : 0;
  const TSearchRequest req = SearchRequestOf(v);
  uint32_t total = 0;
  std::vector<THit> hits = SearchHits(env_.base, req, cursor, total);
  last_search_key_ = std::move(key);
  last_search_cursor_ = cursor;
  if (closing_) return TBexOutcome::Continue();

  // The online mark follows the rules of presence: an account that hides
  // from this one (its privacy lists, invisibility) is not shown online,
  // and is left out of a search for online accounts altogether.
  for (THit& h : hits) h.online = h.online && ShownOnlineTo(*this, env_.switchboard, env_.base, h.account);
  if (req.OnlineOnly != 0) {
    const size_t before = hits.size();
    std::erase_if(hits, [](const THit& h) { return !h.online; });
    total -= std::min<uint32_t>(total, static_cast<uint32_t>(before - hits.size()));
  }
  if (hits.empty()) return refuse(kSearchNoHit);
  for (size_t i = 0; i < hits.size(); ++i) {
    const bool last = i + 1 == hits.size();
    Send(kBexDetails, kDetSearchReply, last, bex.request_id, HitWtlds(hits[i], last, total));
  }
  return TBexOutcome::Continue();
}

}  // namespace korvel
