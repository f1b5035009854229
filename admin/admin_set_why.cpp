/*
 * Explains refused parameter changes by replaying the set request locally. Explain walks the
 * server's apply order over a copy of the parameters in force before the request. It folds each
 * applied value into that copy and runs the server's own check on each refused value against the
 * state at that moment. When the check accepts a refused value, WhyNoRule supplies the reason. For
 * listener ports it may read the certificate settings from the server directory through TlsWhy.
 */
#include "admin/admin_set_why.h"

#include <algorithm>

#include "core/u_admin_param_check.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"

namespace korvel::admin {

namespace {

// Reads a parameter as a number: a 4-byte value big-endian, a 1-byte value as its byte. It gives 0
// when the parameter is absent or has any other width, so a missing port looks like 0 to the
// checks.
uint32_t Num(const TParamList& state, uint32_t wtld) {
  const TParamValue* p = FindParam(state, wtld);
  if (p == nullptr) return 0;
  if (p->wire.size() == 4) return LoadU32BE(p->wire.data());
  if (p->wire.size() == 1) return static_cast<unsigned char>(p->wire[0]);
  return 0;
}

// The value a sent parameter carries as a number (0 for texts).
uint32_t SentNum(const TParamValue& p) {
  if (p.wire.size() == 4) return LoadU32BE(p.wire.data());
  if (p.wire.size() == 1) return static_cast<unsigned char>(p.wire[0]);
  return 0;
}

// Replaces the value in place or appends it, so each wTLD stays in the replayed state once.
void Put(TParamList& state, const TParamValue& p) {
  for (TParamValue& v : state) {
    if (v.wtld == p.wtld) {
      v.wire = p.wire;
      return;
    }
  }
  state.push_back(p);
}

// Takes the numbers as they stand at this point of the replay, so a port applied earlier in the
// same request counts in the check.
TParamCheckContext Context(const TParamList& s) {
  return {.PortMain = Num(s, 2),
          .PortAdmin = Num(s, 3),
          .PortMainSSL = Num(s, 64),
          .PortMainOpt1 = Num(s, 43),
          .PortMainOpt2 = Num(s, 44),
          .PortMainOpt1SSL = Num(s, 65),
          .PortMainOpt2SSL = Num(s, 66),
          // Not a parameter: the tool cannot know it; WhyNoRule mentions it.
          .PortAdminSSLInUse = 0,
          .MaxAccNameLen = Num(s, 15),
          .PortWeb = Num(s, 71),
          .PortWebSSL = Num(s, 72)};
}

}  // namespace

TSetExplainer::TSetExplainer(const TParamList& before, std::string server_dir)
    : before_(before), server_dir_(std::move(server_dir)) {}

// With a server directory, the certificate settings are read and the message names the first step
// that fails: no certificate and key named, files missing, or else the listener itself. Without a
// directory only the general reason can be given.
std::string TSetExplainer::TlsWhy(uint32_t port) const {
  const std::string on = " the TLS listener on port " + std::to_string(port);
  if (!server_dir_.empty()) {
    const TCertificateSettings cert = ReadCertificateSettings(server_dir_ + "/");
    const std::string ini = server_dir_ + "/" + kCertifDir + kCertifIniName;
    if (cert.CertFile.empty() || cert.PrivKeyFile.empty()) return "no certificate: " + ini + " names no certificate and key";
    if (!cert.Usable) return "no certificate: " + cert.CertFile + " or " + cert.PrivKeyFile + " does not exist";
    return "the server could not start" + on + " (its certificate cannot be loaded, or the port is in use)";
  }
  return "the server could not start" + on + " (no usable certificate in its TarvoSsl/Certif/" + kCertifIniName +
         ", or the port is in use)";
}

std::string TSetExplainer::WhyNoRule(uint32_t wtld, uint32_t num, const TParamList& state) const {
  switch (wtld) {
    case 1:
    case 37: return "not an existing directory on the server";
    // A refused 63 with a nonzero value is told as the TLS listener on the port held in 64
    // (PortMainSSL in Context); a zero value is told as a failed stop.
    case 63: return num != 0 ? TlsWhy(Num(state, 64)) : "the server could not stop its TLS listener";
    case 64:
    case 65:
    case 66: return TlsWhy(num);
    case 6:
    case 7: {
      // Refusals of 6 and 7 name the port held in 2 (PortMain) or 3 (PortAdmin) respectively.
      const uint32_t port = Num(state, wtld == 6 ? 2 : 3);
      return "the server could not open port " + std::to_string(port) + " (in use by another program?)";
    }
    case 72: return TlsWhy(num);
    case 2:
    case 3:
    case 43:
    case 44:
    case 71:
      return "the server could not open port " + std::to_string(num) +
             " (in use by another program, or by its TLS admin port?)";
    default: return "refused by the server";
  }
}

std::vector<std::string> TSetExplainer::Explain(const TParamList& sent, const std::vector<TParamResult>& results) const {
  std::vector<std::string> out(results.size());
  TParamList state = before_;
  // The server applies in its own order; the results come in it too, but
  // are matched by number so that a reply in another order still reads.
  for (uint32_t wtld : AdminParamApplyOrder()) {
    // The last sent value of a wTLD is the one replayed. A wTLD missing from either the request or
    // the results is skipped.
    const auto p = std::find_if(sent.rbegin(), sent.rend(), [&](const TParamValue& v) { return v.wtld == wtld; });
    const auto r = std::find_if(results.begin(), results.end(), [&](const TParamResult& x) { return x.wtld == wtld; });
    if (p == sent.rend() || r == results.end()) continue;
    const size_t at = static_cast<size_t>(r - results.begin());
    if (r->result == 0) {
      Put(state, *p);
      continue;
    }
    const uint32_t num = SentNum(*p);
    // If the check passes, the server's rules allowed the value, so the refusal had another cause
    // and WhyNoRule gives it. Otherwise the failed rule is named.
    const TParamCheck check = CheckAdminParam(wtld, num, p->wire, Context(state));
    out[at] = check.Ok() ? WhyNoRule(wtld, num, state) : ParamRefusalText(wtld, num, check);
  }
  // Any refusal the apply order did not reach still gets a text, so only applied results stay
  // empty. For example, results {2 applied, 99 refused}, with 99 not in the order, give {"",
  // "refused by the server"}.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].result != 0 && out[i].empty()) out[i] = "refused by the server";
  }
  return out;
}

}  // namespace korvel::admin
