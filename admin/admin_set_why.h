// Why the server refused a parameter. ADM_SET_NEW_PARAMS answers only
// "applied" or "refused"; this replays the request over the values in force
// before it (in the server's order, with the parameters it applied) and
// names the rule that refused each one, with the server's own checks
// (core/u_admin_param_check). What no rule explains is told as far as the
// tool can know it: a listener that could not open its port or load its
// certificate, a directory that does not exist on the server, or
// ParamsReadOnly.
#pragma once

#include <string>
#include <vector>

#include "admin/admin_proto.h"

namespace korvel::admin {

class TSetExplainer {
 public:
  // before: the server's parameters just before the request. server_dir:
  // the server's program directory when the tool was told it (a missing
  // certificate can then be named), else "".
  TSetExplainer(const TParamList& before, std::string server_dir);

  // One text per result, in the results' order: "" when applied, else why.
  std::vector<std::string> Explain(const TParamList& sent, const std::vector<TParamResult>& results) const;

 private:
  std::string WhyNoRule(uint32_t wtld, uint32_t num, const TParamList& state) const;
  std::string TlsWhy(uint32_t port) const;

  TParamList before_;
  std::string server_dir_;
};

}  // namespace korvel::admin
