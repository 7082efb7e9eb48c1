// The authorities that https peers are verified against, as WinINet trusts the Windows root
// store: the system's CA bundle and the certificates of the current user's "ROOT" store.
#pragma once

#include <string>

namespace vort::crypt {

// PEM text: the system's CA bundle (OpenSSL's default certificate file, or SSL_CERT_FILE) followed
// by every certificate of the user's "ROOT" store. Read afresh at each call, so a certificate
// added to "ROOT" counts from the next request on.
std::string TrustedCaPem();

}  // namespace vort::crypt
