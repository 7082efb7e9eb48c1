// The exported clean-up. The rule shared with the other tools (pfxcore) deletes only what has
// ended: a root with hours left is kept, not taken for expired.
#include "certtools/certpurge/RootCleanup.h"

#include <windows.h>
#include <wincrypt.h>

#include "ExpiredCerts.h"

namespace {

constexpr int kStoreNotOpened = 118;
const char* const kStores[] = {"Root"};

}  // namespace

extern "C" int SYSCSPUSE_DeleteAllVortCersExceptRootCert(int* error) {
    for (const char* name : kStores) {
        HCERTSTORE store = CertOpenSystemStoreA(0, name);
        if (store == nullptr) {
            if (error != nullptr) *error = kStoreNotOpened;
            return 0;
        }
        pfxcore::DeleteEndedVortCerts(store, true);
        CertCloseStore(store, 0);
    }
    return 1;
}
