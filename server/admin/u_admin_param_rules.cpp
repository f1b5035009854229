/*
 * Maps the admin parameter numbers to fields of the server settings, checks each new value and
 * puts it in force. Apply takes the field from ParamRef, runs Check against the values in force
 * now, then moves the listener before storing ports, switches listeners before storing flags,
 * rebinds for the admin address and sanitizes text. Because the listener call comes first, a
 * refused move leaves the stored value unchanged. CheckContext is rebuilt on every call, so values
 * applied earlier in the same request count in later checks.
 */
#include "server/admin/u_admin_param_rules.h"

#include <sys/stat.h>

#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // An empty path fails before stat, and only an existing directory passes.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Numbers not listed return a TParamRef with every pointer null, which Apply answers with false.
TParamRef ParamRef(TServerParams& p, uint32_t wtld) {
  TTarvoParams& t = p.TarvoParams;
  TUserDirectoryParams& u = t.UserDirectory;
  TFileTransferParams& f = t.FileTransfer;
  switch (wtld) {
    case 1: return {.text = &p.BaseDir};
    case 2: return {.num = &p.PortMain};
    case 3: return {.num = &p.PortAdmin};
    case 6: return {.flag = &p.StartMain};
    case 7: return {.flag = &p.StartAdmin};
    case 8: return {.flag = &p.AdminKeyChange};
    case 9: return {.num = &p.AdminKeySecs};
    case 10: return {.num = &p.MaxClientsCount};
    case 13: return {.num = &p.AuthTimeout};
    case 14: return {.num = &p.PingPongSecs};
    case 15: return {.num = &p.MaxAccNameLen};
    case 16: return {.num = &t.MaxGroupsCount};
    case 17: return {.num = &t.MaxGroupNameLen};
    case 18: return {.num = &t.MaxContactsCount};
    case 19: return {.num = &t.MaxContactNameLen};
    case 20: return {.num = &t.MaxAuthReasonLen};
    case 21: return {.num = &t.MaxStatusNameLen};
    case 22: return {.num = &t.MaxStatusPicDescLen};
    case 23: return {.num = &t.MaxClientNameLen};
    case 24: return {.num = &t.MaxCapsCount};
    case 25: return {.num = &t.MaxMsgDataLen};
    case 26: return {.num = &u.MaxDetailsFieldLen};
    case 27: return {.num = &u.MaxAboutFieldLen};
    case 28: return {.num = &t.MaxAvatarFileSize};
    case 30: return {.flag = &p.RegistrationEnabled};
    case 31: return {.text = &p.RegistrationURL};
    case 32: return {.text = &p.RegAllowedChars};
    case 33: return {.text = &p.RegDisallowedFirst};
    case 34: return {.text = &p.RegDisallowedLast};
    case 35: return {.num = &p.RegMinAccNameLen};
    case 36: return {.text = &p.PassReminderURL};
    case 37: return {.text = &p.LogsDir};
    case 38: return {.flag = &p.LogMain};
    case 39: return {.flag = &p.LogAdmin};
    case 40: return {.text = &u.SecureEmailPassChangeURL};
    case 41: return {.flag = &u.AllowChangeSecEmail};
    case 42: return {.flag = &u.AllowChangePassword};
    case 43: return {.num = &p.PortMainOpt1};
    case 44: return {.num = &p.PortMainOpt2};
    case 46: return {.flag = &f.FileTransferEnabled};
    case 47: return {.flag = &f.FTProxiedEnabled};
    case 48: return {.text = &f.FTProxyHost};
    case 49: return {.num = &f.FTProxyPort};
    case 50: return {.num = &f.FTProxyLimit};
    case 51: return {.flag = &f.FTProxyLog};
    case 52: return {.num = &f.MaxClientsCount};
    case 53: return {.flag = &p.ShowClientsIPs};
    case 54: return {.flag = &p.DisableAntiFlood};
    case 55: return {.flag = &t.FastMultipleMsgs};
    case 56: return {.flag = &p.ClearUsersClOnGenUpd};
    case 57: return {.flag = &p.DisallowUpdGenCL};
    case 58: return {.flag = &t.AutoRemoveAuth};
    case 59: return {.num = &t.MaxTranspCountPerAcc};
    case 60: return {.num = &t.MaxNotesCount};
    case 61: return {.num = &t.MaxNoteNameLen};
    case 62: return {.num = &t.MaxNoteTextLen};
    case 63: return {.flag = &p.StartMainSSL};
    case 64: return {.num = &p.PortMainSSL};
    case 65: return {.num = &p.PortMainOpt1SSL};
    case 66: return {.num = &p.PortMainOpt2SSL};
    case 67: return {.flag = &p.RegSecEmailRequired};
    case 68: return {.flag = &p.WinDomainAuth};
    case 70: return {.text = &p.AdminBindAddress};
    case 71: return {.num = &p.PortWeb};
    case 72: return {.num = &p.PortWebSSL};
    case 73: return {.text = &p.WebOrigins};
    case 74: return {.num = &p.WebPingSecs};
    case 75: return {.text = &p.TrustedProxies};
    default: return {};
  }
}

