// Why a TLS connection to a directory failed. libldap reports a refused
// certificate as "Can't contact LDAP server" with an "(unknown error code)"
// under OpenSSL 3; after such a failure the query makes the same handshake
// once more here, with the same trust and name rules, to say why. It only
// explains: the decision stays libldap's.
#pragma once

#include <string>

#include "admin/u_ldap_query.h"

namespace korvel::adm {

// The reason the certificate is not accepted ("self-signed certificate in
// certificate chain", "hostname mismatch", ...); "" when the handshake
// cannot be made at all or the certificate is fine.
std::string TlsRefusal(const TLdapUrl& url, const TLdapOptions& options);

}  // namespace korvel::adm
