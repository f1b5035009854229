// The TARVO vocabulary: BEX families and subtypes, disconnect reasons,
// status values, result codes, capabilities and the protocol-wide limits.
//
// Families and subtypes are plain uint16_t constants rather than enums: they
// are compared with the raw header fields in every dispatcher, and a cast at
// each comparison would only add noise. Closed sets of codes are enums.
#pragma once

#include <cstdint>

#include "core/u_base_types.h"   // kStatusOffline lives with the account record
#include "core/u_tarvo_utils.h"  // kBexHeaderSize, kMaxBexDataLen, kMaxWtldLen

namespace korvel {

// ---- BEX families ---------------------------------------------------------

constexpr uint16_t kBexCommon = 0x0001;        // hello, login, registration, BYE, ping, pong
constexpr uint16_t kBexContactList = 0x0002;
constexpr uint16_t kBexPresence = 0x0003;
constexpr uint16_t kBexMessages = 0x0004;
constexpr uint16_t kBexDetails = 0x0005;       // user details and search
constexpr uint16_t kBexAvatars = 0x0006;
constexpr uint16_t kBexFileTransfer = 0x0007;  // signalling on the client port, relay on the FT port
constexpr uint16_t kBexTransports = 0x0008;
constexpr uint16_t kBexExtCommon = 0x1000;     // extension port only
constexpr uint16_t kBexExtTransport = 0x1001;
constexpr uint16_t kBexExtPlugin = 0x1002;
constexpr uint16_t kBexAdmin = 0xF001;         // admin port only

// ---- Subtypes (C = from the client, S = from the server) -------------------

// Family 0x0001.
constexpr uint16_t kCommonHello = 0x0001;          // C
constexpr uint16_t kCommonHelloReply = 0x0002;     // S
constexpr uint16_t kCommonLogin = 0x0003;          // C
constexpr uint16_t kCommonLoginReply = 0x0004;     // S
constexpr uint16_t kCommonBye = 0x0005;            // S
constexpr uint16_t kCommonPing = 0x0006;           // C/S
constexpr uint16_t kCommonPong = 0x0007;           // C/S
constexpr uint16_t kCommonRegister = 0x0008;       // C
constexpr uint16_t kCommonRegisterReply = 0x0009;  // S

// Family 0x0002.
constexpr uint16_t kClParamsRequest = 0x0001;     // C
constexpr uint16_t kClParams = 0x0002;            // S
constexpr uint16_t kClListRequest = 0x0003;       // C
constexpr uint16_t kClList = 0x0004;              // S
constexpr uint16_t kClHashRequest = 0x0005;       // C
constexpr uint16_t kClHash = 0x0006;              // S
constexpr uint16_t kClAddItem = 0x0007;           // C
constexpr uint16_t kClAddReply = 0x0008;          // S
constexpr uint16_t kClDeleteItem = 0x0009;        // C
constexpr uint16_t kClDeleteReply = 0x000A;       // S
constexpr uint16_t kClUpdateItem = 0x000B;        // C
constexpr uint16_t kClUpdateReply = 0x000C;       // S
constexpr uint16_t kClAuthRequest = 0x000D;       // C/S
constexpr uint16_t kClAuthReply = 0x000E;         // C/S
constexpr uint16_t kClAuthRevoke = 0x000F;        // C/S
constexpr uint16_t kClStoredAuthRequest = 0x0010; // C
constexpr uint16_t kClStoredAuthEnd = 0x0011;     // S
constexpr uint16_t kClStoredAuthDelete = 0x0012;  // C
constexpr uint16_t kClItemChanged = 0x0013;       // S
constexpr uint16_t kClBatchBegin = 0x0014;        // S
constexpr uint16_t kClBatchEnd = 0x0015;          // S

// Family 0x0003.
constexpr uint16_t kPresParamsRequest = 0x0001;    // C
constexpr uint16_t kPresParams = 0x0002;           // S
constexpr uint16_t kPresSetClientInfo = 0x0003;    // C
constexpr uint16_t kPresSetStatus = 0x0004;        // C
constexpr uint16_t kPresActivate = 0x0005;         // C
constexpr uint16_t kPresContactOnline = 0x0006;    // S
constexpr uint16_t kPresContactOffline = 0x0007;   // S
constexpr uint16_t kPresInfoRequest = 0x0008;      // C
constexpr uint16_t kPresOwnInfo = 0x0009;          // S
constexpr uint16_t kPresMailNotice = 0x000A;       // S
constexpr uint16_t kPresTransportRequest = 0x000B; // C
constexpr uint16_t kPresTextNotice = 0x000C;       // S

// Family 0x0004.
constexpr uint16_t kMsgParamsRequest = 0x0001;   // C
constexpr uint16_t kMsgParams = 0x0002;          // S
constexpr uint16_t kMsgOfflineRequest = 0x0003;  // C
constexpr uint16_t kMsgOfflineEnd = 0x0004;      // S
constexpr uint16_t kMsgOfflineDelete = 0x0005;   // C
constexpr uint16_t kMsgSend = 0x0006;            // C
constexpr uint16_t kMsgDeliver = 0x0007;         // S: delivered or stored message
constexpr uint16_t kMsgAck = 0x0008;             // C/S
constexpr uint16_t kMsgNotification = 0x0009;    // C/S
constexpr uint16_t kMsgKeyRequest = 0x000A;      // C/S
constexpr uint16_t kMsgKeyReply = 0x000B;        // C/S
constexpr uint16_t kMsgMultiple = 0x000C;        // C

// Family 0x0005.
constexpr uint16_t kDetParamsRequest = 0x0001;       // C
constexpr uint16_t kDetParams = 0x0002;              // S
constexpr uint16_t kDetRequest = 0x0003;             // C
constexpr uint16_t kDetReply = 0x0004;               // S
constexpr uint16_t kDetUpdate = 0x0005;              // C
constexpr uint16_t kDetUpdateReply = 0x0006;         // S
constexpr uint16_t kDetSearch = 0x0007;              // C
constexpr uint16_t kDetSearchReply = 0x0008;         // S, one per hit
constexpr uint16_t kDetChangeSecure = 0x0009;        // C: secure e-mail or password
constexpr uint16_t kDetChangeSecureReply = 0x000A;   // S

// Fields of the search (0x0005/0x0007), in the order its key is made of.
constexpr uint32_t kSearchAccountWtld = 0x0001;     // text; a search by account alone
constexpr uint32_t kSearchEmailWtld = 0x0002;       // text; a search by e-mail alone
constexpr uint32_t kSearchNickWtld = 0x0003;        // text; 0x0003 to 0x000E: by criteria
constexpr uint32_t kSearchFirstNameWtld = 0x0004;   // text
constexpr uint32_t kSearchLastNameWtld = 0x0005;    // text
constexpr uint32_t kSearchCountryWtld = 0x0006;     // word
constexpr uint32_t kSearchCityWtld = 0x0007;        // text
constexpr uint32_t kSearchLanguageWtld = 0x0008;    // word
constexpr uint32_t kSearchGenderWtld = 0x0009;      // byte
constexpr uint32_t kSearchMinAgeWtld = 0x000A;      // byte
constexpr uint32_t kSearchMaxAgeWtld = 0x000B;      // byte
constexpr uint32_t kSearchZodiacWtld = 0x000C;      // byte
constexpr uint32_t kSearchInterestsWtld = 0x000D;   // text
constexpr uint32_t kSearchOnlineOnlyWtld = 0x000E;  // empty

// Fields of a search reply (0x0005/0x0008), one reply per hit.
constexpr uint32_t kHitAccountWtld = 0x0002;    // text
constexpr uint32_t kHitNickWtld = 0x0003;       // text
constexpr uint32_t kHitFirstNameWtld = 0x0004;  // text
constexpr uint32_t kHitLastNameWtld = 0x0005;   // text
constexpr uint32_t kHitGenderWtld = 0x0006;     // byte
constexpr uint32_t kHitAgeWtld = 0x0007;        // byte
constexpr uint32_t kHitOnlineWtld = 0x0008;     // empty, only when online
constexpr uint32_t kHitEndWtld = 0x0009;        // empty, on the last reply
constexpr uint32_t kHitTotalWtld = 0x000A;      // dword, on the last hit: accounts matching

// Family 0x0006.
constexpr uint16_t kAvParamsRequest = 0x0001;  // C
constexpr uint16_t kAvParams = 0x0002;         // S
constexpr uint16_t kAvRequest = 0x0003;        // C
constexpr uint16_t kAvReply = 0x0004;          // S
constexpr uint16_t kAvSet = 0x0005;            // C
constexpr uint16_t kAvSetReply = 0x0006;       // S

// Family 0x0007.
constexpr uint16_t kFtParamsRequest = 0x0001;  // C
constexpr uint16_t kFtParams = 0x0002;         // S
constexpr uint16_t kFtRequest = 0x0003;        // C/S
constexpr uint16_t kFtReply = 0x0004;          // C/S
constexpr uint16_t kFtControl = 0x0005;        // C/S

// Family 0x0008.
constexpr uint16_t kTrListRequest = 0x0001;     // C
constexpr uint16_t kTrList = 0x0002;            // S
constexpr uint16_t kTrInstanceReady = 0x0003;   // S
constexpr uint16_t kTrSettings = 0x0004;        // C
constexpr uint16_t kTrSettingsResult = 0x0005;  // S
constexpr uint16_t kTrManage = 0x0006;          // C
constexpr uint16_t kTrManageResult = 0x0007;    // S
constexpr uint16_t kTrNotice = 0x0008;          // S
constexpr uint16_t kTrData = 0x0009;            // S

// Highest subtype of each family, as announced in the login reply.
constexpr uint16_t kCommonLastSub = kCommonRegisterReply;
constexpr uint16_t kClLastSub = kClBatchEnd;             // 21
constexpr uint16_t kPresLastSub = kPresTextNotice;       // 12
constexpr uint16_t kMsgLastSub = kMsgMultiple;           // 12
constexpr uint16_t kDetLastSub = kDetChangeSecureReply;  // 10
constexpr uint16_t kAvLastSub = kAvSetReply;             // 6
constexpr uint16_t kFtLastSub = kFtControl;              // 5
constexpr uint16_t kTrLastSub = kTrData;                 // 9

// What a successful login reply announces per family, in the order sent:
// the family with its highest subtype, and n of its (family, 1, 1, n)
// descriptor.
struct TFamilyAnnounce {
  uint16_t family;
  uint16_t last_sub;
  uint16_t descriptor_n;
};
inline constexpr TFamilyAnnounce kLoginFamilies[] = {
    {kBexContactList, kClLastSub, 3}, {kBexPresence, kPresLastSub, 5},
    {kBexMessages, kMsgLastSub, 2},   {kBexDetails, kDetLastSub, 1},
    {kBexAvatars, kAvLastSub, 1},     {kBexFileTransfer, kFtLastSub, 1},
    {kBexTransports, kTrLastSub, 2},
};

// ---- Contact-list items (sTLD lists inside family 0x0002) -------------------

// Item types.
constexpr uint16_t kItemGroup = 1;
constexpr uint16_t kItemContact = 2;
constexpr uint16_t kItemTransport = 3;
constexpr uint16_t kItemNote = 4;

// Item properties: sTLD numbers.
constexpr uint16_t kPropGroupName = 0x0001;
constexpr uint16_t kPropAccount = 0x0002;
constexpr uint16_t kPropContactName = 0x0003;
constexpr uint16_t kPropPrivacy = 0x0004;
constexpr uint16_t kPropNotAuthorised = 0x0005;
constexpr uint16_t kPropGeneral = 0x0006;
constexpr uint16_t kPropTransportId = 0x1001;
constexpr uint16_t kPropTransportType = 0x1002;
constexpr uint16_t kPropTransportAccount = 0x1003;
constexpr uint16_t kPropTransportName = 0x1004;
constexpr uint16_t kPropNoteName = 0x2001;
constexpr uint16_t kPropNoteType = 0x2002;
constexpr uint16_t kPropNoteText = 0x2003;
constexpr uint16_t kPropNoteDate = 0x2004;
constexpr uint16_t kPropNoteHash = 0x2005;

// ---- Disconnect reasons (the word of BYE's wTLD 0x0001) ---------------------

enum class TDisconnectReason : uint16_t {
  kNone = 0,  // silent close: no BYE is sent
  kServerShutdown = 1,
  kNewLogin = 2,
  kAccountKicked = 3,
  kBadSequence = 4,  // also socket errors
  kBadType = 5,
  kBadSubtype = 6,
  kBadStep = 7,
  kTimeout = 8,      // authentication or pong
  kBadWtld = 9,
  kNotAllowed = 10,
  kFlooding = 11,
};

// ---- Status values (32-bit) -------------------------------------------------

constexpr uint32_t kStatusOnline = 0;
constexpr uint32_t kStatusInvisible = 1;        // visible only to the own visible list
constexpr uint32_t kStatusInvisibleForAll = 2;
constexpr uint32_t kStatusFfc = 3;
constexpr uint32_t kStatusAtHome = 4;
constexpr uint32_t kStatusAtWork = 5;
constexpr uint32_t kStatusLunch = 6;
constexpr uint32_t kStatusAway = 7;
constexpr uint32_t kStatusNa = 8;
constexpr uint32_t kStatusOccupied = 9;
constexpr uint32_t kStatusDnd = 10;
constexpr uint32_t kStatusLastStandard = kStatusDnd;
constexpr uint32_t kStatusDeveloperFirst = 0x80000000;  // and above: defined by client developers
static_assert(kStatusOffline == 0xFFFF);

// ---- Result codes (wTLD 0x0001 of the replies, word) ------------------------

// Hello reply errors; the server closes after sending one.
enum class THelloError : uint16_t {
  kAccountNotFound = 1,  // also: no account name given
  kServiceUnavailable = 2,
  kBanned = 3,
  kWrongCookie = 4,
  kTooManyClients = 5,
};

// Login reply errors; the server closes after sending one.
enum class TLoginError : uint16_t {
  kAccountInvalid = 1,
  kServiceUnavailable = 2,
  kBanned = 3,
  kWrongPassword = 4,
};

// Register reply results; the server closes after sending any of them.
enum class TRegisterResult : uint16_t {
  kCreated = 0,
  kDisabled = 1,
  kExists = 2,
  kBadName = 3,  // the reply carries the naming rules
  kBadRequest = 4,
  kWrongAdminKey = 5,
  kUnavailable = 6,  // also: too many registrations from the address
  kSecureEmailRequired = 7,
};

// ---- Capabilities the server tests ------------------------------------------

enum class TCapability : uint16_t {
  kMsgType1 = 1,
  kMsgType2 = 2,
  kMsgType3 = 3,
  kEncryption = 4,
  kNotifType1 = 5,
  kAvatars = 6,
  kFileTransfer = 7,
  kTransports = 8,
  kNotifType2 = 9,
  kMailNotices = 10,
};

// ---- Protocol-wide limits ---------------------------------------------------

static_assert(kBexHeaderSize == 17 && kMaxBexDataLen == 131072 && kMaxWtldLen == 131072);

constexpr uint32_t kTransportItemWtld = 0x1001;  // transport item id in client requests
constexpr uint32_t kMaxOfflineMsgs = 50;         // stored per account
constexpr uint32_t kMaxOfflineAuths = 50;        // stored per account
constexpr uint32_t kMaxAckItems = 50;            // per connection; the oldest is forgotten
constexpr uint32_t kMaxMultipleRecipients = 31;

// Anti-flood: per connection, per kind and target account, per window.
enum class TFloodKind : uint8_t {
  kAuth = 1,          // contact-list authorisation messages
  kMessage = 2,       // messages, file transfer requests, replies and controls
  kNotification = 3,
  kKey = 4,           // encryption key requests and replies
};
constexpr uint32_t kAntiFloodWindowSecs = 10;
// Requests allowed per window; 0 for a kind that does not exist.
constexpr uint32_t AntiFloodLimit(TFloodKind kind) {
  switch (kind) {
    case TFloodKind::kAuth: return 3;
    case TFloodKind::kMessage: return 12;
    case TFloodKind::kNotification: return 28;
    case TFloodKind::kKey: return 3;
  }
  return 0;
}

// Request counters of family 0x0005: requests allowed per window (the
// counter is refused once it is above the allowance minus one).
constexpr uint32_t kRequestWindowSecs = 60;
constexpr uint32_t kDetailsRequestsPerWindow = 21;  // details of strangers, and searches
constexpr uint32_t kChangeRequestsPerWindow = 11;   // own details, secure e-mail, password

// Registrations per IP address within one hour of the last one.
constexpr uint32_t kRegistrationsPerAddress = 2;
constexpr uint32_t kRegistrationWindowSecs = 3600;

// ---- Server version ---------------------------------------------------------

struct TVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t release = 0;
  uint16_t build = 0;
  friend constexpr bool operator==(const TVersion&, const TVersion&) = default;
};
constexpr TVersion kServerVersion{1, 0, 48, 1};
constexpr const char* kServerVersionText = "1.0.48.1";

}  // namespace korvel
