// The rules of the parameters an administrator may change: where each one
// lives in the settings record, the check it must pass, and how it is
// applied (listener ports move at once, through the server's listener
// control; a refused move leaves the old port and value in force).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_admin_param_check.h"
#include "core/u_tarvo_params.h"
#include "core/u_wtld_reader.h"
#include "server/u_switchboard.h"

namespace korvel {

// The field of a parameter in the settings record: exactly one pointer is
// set for the parameters kept there, none for the others (the reserved and
// read-only ones, the ban list and the general contact list).
struct TParamRef {
  bool* flag = nullptr;
  uint32_t* num = nullptr;
  std::string* text = nullptr;
};
TParamRef ParamRef(TServerParams& params, uint32_t wtld);

// Checks and applies the parameters of one set request kept in the
// settings record, in the order the caller gives them.
class TParamChanger {
 public:
  TParamChanger(TServerParams& params, TListenerControl& listeners)
      : params_(params), listeners_(listeners) {}

  // True when the value passed its check (against the values in force now,
  // including those applied earlier in the request) and is in force.
  bool Apply(uint32_t wtld, const TWtldValue& value);

 private:
  bool Check(uint32_t wtld, uint32_t num, std::string_view bytes) const;
  bool MovePort(uint32_t wtld, uint32_t port);
  bool SwitchListener(uint32_t wtld, bool on);
  // 70: rebinds the plain admin listener (when it is on) like a port move.
  bool MoveAdminAddress(const std::string& address);

  TServerParams& params_;
  TListenerControl& listeners_;
};

}  // namespace korvel
