// Moves an embedded user base (its four table files and Avatars/) into an
// empty PostgreSQL base, account for account, in one transaction: either
// everything arrives or nothing does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "userbase_pg/u_pg_base.h"

namespace korvel {

struct TPgImportCounts {
  uint32_t accounts = 0;
  uint32_t contact_lists = 0;
  uint32_t offline_msgs = 0;
  uint32_t offline_auth = 0;
  uint32_t avatars = 0;
  uint32_t refused = 0;
};

// dir: the embedded base's directory. say: one line per refusal or problem.
// False when anything was refused (nothing is then committed), when the
// database already holds accounts, or when the base has a journal (changes
// not yet in its table files: a clean stop of its server writes them).
bool ImportEmbeddedBase(const std::string& dir, TPgUserBase& base, TPgImportCounts& counts,
                        const std::function<void(const std::string&)>& say);

}  // namespace korvel
