/*
 * Turns the users of a directory query into admin-port user operations and sends them one user at
 * a time. DirAddRequest builds the add for a user, with a fresh password from
 * GenerateImportPassword, and DirDetailsRequest builds an update carrying the directory's details.
 * AddDirectoryUsers sends the add first and, only if the server accepts it, sends the details
 * through the same session. Each user gets one result line on the output, and the counts are added
 * to the caller's TDirAddOutcome without resetting it. FindLdapPassword supplies the bind password
 * that the directory query needs beforehand.
 */
#include "tools/korvel_admin/admin_directory.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "client/u_terminal_input.h"
#include "admin/u_dir_lines.h"
#include "core/u_admin_params.h"
#include "core/u_tarvo_utils.h"
#include "admin/admin_format.h"

namespace korvel::admin {
namespace {

// The alphabet has 60 characters: 25 lower-case letters, 25 upper-case letters and 10 digits.
// GenerateImportPassword's rejection bound depends on this count.
constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kPasswordLen = 16;

}  // namespace

// The lookup order is: no bind DN gives an empty password, then the environment variable, then a
// prompt on the terminal. The error text is filled only when nullopt is returned.
std::optional<std::string> FindLdapPassword(std::string_view bind_dn, std::string& error) {
  if (bind_dn.empty()) return std::string();  // anonymous
  // A variable that is set but empty still wins over the prompt, and its empty value is returned
  // as the password.
  if (const char* env = std::getenv(kLdapPasswordEnv); env != nullptr) return std::string(env);
  auto password = client::AskTerminal("Directory password for " + std::string(bind_dn) + ": ");
  if (!password) {
    error = std::string("no directory password: set ") + kLdapPasswordEnv + " or run on a terminal";
    return std::nullopt;
  }
  return password;
}

// The result is always exactly kPasswordLen characters, because the loop draws batches of random
// bytes until enough of them are accepted.
std::string GenerateImportPassword() {
  unsigned char bytes[kPasswordLen];
  std::string out;
  // Rejection sampling keeps every character equally likely.
  while (out.size() < kPasswordLen) {
    // When RAND_bytes fails, the batch is discarded and drawn again.
    if (RAND_bytes(bytes, sizeof bytes) != 1) continue;
    for (unsigned char b : bytes) {
      // The bound is 256 - 256 % 60 = 240, so bytes 0 to 239 are used and each character gets
      // exactly 4 byte values. For example, byte 61 maps to index 1, and byte 245 is rejected. The
      // size check stops bytes beyond the 16th accepted one from being appended.
      if (out.size() < kPasswordLen && b < 256 - 256 % kPasswordAlphabet.size()) {
        out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
      }
    }
  }
  return out;
}

TUserOperRequest DirAddRequest(const adm::TDirUser& user, std::string password) {
  TUserOperRequest r;
  r.op = TAdminOperCode::kAdd;
  r.account = adm::CleanDirValue(user.account);
  r.password = std::move(password);
  const std::string email = adm::CleanDirValue(user.email);
  // The mail is checked after cleaning, and an invalid or empty one is simply left out, so the add
  // still goes ahead without it.
  if (IsValidEmail(email)) r.fields.push_back({kAdmOperSecureEmailWtld, email});
  return r;
}

// The request is keyed by the cleaned account name, so it refers to the same account that
// DirAddRequest created.
std::optional<TUserOperRequest> DirDetailsRequest(const adm::TDirUser& u) {
  struct TText {
    uint32_t wtld;
    const std::string* value;
  };
  // The detail numbers of the user operation (nick 6 ... position 30).
  const TText texts[] = {{6, &u.nick},        {7, &u.first_name},  {8, &u.last_name},   {10, &u.region},
                         {11, &u.city},       {12, &u.zip},        {13, &u.address},    {18, &u.homepage},
                         {21, &u.email},      {23, &u.home_phone}, {24, &u.work_phone}, {25, &u.cell_phone},
                         {26, &u.fax},        {28, &u.company},    {29, &u.department}, {30, &u.position}};
  TUserOperRequest r;
  r.op = TAdminOperCode::kUpdate;
  r.account = adm::CleanDirValue(u.account);
  for (const TText& t : texts) {
    const std::string v = adm::CleanDirValue(*t.value);
    // Details that are empty after cleaning are not sent, so they cannot blank a value on the
    // server.
    if (!v.empty()) r.fields.push_back({t.wtld, v});
  }
  // A country of 0 means none is given. Otherwise it travels as field 9 in the bytes produced by
  // WordToBytes.
  if (u.country != 0) r.fields.push_back({9, WordToBytes(u.country)});
  // The country is appended after the text fields, so this sort is what puts field 9 between
  // fields 8 and 10 and keeps all fields in ascending order.
  std::sort(r.fields.begin(), r.fields.end(), [](const TParamValue& a, const TParamValue& b) { return a.wtld < b.wtld; });
  // A user whose directory entry holds nothing but the account yields no update at all.
  if (r.fields.empty()) return std::nullopt;
  return r;
}

TStatus AddDirectoryUsers(TAdminSession& session, const adm::TLdapResult& found, bool skip_existing, std::FILE* out,
                          TDirAddOutcome& outcome) {
  // Entries the query could not use are reported and counted as failed before any user is sent.
  for (const std::string& problem : found.problems) {
    std::fprintf(out, "%s - left out\n", SafeText(problem).c_str());
    ++outcome.failed;
  }
  for (const adm::TDirUser& user : found.users) {
    const TUserOperRequest add = DirAddRequest(user, GenerateImportPassword());
    // The printed name is built before the check so that the empty-account line below can use the
    // placeholder.
    const std::string name = add.account.empty() ? std::string("(no account name)") : SafeText(add.account);
    if (add.account.empty()) {
      std::fprintf(out, "%s - %s\n", name.c_str(), "the directory gave neither sAMAccountName nor cn");
      ++outcome.failed;
      continue;
    }
    TUserOperReply reply;
    // A transport failure ends the whole import at once. Counts already added to outcome stay as
    // they are.
    if (TStatus st = session.UserOper(add, reply); !st.Ok()) return st;
    // Without skip_existing, an existing account falls through to the next branch and counts as
    // failed.
    if (reply.result == static_cast<uint16_t>(TAdminOperResult::kExists) && skip_existing) {
      std::fprintf(out, "%s - %s (skipped)\n", name.c_str(), UserOperResultText(reply.result).c_str());
      ++outcome.skipped;
      continue;
    }
    // Any nonzero result other than a skipped existing account stops this user before its details
    // are sent.
    if (reply.result != 0) {
      std::fprintf(out, "%s - %s\n", name.c_str(), UserOperResultText(reply.result).c_str());
      ++outcome.failed;
      continue;
    }
    if (const auto details = DirDetailsRequest(user)) {
      // The reply object from the add is reused, so after this call its result is that of the
      // update.
      if (TStatus st = session.UserOper(*details, reply); !st.Ok()) return st;
      if (reply.result != 0) {
        // The account exists now, but not as the directory describes it.
        std::fprintf(out, "%s - added, but its details were refused: %s\n", name.c_str(),
                     UserOperResultText(reply.result).c_str());
        ++outcome.failed;
        continue;
      }
    }
    // The text for result 0 is used as the success wording, so it matches what the server's own
    // success code reads as.
    std::fprintf(out, "%s - %s\n", name.c_str(), UserOperResultText(0).c_str());
    ++outcome.added;
  }
  // Each result line is written with fprintf, and this flush pushes all buffered lines out once
  // the loop ends.
  std::fflush(out);
  return {};
}

}  // namespace korvel::admin
