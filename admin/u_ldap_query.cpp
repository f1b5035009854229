/*
 * Reads the enabled user accounts of a directory through libldap. Connect checks the URL and the
 * plain-text rule, sets protocol, time-out and TLS options on a fresh handle, upgrades with
 * StartTLS when asked and binds. RunLdapQuery then takes a base (given, else from the root entry),
 * asks for the user filter and attribute list page by page through SearchPage, and turns each
 * entry into a TDirUser with ReadEntry. Failure texts come from ErrorText and, for TLS connections
 * that broke while connecting, from CertificateOr, which asks TlsRefusal for the certificate's
 * reason. The handle and every result message are held by unique_ptr wrappers, so each early
 * return unbinds and frees them.
 */
#include "admin/u_ldap_query.h"

#include <lber.h>
#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "admin/u_ado_conv.h"
#include "admin/u_ldap_tls_why.h"
#include "core/u_tarvo_utils.h"

namespace korvel::adm {
namespace {

// The disabled flag of userAccountControl.
constexpr long kAccountDisabled = 0x2;
// A search stops after this many pages whatever the server says; with the
// entry bound it keeps a broken server from looping us forever.
constexpr int kMaxPages = 100000;
// The smallest page size that halving after an administrative-limit answer goes down to.
constexpr int kMinPageSize = 10;

// Milliseconds as a timeval, at least 1 ms so that a zero or negative setting never becomes a zero
// time-out: 1500 gives {1 s, 500000 µs}, and 0 gives {0 s, 1000 µs}.
timeval Millis(int ms) {
  ms = std::max(ms, 1);
  return timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
}

struct TLdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using TLdapHandle = std::unique_ptr<LDAP, TLdapCloser>;

struct TMsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using TMessage = std::unique_ptr<LDAPMessage, TMsgFree>;

// The server's diagnostic text for the last operation on the handle, copied before the library's
// buffer is released; "" when there is none.
std::string Diagnostic(LDAP* ld) {
  char* msg = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg);
  std::string out = msg != nullptr ? msg : "";
  ldap_memfree(msg);
  return out;
}


// A failure in words; a TLS handshake the certificate check broke says so.
std::string ErrorText(LDAP* ld, int rc, const std::string& what) {
  std::string diag = ld != nullptr ? Diagnostic(ld) : std::string();
  // A certificate failure is recognised only by the wording of libldap's diagnostic, and it then
  // replaces the generic "what: code" text entirely.
  const bool cert = diag.find("certificate") != std::string::npos || diag.find("TLS: hostname") != std::string::npos;
  if (cert) return "certificate refused: " + diag;
  std::string text = what + ": " + ldap_err2string(rc);
  if (!diag.empty()) text += " (" + diag + ")";
  return text;
}

// The first value of an attribute ("" when absent); false when it cannot be
// taken (too long, not UTF-8), with why.
bool FirstValue(LDAP* ld, LDAPMessage* entry, const char* attr, std::string& out, std::string& why) {
  out.clear();
  berval** values = ldap_get_values_len(ld, entry, attr);
  // An absent attribute is no failure: out stays empty and true is returned.
  if (values == nullptr) return true;
  bool ok = true;
  if (values[0] != nullptr) {
    const berval* v = values[0];
    // Only the first value is looked at. A too-long value leaves out empty, since out was cleared
    // above.
    if (v->bv_len > kMaxDirValueLen) {
      why = std::string(attr) + " is longer than " + std::to_string(kMaxDirValueLen) + " bytes";
      ok = false;
    } else {
      out.assign(v->bv_val, v->bv_len);
      if (!IsValidUtf8(out)) {
        why = std::string(attr) + " is not UTF-8 text";
        out.clear();
        ok = false;
      }
    }
  }
  // The values are freed on every path, refusals included.
  ldap_value_free_len(values);
  return ok;
}

// Fills a user from an entry: 1 taken, 0 disabled, -1 refused with why.
int ReadEntry(LDAP* ld, LDAPMessage* entry, TDirUser& u, std::string& why) {
  std::string v;
  if (!FirstValue(ld, entry, "userAccountControl", v, why)) return -1;
  long flags = 0;
  // A missing or unparsable userAccountControl counts as 0, so the account is taken as enabled.
  // "514" parses to 514, whose 0x2 bit is set, so that entry counts as disabled; "512" has the bit
  // clear and is taken.
  const std::string t = Trim(v);
  if (!t.empty()) {
    const auto r = std::from_chars(t.data(), t.data() + t.size(), flags);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) flags = 0;
  }
  if ((flags & kAccountDisabled) != 0) return 0;

