// Detached signatures as a publisher makes them: DER PKCS#7 by OpenSSL's CMS code.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vort::test {

// A detached DER PKCS#7 signature of bytes (OpenSSL CMS, binary content, signed attributes, the
// signer's certificate included); empty when OpenSSL refuses.
std::string SignDetachedDer(const std::string& bytes, const std::vector<uint8_t>& certDer, EVP_PKEY* key);

}  // namespace vort::test
