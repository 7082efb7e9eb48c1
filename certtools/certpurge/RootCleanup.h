// The clean-up of the authority's ended roots in the current user's "ROOT" store, exported by
// name from libcertpurge.so, which certpurge links and other programs may load.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Deletes from the current user's "ROOT" store every self-signed certificate whose issuer's
// first common name is "VORT" and whose validity has ended; each deletion is confirmed by the
// user, and a refused or failed one is passed over. Returns 1, or 0 after setting *error to 118
// when the store cannot be opened (error may be null).
__attribute__((visibility("default"))) int SYSCSPUSE_DeleteAllVortCersExceptRootCert(int* error);

#ifdef __cplusplus
}
#endif
