#include "core/u_tarvo_params.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>

#include <utility>

#include "core/u_key_suggest.h"
#include "core/u_program_dir.h"
#include "core/u_settings_list.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// One list of keys serves reading and writing, so the two cannot drift
// apart. A visitor gets (section, key, field, default) per setting, in the
// declaration order of the record; P is the record, const when writing.
template <class P, class V>
void VisitServerKeys(P& p, V& v) {
  auto& t = p.TarvoParams;
  auto& u = t.UserDirectory;
  const char* s = kServerSection;
  v.Bool(kGlobalSection, "ParamsReadOnly", p.ParamsReadOnly, false);
  v.Text(s, "BaseDir", p.BaseDir, "");
  v.U32(s, "PortMain", p.PortMain, 7023);
  v.U32(s, "PortMainOpt1", p.PortMainOpt1, 0);
  v.U32(s, "PortMainOpt2", p.PortMainOpt2, 0);
  v.U32(s, "PortAdmin", p.PortAdmin, 7024);
  v.Bool(s, "StartMain", p.StartMain, true);
  v.Bool(s, "StartAdmin", p.StartAdmin, true);
  v.Text(s, "CurAdminKey", p.CurAdminKey, "");
  v.Bool(s, "AdminKeyChange", p.AdminKeyChange, false);
  v.U32(s, "AdminKeySecs", p.AdminKeySecs, 120);
  v.U32(s, "MaxClientsCount", p.MaxClientsCount, 10000);
  v.U32(s, "AuthTimeout", p.AuthTimeout, 60);
  v.U32(s, "PingPongSecs", p.PingPongSecs, 300);
  v.U32(s, "MaxAccNameLen", p.MaxAccNameLen, 255);
  v.U32(s, "MaxGroupsCount", t.MaxGroupsCount, 4000);
  v.U32(s, "MaxGroupNameLen", t.MaxGroupNameLen, 512);
  v.U32(s, "MaxContactsCount", t.MaxContactsCount, 8000);
  v.U32(s, "MaxContactNameLen", t.MaxContactNameLen, 512);
  v.U32(s, "MaxAuthReasonLen", t.MaxAuthReasonLen, 2048);
  v.Bool(s, "AutoRemoveAuth", t.AutoRemoveAuth, false);
  v.U32(s, "MaxNotesCount", t.MaxNotesCount, 1000);
  v.U32(s, "MaxNoteNameLen", t.MaxNoteNameLen, 255);
  v.U32(s, "MaxNoteTextLen", t.MaxNoteTextLen, 1024);
  v.U32(s, "MaxStatusNameLen", t.MaxStatusNameLen, 128);
  v.U32(s, "MaxStatusPicDescLen", t.MaxStatusPicDescLen, 512);
  v.U32(s, "MaxClientNameLen", t.MaxClientNameLen, 128);
  v.U32(s, "MaxCapsCount", t.MaxCapsCount, 64);
  v.U32(s, "MaxMsgDataLen", t.MaxMsgDataLen, 32768);
  v.Bool(s, "FastMultipleMsgs", t.FastMultipleMsgs, true);
  v.U32(s, "MaxDetailsFieldLen", u.MaxDetailsFieldLen, 512);
  v.U32(s, "MaxAboutFieldLen", u.MaxAboutFieldLen, 2048);
  v.Bool(s, "AllowChangeSecEmail", u.AllowChangeSecEmail, false);
  v.Bool(s, "AllowChangePassword", u.AllowChangePassword, true);
  v.Text(s, "SecureEmailPassChangeURL", u.SecureEmailPassChangeURL, "");
  v.U32(s, "MaxAvatarFileSize", t.MaxAvatarFileSize, 32768);
  v.U32(s, "MaxTranspCountPerAcc", t.MaxTranspCountPerAcc, 5);
  v.Bool(s, "RegistrationEnabled", p.RegistrationEnabled, true);
  v.Text(s, "RegistrationURL", p.RegistrationURL, "");
  v.Text(s, "RegAllowedChars", p.RegAllowedChars, "abcdefghijklmnopqrstuvwxyz0123456789");
  v.Text(s, "RegDisallowedFirst", p.RegDisallowedFirst, "0123456789");
  v.Text(s, "RegDisallowedLast", p.RegDisallowedLast, "");
  v.U32(s, "RegMinAccNameLen", p.RegMinAccNameLen, 3);
  v.Text(s, "PassReminderURL", p.PassReminderURL, "");
  v.Text(s, "LogsDir", p.LogsDir, "");
  v.Bool(s, "LogMain", p.LogMain, true);
  v.Bool(s, "LogAdmin", p.LogAdmin, true);
  v.Bool(s, "ShowClientsIPs", p.ShowClientsIPs, false);
  v.Bool(s, "DisableAntiFlood", p.DisableAntiFlood, false);
  v.Bool(s, "ClearUsersClOnGenUpd", p.ClearUsersClOnGenUpd, false);
  v.Bool(s, "DisallowUpdGenCL", p.DisallowUpdGenCL, false);
  v.Bool(s, "StartMainSSL", p.StartMainSSL, false);
  v.U32(s, "PortMainSSL", p.PortMainSSL, 7033);
  v.U32(s, "PortMainOpt1SSL", p.PortMainOpt1SSL, 0);
  v.U32(s, "PortMainOpt2SSL", p.PortMainOpt2SSL, 0);
  v.Bool(s, "RegSecEmailRequired", p.RegSecEmailRequired, true);
  v.Bool(s, "WinDomainAuth", p.WinDomainAuth, false);
  v.Bool(s, "StartAdminSSL", p.StartAdminSSL, false);
  v.U32(s, "PortAdminSSL", p.PortAdminSSL, 7034);
  v.Bool(s, "JournalSyncEachChange", p.JournalSyncEachChange, false);
  v.Text(s, "BindAddress", p.BindAddress, "");
  v.Text(s, "AdminBindAddress", p.AdminBindAddress, kDefaultAdminBindAddress);
  v.Text(s, "DomainAuthService", p.DomainAuthService, "korvel");
  v.Text(s, "DomainAuthGuest", p.DomainAuthGuest, "nobody");
  v.U32(s, "PortWeb", p.PortWeb, kDefaultPortWeb);
  v.U32(s, "PortWebSSL", p.PortWebSSL, kDefaultPortWebSSL);
  v.Text(s, "WebOrigins", p.WebOrigins, "");
  v.U32(s, "WebPingSecs", p.WebPingSecs, 0);
  v.Text(s, "TrustedProxies", p.TrustedProxies, "");
  v.Text(s, "UserBaseLib", p.UserBaseLib, "KrvBase32.so");
  v.Text(kPgSection, "ConnInfo", p.PgConnInfo, "");
  v.Text(kPgSection, "PasswordFile", p.PgPasswordFile, "");
  v.U32(kPgSection, "StatementTimeout", p.PgStatementTimeout, 2000);
  v.Text(kPgSection, "WorkingSet", p.PgWorkingSet, kPgWorkingSetDefault);
  v.U32(kClusterSection, "NodeId", p.NodeId, 0);
  v.Text(kClusterSection, "NodeHost", p.NodeHost, "");
  v.U32(kClusterSection, "NodePort", p.NodePort, 0);
  v.U32(kClusterSection, "NodePortSSL", p.NodePortSSL, 0);
  v.U32(kClusterSection, "NodePortWeb", p.NodePortWeb, 0);
  v.U32(kClusterSection, "NodePortWebSSL", p.NodePortWebSSL, 0);
  v.Text(kClusterSection, "NatsUrl", p.NatsUrl, "");
}

