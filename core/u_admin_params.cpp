/*
 * Holds the table of admin parameters and the lookups and conversions built on it. kParams is
 * indexed by wTLD number minus one, which static_asserts prove at compile time together with the
 * homes of the specially named numbers; FindAdminParam and the other lookups rely on that layout.
 * Names map to rows and back through the settings key, with a "Section.Key" form for the one key
 * that two rows share. Two fixed lists give the order in which a set request is applied and the
 * order in which the parameters are sent. AdminParamFromText and AdminParamToText convert between
 * text a person types and the wire width that the parameter's kind fixes.
 */
#include "core/u_admin_params.h"

#include <algorithm>
#include <charconv>

#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

using K = TAdminParamKind;
using H = TAdminParamHome;

// Indexed by wTLD number - 1.
constexpr TAdminParamDef kParams[] = {
    {1, K::kText, H::kServer, "BaseDir"},
    {2, K::kDWord, H::kServer, "PortMain"},
    {3, K::kDWord, H::kServer, "PortAdmin"},
    {4, K::kByte, H::kNone, "Reserved4"},
    {5, K::kByte, H::kNone, "Reserved5"},
    {6, K::kByte, H::kServer, "StartMain"},
    {7, K::kByte, H::kServer, "StartAdmin"},
    {8, K::kByte, H::kServer, "AdminKeyChange"},
    {9, K::kDWord, H::kServer, "AdminKeySecs"},
    {10, K::kDWord, H::kServer, "MaxClientsCount"},
    {11, K::kDWord, H::kRunTime, "UsersOnline"},
    {12, K::kDWord, H::kRunTime, "AccountsRegistered"},
    {13, K::kDWord, H::kServer, "AuthTimeout"},
    {14, K::kDWord, H::kServer, "PingPongSecs"},
    {15, K::kDWord, H::kServer, "MaxAccNameLen"},
    {16, K::kDWord, H::kServer, "MaxGroupsCount"},
    {17, K::kDWord, H::kServer, "MaxGroupNameLen"},
    {18, K::kDWord, H::kServer, "MaxContactsCount"},
    {19, K::kDWord, H::kServer, "MaxContactNameLen"},
    {20, K::kDWord, H::kServer, "MaxAuthReasonLen"},
    {21, K::kDWord, H::kServer, "MaxStatusNameLen"},
    {22, K::kDWord, H::kServer, "MaxStatusPicDescLen"},
    {23, K::kDWord, H::kServer, "MaxClientNameLen"},
    {24, K::kDWord, H::kServer, "MaxCapsCount"},
    {25, K::kDWord, H::kServer, "MaxMsgDataLen"},
    {26, K::kDWord, H::kServer, "MaxDetailsFieldLen"},
    {27, K::kDWord, H::kServer, "MaxAboutFieldLen"},
    {28, K::kDWord, H::kServer, "MaxAvatarFileSize"},
    {29, K::kText, H::kBanList, "BanList"},
    {30, K::kByte, H::kServer, "RegistrationEnabled"},
    {31, K::kText, H::kServer, "RegistrationURL"},
    {32, K::kText, H::kServer, "RegAllowedChars"},
    {33, K::kText, H::kServer, "RegDisallowedFirst"},
    {34, K::kText, H::kServer, "RegDisallowedLast"},
    {35, K::kDWord, H::kServer, "RegMinAccNameLen"},
    {36, K::kText, H::kServer, "PassReminderURL"},
    {37, K::kText, H::kServer, "LogsDir"},
    {38, K::kByte, H::kServer, "LogMain"},
    {39, K::kByte, H::kServer, "LogAdmin"},
    {40, K::kText, H::kServer, "SecureEmailPassChangeURL"},
    {41, K::kByte, H::kServer, "AllowChangeSecEmail"},
    {42, K::kByte, H::kServer, "AllowChangePassword"},
    {43, K::kDWord, H::kServer, "PortMainOpt1"},
    {44, K::kDWord, H::kServer, "PortMainOpt2"},
    {45, K::kBytes, H::kGeneralCl, "GeneralContactList"},
    {46, K::kByte, H::kFt, "FileTransferEnabled"},
    {47, K::kByte, H::kFt, "FTProxiedEnabled"},
    {48, K::kText, H::kFt, "FTProxyHost"},
    {49, K::kDWord, H::kFt, "FTProxyPort"},
    {50, K::kDWord, H::kFt, "FTProxyLimit"},
    {51, K::kByte, H::kFt, "FTProxyLog"},
    {52, K::kDWord, H::kFt, "MaxClientsCount"},
    {53, K::kByte, H::kServer, "ShowClientsIPs"},
    {54, K::kByte, H::kServer, "DisableAntiFlood"},
    {55, K::kByte, H::kServer, "FastMultipleMsgs"},
    {56, K::kByte, H::kServer, "ClearUsersClOnGenUpd"},
    {57, K::kByte, H::kServer, "DisallowUpdGenCL"},
    {58, K::kByte, H::kServer, "AutoRemoveAuth"},
    {59, K::kDWord, H::kServer, "MaxTranspCountPerAcc"},
    {60, K::kDWord, H::kServer, "MaxNotesCount"},
    {61, K::kDWord, H::kServer, "MaxNoteNameLen"},
    {62, K::kDWord, H::kServer, "MaxNoteTextLen"},
    {63, K::kByte, H::kServer, "StartMainSSL"},
    {64, K::kDWord, H::kServer, "PortMainSSL"},
    {65, K::kDWord, H::kServer, "PortMainOpt1SSL"},
    {66, K::kDWord, H::kServer, "PortMainOpt2SSL"},
    {67, K::kByte, H::kServer, "RegSecEmailRequired"},
    {68, K::kByte, H::kServer, "WinDomainAuth"},
    // Why the user base cannot keep changes right now; empty when it can.
    {69, K::kText, H::kRunTime, "SaveProblem"},
    // The address of the plain admin listener ("" = every address).
    {70, K::kText, H::kServer, "AdminBindAddress"},
    // The browser port: its two listeners, the pages it accepts, its
    // pings, the proxies it believes.
    {71, K::kDWord, H::kServer, "PortWeb"},
    {72, K::kDWord, H::kServer, "PortWebSSL"},
    {73, K::kText, H::kServer, "WebOrigins"},
    {74, K::kDWord, H::kServer, "WebPingSecs"},
    {75, K::kText, H::kServer, "TrustedProxies"},
    // The live nodes of the service, one line each; empty for a server
    // that runs alone.
    {76, K::kText, H::kRunTime, "ClusterNodes"},
};
// Tied to kAdminParamCount by the static_assert, so a row added without raising that count fails
// to compile.
constexpr size_t kParamCount = sizeof(kParams) / sizeof(kParams[0]);
static_assert(kParamCount == kAdminParamCount, "kAdminParamCount names the table's last wTLD");