namespace {

TParamCheckContext CheckContext(const TServerParams& p) {
  return {.PortMain = p.PortMain,
          .PortAdmin = p.PortAdmin,
          .PortMainSSL = p.PortMainSSL,
          .PortMainOpt1 = p.PortMainOpt1,
          .PortMainOpt2 = p.PortMainOpt2,
          .PortMainOpt1SSL = p.PortMainOpt1SSL,
          .PortMainOpt2SSL = p.PortMainOpt2SSL,
          .PortAdminSSLInUse = p.StartAdminSSL ? p.PortAdminSSL : 0,
          .MaxAccNameLen = p.MaxAccNameLen,
          .PortWeb = p.PortWeb,
          .PortWebSSL = p.PortWebSSL};
}

}  // namespace

bool TParamChanger::Check(uint32_t wtld, uint32_t num, std::string_view bytes) const {
  if (!CheckAdminParam(wtld, num, bytes, CheckContext(params_)).Ok()) return false;
  // Only the server can look at its own file system.
  if (wtld == 1 || wtld == 37) return IsDirectory(std::string(bytes));
  return true;
}

bool TParamChanger::MovePort(uint32_t wtld, uint32_t port) {
  switch (wtld) {
    // While a listener is off, the move succeeds without touching it; the new port is stored and
    // used when SwitchListener turns it on.
    case 2: return !params_.StartMain || listeners_.SetPlainPort(port, false);
    case 64: return !params_.StartMainSSL || listeners_.SetTlsPort(port, false);
    case 3: return !params_.StartAdmin || listeners_.SetAdminPort(port, false);
    case 43: return !params_.StartMain || listeners_.SetPlainOptPort(1, port);
    case 44: return !params_.StartMain || listeners_.SetPlainOptPort(2, port);
    case 65: return !params_.StartMainSSL || listeners_.SetTlsOptPort(1, port);
    case 66: return !params_.StartMainSSL || listeners_.SetTlsOptPort(2, port);
    // No switch of their own: port 0 is off.
    case 71: return listeners_.SetWebPort(port, port == 0);
    case 72: return listeners_.SetWebTlsPort(port, port == 0);
    default: return true;
  }
}

bool TParamChanger::SwitchListener(uint32_t wtld, bool on) {
  switch (wtld) {
    case 6:
      // Nothing changes when the switch already matches; otherwise the listener reopens or closes
      // on its stored port.
      return on == params_.StartMain || listeners_.SetPlainPort(params_.PortMain, !on);
    case 63:
      return on == params_.StartMainSSL || listeners_.SetTlsPort(params_.PortMainSSL, !on);
    case 7:
      return on == params_.StartAdmin || listeners_.SetAdminPort(params_.PortAdmin, !on);
    default:
      return true;
  }
}

bool TParamChanger::MoveAdminAddress(const std::string& address) {
  if (address == params_.AdminBindAddress) return true;
  const std::string old = params_.AdminBindAddress;
  // Stored before the rebind because SetAdminPort listens where the settings now point.
  params_.AdminBindAddress = address;
  // As a port move: reopened where it is now configured, or back on the
  // old address when the new one cannot listen.
  if (!params_.StartAdmin || listeners_.SetAdminPort(params_.PortAdmin, false)) return true;
  params_.AdminBindAddress = old;
  // The result of the restoring rebind is not checked; the request still fails.
  listeners_.SetAdminPort(params_.PortAdmin, false);
  return false;
}

bool TParamChanger::Apply(uint32_t wtld, const TWtldValue& value) {
  const TParamRef ref = ParamRef(params_, wtld);
  // The value is cut to 32 bits for ports, limits and flags alike.
  const uint32_t num = static_cast<uint32_t>(value.num);
  if (!Check(wtld, num, value.bytes)) return false;
  if (ref.num != nullptr) {
    if (!MovePort(wtld, num)) return false;
    if (wtld == 15) {
      // wTLD 15 goes through SetMaxAccNameLen instead of the field alone.
      SetMaxAccNameLen(params_, num);  // every copy, the relay's included
    } else {
      *ref.num = num;
    }
    return true;
  }
  if (ref.flag != nullptr) {
    const bool on = num != 0;
    if (!SwitchListener(wtld, on)) return false;
    *ref.flag = on;
    // A change to ShowClientsIPs (53) recomputes the presence flags from the settings.
    if (wtld == 53) RecomputePresenceFlags(params_);
    return true;
  }
  // Handled before the text branch, since ParamRef also maps 70 to a text field and a plain store
  // would skip the rebind.
  if (wtld == 70) return MoveAdminAddress(std::string(value.bytes));
  if (ref.text != nullptr) {
    std::string text = SanitizeUtf8(value.bytes);
    // The registration character sets are kept lower-case, as read.
    if (wtld >= 32 && wtld <= 34) text = LowerCase(text);
    *ref.text = std::move(text);
    return true;
  }
  // Reached for numbers with no field, which are refused.
  return false;
}

}  // namespace korvel
