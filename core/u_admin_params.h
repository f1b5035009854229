// The admin family (BEX type 0xF001) vocabulary shared by the server's admin
// service and the administrators' tools: subtypes, result codes, and the
// parameter table that ADM_SRV_PARAMS and ADM_SET_NEW_PARAMS share.
//
// A parameter is one wTLD: its number names the setting, its kind fixes its
// wire width. The table also gives the settings file key of each one, so a
// tool can let an administrator say "PortMain=7023" instead of "wTLD 2".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

// ---- Subtypes of family 0xF001 -------------------------------------------------

constexpr uint16_t kAdmLogin = 0x0001;               // console -> server
constexpr uint16_t kAdmLoginReply = 0x0002;          // server -> console
constexpr uint16_t kAdmGetSrvParams = 0x0003;        // console -> server
constexpr uint16_t kAdmSrvParams = 0x0004;           // server -> console
constexpr uint16_t kAdmSetNewParams = 0x0005;        // console -> server
constexpr uint16_t kAdmSetNewParamsReply = 0x0006;   // server -> console
constexpr uint16_t kAdmMsgBroadcast = 0x0007;        // console -> server
constexpr uint16_t kAdmMsgBroadcastReply = 0x0008;   // server -> console
constexpr uint16_t kAdmUserOper = 0x0009;            // console -> server
constexpr uint16_t kAdmUserOperReply = 0x000A;       // server -> console
constexpr uint16_t kAdmUsersCount = 0x000B;          // server -> console, unsolicited
constexpr uint16_t kAdmGetUsersList = 0x000C;        // console -> server
constexpr uint16_t kAdmUsersListItem = 0x000D;       // server -> console
constexpr uint16_t kAdmExtensionsRequest = 0x000E;   // console -> server
constexpr uint16_t kAdmExtensionsReply = 0x000F;     // server -> console
constexpr uint16_t kAdmExtensionUpdate = 0x0010;     // console -> server
constexpr uint16_t kAdmExtensionUpdateReply = 0x0011;  // server -> console

// ---- Login ------------------------------------------------------------------------

constexpr uint16_t kAdmLoginOk = 0;
constexpr uint16_t kAdmLoginWrongKey = 1;
// An admin key: 48 random bytes in Base64, no padding.
constexpr size_t kAdminKeyLen = 64;
// A stored key shorter than this is replaced by a new one at start.
constexpr size_t kAdminKeyMinLen = 8;

// ---- Broadcast (ADM_MSG_BROADCAST) --------------------------------------------------

constexpr uint16_t kBroadcastAll = 1;       // every account; stored for those offline
constexpr uint16_t kBroadcastOnline = 2;    // logged-in accounts only
constexpr uint16_t kBroadcastDropAll = 3;   // no text: drop every client connection
constexpr uint32_t kMaxBroadcastLen = 2048;  // bytes
// Request fields.
constexpr uint32_t kAdmBroadcastModeWtld = 1;   // word
constexpr uint32_t kAdmBroadcastTextWtld = 2;   // raw bytes, passed on unchanged
constexpr uint32_t kAdmBroadcastClassWtld = 3;  // byte, the system message class
constexpr uint16_t kBroadcastDone = 0;
constexpr uint16_t kBroadcastBadRequest = 1;
constexpr uint16_t kBroadcastTooLong = 2;

// ---- User operations (ADM_USER_OPER) -------------------------------------------------

enum class TAdminOperCode : uint16_t {
  kNone = 0,
  kAdd = 1,
  kDelete = 2,
  kUpdate = 3,
  kBan = 4,
  kUnban = 5,
  kKick = 6,
  kDetails = 7,
  kClearCl = 8,
};

enum class TAdminOperResult : uint16_t {
  kDone = 0,
  kBadRequest = 1,
  kNotFound = 2,
  kExists = 3,
  kTooLong = 4,
  kUnavailable = 5,
};

// Request fields of ADM_USER_OPER (the account fields are wTLD 4 to 30).
constexpr uint32_t kAdmOperCodeWtld = 1;
constexpr uint32_t kAdmOperAccountWtld = 2;
constexpr uint32_t kAdmOperPasswordWtld = 3;
constexpr uint32_t kAdmOperSecureEmailWtld = 4;
constexpr uint32_t kAdmOperBanReasonWtld = 5;
constexpr uint32_t kAdmOperMaxPasswordLen = 1024;
constexpr uint32_t kAdmOperMaxSecureEmailLen = 1024;
constexpr uint32_t kAdmOperMaxBanReasonLen = 2048;

// ---- Users lists (ADM_GET_USERS_LIST) --------------------------------------------------

