// Records the server's objects pass to each other (through the switchboard
// and into the protocol handlers), and the two wire forms of the account
// record: the client details form of family 0x0005 and the admin form of
// family 0xF001.
//
// Texts here are UTF-8 std::string and byte strings raw std::string; dates
// are day counts (0 = none). The records that cross the user database
// library boundary (TTarvoUser, TTarvoAuth, ...) are in u_base_types.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_base_types.h"
#include "core/u_tarvo_const.h"

namespace korvel {

// One routed instant message, acknowledgement, notification, key request or
// reply, or authorisation message; the fields a kind does not use stay empty.
struct TCommonMsg {
  std::string Sender;     // account name; "#" for the administrator
  std::string Recipient;  // account name
  std::string Text;       // reason text of an authorisation request or reply
  uint32_t RequestId = 0;
  // Broadcast: 1 = deliver and store for offline accounts, 2 = logged-in
  // accounts only. Authorisation reply: 1 = granted.
  uint16_t Kind = 0;
  uint32_t MsgId = 0;
  uint32_t MsgType = 0;  // also the key reply type
  std::string Data;      // message data or key data (bytes)
  bool AckRequested = false;
  bool Encrypted = false;
  uint32_t EncType = 0;
  uint32_t NotifType = 0;
  uint32_t NotifValue = 0;
  bool SystemMsg = false;  // administrator's broadcast: delivered even to accounts that ignore "#"
  uint8_t SystemMsgClass = 0;
  bool MultipleMsg = false;  // a copy of a multiple message

  bool operator==(const TCommonMsg&) const = default;
};

// One text to several accounts.
struct TMultipleMsg {
  std::vector<std::string> Recipients;  // at most kMaxMultipleRecipients
  std::string Text;
  std::string Sender;
  uint32_t RequestId = 0;
};

// One file-transfer signalling message.
struct TFileMsg {
  std::string Sender;
  std::string Recipient;
  uint32_t RequestId = 0;
  uint64_t TransferId = 0;
  uint16_t ReplyCode = 0;
  uint32_t FileCount = 0;
  uint64_t TotalSize = 0;
  std::string FileName;
  std::string Host1;
  uint32_t Port1 = 0;
  std::string Host2;
  uint32_t Port2 = 0;

  bool operator==(const TFileMsg&) const = default;
};

enum class TLogMsgKind : uint8_t { kMain = 1, kAdmin = 2 };

// One event-log line requested through the switchboard.
struct TLogMsg {
  TLogMsgKind Kind = TLogMsgKind::kMain;
  uint32_t OpCode = 0;  // event number of the log writer
  std::string Address;
  std::string AccountName;
};

// Presence of one logged-in account (or transport contact) as others see it.
struct TStatusInfo {
  std::string AccountName;
  uint32_t Status = kStatusOnline;
  std::string StatusName;
  uint32_t StatusPicNum = 0;
  std::string StatusPicId;  // 16 bytes or empty
  std::string StatusPicDesc;
  std::string Caps;  // stored capability list (see NormalizeCapabilities)
  uint16_t ClientType = 0;  // 0..3
  std::string ClientName;
  std::string ClientVersion;  // 8 bytes or empty
  uint16_t ClientCode = 0;    // 1..78
  double OnlineSince = 0;
  double RegTime = 0;
  std::string AvatarHash;  // 16 bytes or empty
  std::string Address;     // peer address, only when clients' addresses are shown
  std::string ClientText3;  // up to 255 bytes
  std::string ClientText1;  // up to 128 bytes
  std::string ClientText2;  // up to 512 bytes
  uint32_t DetailFlags = 0;  // what this client wants to receive about others
  std::string TransportData;  // transport contacts only
  uint8_t TransportFlag = 0;  // transport contacts only
  uint32_t TransportItemId = 0;