// FindAdminParam indexes the table by number, and the named parameters
// must be what their names say.
constexpr bool IndexedByNumber() {
  // Row i must hold wTLD i + 1 (row 0 is BaseDir, 1), so kParams[wtld - 1] is the row for wtld.
  for (size_t i = 0; i < kParamCount; ++i) {
    if (kParams[i].wtld != i + 1) return false;
  }
  return true;
}
static_assert(IndexedByNumber());
// Each named constant must point at a row with the home its meaning needs.
static_assert(kParams[kAdmParamReserved4 - 1].home == H::kNone && kParams[kAdmParamReserved5 - 1].home == H::kNone);
static_assert(kParams[kAdmParamUsersOnline - 1].home == H::kRunTime);
static_assert(kParams[kAdmParamAccountsRegistered - 1].home == H::kRunTime);
static_assert(kParams[kAdmParamBanList - 1].home == H::kBanList);
static_assert(kParams[kAdmParamGeneralCl - 1].home == H::kGeneralCl);
static_assert(kParams[kAdmParamSaveProblem - 1].home == H::kRunTime);
static_assert(kParams[kAdmParamClusterNodes - 1].home == H::kRunTime);

// Every number from 1 to 76 appears exactly once. Port 64 and the admin port come right after
// PortMain, 15 comes before 35 so the check of RegMinAccNameLen sees a new MaxAccNameLen, the
// optional ports follow the main ones, and 45 comes after 56.
constexpr uint32_t kApplyOrder[] = {
    1,  2,  64, 3,  6,  63, 7,  8,  9,  10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 65, 66, 46, 47,
    48, 49, 50, 51, 52, 53, 54, 55, 56, 45, 57, 58, 59, 60, 61, 62, 67, 68, 70, 71, 72, 73, 74, 75,
    // No result, but accepted: kept last so the order covers every number.
    4,  5,  11, 12, 69, 76,
};

// Ascending order, leaving out only 4 and 5, the reserved numbers that are never sent; the
// read-only counters 11, 12, 69 and 76 are included.
constexpr uint32_t kSendOrder[] = {
    1,  2,  3,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75,
    76,
};

// Only the two settings-file sections have names; every other home gets "".
const char* SectionName(TAdminParamHome home) {
  switch (home) {
    case H::kServer: return "Server";
    case H::kFt: return "FileTransferServer";
    default: return "";
  }
}

