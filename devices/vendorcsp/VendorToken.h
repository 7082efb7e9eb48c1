// Stand-in for a vendor's RSA token provider: a provider plug-in (CRYPT_IMPL_HARDWARE) whose
// token keeps a user PIN with a retry counter and its keys encrypted under that PIN, in the
// folder the CryptoAPI layer gives it for the user.
//
// The token's state file "token.dat" (0600): "VTOK" 01, retry limit, retries left (one byte
// each), PBKDF2 iteration count (4 bytes little-endian), salt (16 bytes) and the PBKDF2-SHA256
// verifier of the PIN (32 bytes).
//
// Registered under several vendors' provider names, the one plug-in stands in for each: a test
// writes an answer file "answers.ini" into the provider's user folder (a folder per provider
// name) with lines "<name>=<number>" (decimal, or hexadecimal after "0x"):
//   SignaturePinRefusal  what CryptSetProvParam(PP_SIGNATURE_PIN) returns when the token refuses
//                        the PIN, instead of FALSE (some vendors return a count of tries there);
//   Param0x5001          the 32-bit value of the vendor parameter 0x5001 (tries left), which
//                        CryptGetProvParam reads; without the line the parameter is unknown;
//   PromptPin            the PIN (digits) that the user types into the vendor's own PIN dialog,
//                        which the token shows when a key is made or used before any PIN was
//                        given; without the line the dialog is cancelled.
#pragma once

#include <wincrypt.h>

extern "C" {

// Provisioning for tests and the demo: makes the token in `folder` afresh (its containers are
// removed) with the user PIN and the number of wrong PINs that lock it (1 to 15).
// Returns 0 or a Win32 error value.
DWORD VortTokenInit(const char* folder, const char* pin, DWORD retries);
typedef DWORD (*VortTokenInitFn)(const char* folder, const char* pin, DWORD retries);

}  // extern "C"

#define VORT_TOKEN_INIT_NAME "VortTokenInit"

#define VORT_TOKEN_ANSWERS_FILE "answers.ini"
#define VORT_TOKEN_ANSWER_REFUSAL "SignaturePinRefusal"
#define VORT_TOKEN_ANSWER_TRIES "Param0x5001"
#define VORT_TOKEN_ANSWER_PROMPT_PIN "PromptPin"
#define VORT_TOKEN_TRIES_PARAM 0x5001