  struct TField {
    const char* attr;
    std::string TDirUser::*field;
  };
  // Member pointers pair each attribute with the TDirUser field it fills, so one loop reads them
  // all.
  static const TField kFields[] = {
      {"sAMAccountName", &TDirUser::account}, {"displayName", &TDirUser::nick},
      {"givenName", &TDirUser::first_name},   {"sn", &TDirUser::last_name},
      {"mail", &TDirUser::email},             {"st", &TDirUser::region},
      {"l", &TDirUser::city},                 {"postalCode", &TDirUser::zip},
      {"streetAddress", &TDirUser::address},  {"wWWHomePage", &TDirUser::homepage},
      {"homePhone", &TDirUser::home_phone},   {"telephoneNumber", &TDirUser::work_phone},
      {"mobile", &TDirUser::cell_phone},      {"facsimileTelephoneNumber", &TDirUser::fax},
      {"company", &TDirUser::company},        {"department", &TDirUser::department},
      {"title", &TDirUser::position},
  };
  bool ok = true;
  std::string first_why;
  // Every field is read even after a failure, so the entry stays as full as it can be. FirstValue
  // overwrites why on each refusal, so the first reason is saved in first_why and restored at the
  // end.
  for (const TField& f : kFields) {
    if (!FirstValue(ld, entry, f.attr, u.*f.field, why) && ok) {
      ok = false;
      first_why = why;
    }
  }
  // OpenLDAP's schemas know streetAddress as an alias and answer with "street".
  if (u.address.empty() && !FirstValue(ld, entry, "street", u.address, why) && ok) {
    ok = false;
    first_why = why;
  }
  // cn fills the account only when sAMAccountName was absent or refused.
  if (u.account.empty() && !FirstValue(ld, entry, "cn", u.account, why) && ok) {
    ok = false;
    first_why = why;
  }
  // The country letters are trimmed and mapped to a code; a refused "c" leaves country as it was.
  if (FirstValue(ld, entry, "c", v, why)) {
    u.country = CountryCodeFromLetters(Trim(v));
  } else if (ok) {
    ok = false;
    first_why = why;
  }
  why = first_why;
  return ok ? 1 : -1;
}

// What a refused entry is called in the problems: its account, else its DN.
std::string EntryName(LDAP* ld, LDAPMessage* entry, const TDirUser& u) {
  if (!u.account.empty()) return u.account;
  // ldap_get_dn allocates its text, so it is copied before ldap_memfree; "(no name)" stands in
  // when no DN comes back.
  char* dn = ldap_get_dn(ld, entry);
  std::string out = dn != nullptr ? dn : "(no name)";
  ldap_memfree(dn);
  return out;
}

// The base to search when none was given: the directory's default naming
// context (Active Directory), else its first naming context.
bool DefaultBase(LDAP* ld, const TLdapOptions& o, std::string& base, std::string& error) {
  char* attrs[] = {const_cast<char*>("defaultNamingContext"), const_cast<char*>("namingContexts"), nullptr};
  timeval tv = Millis(o.search_timeout_ms);
  LDAPMessage* raw = nullptr;
  // A base-scope search of the empty DN reads the root entry, limited to one entry and to the
  // search time-out.
  const int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, &tv, 1, &raw);
  TMessage res(raw);
  if (rc != LDAP_SUCCESS) {
    error = ErrorText(ld, rc, "reading the directory's naming context");
    return false;
  }
  LDAPMessage* e = ldap_first_entry(ld, res.get());
  std::string why;
  // Both attributes go through FirstValue, so a naming context that is too long or not UTF-8 is
  // passed over like a missing one. Only the first value of namingContexts is taken.
  if (e != nullptr && FirstValue(ld, e, "defaultNamingContext", base, why) && !base.empty()) return true;
  if (e != nullptr && FirstValue(ld, e, "namingContexts", base, why) && !base.empty()) return true;
  error = "the directory names no base DN; give one";
  return false;
}

// A result code of our own: the owner asked the query to stop.
constexpr int kStopped = -100000;

