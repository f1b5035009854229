// ADM_GET_SRV_PARAMS and ADM_SET_NEW_PARAMS: the server's settings read and
// changed over the admin port, with their checks, listener moves and files.
#include <sys/stat.h>

#include <array>
#include <string>

#include "core/u_admin_params.h"
#include "core/u_console_log.h"
#include "core/u_file_utils.h"
#include "core/u_tarvo_banlist.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "core/u_wtld_reader.h"
#include "server/admin/u_admin_param_rules.h"
#include "server/admin/u_tarvo_admcli.h"
#include "server/admin/u_tarvo_admin.h"
#include "server/contacts/u_tarvo_cl.h"

namespace korvel {

namespace {

constexpr char kBanListFileName[] = "banlist.txt";
constexpr size_t kParamCount = kAdminParamCount;

// The wTLD reading rules of a set request: fixed widths for bytes and
// 32-bit values, anything else is a text or raw bytes. One field for every
// parameter of core's table, indexed by wTLD number - 1.
const TWtldSpec& SetParamsSpec() {
  static const std::array<TWtldField, kParamCount> fields = [] {
    std::array<TWtldField, kParamCount> f{};
    for (const TAdminParamDef& d : AdminParams()) {
      switch (d.kind) {
        case TAdminParamKind::kByte: f[d.wtld - 1] = TWtldField::Byte(d.wtld); break;
        case TAdminParamKind::kDWord: f[d.wtld - 1] = TWtldField::DWord(d.wtld); break;
        case TAdminParamKind::kText:
        case TAdminParamKind::kBytes: f[d.wtld - 1] = TWtldField::Bytes(d.wtld); break;
      }
    }
    return f;
  }();
  static const TWtldSpec spec{fields};
  return spec;
}

// "banlist.txt" as the console shows it: sorted, without duplicates, every
// line ended by CR LF; empty when the file cannot be read.
std::string BanListText(const std::string& path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return {};
  std::string out;
  for (const std::string& line : SortedUniqueLines(bytes)) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// A value as the audit line on stderr shows it. No parameter carries a
// secret (the admin key is no parameter, passwords travel only in account
// operations), but the two lists are long and personal: only their size.
// Texts are cut and lose their control characters, one line per change.
std::string AuditValue(const TAdminParamDef& def, std::string_view wire) {
  constexpr size_t kMaxShown = 80;
  if (def.home == TAdminParamHome::kBanList) {
    return "(" + std::to_string(SortedUniqueLines(Trim(wire)).size()) + " entries)";
  }
  if (def.kind == TAdminParamKind::kBytes) return "(" + std::to_string(wire.size()) + " bytes)";
  std::string text = AdminParamToText(def, wire);
  if (def.kind != TAdminParamKind::kText) return text;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (text.size() > kMaxShown) text = SanitizeUtf8(text.substr(0, kMaxShown)) + "...";
  return "\"" + text + "\"";
}

}  // namespace

bool ApplyAdminParam(TAdminEnv& env, TParamChanger& changer, uint32_t wtld, std::string_view bytes,
                     uint64_t num) {
  switch (wtld) {
    case kAdmParamBanList:
      if (!BanListFits(bytes)) return false;
      // The list is answered as applied first; a file that cannot be
      // written still leaves the new list in force.
      env.ban_list.ReplaceBanListText(bytes, env.program_dir + kBanListFileName);
      return true;
    case kAdmParamGeneralCl:
      env.switchboard.GeneralCl().Load(bytes);
      env.switchboard.GeneralClChanged();
      return true;
    default: {
      TWtldValue v;
      v.present = true;
      v.bytes = bytes;
      v.num = num;
      return changer.Apply(wtld, v);
    }
  }
}

void TTarvoAdmin::ApplyFromPeer(uint32_t wtld, std::string_view bytes) {
  if (!AdminParamHasResult(wtld) || AdminParamIsNodeLocal(wtld) || env_.params.ParamsReadOnly) return;
  uint64_t num = 0;
  if (bytes.size() <= 8) {
    for (unsigned char c : bytes) num = num << 8 | c;
  }
  TParamChanger changer(env_.params, env_.switchboard);
  const bool ok = ApplyAdminParam(env_, changer, wtld, bytes, num);
  if (const TAdminParamDef* def = FindAdminParam(wtld)) {
    ConsoleLine("KorvelSrv32", "another node set " + AdminParamName(*def) + "=" + AuditValue(*def, bytes) +
                                   (ok ? " applied" : " refused here"));
  }
  if (ok) env_.save_settings();
}

TBexOutcome TTarvoAdminClient::GetSrvParams(const TBexView& bex) {
  if (TWtldResult r = ExpectNoData(bex.data); !r.Ok()) return r.Outcome();
  TAdminEnv& env = owner_.Env();
  Log(kLogAdmGetSrvParams);
  uint32_t count = 0;
  if (env.base.CountAccounts(count) != 0) count = 0;
  env.params.RegisteredCount = count;

  std::string reply;
  for (uint32_t wtld : AdminParamSendOrder()) {
    switch (wtld) {
      case kAdmParamUsersOnline:
        AppendWtld(reply, wtld,
                   DWordToBytes(env.service_online ? env.service_online() : env.params.LoggedInCount));
        break;
      case kAdmParamAccountsRegistered: AppendWtld(reply, wtld, DWordToBytes(env.params.RegisteredCount)); break;
      case kAdmParamBanList: AppendWtld(reply, wtld, BanListText(env.program_dir + kBanListFileName)); break;
      case kAdmParamGeneralCl: AppendWtld(reply, wtld, env.switchboard.GeneralCl().Data()); break;
      case kAdmParamSaveProblem:
        AppendWtld(reply, wtld, env.save_problem ? env.save_problem() : std::string());
        break;
      case kAdmParamClusterNodes:
        // Empty for a server that runs alone.
        AppendWtld(reply, wtld, env.cluster_nodes ? env.cluster_nodes() : std::string());
        break;
      default: {
        const TParamRef ref = ParamRef(env.params, wtld);
        if (ref.flag != nullptr) AppendWtld(reply, wtld, ByteToBytes(*ref.flag ? 1 : 0));
        if (ref.num != nullptr) AppendWtld(reply, wtld, DWordToBytes(*ref.num));
        if (ref.text != nullptr) AppendWtld(reply, wtld, *ref.text);
      }
    }
  }
  Send(kBexAdmin, kAdmSrvParams, true, bex.request_id, reply);
  return TBexOutcome::Continue();
}

TBexOutcome TTarvoAdminClient::SetNewParams(const TBexView& bex) {
  const TWtldSpec& spec = SetParamsSpec();
  std::array<TWtldValue, kParamCount> values{};
  if (TWtldResult r = ReadWtlds(bex.data, spec, values); !r.Ok()) return r.Outcome();
  TAdminEnv& env = owner_.Env();
  Log(kLogAdmSetNewParams);

  TParamChanger changer(env.params, env.switchboard);
  std::string reply;
  std::string audit;
  for (uint32_t wtld : AdminParamApplyOrder()) {
    const TWtldValue& v = values[wtld - 1];
    if (!v.present || !AdminParamHasResult(wtld)) continue;
    bool ok = false;
    if (!env.params.ParamsReadOnly) {
      ok = ApplyAdminParam(env, changer, wtld, v.bytes, v.num);
      // The service's settings are the same on every node; its ports and
      // directories are each node's own.
      if (ok && env.param_applied && !AdminParamIsNodeLocal(wtld)) env.param_applied(wtld, std::string(v.bytes));
    }
    AppendWtld(reply, wtld, WordToBytes(ok ? 0 : 1));
    if (const TAdminParamDef* def = FindAdminParam(wtld)) {
      audit += (audit.empty() ? "" : ", ") + AdminParamName(*def) + "=" + AuditValue(*def, v.bytes) +
               (ok ? " applied" : " refused");
    }
  }
  // The journal's record of who changed what, beside "A SET_NEW_PARAMS" in
  // the admin log (which carries no names or values).
  if (!audit.empty()) {
    ConsoleLine("KorvelSrv32", "admin " + PeerAddress() + " set " + audit +
                                   (env.params.ParamsReadOnly ? " (ParamsReadOnly is on)" : ""));
  }
  // Written even when nothing changed: the files then hold what is in force.
  env.save_settings();
  Send(kBexAdmin, kAdmSetNewParamsReply, true, bex.request_id, reply);
  return TBexOutcome::Continue();
}

}  // namespace korvel
