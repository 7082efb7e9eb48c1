// Key containers and certificate stores changed by several processes at once: no change is
// lost, and a reader never sees a file short or empty.
#include <windows.h>
#include <wincrypt.h>

#include "CryptTestUtil.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"
#include "vort/crypt/ProviderRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using namespace crypttest;

// In a child: 0 when both key slots of the container are there with the expected keys.
int SlotsPresent(const Bytes& sigPub, const Bytes& kxPub, bool needSig, bool needKx) {
    HCRYPTPROV p = 0;
    if (!CryptAcquireContextA(&p, "shared", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) return 5;
    int rc = 0;
    struct Want {
        DWORD spec;
        const Bytes& pub;
        bool need;
    } wants[] = {{AT_SIGNATURE, sigPub, needSig}, {AT_KEYEXCHANGE, kxPub, needKx}};
    for (const Want& w : wants) {
        if (!w.need) continue;
        HCRYPTKEY k = 0;
        if (!CryptGetUserKey(p, w.spec, &k)) {
            rc = 6;
            break;
        }
        DWORD n = 0;
        Bytes blob;
        if (CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &n)) {
            blob.resize(n);
            CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &n);
        }
        CryptDestroyKey(k);
        if (Bytes(blob.begin() + 8, blob.end()) != Bytes(w.pub.begin() + 8, w.pub.end())) {
            rc = 7;
            break;
        }
    }
    CryptReleaseContext(p, 0);
    return rc;
}

class ProcessTest : public vort::test::MachineRootTest {};

TEST_F(ProcessTest, ContainerWritesFromEightProcessesAreNeverLostOrTorn) {
    Pkey sigKey = GenerateRsa(1024), kxKey = GenerateRsa(1024);
    const Bytes sigBlob = ExpectedBlob(sigKey.get(), PRIVATEKEYBLOB, CALG_RSA_SIGN);
    const Bytes kxBlob = ExpectedBlob(kxKey.get(), PRIVATEKEYBLOB, CALG_RSA_KEYX);
    const Bytes sigPub = ExpectedBlob(sigKey.get(), PUBLICKEYBLOB, CALG_RSA_SIGN);
    const Bytes kxPub = ExpectedBlob(kxKey.get(), PUBLICKEYBLOB, CALG_RSA_KEYX);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "shared", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(h, 0);

    // Half the writers store the signature key, half the exchange key, 100 times each; a slot
    // once written is never dropped by a writer of the other one. One more child reads.
    constexpr int kWriters = 8, kRounds = 100;
    std::vector<int> codes = vort::test::RunInChildren(kWriters + 1, [&](int i) {
        if (i == kWriters) {
            bool sawSig = false, sawKx = false;
            for (int n = 0; n < 300; ++n) {
                HCRYPTPROV p = 0;
                if (!CryptAcquireContextA(&p, "shared", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) return 4;
                HCRYPTKEY k = 0;
                if (CryptGetUserKey(p, AT_SIGNATURE, &k)) {
                    sawSig = true;
                    CryptDestroyKey(k);
                } else if (sawSig) {
                    return 6;
                }
                if (CryptGetUserKey(p, AT_KEYEXCHANGE, &k)) {
                    sawKx = true;
                    CryptDestroyKey(k);
                } else if (sawKx) {
                    return 6;
                }
                CryptReleaseContext(p, 0);
            }
            return 0;
        }
        const bool sig = i % 2 == 0;
        const Bytes& blob = sig ? sigBlob : kxBlob;
        for (int round = 0; round < kRounds; ++round) {
            HCRYPTPROV p = 0;
            if (!CryptAcquireContextA(&p, "shared", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) return 4;
            HCRYPTKEY k = 0;
            bool ok = CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k);
            if (ok) CryptDestroyKey(k);
            CryptReleaseContext(p, 0);
            if (!ok) return 3;
            // What this writer stored is there, whatever the others did meanwhile.
            if (int rc = SlotsPresent(sigPub, kxPub, sig, !sig)) return rc;
        }
        return 0;
    });
    EXPECT_EQ(std::vector<int>(kWriters + 1, 0), codes);
    EXPECT_EQ(0, SlotsPresent(sigPub, kxPub, true, true));
    for (const auto& e : std::filesystem::directory_iterator(vort::crypt::ProviderUserFolder(MS_ENHANCED_PROV_A)))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
}

TEST_F(ProcessTest, OfEightProgramsMakingOneContainerOneSucceeds) {
    std::vector<int> codes = vort::test::RunInChildren(8, [](int) {
        HCRYPTPROV p = 0;
        if (CryptAcquireContextA(&p, "race", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            CryptReleaseContext(p, 0);
            return 0;
        }
        return GetLastError() == static_cast<DWORD>(NTE_EXISTS) ? 1 : 9;
    });
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), 0));
    EXPECT_EQ(7, std::count(codes.begin(), codes.end(), 1));
}

}  // namespace