// One page of the search, waited for in short steps so that a stop request
// ends it at once and the search time-out bounds it.
int SearchPage(LDAP* ld, const std::string& base, char** attrs, LDAPControl** controls, const TLdapOptions& o,
               const std::atomic<bool>* stop, LDAPMessage*& out) {
  out = nullptr;
  timeval limit = Millis(o.search_timeout_ms);
  int msgid = 0;
  // The same time-out also goes with the request itself. The subtree search uses the shared filter
  // and the caller's attribute and control arrays.
  int rc = ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, DirUserFilter(), attrs, 0, controls, nullptr, &limit,
                           LDAP_NO_LIMIT, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  constexpr int kStepMs = 100;
  // The wait is cut into 100 ms steps so that the stop flag is seen within one step. With the
  // default 60000 ms this is at most 601 steps before the search is abandoned as LDAP_TIMEOUT.
  for (int waited = 0; waited <= o.search_timeout_ms; waited += kStepMs) {
    if (stop != nullptr && stop->load()) {
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      return kStopped;
    }
    timeval step = Millis(kStepMs);
    // LDAP_MSG_ALL waits for the whole page, its entries and its final result, so out is the
    // complete chain the caller walks. A return of 0 means the step ran out.
    const int got = ldap_result(ld, msgid, LDAP_MSG_ALL, &step, &out);
    if (got < 0) {
      int err = LDAP_SERVER_DOWN;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
      return err;
    }
    if (got > 0) {
      int err = LDAP_OTHER;
      // freeit is 0, so out stays the caller's to free and its entries are still there. The value
      // returned is the server's result code for the page, not the outcome of parsing.
      if (ldap_parse_result(ld, out, &err, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS) return LDAP_OTHER;
      return err;
    }
  }
  // The search is abandoned on the server before LDAP_TIMEOUT is reported.
  ldap_abandon_ext(ld, msgid, nullptr, nullptr);
  return LDAP_TIMEOUT;
}

// The certificate's refusal when a TLS connection failed for that reason, else text.
std::string CertificateOr(const TLdapUrl& url, const TLdapOptions& o, int rc, std::string text) {
  const bool tls = url.ldaps || o.starttls;
  // A failure is re-examined only when TLS is in use with verification on, the text does not
  // already name the certificate, and the code is a connect failure or server-down. Anything else
  // keeps its text.
  if (!tls || !o.verify || text.starts_with("certificate refused") ||
      (rc != LDAP_CONNECT_ERROR && rc != LDAP_SERVER_DOWN)) {
    return text;
  }
  // TlsRefusal opens a second connection and makes one more handshake. When it returns "", the
  // original text is kept.
  const std::string why = TlsRefusal(url, o);
  return why.empty() ? text : "certificate refused: " + why;
}

// Opens, secures and binds one handle. On any failure error holds the reason and out is left
// untouched.
bool Connect(const TLdapOptions& o, TLdapHandle& out, std::string& error) {
  TLdapUrl url;
  if (!ParseLdapUrl(o.url, url)) {
    error = "not an LDAP URL: \"" + o.url + "\" (expected ldap://host[:port] or ldaps://host[:port])";
    return false;
  }
  const bool tls = url.ldaps || o.starttls;
  // The plain-text rule is checked before anything is connected; allow_plain counts only for a
  // loopback host.
  if (!tls && !(o.allow_plain && IsLoopbackHost(url.host))) {
    error = "plain LDAP would send the password in clear; use StartTLS or ldaps://";
    return false;
  }
  LDAP* raw = nullptr;
  // ldap_initialize parses the URL itself and only records it; no connection is made yet.
  int rc = ldap_initialize(&raw, o.url.c_str());
  if (rc != LDAP_SUCCESS || raw == nullptr) {
    error = std::string("not an LDAP URL: ") + ldap_err2string(rc);
    return false;
  }
  TLdapHandle ld(raw);
  const int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // Active Directory answers referrals to other domains in the forest; they are not followed.
  const timeval net = Millis(o.network_timeout_ms);
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &net);
  // LDAP_OPT_TIMEOUT is the default for synchronous calls such as StartTLS and the bind, so those
  // calls are bounded by the network time-out too.
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &net);
  const int require = o.verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  if (!o.ca_file.empty()) ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, o.ca_file.c_str());
  // The options above are this handle's own only once it has a context of its own.
  const int is_server = 0;
  // This call must come after the certificate options and before StartTLS or the bind, because the
  // new context is built from the options set so far.
  rc = ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &is_server);
  if (rc != LDAP_SUCCESS) {
    error = ErrorText(raw, rc, "setting up TLS (is the CA file " + o.ca_file + " readable PEM?)");
    return false;
  }
  if (!url.ldaps && o.starttls) {
    rc = ldap_start_tls_s(raw, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      error = CertificateOr(url, o, rc, ErrorText(raw, rc, "StartTLS with " + url.host));
      return false;
    }
  }
  // Without a bind DN the bind is anonymous: a password alone would be an unauthenticated bind, which servers refuse.
  const std::string& password = o.bind_dn.empty() ? std::string() : o.password;
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  rc = ldap_sasl_bind_s(raw, o.bind_dn.empty() ? nullptr : o.bind_dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                        nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    // Wrong credentials get their own plain message, with the server's diagnostic added when there
    // is one.
    error = rc == LDAP_INVALID_CREDENTIALS ? "the directory refused the bind DN or password"
                                           : CertificateOr(url, o, rc, ErrorText(raw, rc, "connecting to " + url.host));
    if (rc == LDAP_INVALID_CREDENTIALS) {
      const std::string diag = Diagnostic(raw);
      if (!diag.empty()) error += " (" + diag + ")";
    }
    return false;
  }
  // The handle moves out only after a successful bind.
  out = std::move(ld);
  return true;
}

}  // namespace

