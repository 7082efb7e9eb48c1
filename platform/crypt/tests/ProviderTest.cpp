// Provider table, context acquisition, provider parameters and container enumeration of the
// built-in software provider.
#include "CryptTestUtil.h"

#include "testsupport/MachineRoot.h"
#include "vort/crypt/ProviderRegistry.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>

using namespace crypttest;

namespace {

// Drives the provider end to end through the CryptoAPI entry points, from acquiring a context to
// enumerating what the provider offers and what it has stored. The helpers turn a failed
// acquisition or parameter read into a test failure or a marker value, so the tests can nest them
// in other calls. Most state lives outside the handles: containers are files under the machine
// root and the provider table is in the registry, so the steps of a test build on what earlier
// steps left there. Refusals are checked by return value first and by GetLastError straight after,
// before another call can replace the code.
class ProviderTest : public vort::test::MachineRootTest {
protected:
    // The failure is recorded with EXPECT because gtest's ASSERT macros need a function returning
    // void. The test therefore runs on after a failed acquisition. The caller owns the handle and
    // has to release it.
    HCRYPTPROV Acquire(const char* container, DWORD flags, const char* provider = MS_ENHANCED_PROV_A) {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextA(&h, container, provider, PROV_RSA_FULL, flags))
            << std::hex << GetLastError();
        return h;
    }
    // Asks for the size with a null buffer, then reads the value into a string of that size. The
    // size counts the closing zero, so "box" needs 4 bytes and strnlen cuts the result back to 3
    // characters, which lets it compare equal to a literal. "<fail>" stands for a failure of
    // either call and leaves the last error to be read.
    std::string ProvString(HCRYPTPROV h, DWORD param) {
        DWORD n = 0;
        if (!CryptGetProvParam(h, param, nullptr, &n, 0)) return "<fail>";
        std::string s(n, '\0');
        if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(s.data()), &n, 0)) return "<fail>";
        s.resize(strnlen(s.c_str(), n));
        return s;
    }
    DWORD ProvDword(HCRYPTPROV h, DWORD param) {
        // The odd starting value makes a call that reports success without writing anything fail
        // the caller's comparison. n goes in as the room available and must come back as the 4
        // bytes written.
        DWORD v = 0xdeadbeef, n = sizeof v;
        EXPECT_TRUE(CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(&v), &n, 0)) << param;
        EXPECT_EQ(4u, n);
        return v;
    }
};