  bool operator==(const TStatusInfo&) const = default;
};

// What a client is told about its own login.
struct TOwnPresInfo {
  std::string AccountName;
  double RegTime = 0;
  double OnlineSince = 0;
  double PrevLoginTime = 0;
  std::string Address;
  std::string PrevAddress;
  uint16_t ExtValue = 0;  // 0 and empty for a client's own login; set for transport accounts
  std::string ExtText;
};

// A registration request.
struct TRegOper {
  std::string AccountName;
  std::string Password;
  std::string SecureEmail;
  std::string AdminKey;
};

// A message delivered to this connection with an acknowledgement request.
struct TAckItem {
  std::string AccountName;  // the sender, lower-cased
  uint32_t MsgId = 0;
};

// One anti-flood counter of a connection.
struct TAntiFlood {
  TFloodKind Kind = TFloodKind::kMessage;
  std::string AccountName;  // the target, lower-cased
  uint32_t Count = 0;
};

// ---- Wire forms of the account record -------------------------------------

// The account fields that travel in the wire forms, declared in the order of
// the admin form, whose wTLD type of a field is 2 + its value.
enum class TAccountField : uint8_t {
  kAccountName, kSecureEmail, kNick, kFirstName, kLastName, kCountryCode,
  kRegionState, kCity, kZipCode, kAddress, kLangCode, kAddLangCode, kGender,
  kBirthDate, kHomepage, kAbout, kInterests, kEmail, kAddEmail, kHomePhone,
  kWorkPhone, kCellPhone, kFaxNumber, kPasswordHash, kRegDate, kStatus,
  kLastLoginDate, kLastIP, kBanned, kBanDate, kBanReason, kLoginCount,
  kHideOnlineInSearch, kCompany, kDepartment, kPosition,
};
constexpr size_t kAccountFieldCount = static_cast<size_t>(TAccountField::kPosition) + 1;

// Outcome of reading a wTLD list.
enum class TWireResult : uint8_t {
  kOk,
  kBadField,      // wrong width, unknown type where none is tolerated, or a
                  // field cut short by the end of the data: reason 9
  kBrokenStream,  // a wTLD length above kMaxWtldLen: close without BYE
};

// Whose details a details reply carries.
enum class TDetailsForm : uint8_t {
  kOwn,      // the requester's own: with secure e-mail and HideOnlineInSearch
  kOther,    // an authorised contact's: the full form without those two
  kLimited,  // anybody else's: account name, nick, first and last name only
};

// Appends the client details form of user (reply numbering, in wire order).
void AppendDetailsWire(std::string& out, const TTarvoUser& user, TDetailsForm form);
std::string AccountToDetailsWire(const TTarvoUser& user, TDetailsForm form);
// Reads a details reply as a client does: fields of the details form replace
// those of user, other types (the result word among them) are skipped.
// A wrong width is an error; user is unchanged unless kOk is returned.
TWireResult DetailsWireToAccount(std::string_view data, TTarvoUser& user);

// The details update request numbering: the reply's types from 0x0004 up,
// less 2 (nick = 2 .. position = 26), plus the account name and the
// transport item id. The secure e-mail has no update form.
constexpr uint32_t kDetailsUpdateAccountWtld = 1;
// The detail that an update wTLD type sets; nullopt for every other type.
std::optional<TAccountField> DetailsUpdateField(uint32_t type);

// A parsed update request. Only the mapping and the fixed widths are checked
// here; the handler checks the account, the text limits and the transport
// item against its settings and the connection.
struct TDetailsUpdate {
  std::optional<std::string> Account;      // type 1, the bytes as sent
  std::optional<uint32_t> TransportItem;   // kTransportItemWtld
  TTarvoUser Values;                       // the sent details; the rest stays default
  uint64_t Present = 0;                    // bit (1 << field) per sent detail
  std::array<uint32_t, kAccountFieldCount> TextLen{};  // UTF-8 bytes as sent; 0 for numbers

  bool Has(TAccountField f) const { return (Present >> static_cast<unsigned>(f)) & 1; }
  // Every sent text within its limit: About within max_about, the others
  // within max_field.
  bool TextsWithin(uint32_t max_field, uint32_t max_about) const;
};
// Reads an update request into upd (reset first). Unknown types and wrong
// widths are errors; a field sent twice keeps the last value.
TWireResult ReadDetailsUpdate(std::string_view data, TDetailsUpdate& upd);
// Copies the sent details into user; every other field keeps its value.
void ApplyDetailsUpdate(const TDetailsUpdate& upd, TTarvoUser& user);

// Appends the admin form: every field, always, types 0x0002..0x0025 in order.
void AppendAdminWire(std::string& out, const TTarvoUser& user);
std::string AccountToAdminWire(const TTarvoUser& user);
// Reads the admin form (the console's side). Unknown types are skipped; a
// wrong width is an error; user is unchanged unless kOk is returned.
TWireResult AdminWireToAccount(std::string_view data, TTarvoUser& user);

}  // namespace korvel
