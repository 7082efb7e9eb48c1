// The question asked before a certificate enters or leaves the current user's "ROOT" store, as
// the system asks it: a certificate there is trusted as an anchor by every program of the user.
// The dialog service (platform/ui) installs the question when it is part of the program; without
// one, or when it is not answered with yes, the change fails with ERROR_CANCELLED.
#pragma once

#include <wincrypt.h>

namespace vort::crypt {

// True when the user agrees to adding (add) or deleting the certificate.
using RootStoreConsent = bool (*)(PCCERT_CONTEXT certificate, bool add);

void SetRootStoreConsent(RootStoreConsent consent);

// Asks through the installed question; false when there is none.
bool AskRootStoreConsent(PCCERT_CONTEXT certificate, bool add);

}  // namespace vort::crypt
