// Per-user data protection: round trips, and the blobs that must not open (altered, other
// entropy, another user's key). The sealing is checked independently with OpenSSL's AES-256-GCM.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives CryptProtectData and CryptUnprotectData through two wrappers that copy the output into
// this struct and free the system's buffers. The fixture gives tests a machine root, in which they
// look for the key file that the first protect call creates. Tests then read, move or replace that
// file, or change single bytes of a sealed blob at known offsets, and check both the refusal and
// its error code. The blob layout is written out in the tests themselves, so a change of format
// must be carried into those offsets.
struct Result {
    BOOL ok = FALSE;
    DWORD error = 0;
    Bytes data;
    std::u16string description;
};

// Borrows the vector's memory without copying, so the vector must outlive the DATA_BLOB. The
// const_cast is needed only because pbData is not const.
DATA_BLOB Blob(const Bytes& b) { return DATA_BLOB{static_cast<DWORD>(b.size()), const_cast<BYTE*>(b.data())}; }

Result Protect(const Bytes& plain, const char16_t* description, const Bytes* entropy) {
    DATA_BLOB in = Blob(plain), out{}, ent{};
    // A null entropy pointer is passed on as null, so the call sees no entropy at all rather than
    // an empty blob.
    if (entropy) ent = Blob(*entropy);
    Result r;
    r.ok = CryptProtectData(&in, description, entropy ? &ent : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out);
    // Read before LocalFree or another call can change it. The value means something only when ok
    // is false.
    r.error = GetLastError();
    if (r.ok) {
        r.data.assign(out.pbData, out.pbData + out.cbData);
        LocalFree(out.pbData);
    }
    return r;
}

Result Unprotect(const Bytes& blob, const Bytes* entropy) {
    DATA_BLOB in = Blob(blob), out{}, ent{};
    if (entropy) ent = Blob(*entropy);
    LPWSTR description = nullptr;
    Result r;
    r.ok = CryptUnprotectData(&in, &description, entropy ? &ent : nullptr, nullptr, nullptr, 0, &out);
    r.error = GetLastError();
    if (r.ok) {
        r.data.assign(out.pbData, out.pbData + out.cbData);
        LocalFree(out.pbData);
        // The string is copied before its buffer is freed. This needs a non-null description even
        // when none was given at protect time; such a blob yields an empty string.
        r.description = description;
        LocalFree(description);
    } else {
        // A refused blob must hand out nothing, neither text nor data, so there is nothing to free
        // on this path.
        EXPECT_EQ(nullptr, description);
        EXPECT_EQ(nullptr, out.pbData);
    }
    return r;
}

class DataProtectionTest : public vort::test::MachineRootTest {
protected:
    // Searches the whole root, so tests do not depend on the folder names above the key. An empty
    // path means no key exists yet. The name must match exactly, so a copy renamed with a suffix
    // is not found.
    std::filesystem::path KeyFile() const {
        for (const auto& f : std::filesystem::recursive_directory_iterator(root()))
            if (f.path().filename() == "UserKey") return f.path();
        return {};
    }

    // The zero and 0xff bytes at the end would expose any handling of the data as a text string.
    const Bytes secret_ = {'1', '2', '3', '4', '5', '6', 0, 0xff};
    const Bytes entropy_ = {'s', 'a', 'l', 't'};
};

TEST_F(DataProtectionTest, RoundTripWithTheDescriptionAndAKeyMadeOnFirstUse) {
    EXPECT_TRUE(KeyFile().empty());
    Result p = Protect(secret_, u"PIN 口令", &entropy_);
    ASSERT_TRUE(p.ok) << std::hex << p.error;
    // The key file: 32 bytes for the user alone, in a folder of the user alone.
    const auto key = KeyFile();
    ASSERT_FALSE(key.empty());
    struct stat st;
    ASSERT_EQ(0, stat(key.c_str(), &st));
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(32, st.st_size);
    ASSERT_EQ(0, stat(key.parent_path().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    Result u = Unprotect(p.data, &entropy_);
    ASSERT_TRUE(u.ok) << std::hex << u.error;
    EXPECT_EQ(secret_, u.data);
    EXPECT_EQ(u"PIN 口令", u.description);

    // Sealed afresh each time; empty data and no description also round-trip.
    EXPECT_NE(p.data, Protect(secret_, u"PIN 口令", &entropy_).data);
    Result empty = Protect({}, nullptr, nullptr);
    ASSERT_TRUE(empty.ok);
    Result back = Unprotect(empty.data, nullptr);
    ASSERT_TRUE(back.ok) << std::hex << back.error;
    EXPECT_TRUE(back.data.empty());
    EXPECT_EQ(u"", back.description);
}

TEST_F(DataProtectionTest, SealedWithAes256GcmUnderTheUserKey) {
    Result p = Protect(secret_, u"d", &entropy_);
    ASSERT_TRUE(p.ok);
    Bytes key(32);
    // The file's 32 bytes are used below as the AES key just as they are, with no derivation step.
    FILE* f = fopen(KeyFile().c_str(), "rb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(32u, fread(key.data(), 1, 32, f));
    fclose(f);
    // Header: magic, version, key id (16), description length (4), description, nonce (12).
    const size_t header = 4 + 1 + 16 + 4 + 2 + 12;
    ASSERT_EQ(header + secret_.size() + 16, p.data.size());
    // The authenticated data is the whole header, nonce included, then the entropy's length as
    // four little-endian bytes, then the entropy: 39 + 4 + 4 = 47 bytes. Entropy is therefore
    // bound to the tag and not mixed into the key.
    Bytes aad(p.data.begin(), p.data.begin() + header);
    aad.insert(aad.end(), {4, 0, 0, 0});
    aad.insert(aad.end(), entropy_.begin(), entropy_.end());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes plain(secret_.size() + 16);
    int n = 0, m = 0;
    // The nonce is the last 12 bytes of the header, here from offset 27; 12 is also OpenSSL's
    // default length for GCM.
    ASSERT_EQ(1, EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), p.data.data() + header - 12));
    // A null output buffer marks the input as authenticated data, which must be fed before the
    // ciphertext.
    ASSERT_EQ(1, EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())));
    ASSERT_EQ(1, EVP_DecryptUpdate(ctx, plain.data(), &n, p.data.data() + header, static_cast<int>(secret_.size())));
    // The tag must be set before the final call, since that call compares it and returns 1 only on
    // a match.
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, p.data.data() + p.data.size() - 16));
    EXPECT_EQ(1, EVP_DecryptFinal_ex(ctx, plain.data() + n, &m));
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(static_cast<size_t>(n + m));
    EXPECT_EQ(secret_, plain);
}

