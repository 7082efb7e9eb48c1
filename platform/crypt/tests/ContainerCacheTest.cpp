// The parsed private keys that software containers keep between calls are never stale: a
// container deleted or rewritten through another handle or by another process is seen at the next
// call, and hashes that outlive their context still sign with what the container holds. Keys
// stay parsed after the last context closes, up to the "KeyCacheSize" setting, and the same
// holds for them; so does what was read of the container (its record without the keys), which a
// context opened later takes while the file's stamp is the same.
#include "CryptTestUtil.h"

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/crypt/SoftCsp.h"
#include "vort/crypt/SoftKeyCache.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

using namespace crypttest;

namespace {

class ContainerCacheTest : public vort::test::MachineRootTest {
protected:
    static constexpr const char* kName = "cache-test";

    void SetUp() override {
        first_ = GenerateRsa(1024);
        second_ = GenerateRsa(1024);
        ASSERT_TRUE(first_ && second_);
        HCRYPTPROV p = 0;
        ASSERT_TRUE(CryptAcquireContextA(&p, kName, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << std::hex << GetLastError();
        ASSERT_TRUE(Import(p, first_.get()));
        ASSERT_TRUE(CryptReleaseContext(p, 0));
        // A file changed moments ago is read again at every call whatever its stamp; once its
        // change is older than the file clock's tick, what was kept serves. Wait for that, so
        // that the calls below use the kept state.
        usleep(150 * 1000);
    }

    static bool Import(HCRYPTPROV p, EVP_PKEY* key) {
        Bytes blob = ExpectedBlob(key, PRIVATEKEYBLOB, CALG_RSA_SIGN);
        HCRYPTKEY k = 0;
        if (!CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) return false;
        return CryptDestroyKey(k) != FALSE;
    }

    // Runs fn in a child process, as another program would; true when it succeeded there.
    static bool InChild(const std::function<bool()>& fn) {
        pid_t child = fork();
        if (child == -1) return false;
        if (child == 0) _exit(fn() ? 0 : 1);
        int status = 0;
        return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Which of the two keys made a signature over data (big-endian after reversing): 1, 2 or 0.
    int Signer(const Bytes& data, const Bytes& sig) const {
        if (sig.empty()) return 0;
        if (OpenSslVerify(first_.get(), CALG_SHA_256, data, Reversed(sig))) return 1;
        if (OpenSslVerify(second_.get(), CALG_SHA_256, data, Reversed(sig))) return 2;
        return 0;
    }

    Pkey first_, second_;
};

TEST_F(ContainerCacheTest, AnotherHandleDeletingTheContainerIsSeenAtTheNextSignature) {
    HCRYPTPROV a = 0, b = 0;
    ASSERT_TRUE(CryptAcquireContextA(&a, kName, nullptr, PROV_RSA_FULL, 0));
    Bytes data = {'o', 'n', 'e'};
    EXPECT_EQ(1, Signer(data, SignHash(a, CALG_SHA_256, data, AT_SIGNATURE)));
    ASSERT_TRUE(CryptAcquireContextA(&b, kName, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(a, CALG_SHA_256, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
    DWORD n = 0;
    EXPECT_FALSE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
    CryptDestroyHash(h);
    CryptReleaseContext(a, 0);
}

TEST_F(ContainerCacheTest, AnotherProcessRewritingTheContainerIsSeenAtTheNextSignature) {
    HCRYPTPROV a = 0;
    ASSERT_TRUE(CryptAcquireContextA(&a, kName, nullptr, PROV_RSA_FULL, 0));
    Bytes data = {'t', 'w', 'o'};
    ASSERT_EQ(1, Signer(data, SignHash(a, CALG_SHA_256, data, AT_SIGNATURE)));
    ASSERT_TRUE(InChild([this] {
        HCRYPTPROV p = 0;
        return CryptAcquireContextA(&p, kName, nullptr, PROV_RSA_FULL, 0) && Import(p, second_.get());
    }));
    EXPECT_EQ(2, Signer(data, SignHash(a, CALG_SHA_256, data, AT_SIGNATURE)));
    CryptReleaseContext(a, 0);
}

TEST_F(ContainerCacheTest, HashOutlivingItsContextStillSignsWithWhatTheContainerHolds) {
    HCRYPTPROV a = 0, b = 0;
    ASSERT_TRUE(CryptAcquireContextA(&a, kName, nullptr, PROV_RSA_FULL, 0));
    Bytes data = {'t', 'h', 'r', 'e', 'e'};
    ASSERT_EQ(1, Signer(data, SignHash(a, CALG_SHA_256, data, AT_SIGNATURE)));
    HCRYPTHASH h1 = 0, h2 = 0;
    for (HCRYPTHASH* h : {&h1, &h2}) {
        ASSERT_TRUE(CryptCreateHash(a, CALG_SHA_256, 0, 0, h));
        ASSERT_TRUE(CryptHashData(*h, data.data(), static_cast<DWORD>(data.size()), 0));
    }
    ASSERT_TRUE(CryptReleaseContext(a, 0));  // the last handle of the context
    auto sign = [](HCRYPTHASH h) {
        Bytes sig(256);
        DWORD n = static_cast<DWORD>(sig.size());
        if (!CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) return Bytes();
        sig.resize(n);
        return sig;
    };
    EXPECT_EQ(1, Signer(data, sign(h1)));
    ASSERT_TRUE(CryptAcquireContextA(&b, kName, nullptr, PROV_RSA_FULL, 0));
    ASSERT_TRUE(Import(b, second_.get()));
    EXPECT_EQ(2, Signer(data, sign(h2)));
    CryptDestroyHash(h1);
    CryptDestroyHash(h2);
    CryptReleaseContext(b, 0);
}

// Signs in a context acquired for the one signature, as callers that hold none do.
Bytes SignOnce(const char* container, const Bytes& data) {
    HCRYPTPROV p = 0;
    if (!CryptAcquireContextA(&p, container, nullptr, PROV_RSA_FULL, 0)) return {};
    Bytes sig = SignHash(p, CALG_SHA_256, data, AT_SIGNATURE);
    CryptReleaseContext(p, 0);
    return sig;
}

TEST_F(ContainerCacheTest, KeysKeptAfterTheLastContextAreNeverServedForAChangedOrDeletedContainer) {
    using vort::crypt::soft::RecentKeys;
    Bytes data = {'f', 'o', 'u', 'r'};
    EXPECT_EQ(1, Signer(data, SignOnce(kName, data)));
    EXPECT_EQ(1, Signer(data, SignOnce(kName, data)));
    const size_t kept = RecentKeys::Instance().Size();
    EXPECT_GE(kept, 1u);
    // Another process puts another key in: the next signature uses it.
    ASSERT_TRUE(InChild([this] {
        HCRYPTPROV p = 0;
        return CryptAcquireContextA(&p, kName, nullptr, PROV_RSA_FULL, 0) && Import(p, second_.get());
    }));
    EXPECT_EQ(2, Signer(data, SignOnce(kName, data)));
    // Another process deletes the container: a hash made before signs with nothing.
    HCRYPTPROV a = 0;
    ASSERT_TRUE(CryptAcquireContextA(&a, kName, nullptr, PROV_RSA_FULL, 0));
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(a, CALG_SHA_256, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
    ASSERT_TRUE(CryptReleaseContext(a, 0));
    ASSERT_TRUE(InChild([] {
        HCRYPTPROV p = 0;
        return CryptAcquireContextA(&p, kName, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET) != FALSE;
    }));
    DWORD n = 0;
    EXPECT_FALSE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
    CryptDestroyHash(h);
    EXPECT_TRUE(SignOnce(kName, data).empty());
    // Deleted in this process, its keys go from the cache at once.
    ASSERT_TRUE(CryptAcquireContextA(&a, "other", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(Import(a, first_.get()));
    ASSERT_TRUE(CryptReleaseContext(a, 0));
    EXPECT_EQ(1, Signer(data, SignOnce("other", data)));
    const size_t before = RecentKeys::Instance().Size();
    ASSERT_TRUE(CryptAcquireContextA(&a, "other", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(before - 1, RecentKeys::Instance().Size());
}

// A context opened after the last one closed takes the kept record of the container instead of
// reading its file; a change made through it is stored with the keys the file holds (read first),
// and the record never stands for a file that was rewritten or deleted since.
TEST_F(ContainerCacheTest, TheKeptRecordOfAContainerServesOnlyItsUnchangedFileAndNeverLosesItsKeys) {
    using vort::crypt::soft::RecentContainers;
    Bytes data = {'f', 'i', 'v', 'e'};
    ASSERT_EQ(1, Signer(data, SignOnce(kName, data)));
    EXPECT_GE(RecentContainers::Instance().Size(), 1u);

    // A certificate set through a context on the kept record: the file keeps its signature key,
    // as another process finds.
    const Bytes cert = vort::test::TestPki::Get().sign.der;
    HCRYPTPROV a = 0;
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptAcquireContextA(&a, kName, nullptr, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptGetUserKey(a, AT_SIGNATURE, &k));
    EXPECT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, cert.data(), 0)) << std::hex << GetLastError();
    CryptDestroyKey(k);
    CryptReleaseContext(a, 0);
    // A second key put in the other slot through a context on the kept record.
    usleep(150 * 1000);
    ASSERT_EQ(1, Signer(data, SignOnce(kName, data)));
    ASSERT_TRUE(CryptAcquireContextA(&a, kName, nullptr, PROV_RSA_FULL, 0));
    Bytes blob = ExpectedBlob(second_.get(), PRIVATEKEYBLOB, CALG_RSA_KEYX);
    EXPECT_TRUE(CryptImportKey(a, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) << std::hex << GetLastError();
    CryptDestroyKey(k);
    CryptReleaseContext(a, 0);
    EXPECT_TRUE(InChild([&] {
        HCRYPTPROV p = 0;
        HCRYPTKEY key = 0;
        if (!CryptAcquireContextA(&p, kName, nullptr, PROV_RSA_FULL, 0) || !CryptGetUserKey(p, AT_SIGNATURE, &key))
            return false;
        Bytes got(cert.size() + 16);
        DWORD n = static_cast<DWORD>(got.size());
        const bool certKept = CryptGetKeyParam(key, KP_CERTIFICATE, got.data(), &n, 0) && Bytes(got.begin(), got.begin() + n) == cert;
        const Bytes sig = SignHash(p, CALG_SHA_256, data, AT_SIGNATURE);
        const Bytes keyx = SignHash(p, CALG_SHA_256, data, AT_KEYEXCHANGE);
        return certKept && Signer(data, sig) == 1 && Signer(data, keyx) == 2;
    }));

    // Rewritten by another process (the record and the key kept are for the old file): the next
    // context reads the new one.
    usleep(150 * 1000);
    ASSERT_EQ(1, Signer(data, SignOnce(kName, data)));
    ASSERT_TRUE(InChild([this] {
        HCRYPTPROV p = 0;
        return CryptAcquireContextA(&p, kName, nullptr, PROV_RSA_FULL, 0) && Import(p, second_.get());
    }));
    EXPECT_EQ(2, Signer(data, SignOnce(kName, data)));

    // Deleted by another process: no context opens on what was kept.
    usleep(150 * 1000);
    ASSERT_EQ(2, Signer(data, SignOnce(kName, data)));
    ASSERT_TRUE(InChild([] {
        HCRYPTPROV p = 0;
        return CryptAcquireContextA(&p, kName, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET) != FALSE;
    }));
    EXPECT_FALSE(CryptAcquireContextA(&a, kName, nullptr, PROV_RSA_FULL, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());

    // Deleted in this process: what was kept of it goes at once.
    ASSERT_TRUE(CryptAcquireContextA(&a, "other", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(Import(a, first_.get()));
    ASSERT_TRUE(CryptReleaseContext(a, 0));
    usleep(150 * 1000);
    EXPECT_EQ(1, Signer(data, SignOnce("other", data)));
    const size_t before = RecentContainers::Instance().Size();
    ASSERT_TRUE(CryptAcquireContextA(&a, "other", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(before - 1, RecentContainers::Instance().Size());
    EXPECT_FALSE(CryptAcquireContextA(&a, "other", nullptr, PROV_RSA_FULL, 0));
}

// "KeyCacheSize" bounds the keys kept after their contexts close, the least recently used going.
TEST(KeyCacheSizeTest, TheSettingBoundsTheKeysKept) {
    using vort::crypt::soft::RecentKeys;
    struct Case {
        DWORD setting;
        size_t kept;
        const char* why;
    } cases[] = {{2, 2, "two of four containers"}, {0, 0, "none kept"}};
    Pkey key = GenerateRsa(1024);
    const Bytes blob = ExpectedBlob(key.get(), PRIVATEKEYBLOB, CALG_RSA_SIGN);
    for (const Case& c : cases) {
        // Providers read the setting when a process first uses them under a machine root.
        vort::test::ScopedMachineRoot root;
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Crypto", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &k, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "KeyCacheSize", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&c.setting), sizeof c.setting));
        RegCloseKey(k);
        Bytes data = {'x'};
        for (const char* name : {"k1", "k2", "k3", "k4"}) {
            HCRYPTPROV p = 0;
            ASSERT_TRUE(CryptAcquireContextA(&p, name, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << c.why;
            HCRYPTKEY h = 0;
            ASSERT_TRUE(CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &h)) << c.why;
            CryptDestroyKey(h);
            CryptReleaseContext(p, 0);
            EXPECT_FALSE(SignOnce(name, data).empty()) << c.why;
        }
        EXPECT_EQ(c.setting, RecentKeys::Instance().Capacity()) << c.why;
        EXPECT_EQ(c.kept, RecentKeys::Instance().Size()) << c.why;
        // The records of the containers, kept once their files have settled, by the same bound.
        usleep(150 * 1000);
        for (const char* name : {"k1", "k2", "k3", "k4"}) EXPECT_FALSE(SignOnce(name, data).empty()) << c.why;
        EXPECT_EQ(c.kept, vort::crypt::soft::RecentContainers::Instance().Size()) << c.why;
    }
}

}  // namespace