// FTTodayTransfer is not in this list: only one of the two writers has it.
template <class F, class V>
void VisitFtKeys(F& f, V& v) {
  const char* s = kFtSection;
  v.U32(s, "MaxAccNameLen", f.MaxAccNameLen, 255);
  v.U32(s, "MaxHostIPLen", f.MaxHostIPLen, 1024);
  v.U32(s, "MaxFileNameLen", f.MaxFileNameLen, 255);
  v.U32(s, "MaxFilePathLen", f.MaxFilePathLen, 32767);
  v.Bool(s, "FileTransferEnabled", f.FileTransferEnabled, true);
  v.Bool(s, "FTProxiedEnabled", f.FTProxiedEnabled, false);
  v.Text(s, "FTProxyHost", f.FTProxyHost, "");
  v.U32(s, "FTProxyPort", f.FTProxyPort, 7025);
  v.U32(s, "FTProxyLimit", f.FTProxyLimit, 0);
  v.Bool(s, "FTProxyLog", f.FTProxyLog, true);
  v.U32(s, "MaxClientsCount", f.MaxClientsCount, 50);
  v.Text(s, "BindAddress", f.BindAddress, "");
}

constexpr char kTodayTransferKey[] = "FTTodayTransfer";

// Reads the keys; a value that is present but cannot be read is named in
// a warning (when warnings are asked for) together with the value used.
struct TKeyReader {
  const TIniFile& ini;
  const char* file;
  std::vector<std::string>* warnings;
  // Negative values of unsigned keys, named by Finish unless a later
  // adjustment named the key with the value it used instead.
  struct TNegative {
    const char* sec;
    const char* key;
    const uint32_t* field;
  };
  std::vector<TNegative> negatives;

