// The import lines the directory import hands to the new-user page: one
// line per account in the field order of the import box, values cleaned so
// that a line stays one line of ";"-separated fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "admin/u_ldap_query.h"

namespace korvel::adm {

// CR, LF and CR LF become one blank each, ";" becomes ".", then trimmed.
std::string CleanDirValue(std::string_view value);

// account;;secure e-mail;first;last;nick;e-mail;company;department;position;
// region;city;zip;address;homepage;home phone;work phone;cell phone;fax;
// about;birth date;gender;country — the password empty (the import makes
// one), about, birth date and gender empty, the country only when known.
std::string DirImportLine(const TDirUser& user);
std::vector<std::string> DirImportLines(const std::vector<TDirUser>& users);

}  // namespace korvel::adm
