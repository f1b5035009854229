/*
 * Turns directory users into semicolon-separated import lines, one per user. Each text value is
 * cleaned so that it cannot break the line or add a field.
 */
#include "admin/u_dir_lines.h"

#include "core/u_tarvo_utils.h"

namespace korvel::adm {

std::string CleanDirValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A CR LF pair is consumed as one blank, and a lone CR or LF also becomes one blank: "a\r\nb;c
    // " gives "a b.c".
    if (c == '\r') {
      out += ' ';
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += ' ';
    } else if (c == ';') {
      out += '.';
    } else {
      out += c;
    }
  }
  return Trim(out);
}

std::string DirImportLine(const TDirUser& u) {
  const std::string email = CleanDirValue(u.email);
  // 23 fields are joined by 22 semicolons. The cleaned e-mail fills both e-mail places. The
  // country is a number written as text and is left empty for 0; it needs no cleaning.
  const std::string fields[] = {
      CleanDirValue(u.account), "",  email,  CleanDirValue(u.first_name), CleanDirValue(u.last_name),
      CleanDirValue(u.nick), email, CleanDirValue(u.company), CleanDirValue(u.department),
      CleanDirValue(u.position), CleanDirValue(u.region), CleanDirValue(u.city), CleanDirValue(u.zip),
      CleanDirValue(u.address), CleanDirValue(u.homepage), CleanDirValue(u.home_phone),
      CleanDirValue(u.work_phone), CleanDirValue(u.cell_phone), CleanDirValue(u.fax),
      "", "", "",  // about, birth date, gender
      u.country != 0 ? std::to_string(u.country) : std::string(),
  };
  std::string line;
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) line += ';';
    line += fields[i];
  }
  return line;
}

std::vector<std::string> DirImportLines(const std::vector<TDirUser>& users) {
  std::vector<std::string> out;
  out.reserve(users.size());
  for (const TDirUser& u : users) out.push_back(DirImportLine(u));
  return out;
}

}  // namespace korvel::adm