  void Warn(const char* sec, const char* key, const std::string& why, const std::string& used) {
    if (warnings == nullptr) return;
    std::erase_if(negatives, [&](const TNegative& n) { return SameTextNoCase(n.sec, sec) && SameTextNoCase(n.key, key); });
    warnings->push_back(std::string(file) + ": [" + sec + "] " + key + "=" + ini.ReadString(sec, key, "") +
                        " " + why + "; using " + used);
  }
  bool Unreadable(const char* sec, const char* key) const {
    if (!ini.ValueExists(sec, key)) return false;
    int64_t v = 0;
    return !TIniFile::ParseInt64(ini.ReadString(sec, key, ""), v) || v < INT32_MIN || v > UINT32_MAX;
  }
  bool Negative(const char* sec, const char* key) const {
    int64_t v = 0;
    return ini.ValueExists(sec, key) && TIniFile::ParseInt64(ini.ReadString(sec, key, ""), v) && v < 0;
  }
  void Bool(const char* sec, const char* key, bool& f, bool def) {
    f = ini.ReadBool(sec, key, def);
    if (Unreadable(sec, key)) Warn(sec, key, "is not 0 or 1", def ? "1" : "0");
  }
  void U32(const char* sec, const char* key, uint32_t& f, uint32_t def) {
    f = ini.ReadUInt32(sec, key, def);
    if (warnings == nullptr) return;
    if (Unreadable(sec, key)) {
      Warn(sec, key, "is not a number", std::to_string(def));
    } else if (Negative(sec, key)) {
      negatives.push_back({sec, key, &f});
    }
  }
  void Text(const char* sec, const char* key, std::string& f, const char* def) {
    f = ini.ReadString(sec, key, def);
  }
  // A number read but outside [min, max]: the default instead.
  void Range(const char* sec, const char* key, uint32_t& f, uint32_t min, uint32_t max, uint32_t def) {
    if (f >= min && f <= max) return;
    Warn(sec, key, "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")",
         std::to_string(def));
    f = def;
  }
  // One of the adjustments the settings define: named when it acts.
  void Adjusted(const char* sec, const char* key, uint32_t read, uint32_t used) {
    if (read != used && ini.ValueExists(sec, key)) Warn(sec, key, "is out of range", std::to_string(used));
  }
  // The value kept for a negative number is its unsigned reading, which is
  // rarely what was meant ("-3" clients allows 4294967293).
  void Finish() {
    if (warnings == nullptr) return;
    const std::vector<TNegative> rest = std::move(negatives);
    for (const TNegative& n : rest) {
      Warn(n.sec, n.key, "is negative, but the setting is unsigned", std::to_string(*n.field));
    }
  }
};

