// GM/T 0031 seals for tests, made with the seal codec: a seal around a picture, with the holder's
// certificate, and its '>' Base64 text as the codec writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vort::test {

// The DER of a seal named `name` (bytes as given) carrying the certificate and the picture (type
// "PNG", 40 x 40), valid 2024 to 2034, with a dummy maker signature; empty when encoding fails.
std::vector<uint8_t> MakeSealDer(const std::vector<uint8_t>& cert, const std::vector<uint8_t>& picture,
                                 const std::string& name);

// The seal's '>' Base64 text as the codec writes it.
std::string SealBase64Text(const std::vector<uint8_t>& der);

}  // namespace vort::test
