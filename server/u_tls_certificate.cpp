/*
 * Puts the pass phrase, certificate chain and key into a TLS context in that order, stopping at
 * the first step that fails; the reason goes into why only when the caller passed one.
 */
#include "server/u_tls_certificate.h"

namespace korvel {

bool LoadCertificateInto(asio::ssl::context& context, const TCertificateSettings& cert, std::string* why) {
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (!cert.Usable) return fail("the certificate or key file does not exist");
  asio::error_code ec;
  std::string pass = cert.PrivKeyPass;
  // The lambda keeps its own copy of the pass phrase, so cert need not outlive the context. It is
  // set before the key is read because reading the key calls it.
  context.set_password_callback([pass](std::size_t, asio::ssl::context::password_purpose) { return pass; }, ec);
  if (ec) return fail(ec.message());
  context.use_certificate_chain_file(cert.CertFile, ec);
  if (ec) return fail("the certificate " + cert.CertFile + " cannot be loaded: " + ec.message());
  context.use_private_key_file(cert.PrivKeyFile, asio::ssl::context::pem, ec);
  if (ec) return fail("the key " + cert.PrivKeyFile + " cannot be loaded (or its pass phrase is wrong): " + ec.message());
  // OpenSSL checks that the key belongs to the certificate on loading it.
  return true;
}

}  // namespace korvel