struct TKeyWriter {
  TIniFile& ini;
  void Bool(const char* sec, const char* key, bool f, bool) { ini.WriteBool(sec, key, f); }
  void U32(const char* sec, const char* key, uint32_t f, uint32_t) { ini.WriteInteger(sec, key, f); }
  void Text(const char* sec, const char* key, const std::string& f, const char*) {
    ini.WriteString(sec, key, f);
  }
};

// Lists the keys with their values as the files write them.
struct TKeyLister {
  const TSettingVisitor& visit;
  void Bool(const char* sec, const char* key, bool f, bool) { visit(sec, key, f ? "1" : "0"); }
  void U32(const char* sec, const char* key, uint32_t f, uint32_t) { visit(sec, key, std::to_string(f)); }
  void Text(const char* sec, const char* key, const std::string& f, const char*) { visit(sec, key, f); }
};

// Every key a program reads from a section of "KorvelSrv.ini" or
// "KorvelFtc.ini": those a settings check lists (written and read-only
// alike), then those a single program reads on its own.
std::vector<std::string> KnownKeys(const char* section) {
  std::vector<std::string> names;
  const TSettingVisitor add = [&](const char* sec, const char* key, std::string) {
    if (SameTextNoCase(sec, section)) names.push_back(key);
  };
  const TServerParams scratch;
  ForEachServerSetting(scratch, add);
  ForEachFtSetting(scratch.TarvoParams.FileTransfer, add);
  if (SameTextNoCase(section, kServerSection)) names.push_back(kExtIdleSecsKey);
  if (SameTextNoCase(section, kFtSection)) {
    names.push_back(kFtLogsDirKey);
    names.push_back(kFtDayKey);
  }
  return names;
}

// A key nobody reads is usually a misspelt one whose setting silently
// keeps its default (BindAdress= leaves every port on every address).
void WarnUnknownKeys(const TIniFile& ini, const char* file, std::initializer_list<const char*> sections,
                     std::vector<std::string>* warnings) {
  if (warnings == nullptr) return;
  for (const char* section : sections) {
    if (!ini.SectionExists(section)) continue;
    const std::vector<std::string> known = KnownKeys(section);
    for (const std::string& key : ini.KeyNames(section)) {
      const bool is_known = std::any_of(known.begin(), known.end(),
                                        [&](const std::string& k) { return SameTextNoCase(k, key); });
      if (is_known) continue;
      const std::string near = ClosestName(key, known);
      warnings->push_back(std::string(file) + ": [" + section + "] " + key + " is not a setting" +
                          (near.empty() ? "" : " (did you mean " + near + "?)") + "; it is ignored");
    }
  }
}

// An account name limit of 0 would refuse every name; one above 1024 is a
// typing error rather than a wish.
uint32_t AdjustAccNameLen(uint32_t v) { return v == 0 ? 1 : v > 1024 ? 255 : v; }

void ReadFtPart(const TIniFile& ini, TFileTransferParams& f, std::vector<std::string>* warnings) {
  TKeyReader reader{ini, kFtIniName, warnings, {}};
  VisitFtKeys(f, reader);
  const char* s = kFtSection;
  const uint32_t name_len = f.MaxAccNameLen;
  f.MaxAccNameLen = AdjustAccNameLen(f.MaxAccNameLen);
  reader.Adjusted(s, "MaxAccNameLen", name_len, f.MaxAccNameLen);
  // Not among the keys written back: set by hand.
  reader.U32(s, "MaxClientsPerAddress", f.MaxClientsPerAddress, kDefaultFtClientsPerAddress);
  reader.U32(s, "LogKeepDays", f.LogKeepDays, 0);
  if (f.MaxHostIPLen == 0) f.MaxHostIPLen = 1024;
  if (f.MaxFileNameLen == 0) f.MaxFileNameLen = 255;
  if (f.MaxFilePathLen == 0) f.MaxFilePathLen = 32767;
  // 0 is kept: the messaging server then announces no relay, and the relay
  // itself says that it does not listen.
  reader.Range(s, "FTProxyPort", f.FTProxyPort, 0, 65535, 7025);
  const int64_t today = ini.ReadInt64(kFtSection, kTodayTransferKey, 0);
  f.FTTodayTransfer = today > 0 ? static_cast<uint64_t>(today) : 0;
  int64_t typed = 0;
  if (ini.ValueExists(s, kTodayTransferKey) &&
      (!TIniFile::ParseInt64(ini.ReadString(s, kTodayTransferKey, ""), typed) || typed < 0)) {
    reader.Warn(s, kTodayTransferKey, typed < 0 ? "is negative" : "is not a number", "0");
  }
  reader.Finish();
}