// Matches user objects and leaves out those whose sAMAccountName ends in "$".
const char* DirUserFilter() { return "(&(objectClass=user)(!(sAMAccountName=*$)))"; }

// Besides the fields of ReadEntry's table, the list holds cn, street and userAccountControl, which
// ReadEntry reads for its fallbacks and for the disabled check.
const std::vector<const char*>& DirUserAttributes() {
  static const std::vector<const char*> kAttrs = {
      "sAMAccountName", "cn",          "displayName", "givenName",       "sn",     "mail",
      "c",              "st",          "l",           "postalCode",      "streetAddress",
      "wWWHomePage",    "homePhone",   "telephoneNumber", "mobile",      "facsimileTelephoneNumber",
      "company",        "department",  "title",       "userAccountControl", "street"};
  return kAttrs;
}

bool ParseLdapUrl(const std::string& url, TLdapUrl& out) {
  out = {};
  const std::string lower = LowerCase(url);
  std::string_view rest;
  if (lower.starts_with("ldaps://")) {
    out.ldaps = true;
    rest = std::string_view(url).substr(8);
  } else if (lower.starts_with("ldap://")) {
    rest = std::string_view(url).substr(7);
  } else {
    return false;
  }
  rest = rest.substr(0, rest.find('/'));
  std::string_view port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(":")) port = rest.substr(1);
    else if (!rest.empty()) return false;
  } else {
    // An unbracketed host is split at its last colon. A bare trailing colon leaves the port empty,
    // so the default port applies.
    const size_t colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out.host.empty()) return false;
  out.port = out.ldaps ? 636 : 389;
  if (!port.empty()) {
    unsigned p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // The port must be all digits and within 1..65535.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p == 0 || p > 65535) return false;
    out.port = static_cast<uint16_t>(p);
  }
  return true;
}