TEST_F(ProviderTest, AcquireCreatesOpensAndDeletesContainers) {
    HCRYPTPROV h = 0;
    // Flags of 0 open an existing container and do not create one, so the first attempt has to
    // fail.
    EXPECT_FALSE(CryptAcquireContextA(&h, "box", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0));
    EXPECT_EQ(Hr(NTE_BAD_KEYSET), GetLastError());

    HCRYPTPROV made = Acquire("box", CRYPT_NEWKEYSET);
    EXPECT_EQ("box", ProvString(made, PP_CONTAINER));
    // Creating over an existing container is refused rather than treated as opening it. The handle
    // in made stays in use, as the releases below need it.
    EXPECT_FALSE(CryptAcquireContextA(&h, "box", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(Hr(NTE_EXISTS), GetLastError());
    // Container names compare without regard to case; the name keeps its first spelling.
    HCRYPTPROV opened = Acquire("BOX", 0);
    EXPECT_EQ("box", ProvString(opened, PP_CONTAINER));
    EXPECT_TRUE(CryptReleaseContext(opened, 0));
    EXPECT_TRUE(CryptReleaseContext(made, 0));

    // Deletion takes place inside the acquire call and gives no handle to use afterwards, so no
    // release follows. Both handles to the container were released before this.
    EXPECT_TRUE(CryptAcquireContextA(&h, "box", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_FALSE(CryptAcquireContextA(&h, "box", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0));
    EXPECT_EQ(Hr(NTE_BAD_KEYSET), GetLastError());
    // Deleting an absent container gives the same error as opening one.
    EXPECT_FALSE(CryptAcquireContextA(&h, "box", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(Hr(NTE_BAD_KEYSET), GetLastError());

    // The software providers share their containers; machine key sets are apart from the user's.
    HCRYPTPROV strong = Acquire("shared", CRYPT_NEWKEYSET, MS_STRONG_PROV_A);
    CryptReleaseContext(strong, 0);
    CryptReleaseContext(Acquire("shared", 0, MS_DEF_PROV_A), 0);
    // The null provider name selects the default provider of the type. The user's "shared" exists
    // at this point, so the failure shows that the machine lookup does not fall back to it.
    EXPECT_FALSE(CryptAcquireContextA(&h, "shared", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
    EXPECT_EQ(Hr(NTE_BAD_KEYSET), GetLastError());
    // CRYPT_NEWKEYSET would end in NTE_EXISTS if the user's container of the same name counted
    // here. CRYPT_SILENT has to be accepted along with the other flags.
    CryptReleaseContext(Acquire("shared", CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET | CRYPT_SILENT), 0);
    CryptReleaseContext(Acquire("shared", CRYPT_MACHINE_KEYSET), 0);
}

TEST_F(ProviderTest, AcquireRefusesBadArguments) {
    // One refused combination per row, with the error it must give. The first two rows break the
    // rule that CRYPT_VERIFYCONTEXT goes with neither a container name nor CRYPT_NEWKEYSET. The
    // last three tell apart an unknown provider name, a known provider asked for under another
    // type, and a type with no default provider. A null provider means the default of the type.
    struct Case {
        const char* container;
        const char* provider;
        DWORD type, flags;
        HRESULT error;
    } cases[] = {
        {"x", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS},
        {nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
        {"x", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0x100, NTE_BAD_FLAGS},
        {"x", "No Such Provider", PROV_RSA_FULL, 0, NTE_KEYSET_NOT_DEF},
        {"x", MS_ENHANCED_PROV_A, PROV_RSA_SIG, 0, NTE_PROV_TYPE_NO_MATCH},
        {"x", nullptr, 99, 0, NTE_PROV_TYPE_NOT_DEF},
    };
    for (const Case& c : cases) {
        // Starts as a nonzero value so that the check for 0 below proves the failing call cleared
        // the handle, instead of finding it untouched.
        HCRYPTPROV h = 0x1234;
        EXPECT_FALSE(CryptAcquireContextA(&h, c.container, c.provider, c.type, c.flags)) << c.flags;
        EXPECT_EQ(Hr(c.error), GetLastError()) << std::hex << c.flags << " " << c.type;
        EXPECT_EQ(0u, h);
    }
    // An arbitrary number in place of a handle must be refused by lookup, not followed as a
    // pointer.
    EXPECT_FALSE(CryptReleaseContext(0x4444, 0));
    EXPECT_EQ(Hr(NTE_BAD_UID), GetLastError());
}

TEST_F(ProviderTest, ProviderParameters) {
    // With neither a container nor a provider named, the first check below also shows which
    // provider is the default for PROV_RSA_FULL.
    HCRYPTPROV h = Acquire(nullptr, CRYPT_VERIFYCONTEXT, nullptr);
    EXPECT_EQ(MS_ENHANCED_PROV_A, ProvString(h, PP_NAME));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_IMPL_SOFTWARE), ProvDword(h, PP_IMPTYPE));
    EXPECT_EQ(0x0200u, ProvDword(h, PP_VERSION));
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), ProvDword(h, PP_PROVTYPE));

    // The two-call idiom: the size, then a buffer too small, then the value.
    DWORD n = 0;
    ASSERT_TRUE(CryptGetProvParam(h, PP_NAME, nullptr, &n, 0));
    // The reported size includes the closing zero, hence the + 1.
    EXPECT_EQ(strlen(MS_ENHANCED_PROV_A) + 1, n);
    char small[4];
    // Goes in as the 4 bytes available and must come back as the full size needed, so a caller can
    // allocate from the failed call alone.
    DWORD smallLen = sizeof small;
    EXPECT_FALSE(CryptGetProvParam(h, PP_NAME, reinterpret_cast<BYTE*>(small), &smallLen, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(n, smallLen);

    // A software provider keeps no PINs.
    const char pin[] = "123456";
    // Both PIN parameters must be refused as unknown types. Accepting them silently would let a
    // caller believe the key is now protected by a PIN.
    EXPECT_FALSE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
    EXPECT_EQ(Hr(NTE_BAD_TYPE), GetLastError());
    EXPECT_FALSE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
    EXPECT_EQ(Hr(NTE_BAD_TYPE), GetLastError());
    // An unknown parameter is already refused at the size query, before a caller would allocate
    // anything.
    EXPECT_FALSE(CryptGetProvParam(h, 9999, nullptr, &n, 0));
    EXPECT_EQ(Hr(NTE_BAD_TYPE), GetLastError());
    EXPECT_TRUE(CryptReleaseContext(h, 0));
}

TEST_F(ProviderTest, AlgorithmEnumerationRecords) {
    HCRYPTPROV h = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    // Collects the identifiers for two checks: a repeated one fails the insert below, and a
    // missing one fails the lookup after the loop.
    std::set<ALG_ID> seen;
    // Both calls of a round use the same flag. It turns to CRYPT_NEXT after the first record has
    // been fetched; switching between the size query and the fetch would skip the first record.
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD n = 0;
        // The size query does not move the enumeration on.
        if (!CryptGetProvParam(h, PP_ENUMALGS, nullptr, &n, flags)) {
            // The end shows up at the size query, since that is the first call made after the last
            // record.
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        // Must stop the test on a mismatch, because the next call writes n bytes into a record of
        // exactly this size.
        ASSERT_EQ(sizeof(PROV_ENUMALGS), n);
        PROV_ENUMALGS rec;
        ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &n, flags));
        // The name length in the record counts the closing zero: "SHA-1" would be 6.
        EXPECT_EQ(strlen(rec.szName) + 1, rec.dwNameLen);
        EXPECT_TRUE(seen.insert(rec.aiAlgid).second) << std::hex << rec.aiAlgid;
        flags = CRYPT_NEXT;
    }
    // A minimum list: further algorithms in the enumeration are allowed.
    for (ALG_ID a : {CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512, CALG_RSA_SIGN, CALG_RSA_KEYX})
        EXPECT_TRUE(seen.count(a)) << std::hex << a;

    // The extended record: 88 bytes, the name in 20, the long name in 40, lengths with the zero.
    BYTE raw[88];
    DWORD n = sizeof raw;
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMALGS_EX, raw, &n, CRYPT_FIRST));
    ASSERT_EQ(88u, n);
    PROV_ENUMALGS_EX ex;
    // Copied instead of cast, since a byte array need not be aligned for the struct. The
    // comparisons below then tie the struct's fields to the byte offsets.
    memcpy(&ex, raw, sizeof ex);
    EXPECT_EQ(strlen(ex.szName) + 1, ex.dwNameLen);
    EXPECT_EQ(strlen(ex.szLongName) + 1, ex.dwLongNameLen);
    EXPECT_EQ(0, memcmp(raw + 24, ex.szName, 20));
    // Puts the low two bytes together in little-endian order. They are enough, because the long
    // name's field holds 40 bytes at most.
    EXPECT_EQ(ex.dwLongNameLen, raw[44] | (raw[45] << 8));
    EXPECT_EQ(0, memcmp(raw + 48, ex.szLongName, 40));
    CryptReleaseContext(h, 0);
}

TEST_F(ProviderTest, ContainerEnumerationWithSmallBufferAndEnd) {
    // Listed out of order on purpose for the comparison with a sorted copy below. In byte order
    // they are "a-first", "a-much-longer...", "b-second", so the long name is the one met by the
    // small buffer.
    const char* names[] = {"b-second", "a-first", "a-much-longer-container-name-than-the-others"};
    // Each handle is released at once; the containers stay on disk and are what the enumeration
    // finds.
    for (const char* n : names) CryptReleaseContext(Acquire(n, CRYPT_NEWKEYSET), 0);
    HCRYPTPROV h = Acquire(nullptr, CRYPT_VERIFYCONTEXT);

    std::vector<std::string> got;
    char buf[2048];
    DWORD len = sizeof buf;
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &len, CRYPT_FIRST));
    got.push_back(buf);
    // On success len changes from the room available to the bytes used, the closing zero included.
    EXPECT_EQ(strlen(buf) + 1, len);
    // A buffer too small for the next name: ERROR_MORE_DATA with the size, and the name stays next.
    len = 3;
    // "a-first" has been delivered, so this call meets the long name, which cannot fit in 3 bytes.
    EXPECT_FALSE(CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &len, CRYPT_NEXT));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_GT(len, 3u);
    for (;;) {
        len = sizeof buf;
        // Flags of 0 go on from the current position as CRYPT_NEXT does. The first round must
        // deliver the name that did not fit; if the failed call had moved on, got would lack it
        // and differ from want.
        if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &len, 0)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        // buf is reused in each round, so the name is copied out before the next call overwrites
        // it.
        got.push_back(buf);
    }
    std::vector<std::string> want(std::begin(names), std::end(names));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
    // Again from the start, the same stable order.
    len = sizeof buf;
    // CRYPT_FIRST has to restart an enumeration that already ran to its end.
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &len, CRYPT_FIRST));
    EXPECT_EQ(want[0], buf);
    CryptReleaseContext(h, 0);
}