void ReadServerPart(const TIniFile& ini, TServerParams& p, std::vector<std::string>* warnings) {
  TKeyReader reader{ini, kServerIniName, warnings, {}};
  VisitServerKeys(p, reader);
  const char* s = kServerSection;
  // Key periods below 10 s would flood "adminkey.txt" with writes. Compared
  // signed, so a negative value in the file is also taken as 10.
  const uint32_t key_secs = p.AdminKeySecs;
  if (static_cast<int32_t>(p.AdminKeySecs) <= 10) p.AdminKeySecs = 10;
  if (static_cast<int32_t>(key_secs) < 10) reader.Adjusted(s, "AdminKeySecs", key_secs, p.AdminKeySecs);
  // A port outside the range could never listen: the default instead.
  reader.Range(s, "PortMain", p.PortMain, 1, 65535, 7023);
  reader.Range(s, "PortAdmin", p.PortAdmin, 1, 65535, 7024);
  reader.Range(s, "PortMainSSL", p.PortMainSSL, 1, 65535, 7033);
  reader.Range(s, "PortAdminSSL", p.PortAdminSSL, 1, 65535, 7034);
  reader.Range(s, "PortMainOpt1", p.PortMainOpt1, 0, 65535, 0);
  reader.Range(s, "PortMainOpt2", p.PortMainOpt2, 0, 65535, 0);
  reader.Range(s, "PortMainOpt1SSL", p.PortMainOpt1SSL, 0, 65535, 0);
  reader.Range(s, "PortMainOpt2SSL", p.PortMainOpt2SSL, 0, 65535, 0);
  reader.Range(s, "PortWeb", p.PortWeb, 0, 65535, kDefaultPortWeb);
  reader.Range(s, "PortWebSSL", p.PortWebSSL, 0, 65535, kDefaultPortWebSSL);
  reader.Range(s, "WebPingSecs", p.WebPingSecs, 0, kMaxWebPingSecs, 0);
  p.RegAllowedChars = LowerCase(p.RegAllowedChars);
  p.RegDisallowedFirst = LowerCase(p.RegDisallowedFirst);
  p.RegDisallowedLast = LowerCase(p.RegDisallowedLast);
  const TFileTransferParams ft = p.TarvoParams.FileTransfer;  // has a key of its own
  const uint32_t name_len = p.MaxAccNameLen;
  SetMaxAccNameLen(p, AdjustAccNameLen(p.MaxAccNameLen));
  reader.Adjusted(s, "MaxAccNameLen", name_len, p.MaxAccNameLen);
  p.TarvoParams.FileTransfer = ft;
  // Not among the keys written back: a file holds it only when an
  // administrator put it there. At least one largest BEX must fit.
  reader.U32(s, "MaxSendQueue", p.MaxSendQueue, kDefaultMaxSendQueue);
  reader.Range(s, "MaxSendQueue", p.MaxSendQueue, kMinSendQueue, UINT32_MAX, kDefaultMaxSendQueue);
  reader.U32(s, "LogKeepDays", p.LogKeepDays, 0);  // not written back either
  reader.U32(s, "TlsTickets", p.TlsTickets, kDefaultTlsTickets);  // nor this
  reader.Range(s, "TlsTickets", p.TlsTickets, 0, kMaxTlsTickets, kDefaultTlsTickets);
  p.TarvoParams.ExtPropsPerItem = 3;
  p.TarvoParams.ExtPropSize = 1024;
  p.ServerVersion = kServerVersion;
  reader.Finish();
}

