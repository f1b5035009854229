/*
 * Reads the PostgreSQL password from the first line of a file, refusing a file whose mode grants
 * group or others any permission bit, not only read.
 */
#include "userbase_pg/u_pg_password.h"

#include <sys/stat.h>

#include <fstream>

namespace korvel {

bool ReadPgPasswordFile(const std::string& path, std::string& password, std::string& why) {
  password.clear();
  if (path.empty()) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    why = "cannot read the password file " + path;
    return false;
  }
  // A password others can read is not a secret any more.
  if ((st.st_mode & 077) != 0) {
    why = "the password file " + path +
          " may be read by others; it must be readable only by the server's user";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    why = "cannot read the password file " + path;
    return false;
  }
  std::getline(in, password);
  // getline stops at '\n', so a file with CRLF endings leaves a '\r' that is not part of the
  // password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

}  // namespace korvel