// Counts the rows whose key matches, ignoring letter case, by scanning the whole table. In this
// table, MaxClientsCount (rows 10 and 52) is the only key held by two rows.
bool KeyShared(const TAdminParamDef& def) {
  int n = 0;
  for (const TAdminParamDef& d : kParams) n += SameTextNoCase(d.key, def.key) ? 1 : 0;
  return n > 1;
}

}  // namespace

std::span<const TAdminParamDef> AdminParams() { return kParams; }

const TAdminParamDef* FindAdminParam(uint32_t wtld) {
  if (wtld == 0 || wtld > kParamCount) return nullptr;
  return &kParams[wtld - 1];
}

// With a dot, both the section and the key must match. Without one, the first row wins, so
// "MaxClientsCount" gives 10.
const TAdminParamDef* FindAdminParamByName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view section = name.substr(0, dot);
    const std::string_view key = name.substr(dot + 1);
    for (const TAdminParamDef& d : kParams) {
      if (SameTextNoCase(SectionName(d.home), section) && SameTextNoCase(d.key, key)) return &d;
    }
    return nullptr;
  }
  // The first with the key: the server's own comes before the relay's.
  for (const TAdminParamDef& d : kParams) {
    if (SameTextNoCase(d.key, name)) return &d;
  }
  return nullptr;
}

std::string AdminParamName(const TAdminParamDef& def) {
  // Only a file-transfer row with a shared key gets a prefix: 52 becomes
  // "FileTransferServer.MaxClientsCount", which FindAdminParamByName resolves back to 52.
  if (def.home == H::kFt && KeyShared(def)) return std::string(SectionName(def.home)) + "." + def.key;
  return def.key;
}

std::span<const uint32_t> AdminParamApplyOrder() { return kApplyOrder; }
std::span<const uint32_t> AdminParamSendOrder() { return kSendOrder; }

bool AdminParamHasResult(uint32_t wtld) {
  const TAdminParamDef* def = FindAdminParam(wtld);
  // False for unknown numbers and for the kNone and kRunTime homes, that is 4, 5, 11, 12, 69 and
  // 76, the same numbers kApplyOrder keeps last.
  return def != nullptr && def->home != H::kNone && def->home != H::kRunTime;
}

bool AdminParamIsNodeLocal(uint32_t wtld) {
  switch (wtld) {
    case 1:   // the data directory
    case 2: case 3: case 6: case 7: case 43: case 44:  // the ports and which of them listen
    // Both plain and TLS listeners count, along with the admin bind address 70 and the browser
    // ports 71 and 72. The browser's origins, ping and proxies (73 to 75) fall to false.
    case 63: case 64: case 65: case 66: case 70: case 71: case 72:
    case 8: case 9:  // the admin key is each node's own
    case 37:  // the log directory
      return true;
    default:
      return false;
  }
}

bool AdminParamFromText(const TAdminParamDef& def, std::string_view text, std::string& wire) {
  switch (def.kind) {
    case K::kByte: {
      // Trimmed and lowercased first, so " ON " gives byte 1. Any other number, such as "2", is
      // refused.
      const std::string t = LowerCase(Trim(text));
      if (t == "1" || t == "on" || t == "true" || t == "yes") {
        wire = ByteToBytes(1);
      } else if (t == "0" || t == "off" || t == "false" || t == "no") {
        wire = ByteToBytes(0);
      } else {
        return false;
      }
      return true;
    }
    case K::kDWord: {
      const std::string t = Trim(text);
      uint32_t v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // Refuses a sign, trailing text such as "7023x", and values above 32 bits such as
      // "4294967296", which from_chars reports as out of range.
      if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return false;
      wire = DWordToBytes(v);
      return true;
    }
    case K::kText:
    case K::kBytes:
      // Copied unchanged, so this never fails; UTF-8 validity is not checked.
      wire.assign(text);
      return true;
  }
  // Reached only for a kind outside the enum.
  return false;
}

std::string AdminParamToText(const TAdminParamDef& def, std::string_view wire) {
  switch (def.kind) {
    case K::kByte:
      // A wrong width gives "?" rather than a number.
      return wire.size() == 1 ? std::to_string(static_cast<unsigned char>(wire[0])) : "?";
    case K::kDWord:
      // Read big-endian: bytes 00 00 1B 6F give "7023".
      return wire.size() == 4 ? std::to_string(LoadU32BE(wire.data())) : "?";
    case K::kText:
      return SanitizeUtf8(wire);
    case K::kBytes:
      return BytesToHex(wire);
  }
  return "?";
}

}  // namespace korvel
