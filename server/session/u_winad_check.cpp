// The PAM conversation behind the domain credential check (a PAM check,
// not a Windows domain logon, whatever the unit name says).
#include "server/session/u_winad_check.h"

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>
#include <string_view>

namespace korvel {
namespace {

struct TConvData {
  const std::string* password;
};

void FreeResponses(pam_response* resp, int count) {
  for (int i = 0; i < count; ++i) {
    if (resp[i].resp) {
      explicit_bzero(resp[i].resp, strlen(resp[i].resp));
      std::free(resp[i].resp);
    }
  }
  std::free(resp);
}

// Answers every prompt with the password: the client gave nothing else, and
// a module that asks for a user name has it already from pam_start. The
// responses are malloc'ed because PAM frees (and wipes) them.
extern "C" int AnswerWithPassword(int num_msg, const pam_message** msg, pam_response** out,
                                  void* appdata) {
  if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG || !out) return PAM_CONV_ERR;
  const std::string& password = *static_cast<TConvData*>(appdata)->password;
  auto* resp = static_cast<pam_response*>(std::calloc(static_cast<size_t>(num_msg), sizeof(pam_response)));
  if (!resp) return PAM_BUF_ERR;
  for (int i = 0; i < num_msg; ++i) {
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        char* copy = static_cast<char*>(std::malloc(password.size() + 1));
        if (!copy) {
          FreeResponses(resp, num_msg);
          return PAM_BUF_ERR;
        }
        memcpy(copy, password.data(), password.size());
        copy[password.size()] = '\0';
        resp[i].resp = copy;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;  // nobody to show it to
      default:
        FreeResponses(resp, num_msg);
        return PAM_CONV_ERR;
    }
  }
  *out = resp;
  return PAM_SUCCESS;
}

// Modules such as pam_unix sleep a couple of seconds after a failure. The
// check runs on the server's only thread, so that sleep would stall every
// connection whenever anyone mistypes a password; login's own flood limits
// slow down guessing instead.
extern "C" void NoFailDelay(int, unsigned, void*) {}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

bool CheckDomainCredentials(const std::string& account, const std::string& password,
                            const TDomainAuthOptions& opts) {
  // PAM takes C strings: a NUL inside would cut the name or password short and
  // let a different secret pass.
  if (account.empty() || password.empty() || HasNul(account) || HasNul(password)) return false;

  TConvData data{&password};
  const pam_conv conv{&AnswerWithPassword, &data};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start(opts.service.c_str(), account.c_str(), &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    if (pamh) pam_end(pamh, rc);
    return false;
  }

  bool accepted = false;
  pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoFailDelay));
  rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) {
    accepted = true;
    // A module may have mapped the name to another account; not being able
    // to read it leaves the logon accepted.
    const void* user = nullptr;
    if (pam_get_item(pamh, PAM_USER, &user) == PAM_SUCCESS && user &&
        opts.guest_account == static_cast<const char*>(user)) {
      accepted = false;
    }
  }
  pam_end(pamh, rc);
  return accepted;
}

}  // namespace korvel