TEST_F(ProviderTest, ProviderTableAndDefaults) {
    std::vector<std::pair<std::string, DWORD>> providers;
    // Has no upper bound of its own: the loop ends when an index past the last entry makes the
    // size query fail.
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, n = 0;
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &n)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        std::string name(n, '\0');
        ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &n));
        // n counts the closing zero, which would otherwise stay in the string and make the pair
        // comparisons below fail.
        name.resize(n - 1);
        providers.emplace_back(name, type);
    }
    // Name and type are looked up as a pair, so a provider listed under the wrong type does not
    // count. Other entries in the table are allowed.
    EXPECT_NE(providers.end(), std::find(providers.begin(), providers.end(),
                                         std::make_pair(std::string(MS_ENHANCED_PROV_A), DWORD(PROV_RSA_FULL))));
    EXPECT_NE(providers.end(), std::find(providers.begin(), providers.end(),
                                         std::make_pair(std::string(MS_STRONG_PROV_A), DWORD(PROV_RSA_FULL))));

    DWORD n = 0;
    ASSERT_TRUE(CryptGetDefaultProviderA(PROV_RSA_FULL, nullptr, CRYPT_MACHINE_DEFAULT, nullptr, &n));
    std::string def(n, '\0');
    ASSERT_TRUE(CryptGetDefaultProviderA(PROV_RSA_FULL, nullptr, CRYPT_MACHINE_DEFAULT, def.data(), &n));
    // def still carries the closing zero as its last character. Comparing as C strings stops
    // there, where comparing std::string objects would not match.
    EXPECT_STREQ(MS_ENHANCED_PROV_A, def.c_str());

    DWORD type = 0;
    n = 0;
    // Index 0 is the one provider type expected, and index 1 is already past the end.
    ASSERT_TRUE(CryptEnumProviderTypesA(0, nullptr, 0, &type, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), type);
    EXPECT_FALSE(CryptEnumProviderTypesA(1, nullptr, 0, &type, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());

    // A table entry whose library is missing is reported, not crashed on.
    ASSERT_EQ(0u, vort::crypt::RegisterProvider("Broken CSP", PROV_RSA_FULL, "/nonexistent/broken.dll"));
    HCRYPTPROV h = 0;
    EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, "Broken CSP", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(Hr(NTE_PROV_DLL_NOT_FOUND), GetLastError());
}