// Judged by the text alone, with no name resolved: only "localhost", "::1" and 127.x addresses
// count.
bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Connects, finds the base, then pages through the search until the server sends no cookie. Any
// error clears users and problems, so only error is left.
TLdapResult RunLdapQuery(const TLdapOptions& o, const std::atomic<bool>* stop) {
  TLdapResult result;
  TLdapHandle ld;
  if (!Connect(o, ld, result.error)) return result;
  std::string base = o.base_dn;
  if (base.empty() && !DefaultBase(ld.get(), o, base, result.error)) return result;

  std::vector<char*> attrs;
  // libldap takes a char** array ending in a null, so the shared list is copied into one.
  for (const char* a : DirUserAttributes()) attrs.push_back(const_cast<char*>(a));
  attrs.push_back(nullptr);
  berval* cookie = nullptr;
  size_t entries = 0;
  bool complete = false;
  // Keeps the page size at least 1.
  int page_size = std::max(o.page_size, 1);
  for (int page = 0; page < kMaxPages; ++page) {
    if (stop != nullptr && stop->load()) {
      result.error = "stopped";
      break;
    }
    LDAPControl* page_control = nullptr;
    // The previous page's cookie (null on the first page) is encoded into the new control, so the
    // cookie is freed right after.
    int rc = ldap_create_page_control(ld.get(), static_cast<ber_int_t>(page_size), cookie, 0,
                                      &page_control);
    ber_bvfree(cookie);
    cookie = nullptr;
    if (rc != LDAP_SUCCESS) {
      result.error = ErrorText(ld.get(), rc, "asking for paged results");
      break;
    }
    LDAPControl* controls[] = {page_control, nullptr};
    LDAPMessage* raw = nullptr;
    rc = SearchPage(ld.get(), base, attrs.data(), controls, o, stop, raw);
    // The control is freed once the page is back. The result message goes into TMessage, so every
    // break below still frees it.
    ldap_control_free(page_control);
    TMessage res(raw);
    if (rc == kStopped) {
      result.error = "stopped";
      break;
    }
    if (rc == LDAP_ADMINLIMIT_EXCEEDED && page == 0 && page_size > kMinPageSize) {
      // The server allows smaller pages only (OpenLDAP says so; Active Directory trims them itself).
      page_size = std::max(page_size / 2, kMinPageSize);
      // page = -1 becomes 0 after the increment, so the restarted search again counts as a first
      // page and gets the full kMaxPages budget.
      page = -1;
      continue;
    }
    if (rc != LDAP_SUCCESS) {
      // A size limit hit here means the server ignored paging: what came is not all.
      result.error = rc == LDAP_SIZELIMIT_EXCEEDED
                         ? "the directory sent only part of the accounts (its size limit) and does not page results"
                         : ErrorText(ld.get(), rc, "searching " + base);
      break;
    }
    for (LDAPMessage* e = ldap_first_entry(ld.get(), res.get()); e != nullptr; e = ldap_next_entry(ld.get(), e)) {
      // entries counts every entry across all pages, disabled and refused ones included. One entry
      // past the bound is counted, which tells "more than max_entries" apart from "exactly
      // max_entries".
      if (++entries > o.max_entries) break;
      TDirUser u;
      std::string why;
      const int taken = ReadEntry(ld.get(), e, u, why);
      if (taken == 0) {
        ++result.disabled;
      } else if (taken < 0) {
        result.problems.push_back(EntryName(ld.get(), e, u) + ": " + why);
      } else if (!u.account.ends_with("$")) {
        result.users.push_back(std::move(u));
      }
    }
    if (entries > o.max_entries) {
      result.error = "the directory holds more than " + std::to_string(o.max_entries) +
                     " matching entries; give a narrower base DN";
      break;
    }
    LDAPControl** returned = nullptr;
    rc = ldap_parse_result(ld.get(), res.get(), nullptr, nullptr, nullptr, nullptr, &returned, 0);
    if (rc == LDAP_SUCCESS && returned != nullptr) {
      // The cookie is copied with ber_bvdup because next is freed right after. An empty cookie
      // leaves cookie null.
      if (LDAPControl* pr = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr); pr != nullptr) {
        ber_int_t estimate = 0;
        berval next{0, nullptr};
        if (ldap_parse_pageresponse_control(ld.get(), pr, &estimate, &next) == LDAP_SUCCESS) {
          if (next.bv_len > 0) cookie = ber_bvdup(&next);
          ber_memfree(next.bv_val);
        }
      }
      ldap_controls_free(returned);
    }
    if (cookie == nullptr) {  // the last page
      // A server that sends no paged-results control at all is also taken as having sent its last
      // page.
      complete = true;
      break;
    }
  }
  ber_bvfree(cookie);
  // Running out of kMaxPages while a cookie is still pending is an error of its own.
  if (result.error.empty() && !complete) result.error = "the directory kept sending pages; give a narrower base DN";
  if (!result.error.empty()) {
    result.users.clear();
    result.problems.clear();
    return result;
  }
  // A stable sort on the lower-cased account keeps the directory's order among accounts that
  // differ only in case.
  std::stable_sort(result.users.begin(), result.users.end(), [](const TDirUser& a, const TDirUser& b) {
    return LowerCase(a.account) < LowerCase(b.account);
  });
  return result;
}

}  // namespace korvel::adm