TEST_F(DataProtectionTest, AlteredBlobsAndOtherEntropyDoNotOpen) {
    Result p = Protect(secret_, u"desc", &entropy_);
    ASSERT_TRUE(p.ok);
    // "desc" takes 8 bytes, so the description starts at 25, the nonce at 33 and the ciphertext at
    // 45.
    const size_t descAt = 4 + 1 + 16 + 4, nonceAt = descAt + 8, dataAt = nonceAt + 12;
    struct Case {
        const char* why;
        size_t flip;  // index of the byte whose low bit is flipped
        DWORD error;
    } cases[] = {
        {"magic", 0, ERROR_INVALID_DATA},
        {"version", 4, ERROR_INVALID_DATA},
        {"key identifier: taken for another key", 5, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"description length", descAt - 4, ERROR_INVALID_DATA},
        {"description text", descAt, ERROR_INVALID_DATA},
        {"nonce", nonceAt, ERROR_INVALID_DATA},
        {"ciphertext", dataAt, ERROR_INVALID_DATA},
        {"tag", p.data.size() - 1, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps to one altered byte, so the error belongs to that field
        // alone.
        Bytes b = p.data;
        b[c.flip] ^= 1;
        Result u = Unprotect(b, &entropy_);
        EXPECT_FALSE(u.ok) << c.why;
        EXPECT_EQ(c.error, u.error) << c.why;
    }
    // These cuts leave a blob short by one byte, one short by a tag's length, 10 bytes that end
    // inside the key identifier, and an empty blob.
    for (size_t cut : {size_t{1}, size_t{16}, p.data.size() - 10, p.data.size()}) {
        Bytes b(p.data.begin(), p.data.end() - static_cast<long>(cut));
        Result u = Unprotect(b, &entropy_);
        EXPECT_FALSE(u.ok) << "cut " << cut;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), u.error) << "cut " << cut;
    }
    const Bytes other = {'s', 'a', 'l', 'T'};
    for (const Bytes* e : {static_cast<const Bytes*>(nullptr), &other}) {
        Result u = Unprotect(p.data, e);
        EXPECT_FALSE(u.ok);
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), u.error);
    }
    // Entropy given at unprotect time only is as wrong as a different one.
    Result plain = Protect(secret_, nullptr, nullptr);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), Unprotect(plain.data, &entropy_).error);
}

TEST_F(DataProtectionTest, ABlobOfAnotherUsersKeyDoesNotOpen) {
    Result p = Protect(secret_, u"d", nullptr);
    ASSERT_TRUE(p.ok);
    const auto key = KeyFile();
    // No key at all (another user's machine root): nothing is made by unprotecting.
    const auto aside = key.string() + ".aside";
    std::filesystem::rename(key, aside);
    Result none = Unprotect(p.data, nullptr);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY_STATE), none.error);
    EXPECT_FALSE(std::filesystem::exists(key));
    // Another key in its place: this user's blobs stay closed, its own open.
    Result theirs = Protect(secret_, u"d", nullptr);
    ASSERT_TRUE(theirs.ok);
    Result u = Unprotect(p.data, nullptr);
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY_STATE), u.error);
    // Even with the key identifier copied over, the other key cannot open the blob.
    Bytes forged = p.data;
    // Bytes 5 to 20 are the key identifier, after 4 bytes of magic and 1 of version. The lookup
    // now succeeds, so the error changes from a key state to invalid data when the tag does not
    // match.
    std::copy(theirs.data.begin() + 5, theirs.data.begin() + 21, forged.begin() + 5);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), Unprotect(forged, nullptr).error);
    // Renaming replaces the second key file. The untouched blob opening again shows that the
    // missing key alone had kept it closed.
    std::filesystem::rename(aside, key);
    EXPECT_TRUE(Unprotect(p.data, nullptr).ok);
}

TEST_F(DataProtectionTest, ArgumentsThatAreRefused) {
    DATA_BLOB in = Blob(secret_), out{};
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // A prompt structure is refused even though the flags do not forbid a user interface.
    CRYPTPROTECT_PROMPTSTRUCT prompt{sizeof prompt, CRYPTPROTECT_PROMPT_ON_PROTECT, nullptr, u"?"};
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, &prompt, 0, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(KeyFile().empty());  // nothing was made for refused calls
}

}  // namespace