TEST_F(ProviderTest, WideEnumerationSkipsAnEntryWithoutAType) {
    // An entry of a type (a vendor's provider) and one without a type, which the enumeration
    // reports with NTE_FAIL at its index and passes over.
    ASSERT_EQ(0u, vort::crypt::RegisterProvider("Vendor CSP \xd6\xd0", PROV_RSA_FULL, "/nonexistent/vendor.dll"));
    HKEY broken;
    // Made directly in the registry, because RegisterProvider takes a type and this entry has to
    // lack one.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Broken",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &broken, nullptr));
    RegCloseKey(broken);
    ASSERT_EQ(0u, vort::crypt::RegisterProvider("Zeta CSP", PROV_RSA_FULL, "/nonexistent/zeta.dll"));

    std::vector<std::pair<std::string, DWORD>> narrow;
    std::vector<std::pair<std::u16string, DWORD>> wide;
    DWORD failed = 0, brokenIndex = 0;
    // The limit of 64 keeps the loop finite should the enumeration never report its end.
    for (DWORD i = 0; i < 64; ++i) {
        DWORD type = 0xdead, n = 0;
        if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &n)) {
            // Saved at once, since the value is tested twice and later calls may change the last
            // error.
            const DWORD err = GetLastError();
            if (err == static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) break;
            EXPECT_EQ(Hr(NTE_FAIL), err);
            ++failed;
            brokenIndex = i;
            DWORD m = 0;
            // The narrow form must fail at the same index. If it skipped the entry by itself, the
            // two lists would be shifted against each other.
            EXPECT_FALSE(CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &m));
            EXPECT_EQ(Hr(NTE_FAIL), GetLastError());
            continue;
        }
        // The wide form counts bytes, not characters: "Zeta CSP" has 8 characters and a zero,
        // which makes 18 bytes and a string of 9 units.
        ASSERT_EQ(0u, n % 2);
        std::u16string name(n / 2, u'\0');
        // Too small a buffer: ERROR_MORE_DATA with the size needed.
        DWORD small = 2;
        EXPECT_FALSE(CryptEnumProvidersW(i, nullptr, 0, &type, reinterpret_cast<LPWSTR>(name.data()), &small));
        EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
        EXPECT_EQ(n, small);
        ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, reinterpret_cast<LPWSTR>(name.data()), &n));
        ASSERT_EQ(u'\0', name.back());
        name.pop_back();
        wide.emplace_back(name, type);
        DWORD m = 0, narrowType = 0;
        ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &narrowType, nullptr, &m));
        std::string a(m, '\0');
        ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &narrowType, a.data(), &m));
        a.resize(m - 1);
        // Both lists grow once per successful index, which is what lets them be compared position
        // by position below.
        narrow.emplace_back(a, narrowType);
    }
    EXPECT_EQ(1u, failed);
    ASSERT_EQ(narrow.size(), wide.size());
    // The two vendor entries registered above plus at least two built-in ones.
    ASSERT_GE(wide.size(), 4u);
    std::set<std::u16string> names;
    for (size_t i = 0; i < wide.size(); ++i) {
        names.insert(wide[i].first);
        EXPECT_EQ(narrow[i].second, wide[i].second);
        EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), wide[i].second);
    }
    EXPECT_TRUE(names.count(u"Microsoft Enhanced Cryptographic Provider v1.0"));
    EXPECT_TRUE(names.count(u"Vendor CSP \u4e2d")) << "the name converted from the system code page";
    EXPECT_FALSE(names.count(u"Broken"));
    EXPECT_TRUE(names.count(u"Zeta CSP")) << "the entry added after the broken one is still listed";
    // One index failed and the rest were listed, so the indexes run from 0 to wide.size() and the
    // failing one lies in that range.
    EXPECT_LT(brokenIndex, wide.size() + 1);

    DWORD type = 0, n = 0;
    // The reserved pointer has to be null and the flags 0, even for an index that exists.
    EXPECT_FALSE(CryptEnumProvidersW(0, &type, 0, &type, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(CryptEnumProvidersW(0, nullptr, 1, &type, nullptr, &n));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(ProviderTest, ContainerFilesAreTheUsersAlone) {
    HCRYPTPROV h = Acquire("private", CRYPT_NEWKEYSET);
    HCRYPTKEY k = 0;
    // Puts a private key into the container, so the permissions are checked on a file that holds
    // one.
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, CRYPT_EXPORTABLE, &k));
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    std::string folder = vort::crypt::ProviderUserFolder(MS_ENHANCED_PROV_A);
    // rfind with position 0 is a "starts with" test: the folder has to lie under the test's own
    // root before its contents are judged.
    ASSERT_TRUE(std::filesystem::path(folder).string().rfind(root().string(), 0) == 0) << folder;
    struct stat st;
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    // The mask drops the file type bits from st_mode and leaves the permissions, here owner access
    // alone.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        // Lock files are held to the same mode as the container file, though they are left out of
        // the count.
        ASSERT_EQ(0, stat(e.path().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << e.path();
        if (e.path().filename().string()[0] != '.') ++files;  // lock files start with a dot
    }
    EXPECT_EQ(1, files);
}

TEST_F(ProviderTest, KeyAndHashHandlesOutliveTheirContext) {
    HCRYPTPROV h = Acquire("keeper", CRYPT_NEWKEYSET);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &k));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    // Released while the key and the hash are still open; both are used below. The context handle
    // itself must stop working at once.
    ASSERT_TRUE(CryptReleaseContext(h, 0));
    EXPECT_FALSE(CryptGetProvParam(h, PP_NAME, nullptr, nullptr, 0));
    EXPECT_EQ(Hr(NTE_BAD_UID), GetLastError());

    const BYTE data[] = "still here";
    ASSERT_TRUE(CryptHashData(hash, data, sizeof data, 0));
    DWORD n = 0;
    // Signing needs the container's private key, which the hash has to reach through the context
    // it was created in, although the caller has released that.
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &n));
    Bytes sig(n);
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n));
    EXPECT_TRUE(CryptVerifySignatureA(hash, sig.data(), n, k, nullptr, 0)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyKey(k));
    // A destroyed handle must be recognised as gone, not destroyed twice.
    EXPECT_FALSE(CryptDestroyKey(k));
    EXPECT_EQ(Hr(NTE_BAD_KEY), GetLastError());
}