// A settings file holds text: control characters other than tabs and line
// ends mean that something else took its place.
void CheckLooksLikeText(const TIniFile& ini, const char* file, std::vector<std::string>* warnings) {
  if (warnings == nullptr || !ini.HasControlCharacters()) return;
  warnings->push_back(std::string(file) + ": not a text settings file (binary content); its values are not used");
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string ServerVersionText(const TVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.release) + "." + std::to_string(v.build);
}

void ForEachServerSetting(const TServerParams& params, const TSettingVisitor& visit) {
  visit(kGlobalSection, "ServerVersion", ServerVersionText(params.ServerVersion));
  TKeyLister lister{visit};
  VisitServerKeys(params, lister);
  visit(kServerSection, "MaxSendQueue", std::to_string(params.MaxSendQueue));  // read, never written
  visit(kServerSection, "LogKeepDays", std::to_string(params.LogKeepDays));    // read, never written
  visit(kServerSection, "TlsTickets", std::to_string(params.TlsTickets));      // read, never written
}

void ForEachFtSetting(const TFileTransferParams& ft, const TSettingVisitor& visit) {
  TKeyLister lister{visit};
  VisitFtKeys(ft, lister);
  visit(kFtSection, "MaxClientsPerAddress", std::to_string(ft.MaxClientsPerAddress));  // read, never written
  visit(kFtSection, "LogKeepDays", std::to_string(ft.LogKeepDays));                    // read, never written
  visit(kFtSection, kTodayTransferKey, std::to_string(ft.FTTodayTransfer));
}

TServerParams DefaultServerParams() {
  TServerParams p;
  ReadServerPart(TIniFile(), p, nullptr);
  ReadFtPart(TIniFile(), p.TarvoParams.FileTransfer, nullptr);
  RecomputePresenceFlags(p);
  return p;
}

TFileTransferParams DefaultFtParams() {
  TFileTransferParams f;
  ReadFtPart(TIniFile(), f, nullptr);
  return f;
}

void RecomputePresenceFlags(TServerParams& params) {
  params.TarvoParams.PresenceFlags = params.ShowClientsIPs ? kPresenceFlagShowIPs : 0;
}

void SetMaxAccNameLen(TServerParams& params, uint32_t len) {
  params.MaxAccNameLen = len;
  params.TarvoParams.MaxContactAccNameLen = len;
  params.TarvoParams.MaxMsgAccNameLen = len;
  params.TarvoParams.UserDirectory.MaxAccNameLen = len;
  params.TarvoParams.FileTransfer.MaxAccNameLen = len;
}

TIniLoad ReadServerParams(const std::string& dir, TServerParams& params,
                          std::vector<std::string>* warnings) {
  TIniFile ini;
  TIniLoad result = ini.Load(JoinPath(dir, kServerIniName));
  if (result == TIniLoad::kUnreadable && warnings != nullptr) {
    warnings->push_back(std::string(kServerIniName) + ": cannot be read; the settings in force stay");
  }
  if (result == TIniLoad::kLoaded && ini.HasControlCharacters()) {
    CheckLooksLikeText(ini, kServerIniName, warnings);
    result = TIniLoad::kUnreadable;
  }
  if (result != TIniLoad::kUnreadable) {
    ReadServerPart(ini, params, warnings);
    WarnUnknownKeys(ini, kServerIniName, {kGlobalSection, kServerSection, kPgSection, kClusterSection}, warnings);
  }
  ReadFtParams(dir, params.TarvoParams.FileTransfer, warnings);
  RecomputePresenceFlags(params);
  return result;
}

