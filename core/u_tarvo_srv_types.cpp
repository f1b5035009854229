/*
 * Converts account records to and from wTLD lists in two wire forms: the client details form, with
 * its reply and update numberings, and the admin form. kMembers ties each TAccountField to a
 * record member, and std::visit over that member's type picks the encoding, so AppendField and
 * ReadField are the only places that encode or decode values. ForEachWtld walks incoming lists and
 * hands each value to a per-form callback. Readers that fill a whole account parse into a copy and
 * assign it back only on kOk, so a failed read leaves the caller's record untouched.
 */
#include "core/u_tarvo_srv_types.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

using F = TAccountField;

// The record member behind each field; its type decides the encoding
// (TWideStr text, unsigned integer of its width, double date-time).
using TUserMember =
    std::variant<TWideStr TTarvoUser::*, uint8_t TTarvoUser::*, uint16_t TTarvoUser::*,
                 uint32_t TTarvoUser::*, uint64_t TTarvoUser::*, double TTarvoUser::*>;

// Indexed by the numeric value of TAccountField, so entries must follow the enum's order; the
// static_assert below checks only the count, not the order.
constexpr TUserMember kMembers[] = {
    &TTarvoUser::AccountName, &TTarvoUser::SecureEmail,   &TTarvoUser::Nick,
    &TTarvoUser::FirstName,   &TTarvoUser::LastName,      &TTarvoUser::CountryCode,
    &TTarvoUser::RegionState, &TTarvoUser::City,          &TTarvoUser::ZipCode,
    &TTarvoUser::Address,     &TTarvoUser::LangCode,      &TTarvoUser::AddLangCode,
    &TTarvoUser::Gender,      &TTarvoUser::BirthDate,     &TTarvoUser::Homepage,
    &TTarvoUser::About,       &TTarvoUser::Interests,     &TTarvoUser::Email,
    &TTarvoUser::AddEmail,    &TTarvoUser::HomePhone,     &TTarvoUser::WorkPhone,
    &TTarvoUser::CellPhone,   &TTarvoUser::FaxNumber,     &TTarvoUser::PasswordHash,
    &TTarvoUser::RegDate,     &TTarvoUser::Status,        &TTarvoUser::LastLoginDate,
    &TTarvoUser::LastIP,      &TTarvoUser::Banned,        &TTarvoUser::BanDate,
    &TTarvoUser::BanReason,   &TTarvoUser::LoginCount,    &TTarvoUser::HideOnlineInSearch,
    &TTarvoUser::Company,     &TTarvoUser::Department,    &TTarvoUser::Position,
};
static_assert(std::size(kMembers) == kAccountFieldCount);

const TUserMember& Member(F f) { return kMembers[static_cast<size_t>(f)]; }

// The admin wire type is the field's enum value plus 2, e.g. kAccountName (0) gives 0x0002 and
// kPosition (35) gives 0x0025.
constexpr uint32_t AdminType(F f) { return 2 + static_cast<uint32_t>(f); }

struct TWireField {
  uint32_t type;
  F field;
};

// The full details form in the order written; the own-only fields follow the
// account name.
constexpr TWireField kDetailsFull[] = {
    {0x0002, F::kAccountName}, {0x0003, F::kSecureEmail}, {0x0019, F::kHideOnlineInSearch},
    {0x0004, F::kNick},        {0x0005, F::kFirstName},   {0x0006, F::kLastName},
    {0x0007, F::kCountryCode}, {0x0008, F::kRegionState}, {0x0009, F::kCity},
    {0x000A, F::kZipCode},     {0x000B, F::kAddress},     {0x000C, F::kLangCode},
    {0x000D, F::kAddLangCode}, {0x000E, F::kGender},      {0x000F, F::kBirthDate},
    {0x0010, F::kHomepage},    {0x0011, F::kAbout},       {0x0012, F::kInterests},
    {0x0013, F::kEmail},       {0x0014, F::kAddEmail},    {0x0015, F::kHomePhone},
    {0x0016, F::kWorkPhone},   {0x0017, F::kCellPhone},   {0x0018, F::kFaxNumber},
    {0x001A, F::kCompany},     {0x001B, F::kDepartment},  {0x001C, F::kPosition},
};
// Used only for TDetailsForm::kLimited; the reply types match those of the full form.
constexpr TWireField kDetailsLimited[] = {
    {0x0002, F::kAccountName}, {0x0004, F::kNick}, {0x0005, F::kFirstName}, {0x0006, F::kLastName},
};
// Update types are the reply types less this, from the nick on.
constexpr uint32_t kUpdateShift = 2;
// Reply types 0x0002 and 0x0003 (account name, secure e-mail) have no update form, so only types
// from 0x0004 are shifted. For example, nick 0x0004 becomes 2 and position 0x001C becomes 26.
constexpr uint32_t kFirstShiftedReplyType = 0x0004;