TEST_F(ProviderTest, RandomBytes) {
    HCRYPTPROV h = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    Bytes a(32), b(32);
    ASSERT_TRUE(CryptGenRandom(h, 32, a.data()));
    ASSERT_TRUE(CryptGenRandom(h, 32, b.data()));
    // Two draws of 32 random bytes agree with a chance of 1 in 2^256, so equality means a
    // generator that repeats itself.
    EXPECT_NE(a, b);
    EXPECT_FALSE(CryptGenRandom(0, 32, a.data()));
    EXPECT_EQ(Hr(NTE_BAD_UID), GetLastError());
    CryptReleaseContext(h, 0);
}

// Container files are read back as outside input: truncated and changed files give an error,
// never a crash.
TEST_F(ProviderTest, DamagedContainerFilesAreRefused) {
    HCRYPTPROV h = Acquire("damaged", CRYPT_NEWKEYSET);
    HCRYPTKEY k = 0;
    // The upper 16 bits of the flags carry the key length in bits, here 512. CRYPT_EXPORTABLE lets
    // the private key export in exercise get as far as reading the whole key.
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, (512u << 16) | CRYPT_EXPORTABLE, &k));
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    std::string folder = vort::crypt::ProviderUserFolder(MS_ENHANCED_PROV_A);
    std::filesystem::path file;  // the container file; lock files start with a dot
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string()[0] != '.') file = e.path();
    std::string good = vort::test::ReadFileBytes(file);
    // The loops below take remainders by the file's size, so an empty file must end the test here.
    ASSERT_FALSE(good.empty());

    // Replaces the file and takes the container through open, key lookup, export and signing. Any
    // step may refuse, and results are ignored, since some changes leave a usable file. What
    // counts is that damaged bytes never bring the process down.
    auto exercise = [&](const std::string& bytes) {
        vort::test::WriteFileBytes(file, bytes);
        HCRYPTPROV p = 0;
        if (!CryptAcquireContextA(&p, "damaged", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) return;
        HCRYPTKEY key = 0;
        if (CryptGetUserKey(p, AT_SIGNATURE, &key)) {
            ExportBlob(key, PRIVATEKEYBLOB);
            SignHash(p, CALG_SHA1, Bytes{1, 2, 3}, AT_SIGNATURE);
            CryptDestroyKey(key);
        }
        CryptReleaseContext(p, 0);
    };
    // Tries every length from 0 to 40, then steps of 23: 40, 63, 86 and so on. The full length is
    // never reached, so each file is truly shortened.
    for (size_t cut = 0; cut < good.size(); cut += (cut < 40 ? 1 : 23)) exercise(good.substr(0, cut));
    // A fixed seed makes the same 300 changes in each run, so a failure can be repeated. The
    // unsigned arithmetic below wraps at 32 bits by definition.
    uint32_t seed = 4242;
    for (int i = 0; i < 300; ++i) {
        std::string bad = good;
        seed = seed * 1103515245 + 12345;
        // Changes one byte of a fresh copy. The first 150 rounds stay within the first 64 bytes,
        // the others range over the whole file. The XOR value runs from 1 to 255 and is never 0,
        // so the byte always differs from the original.
        bad[(seed >> 8) % (i < 150 ? std::min<size_t>(bad.size(), 64) : bad.size())] ^=
            static_cast<char>(1 + (seed >> 24) % 255);
        exercise(bad);
    }
    // The literal has no zero byte inside, so its conversion to a string keeps all ten bytes.
    vort::test::WriteFileBytes(file, "VCSP\x01\x01\xff\xff\xff\x7f");
    HCRYPTPROV p = 0;
    EXPECT_FALSE(CryptAcquireContextA(&p, "damaged", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0));
    // A damaged container is told apart from an absent one, which gives NTE_BAD_KEYSET.
    EXPECT_EQ(Hr(NTE_KEYSET_ENTRY_BAD), GetLastError());
}

}  // namespace

