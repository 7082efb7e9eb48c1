// The replayable PIN blob of KeyStore.GetPasswordEncode: the PIN and its issue time, protected for
// the current user with the platform's data protection, as Base64. A blob is taken back only when
// it opens under this user's key unaltered, is not dated in the future and is not older than
// HKCU\Software\Vort\keyctl "PinBlobLifetime" (seconds, REG_DWORD; 28800 when unset).
#pragma once

#include <string>

namespace keyctl {

// Empty when the protection failed.
std::string SealPinBlob(const std::string& pin);
// False, and pin untouched, when the blob is refused.
bool OpenPinBlob(const std::string& base64, std::string& pin);

}  // namespace keyctl