enum class TAdminListKind : uint16_t {
  kLoggedIn = 1,
  kRegistered = 2,
  kLastRegistered = 3,
};
// Request fields.
constexpr uint32_t kAdmListKindWtld = 1;   // word
constexpr uint32_t kAdmListStartWtld = 2;  // dword, the position to go on from
// Fields of an item (ADM_USERS_LIST_ITEM), in the order sent.
constexpr uint32_t kAdmItemMoreWtld = 1;           // word: 1 more follow, 0 the last
constexpr uint32_t kAdmItemPositionWtld = 2;       // dword
constexpr uint32_t kAdmItemAccountWtld = 3;
constexpr uint32_t kAdmItemLastIpWtld = 4;
constexpr uint32_t kAdmItemLoginCountWtld = 5;     // 8 bytes
constexpr uint32_t kAdmItemSecureEmailWtld = 6;
constexpr uint32_t kAdmItemNickWtld = 7;
constexpr uint32_t kAdmItemFirstNameWtld = 8;
constexpr uint32_t kAdmItemLastNameWtld = 9;
constexpr uint32_t kAdmItemLastLoginWtld = 10;     // date
constexpr uint32_t kAdmItemClientNameWtld = 11;    // logged-in users only, when not empty
constexpr uint32_t kAdmItemClientVersionWtld = 12; // logged-in users only, when 8 bytes
// Several nodes as one service: the node the user is logged in on (dword),
// in lists of logged-in users only; a server alone never sends it.
constexpr uint32_t kAdmItemNodeWtld = 13;
// Positions from here on in a list of logged-in users are the other nodes'
// sessions (an index into the service's sessions plus this), after this
// node's own connections.
constexpr uint32_t kAdmRemotePositions = 0x80000000u;
// Items of one answer at most; the console asks again from the last position.
constexpr uint32_t kUsersListPage = 100;
// The more-flag of the single item that answers an unknown list kind.
constexpr uint16_t kUsersListBadKind = 2;

// ---- Extensions -----------------------------------------------------------------------

constexpr uint16_t kExtKindTransport = 1;
constexpr uint16_t kExtKindPlugin = 2;
constexpr uint16_t kExtUpdateApplied = 0;
constexpr uint16_t kExtUpdateRefused = 1;

// ---- Parameters --------------------------------------------------------------------------

enum class TAdminParamKind : uint8_t {
  kByte,   // one byte; 0 or 1 for switches
  kDWord,  // 32-bit big-endian
  kText,   // UTF-8
  kBytes,  // raw
};

// Where a parameter is kept.
enum class TAdminParamHome : uint8_t {
  kServer,    // section Server of "KorvelSrv.ini"
  kFt,        // section FileTransferServer of "KorvelFtc.ini"
  kBanList,   // "banlist.txt"
  kGeneralCl, // "gencl.tvc"
  kRunTime,   // a counter of the running server; read-only
  kNone,      // accepted in a set request and ignored; never sent
};

struct TAdminParamDef {
  uint32_t wtld;
  TAdminParamKind kind;
  TAdminParamHome home;
  // The settings file key; for the others a name of the same style.
  const char* key;
};

// The parameters whose value is not a setting, by wTLD number. The others
// are known by the settings file key the table gives them.
constexpr uint32_t kAdmParamReserved4 = 4;           // accepted in a set request, ignored, never sent
constexpr uint32_t kAdmParamReserved5 = 5;           // as 4
constexpr uint32_t kAdmParamUsersOnline = 11;        // logged-in users; read-only
constexpr uint32_t kAdmParamAccountsRegistered = 12; // registered accounts; read-only
constexpr uint32_t kAdmParamBanList = 29;            // the text of "banlist.txt"
constexpr uint32_t kAdmParamGeneralCl = 45;          // "gencl.tvc" as it is stored
constexpr uint32_t kAdmParamSaveProblem = 69;        // why the user base cannot keep changes; read-only
constexpr uint32_t kAdmParamClusterNodes = 76;       // the live nodes, one line each; read-only

// The parameters are numbered 1 to kAdminParamCount without gaps (69, the
// user base's save problem, is read-only; 70, AdminBindAddress, and 71 to
// 75, the browser port's, and 76, the live nodes, came later).
inline constexpr size_t kAdminParamCount = 76;
// Every parameter, by wTLD number.
std::span<const TAdminParamDef> AdminParams();
// The definition of a wTLD number, or null.
const TAdminParamDef* FindAdminParam(uint32_t wtld);
// By name, any letter case: the key when only one parameter has it (every
// one but MaxClientsCount, which names the server's, as in KorvelSrv.ini),
// or "Section.Key" ("FileTransferServer.MaxClientsCount"). Null when unknown.
const TAdminParamDef* FindAdminParamByName(std::string_view name);
// The name FindAdminParamByName takes back to def.
std::string AdminParamName(const TAdminParamDef& def);

// The order in which a set request's parameters are applied: checks that
// compare two parameters see those applied before them.
std::span<const uint32_t> AdminParamApplyOrder();
// The order of ADM_SRV_PARAMS (45 only when the server has a general list).
std::span<const uint32_t> AdminParamSendOrder();
// Parameters of a set request that get no result (the reserved and the
// read-only ones).
bool AdminParamHasResult(uint32_t wtld);
// Parameters that belong to one node of several (its ports, directories and
// admin key): a change made through one node is not passed to the others.
bool AdminParamIsNodeLocal(uint32_t wtld);

// A parameter value in its wire form from text: "1"/"0" (also "on"/"off",
// "true"/"false", "yes"/"no") for a byte, a decimal for a 32-bit value, the
// text itself for texts and bytes. False when the text does not fit the kind.
bool AdminParamFromText(const TAdminParamDef& def, std::string_view text, std::string& wire);
// The wire value as text: a number for bytes and 32-bit values (a wrong
// width gives "?"), the text for texts, hexadecimal for raw bytes.
std::string AdminParamToText(const TAdminParamDef& def, std::string_view wire);

}  // namespace korvel