namespace {

// Every error this layer leaves has a system text for FormatMessageA.
TEST(CryptErrorTextTest, EveryErrorHasAText) {
    const HRESULT codes[] = {
        NTE_BAD_UID, NTE_BAD_HASH, NTE_BAD_KEY, NTE_BAD_LEN, NTE_BAD_DATA, NTE_BAD_SIGNATURE, NTE_BAD_VER,
        NTE_BAD_ALGID, NTE_BAD_FLAGS, NTE_BAD_TYPE, NTE_BAD_KEY_STATE, NTE_BAD_HASH_STATE, NTE_NO_KEY,
        NTE_NO_MEMORY, NTE_EXISTS, NTE_NOT_FOUND, NTE_BAD_KEYSET, NTE_PROV_TYPE_NOT_DEF, NTE_PROV_TYPE_ENTRY_BAD,
        NTE_KEYSET_NOT_DEF, NTE_KEYSET_ENTRY_BAD, NTE_PROV_TYPE_NO_MATCH, NTE_PROVIDER_DLL_FAIL,
        NTE_PROV_DLL_NOT_FOUND, NTE_BAD_KEYSET_PARAM, NTE_FAIL, CRYPT_E_BAD_ENCODE, CRYPT_E_UNKNOWN_ALGO,
        CRYPT_E_ASN1_EOD, CRYPT_E_ASN1_CORRUPT, CRYPT_E_ASN1_BADTAG, SCARD_E_NO_SMARTCARD, SCARD_W_WRONG_CHV,
        SCARD_W_CHV_BLOCKED, SCARD_W_CARD_NOT_AUTHENTICATED};
    for (HRESULT code : codes) {
        // Stays null if no text is found, which the check before reading and freeing relies on.
        char* text = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument takes the address of a pointer,
        // hence the cast. The block belongs to the caller and goes back through LocalFree.
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                 static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
        // System texts end in a line break of two characters, so more than 2 means there is some
        // text before it.
        EXPECT_GT(n, 2u) << std::hex << static_cast<DWORD>(code);
        if (text) {
            // n leaves out the closing zero, so the last two characters start at n - 2.
            EXPECT_EQ(std::string("\r\n"), std::string(text + n - 2, 2));
            LocalFree(text);
        }
    }
}

}  // namespace
