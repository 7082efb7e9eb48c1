// Setting a finished hash value with its length checked. CryptSetHashParam(HP_HASHVAL) carries
// no length and takes exactly the algorithm's hash size from the caller's buffer; callers that
// hold a value of a length they did not choose set it through this instead.
#pragma once

#include <wincrypt.h>

namespace vort::crypt {

// NTE_BAD_LEN (as the last error) when length differs from the hash size; otherwise as
// CryptSetHashParam(hHash, HP_HASHVAL, value, 0).
BOOL SetHashValue(HCRYPTHASH hHash, const BYTE* value, DWORD length);

}  // namespace vort::crypt
