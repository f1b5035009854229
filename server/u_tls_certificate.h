// Loading the certificate and key of "certif.ini" into a TLS context: what
// the server does before its TLS listeners open, and what a settings check
// tries, so both judge a certificate the same way.
#pragma once

#include <string>

#include <asio/ssl/context.hpp>

#include "core/u_tarvo_params.h"

namespace korvel {

// Puts the pass phrase, certificate chain and private key into context.
// False when the settings are not usable or OpenSSL refuses a file (not
// PEM, wrong pass phrase, key not matching); why then tells which.
bool LoadCertificateInto(asio::ssl::context& context, const TCertificateSettings& cert, std::string* why);

}  // namespace korvel