// These fields are written only in the requester's own form and are skipped for kOther.
bool IsOwnOnly(F f) { return f == F::kSecureEmail || f == F::kHideOnlineInSearch; }

template <class T>
T LoadBE(const char* p) {
  // The byte goes through unsigned char so it is not sign-extended on its way to T.
  if constexpr (sizeof(T) == 1) return static_cast<T>(static_cast<unsigned char>(*p));
  if constexpr (sizeof(T) == 2) return LoadU16BE(p);
  if constexpr (sizeof(T) == 4) return LoadU32BE(p);
  if constexpr (sizeof(T) == 8) return LoadU64BE(p);
}

template <class T>
void AppendInt(std::string& out, uint32_t type, T v) {
  // Integers are written big-endian at their exact width, so a reader can check that width against
  // the member type.
  char buf[sizeof(T)];
  if constexpr (sizeof(T) == 1) buf[0] = static_cast<char>(v);
  if constexpr (sizeof(T) == 2) StoreU16BE(buf, v);
  if constexpr (sizeof(T) == 4) StoreU32BE(buf, v);
  if constexpr (sizeof(T) == 8) StoreU64BE(buf, v);
  AppendWtld(out, type, std::string_view(buf, sizeof(T)));
}

void AppendField(std::string& out, uint32_t type, const TTarvoUser& u, F f) {
  std::visit(
      [&](auto m) {
        using T = std::remove_cvref_t<decltype(u.*m)>;
        if constexpr (std::is_same_v<T, TWideStr>) {
          AppendWtld(out, type, (u.*m).ToUtf8());
        } else if constexpr (std::is_same_v<T, double>) {
          // Date-times go out as the 8-byte value from DateToWire; ReadField reverses this through
          // int64_t and WireToDate.
          AppendInt(out, type, static_cast<uint64_t>(DateToWire(u.*m)));
        } else {
          AppendInt(out, type, u.*m);
        }
      },
      Member(f));
}

// Stores value into field f of u and returns its text length (0 for numbers);
// nullopt when the width does not fit the field.
std::optional<uint32_t> ReadField(std::string_view value, TTarvoUser& u, F f) {
  return std::visit(
      [&](auto m) -> std::optional<uint32_t> {
        using T = std::remove_cvref_t<decltype(u.*m)>;
        if constexpr (std::is_same_v<T, TWideStr>) {
          u.*m = TWideStr::FromUtf8(value);
          // Returns the UTF-8 byte count as sent, which TextsWithin compares with the limits;
          // numeric members return 0 below.
          return static_cast<uint32_t>(value.size());
        } else if constexpr (std::is_same_v<T, double>) {
          if (value.size() != 8) return std::nullopt;
          u.*m = WireToDate(static_cast<int64_t>(LoadU64BE(value.data())));
          return 0;
        } else {
          // A width that does not match the member's integer type is rejected, e.g. a 2-byte value
          // for a uint32_t member.
          if (value.size() != sizeof(T)) return std::nullopt;
          u.*m = LoadBE<T>(value.data());
          return 0;
        }
      },
      Member(f));
}

// Calls visit(type, value) for each wTLD of data until it returns other than
// kOk. A header or value cut short by the end of the data is malformed; an
// oversize length is reported first, as the framing does.
template <class Visit>
TWireResult ForEachWtld(std::string_view data, Visit&& visit) {
  while (!data.empty()) {
    // A non-empty remainder shorter than the 8-byte type/length header cannot hold a field.
    if (data.size() < 8) return TWireResult::kBadField;
    uint32_t type = LoadU32BE(data.data());
    uint32_t len = LoadU32BE(data.data() + 4);
    if (len > kMaxWtldLen) return TWireResult::kBrokenStream;
    // data.size() is at least 8 here, so the subtraction cannot wrap. For example, 13 bytes
    // holding a header with len 6 leaves 5 value bytes, and 6 > 5 gives kBadField.
    if (len > data.size() - 8) return TWireResult::kBadField;
    TWireResult r = visit(type, data.substr(8, len));
    if (r != TWireResult::kOk) return r;
    // len is widened to size_t before the addition.
    data.remove_prefix(8 + size_t{len});
  }
  return TWireResult::kOk;
}

// Reverse lookup from a reply type to its field, with a linear scan of the full form's table.
std::optional<F> DetailsReplyField(uint32_t type) {
  for (const auto& w : kDetailsFull) {
    if (w.type == type) return w.field;
  }
  return std::nullopt;
}

}  // namespace

// ---- Client details form ----------------------------------------------------

void AppendDetailsWire(std::string& out, const TTarvoUser& user, TDetailsForm form) {
  if (form == TDetailsForm::kLimited) {
    for (const auto& w : kDetailsLimited) AppendField(out, w.type, user, w.field);
    return;
  }
  for (const auto& w : kDetailsFull) {
    if (form == TDetailsForm::kOther && IsOwnOnly(w.field)) continue;
    AppendField(out, w.type, user, w.field);
  }
}