bool WriteServerParams(const std::string& dir, TServerParams& params, const std::string& marker) {
  const std::string path = JoinPath(dir, kServerIniName);
  TIniFile ini;
  bool ok = false;
  // Saving over a file we could not read would lose every key we do not
  // know about.
  if (ini.Load(path) != TIniLoad::kUnreadable) {
    ini.WriteString(kGlobalSection, "ServerVersion", ServerVersionText(params.ServerVersion));
    TKeyWriter writer{ini};
    VisitServerKeys(std::as_const(params), writer);
    ok = ini.Save(path, /*private_file=*/true);  // it holds CurAdminKey
  }
  ok = WriteFtParams(dir, params.TarvoParams.FileTransfer, TFtWriteForm::kSettings, marker) && ok;
  RecomputePresenceFlags(params);
  return ok;
}

bool WriteFtParams(const std::string& dir, const TFileTransferParams& ft, TFtWriteForm form,
                   const std::string& marker) {
  const std::string path = JoinPath(dir, kFtIniName);
  TIniFile ini;
  if (ini.Load(path) == TIniLoad::kUnreadable) return false;
  TKeyWriter writer{ini};
  VisitFtKeys(ft, writer);
  // The messaging server's copy of the counter is never current: only the
  // file-transfer server counts, so only its writer stores the counter.
  // A counter already in the file stays as it is.
  if (form == TFtWriteForm::kWithCounter) ini.WriteUInt64(kFtSection, kTodayTransferKey, ft.FTTodayTransfer);
  if (!ini.Save(path)) return false;
  if (form == TFtWriteForm::kSettings) AddFtReadMarker(marker);
  return true;
}

TIniLoad ReadFtParams(const std::string& dir, TFileTransferParams& ft, std::vector<std::string>* warnings) {
  TIniFile ini;
  TIniLoad result = ini.Load(JoinPath(dir, kFtIniName));
  if (result == TIniLoad::kUnreadable && warnings != nullptr) {
    warnings->push_back(std::string(kFtIniName) + ": cannot be read; the settings in force stay");
  }
  if (result == TIniLoad::kLoaded && ini.HasControlCharacters()) {
    CheckLooksLikeText(ini, kFtIniName, warnings);
    result = TIniLoad::kUnreadable;
  }
  if (result != TIniLoad::kUnreadable) {
    ReadFtPart(ini, ft, warnings);
    WarnUnknownKeys(ini, kFtIniName, {kFtSection}, warnings);
  }
  return result;
}

std::optional<bool> ReadIniBool(const std::string& section, const std::string& key, bool def,
                                const std::string& file) {
  TIniFile ini;
  switch (ini.Load(file)) {
    case TIniLoad::kMissing:
      return false;
    case TIniLoad::kUnreadable:
      return std::nullopt;
    case TIniLoad::kLoaded:
      break;
  }
  return ini.ReadBool(section, key, def);
}

bool WriteIniString(const std::string& section, const std::string& key, const std::string& value,
                    const std::string& file, bool private_file) {
  TIniFile ini;
  if (ini.Load(file) == TIniLoad::kUnreadable) return false;
  ini.WriteString(section, key, value);
  return ini.Save(file, private_file);
}

TCertificateSettings ReadCertificateSettings(const std::string& program_dir) {
  const std::string dir = JoinPath(program_dir, kCertifDir);
  TIniFile ini;
  TCertificateSettings c;
  if (ini.Load(JoinPath(dir, kCertifIniName)) != TIniLoad::kLoaded) return c;
  auto complete = [&dir](std::string name) {
    return (name.empty() || name.find('/') != std::string::npos) ? name : dir + name;
  };
  c.CertFile = complete(ini.ReadString(kCertificateSection, "CertFile", ""));
  c.PrivKeyFile = complete(ini.ReadString(kCertificateSection, "PrivKeyFile", ""));
  c.PrivKeyPass = ini.ReadString(kCertificateSection, "PrivKeyPass", "");
  c.Usable = IsRegularFile(c.CertFile) && IsRegularFile(c.PrivKeyFile);
  return c;
}

}  // namespace korvel