std::string AccountToDetailsWire(const TTarvoUser& user, TDetailsForm form) {
  std::string out;
  AppendDetailsWire(out, user, form);
  return out;
}

TWireResult DetailsWireToAccount(std::string_view data, TTarvoUser& user) {
  // tmp starts as a copy, so fields absent from data keep their current values.
  TTarvoUser tmp = user;
  TWireResult r = ForEachWtld(data, [&](uint32_t type, std::string_view value) {
    std::optional<F> f = DetailsReplyField(type);
    // A type outside the details form is skipped, but a known type with the wrong width fails the
    // whole read.
    if (f && !ReadField(value, tmp, *f)) return TWireResult::kBadField;
    return TWireResult::kOk;
  });
  if (r == TWireResult::kOk) user = std::move(tmp);
  return r;
}

std::optional<TAccountField> DetailsUpdateField(uint32_t type) {
  for (const auto& w : kDetailsFull) {
    // Maps update type t to the field whose reply type is t + 2. The guard keeps types 0 and 1
    // from mapping to account name or secure e-mail.
    if (w.type >= kFirstShiftedReplyType && w.type - kUpdateShift == type) return w.field;
  }
  return std::nullopt;
}

bool TDetailsUpdate::TextsWithin(uint32_t max_field, uint32_t max_about) const {
  for (size_t i = 0; i < kAccountFieldCount; ++i) {
    // Fields that were not sent keep TextLen 0, so they always pass.
    uint32_t limit = static_cast<F>(i) == F::kAbout ? max_about : max_field;
    if (TextLen[i] > limit) return false;
  }
  return true;
}

TWireResult ReadDetailsUpdate(std::string_view data, TDetailsUpdate& upd) {
  // Resetting first clears Present, TextLen and Values left over from an earlier request.
  upd = TDetailsUpdate{};
  return ForEachWtld(data, [&](uint32_t type, std::string_view value) {
    // The account and transport-item types are checked before the field mapping, and any other
    // unmapped type is an error.
    if (type == kDetailsUpdateAccountWtld) {
      upd.Account = std::string(value);
      return TWireResult::kOk;
    }
    if (type == kTransportItemWtld) {
      if (value.size() != 4) return TWireResult::kBadField;
      upd.TransportItem = LoadU32BE(value.data());
      return TWireResult::kOk;
    }
    std::optional<F> f = DetailsUpdateField(type);
    if (!f) return TWireResult::kBadField;
    std::optional<uint32_t> len = ReadField(value, upd.Values, *f);
    if (!len) return TWireResult::kBadField;
    auto i = static_cast<unsigned>(*f);
    // There are 36 fields, so every bit index fits in the 64-bit mask. Sending a field again sets
    // the same bit and overwrites its value and length.
    upd.Present |= uint64_t{1} << i;
    upd.TextLen[i] = *len;
    return TWireResult::kOk;
  });
}

void ApplyDetailsUpdate(const TDetailsUpdate& upd, TTarvoUser& user) {
  for (size_t i = 0; i < kAccountFieldCount; ++i) {
    auto f = static_cast<F>(i);
    if (!upd.Has(f)) continue;
    // Copies member by member from Values, only for fields whose Present bit is set.
    std::visit([&](auto m) { user.*m = upd.Values.*m; }, Member(f));
  }
}

// ---- Admin form -------------------------------------------------------------

void AppendAdminWire(std::string& out, const TTarvoUser& user) {
  for (size_t i = 0; i < kAccountFieldCount; ++i) {
    auto f = static_cast<F>(i);
    // Writes every field in enum order, so the types run 0x0002 upward without gaps.
    AppendField(out, AdminType(f), user, f);
  }
}

std::string AccountToAdminWire(const TTarvoUser& user) {
  std::string out;
  AppendAdminWire(out, user);
  return out;
}

TWireResult AdminWireToAccount(std::string_view data, TTarvoUser& user) {
  TTarvoUser tmp = user;
  TWireResult r = ForEachWtld(data, [&](uint32_t type, std::string_view value) {
    // Types outside 0x0002..0x0025 are skipped, not treated as errors.
    if (type < AdminType(F::kAccountName) || type > AdminType(F::kPosition)) return TWireResult::kOk;
    // Unlike the details form, 0x0019 here is 25 - 2 = 23, which is kPasswordHash and not
    // kHideOnlineInSearch.
    auto f = static_cast<F>(type - AdminType(F::kAccountName));
    return ReadField(value, tmp, f) ? TWireResult::kOk : TWireResult::kBadField;
  });
  if (r == TWireResult::kOk) user = std::move(tmp);
  return r;
}

}  // namespace korvel
