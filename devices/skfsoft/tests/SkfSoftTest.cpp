// The software SKF driver through its exported functions, checked against OpenSSL.
#include "SkfTestKit.h"
#include "SoftCrypto.h"
#include "testsupport/MachineRoot.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include <cstring>
#include <fstream>

using namespace skfsoft::testkit;

namespace {

// Drives the token through the function pointers of a shared Driver and uses OpenSSL as the second
// opinion on signatures, ciphertexts and sizes. A fixture test first builds device, application
// and container with the provisioning tool, then opens them by name, logs in where needed and
// calls the driver with the handles kept in the fixture. The driver is one object for the whole
// process, so logins and connections have to be undone after each fixture test. Blob helpers move
// 32-byte values in and out of the right-aligned 64-byte fields the SKF structures use.
const char* const kBound[] = {
    "SKF_EnumDev", "SKF_ConnectDev", "SKF_DisConnectDev", "SKF_GetDevState", "SKF_GetDevInfo",
    "SKF_ClearSecureState", "SKF_ChangePIN", "SKF_GetPINInfo", "SKF_VerifyPIN", "SKF_EnumApplication",
    "SKF_OpenApplication", "SKF_CloseApplication", "SKF_CreateContainer", "SKF_DeleteContainer",
    "SKF_OpenContainer", "SKF_CloseContainer", "SKF_EnumContainer", "SKF_GenRandom", "SKF_GenExtRSAKey",
    "SKF_GenRSAKeyPair", "SKF_ImportRSAKeyPair", "SKF_RSASignData", "SKF_RSAVerify", "SKF_ExtRSAPubKeyOperation",
    "SKF_ExtRSAPriKeyOperation", "SKF_GenECCKeyPair", "SKF_ImportECCKeyPair", "SKF_ECCSignData", "SKF_ECCVerify",
    "SKF_ExtECCEncrypt", "SKF_ExtECCDecrypt", "SKF_ExtECCSign", "SKF_ExtECCVerify", "SKF_DigestInit", "SKF_Digest",
    "SKF_DigestUpdate", "SKF_DigestFinal", "SKF_ExportPublicKey", "SKF_ImportSessionKey", "SKF_ECCExportSessionKey",
    "SKF_EncryptInit", "SKF_Encrypt", "SKF_EncryptUpdate", "SKF_EncryptFinal", "SKF_ImportCertificate",
    "SKF_ExportCertificate", "SKF_DecryptInit", "SKF_Decrypt", "SKF_DecryptUpdate", "SKF_DecryptFinal",
    "SKF_SetSymmKey", "SKF_CloseHandle", "SKF_DevAuth", "SKF_DeleteApplication", "SKF_CreateApplication",
    "SKF_CreateFile", "SKF_DeleteFile", "SKF_EnumFiles", "SKF_GetFileInfo", "SKF_ReadFile", "SKF_WriteFile",
};

// The function-local static loads the library at the first call and hands the same object to each
// later test. State inside the library therefore outlives a single test, which is why the fixture
// logs out and disconnects in TearDown.
Driver& Drv() {
    static Driver d(DriverPath());
    return d;
}

// Holds the token folder, the test CA and the three handles a test works with. Open fills the
// handles, though some tests set them directly; a handle left null is skipped in TearDown, so a
// test may stop at any stage of opening.
class SkfSoft : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(Drv().lib) << DriverPath();
        // The provisioning tool gets this folder through --dir, while the driver calls below pass
        // only device names. Both sides have to mean the same folder, or the driver would not find
        // what Make has created.
        tokens_ = root() / "skfsoft";
        ca_ = MakeCa(root() / "ca");
        ASSERT_FALSE(ca_.certPath.empty());
    }
    // Provision adds the device and the application only when they are new, so a second call with
    // the same device just adds another container. The application name, the user PIN and the 3
    // tries are fixed here, and tests that log in or count tries depend on them. An empty signDer
    // in the result means failure.
    Holder Make(const std::string& dev, const std::string& serial, const std::string& cont, int order = 0) {
        return Provision(tokens_, ca_, dev, serial, "APP", cont, "12345678", order, 3);
    }
    // Connects, opens APP, optionally logs in, opens the container.
    void Open(const std::string& dev, const std::string& cont, bool login) {
        // The ASSERT macros work only in a function returning void, so the handles are passed on
        // in members instead of as a result. The order is fixed: the application needs the device
        // handle, and the container needs the application handle.
        ASSERT_EQ(SAR_OK, Drv().SKF_ConnectDev(dev.c_str(), &dev_));
        ASSERT_EQ(SAR_OK, Drv().SKF_OpenApplication(dev_, "APP", &app_));
        uint32_t left = 0;
        // Tests that count PIN tries or check access without a PIN pass false, since a successful
        // login here would change what they measure.
        if (login) {
            ASSERT_EQ(SAR_OK, Drv().SKF_VerifyPIN(app_, USER_TYPE, "12345678", &left));
        }
        // An empty container name leaves cont_ null, for tests that work only on the application
        // or the device.
        if (!cont.empty()) {
            ASSERT_EQ(SAR_OK, Drv().SKF_OpenContainer(app_, cont.c_str(), &cont_));
        }
    }
    // Logs out while the application handle still belongs to a connected device, then disconnects.
    // The results are ignored on purpose: a test may end with its device marked absent, as the
    // enumeration test does with keyA.
    void TearDown() override {
        if (app_) Drv().SKF_ClearSecureState(app_);
        if (dev_) Drv().SKF_DisConnectDev(dev_);
    }
    skfsoft::testkit::fs::path tokens_;
    TestCa ca_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER cont_ = nullptr;
};

// Turns x ‖ y (at least 64 bytes) into a public key blob. Each coordinate field is 64 bytes wide
// and a 256-bit value sits in its last 32, so the copies start at offset 32 and the zeros from b{}
// fill the front.
ECCPUBLICKEYBLOB BlobOf(const std::vector<uint8_t>& xy) {
    ECCPUBLICKEYBLOB b{};
    b.BitLen = 256;
    memcpy(b.XCoordinate + 32, xy.data(), 32);
    memcpy(b.YCoordinate + 32, xy.data() + 32, 32);
    return b;
}

// An ECCCIPHERBLOB in a buffer with room for its cipher bytes.
std::vector<uint8_t> CipherBuffer() { return std::vector<uint8_t>(sizeof(ECCCIPHERBLOB) + 2048, 0); }

// Turns a driver ciphertext blob into the DER form OpenSSL reads. CipherLen must already be set:
// that many bytes are read from Cipher, past the single byte the struct declares, so the blob has
// to lie in a larger buffer such as the one from CipherBuffer.
std::vector<uint8_t> BlobToDer(const ECCCIPHERBLOB* b) {
    skfsoft::Sm2Cipher c;
    memcpy(c.x, b->XCoordinate + 32, 32);
    memcpy(c.y, b->YCoordinate + 32, 32);
    memcpy(c.hash, b->HASH, 32);
    c.cipher.assign(b->Cipher, b->Cipher + b->CipherLen);
    return skfsoft::Sm2CipherToDer(c);
}

}  // namespace

// Looks the names up with dlsym as plain text, so a function missing from the library is reported
// by name. The variants are then checked through the Driver struct, whose pointers are null where
// a function is not exported.
TEST(SkfSoftExports, EveryBoundFunctionAndTheVariants) {
    Driver& d = Drv();
    ASSERT_TRUE(d.lib);
    // Ties the list to its expected length, so dropping a name from kBound by accident is noticed.
    // A name added to or taken from the list needs this number changed too.
    EXPECT_EQ(61u, sizeof kBound / sizeof kBound[0]);
    for (const char* name : kBound) EXPECT_NE(nullptr, dlsym(d.lib, name)) << name;
    EXPECT_NE(nullptr, dlsym(d.lib, "SKF_PrvKeyDecrypt"));

    // For each variant one pointer must be null and a neighbouring one must not be. The second
    // check shows that the library did load and bind, so the null really means the one function
    // left out.
    Driver noAuth(DriverPath("skfsoft_nodevauth"));
    ASSERT_TRUE(noAuth.lib);
    EXPECT_EQ(nullptr, noAuth.SKF_DevAuth);
    EXPECT_NE(nullptr, noAuth.SKF_CreateApplication);
    Driver noExt(DriverPath("skfsoft_noext"));
    ASSERT_TRUE(noExt.lib);
    EXPECT_EQ(nullptr, noExt.SKF_PrvKeyDecrypt);
    EXPECT_NE(nullptr, noExt.SKF_ExtECCDecrypt);
    EXPECT_NE(nullptr, Drv().SKF_GetContainerType);
    Driver noType(DriverPath("skfsoft_nocontype"));
    ASSERT_TRUE(noType.lib);
    EXPECT_EQ(nullptr, noType.SKF_GetContainerType);
    EXPECT_NE(nullptr, noType.SKF_OpenContainer);
}

// The sizes hold only with packed structures. ECCCIPHERBLOB, for instance, is 64 + 64 + 32 bytes,
// then a 4-byte length at offset 160 and one cipher byte, 165 in all; with normal alignment the
// compiler would round it up to 168. Callers exchange raw memory with the driver, so one padding
// byte would shift the fields after it.
TEST(SkfSoftStructures, StandardLayout) {
    EXPECT_EQ(132u, sizeof(ECCPUBLICKEYBLOB));
    EXPECT_EQ(128u, sizeof(ECCSIGNATUREBLOB));
    EXPECT_EQ(165u, sizeof(ECCCIPHERBLOB));
    EXPECT_EQ(160u, offsetof(ECCCIPHERBLOB, CipherLen));
    EXPECT_EQ(44u, sizeof(BLOCKCIPHERPARAM));
    EXPECT_EQ(44u, sizeof(FILEATTRIBUTE));
    EXPECT_EQ(162u, offsetof(DEVINFO, SerialNumber));
    EXPECT_EQ(294u, sizeof(DEVINFO));
}

// The order argument decides the listing: keyB has 1 and keyA has 2, so keyB comes first although
// its name sorts later. keyC is provisioned as absent to tell the two ways of listing apart.
TEST_F(SkfSoft, DevicesInStableOrderWithSerials) {
    ASSERT_FALSE(Make("keyB", "SN-B", "C1", 1).signDer.empty());
    ASSERT_FALSE(Make("keyA", "SN-A", "C1", 2).signDer.empty());
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "device", "add", "keyC", "--serial", "SN-C", "--absent"}));
    char list[256];
    uint32_t n = sizeof list;
    ASSERT_EQ(SAR_OK, Drv().SKF_EnumDev(1, list, &n));
    // The names are NUL-terminated with one more NUL at the end: 5 + 5 + 1 = 11 bytes. The length
    // is given to std::string because it would otherwise stop at the first NUL.
    EXPECT_EQ(std::string("keyB\0keyA\0\0", 11), std::string(list, n));
    // With 0 as first argument the absent keyC counts as well: three names of 5 bytes and the
    // closing NUL give 16. The null buffer makes this a size query.
    n = 0;
    ASSERT_EQ(SAR_OK, Drv().SKF_EnumDev(0, nullptr, &n));
    EXPECT_EQ(16u, n);
    ASSERT_EQ(SAR_OK, Drv().SKF_ConnectDev("keyA", &dev_));
    DEVINFO info{};
    ASSERT_EQ(SAR_OK, Drv().SKF_GetDevInfo(dev_, &info));
    EXPECT_STREQ("SN-A", info.SerialNumber);
    DEVHANDLE absent = nullptr;
    EXPECT_EQ(SAR_DEVICE_REMOVED, Drv().SKF_ConnectDev("keyC", &absent));
    // Starts at a value that differs from the expected one, so a call that returns SAR_OK without
    // writing the state is noticed. The state of an absent device can be asked for by name, while
    // connecting to it fails.
    uint32_t state = 9;
    EXPECT_EQ(SAR_OK, Drv().SKF_GetDevState("keyC", &state));
    EXPECT_EQ(DEV_ABSENT_STATE, state);
    // A key pulled out makes its open handles fail.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "device", "set", "keyA", "--present", "0"}));
    EXPECT_EQ(SAR_DEVICE_REMOVED, Drv().SKF_GetDevInfo(dev_, &info));
}

TEST_F(SkfSoft, PinRetriesLockAndKeysSealedAtRest) {
    ASSERT_FALSE(Make("key1", "SN1", "C1").signDer.empty());
    Open("key1", "", false);
    uint32_t left = 0, max = 0;
    // The application has 3 tries. This wrong PIN leaves 2, the right one below brings the counter
    // back to 3, and three more wrong ones run it down, the last answering locked instead of
    // incorrect. From then on even the right PIN is refused.
    EXPECT_EQ(SAR_PIN_INCORRECT, Drv().SKF_VerifyPIN(app_, USER_TYPE, "000000", &left));
    EXPECT_EQ(2u, left);
    EXPECT_EQ(SAR_OK, Drv().SKF_VerifyPIN(app_, USER_TYPE, "12345678", &left));
    EXPECT_EQ(3u, left);
    EXPECT_EQ(SAR_PIN_INCORRECT, Drv().SKF_VerifyPIN(app_, USER_TYPE, "1", &left));
    EXPECT_EQ(SAR_PIN_INCORRECT, Drv().SKF_VerifyPIN(app_, USER_TYPE, "2", &left));
    EXPECT_EQ(SAR_PIN_LOCKED, Drv().SKF_VerifyPIN(app_, USER_TYPE, "3", &left));
    EXPECT_EQ(0u, left);
    EXPECT_EQ(SAR_PIN_LOCKED, Drv().SKF_VerifyPIN(app_, USER_TYPE, "12345678", &left));
    int32_t def = 1;
    // Reads the counter without trying a PIN, so it confirms that the refused attempts left it at
    // 0 and that the maximum is still 3.
    EXPECT_EQ(SAR_OK, Drv().SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &def));
    EXPECT_EQ(3u, max);
    EXPECT_EQ(0u, left);
    // The admin PIN unblocks the user PIN; the keys stay usable under the new PIN.
    ASSERT_EQ(SAR_OK, Drv().SKF_UnblockPIN(app_, "88888888", "24682468", &left));
    EXPECT_EQ(SAR_OK, Drv().SKF_VerifyPIN(app_, USER_TYPE, "24682468", &left));
    // Signing after the unblock shows that the stored private key can still be opened although the
    // user PIN it was provisioned under is gone.
    ASSERT_EQ(SAR_OK, Drv().SKF_OpenContainer(app_, "C1", &cont_));
    uint8_t dg[32] = {1};
    ECCSIGNATUREBLOB sig;
    EXPECT_EQ(SAR_OK, Drv().SKF_ECCSignData(cont_, dg, 32, &sig));
    // Without login the private key is out of reach.
    ASSERT_EQ(SAR_OK, Drv().SKF_ClearSecureState(app_));
    // The container handle is still open here, so what is missing is the login alone and not a
    // valid handle.
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, Drv().SKF_ECCSignData(cont_, dg, 32, &sig));

    struct stat st{};
    auto key = tokens_ / "key1" / "apps" / "APP" / "containers" / "C1" / "sign.key";
    ASSERT_EQ(0, stat(key.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The file is 28 bytes longer than the bare 32-byte key, so a key written unsealed would fail
    // this check by its size alone.
    EXPECT_EQ(60, st.st_size);  // sealed: nonce, 32 bytes, tag
    ASSERT_EQ(0, stat((tokens_ / "key1").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(SkfSoft, SignatureWithZVerifiesInOpenSsl) {
    Holder h = Make("key1", "SN1", "C1");
    ASSERT_FALSE(h.signDer.empty());
    Open("key1", "C1", true);
    ECCPUBLICKEYBLOB pub{};
    uint32_t n = sizeof pub;
    // The second argument picks the key: 1 is the signing key and 0 the encryption key.
    // SKF_PrvKeyDecrypt counts differently, with 1 for signing and 2 for encryption, so the values
    // must not be carried from one call to the other.
    ASSERT_EQ(SAR_OK, Drv().SKF_ExportPublicKey(cont_, 1, reinterpret_cast<uint8_t*>(&pub), &n));
    X509Ptr cert = ReadPem(h.signPem);
    std::vector<uint8_t> xy = CertPublicPoint(cert.get());
    // Compares the whole 64-byte X field with the certificate's key, so the zeros in front of the
    // 32-byte value are checked along with it.
    ASSERT_EQ(0, memcmp(BlobOf(xy).XCoordinate, pub.XCoordinate, 64));

    std::vector<uint8_t> msg{'a', 'b', 'c'};
    void* hash = nullptr;
    uint8_t id[] = "1234567812345678";
    // Passing the public key and the user ID makes the digest start with Z, the SM2 hash over ID,
    // curve and key. The result e is what SKF_ECCSignData signs directly. OpenSslVerify below gets
    // the message itself and works out the same Z from the default ID, so key and ID must agree on
    // both sides.
    ASSERT_EQ(SAR_OK, Drv().SKF_DigestInit(dev_, SGD_SM3, &pub, id, 16, &hash));
    ASSERT_EQ(SAR_OK, Drv().SKF_DigestUpdate(hash, msg.data(), 3));
    uint8_t e[32];
    n = sizeof e;
    ASSERT_EQ(SAR_OK, Drv().SKF_DigestFinal(hash, e, &n));
    Drv().SKF_CloseHandle(hash);
    ECCSIGNATUREBLOB s1{}, s2{};
    ASSERT_EQ(SAR_OK, Drv().SKF_ECCSignData(cont_, e, 32, &s1));
    ASSERT_EQ(SAR_OK, Drv().SKF_ECCSignData(cont_, e, 32, &s2));
    // Digest and key are the same for both signatures, so only the random k can make them differ.
    // Two different digests signed with one k would let the private key be computed.
    EXPECT_NE(0, memcmp(&s1, &s2, sizeof s1)) << "k must be fresh";
    std::vector<uint8_t> rs(64);
    // Puts r and s, each in the last 32 bytes of its 64-byte field, next to each other as the 64
    // bytes OpenSslVerify takes.
    memcpy(rs.data(), s1.r + 32, 32);
    memcpy(rs.data() + 32, s1.s + 32, 32);
    EXPECT_TRUE(OpenSslVerify(X509_get0_pubkey(cert.get()), msg, rs));

    // The other way round: OpenSSL signs, the device verifies; an altered signature fails.
    Holder other = Make("key1", "SN1", "C2");
    (void)other;
    PkeyPtr mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    uint8_t point[65];
    size_t pn = 0;
    // OpenSSL gives the public point as 65 bytes: the marker 0x04 for an uncompressed point, then
    // x and y. That is why the blob is built from point + 1.
    EVP_PKEY_get_octet_string_param(mine.get(), "pub", point, sizeof point, &pn);
    ECCPUBLICKEYBLOB minePub = BlobOf(std::vector<uint8_t>(point + 1, point + 65));
    ASSERT_TRUE(OpenSslSign(mine.get(), msg, rs));
    ASSERT_EQ(SAR_OK, Drv().SKF_DigestInit(dev_, SGD_SM3, &minePub, id, 16, &hash));
    n = sizeof e;
    ASSERT_EQ(SAR_OK, Drv().SKF_Digest(hash, msg.data(), 3, e, &n));
    ECCSIGNATUREBLOB sig{};
    memcpy(sig.r + 32, rs.data(), 32);
    memcpy(sig.s + 32, rs.data() + 32, 32);
    // Verifying needs only the device handle and a public key blob, so a key the token does not
    // hold can be used.
    EXPECT_EQ(SAR_OK, Drv().SKF_ECCVerify(dev_, &minePub, e, 32, &sig));
    // Byte 63 is the lowest byte of s in its right-aligned field, so this is the smallest change
    // to the number. Any error code counts as a refusal.
    sig.s[63] ^= 1;
    EXPECT_NE(SAR_OK, Drv().SKF_ECCVerify(dev_, &minePub, e, 32, &sig));
}

// Checks both directions with a key on each side: the driver encrypts and OpenSSL opens, then
// OpenSSL encrypts and the container opens. An error shared by the driver's own encryption and
// decryption would go unseen without this.
TEST_F(SkfSoft, EncryptionInteroperatesWithOpenSsl) {
    Holder h = Make("key1", "SN1", "C1");
    ASSERT_FALSE(h.encDer.empty());
    Open("key1", "C1", true);
    // ExtECCEncrypt to an OpenSSL key opens in OpenSSL.
    PkeyPtr mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    uint8_t point[65];
    size_t pn = 0;
    EVP_PKEY_get_octet_string_param(mine.get(), "pub", point, sizeof point, &pn);
    ECCPUBLICKEYBLOB minePub = BlobOf(std::vector<uint8_t>(point + 1, point + 65));
    const std::string plain = "thirty-two bytes of a file key!!";
    std::vector<uint8_t> buf = CipherBuffer();
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
    ASSERT_EQ(SAR_OK, Drv().SKF_ExtECCEncrypt(dev_, &minePub, (uint8_t*)plain.data(), 32, blob));
    // SM2 encryption masks the message with a key stream, so the cipher part is as long as the
    // plaintext, without padding.
    EXPECT_EQ(32u, blob->CipherLen);
    std::vector<uint8_t> der = BlobToDer(blob);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr);
    uint8_t out[256];
    size_t outLen = sizeof out;
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, out, &outLen, der.data(), der.size()));
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(plain, std::string((char*)out, outLen));

    // OpenSSL encrypts to the encryption certificate; the container's private key opens it.
    X509Ptr enc = ReadPem(h.encPem);
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(enc.get()), nullptr);
    uint8_t ct[512];
    size_t ctLen = sizeof ct;
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, ct, &ctLen, (const uint8_t*)plain.data(), 20));
    EVP_PKEY_CTX_free(ctx);
    skfsoft::Sm2Cipher parts;
    ASSERT_TRUE(skfsoft::Sm2CipherFromDer(ct, ctLen, parts));
    // Clears what the first half left behind, since only the lower 32 bytes of each coordinate are
    // written next. The vector keeps its storage, so blob still points into it.
    std::fill(buf.begin(), buf.end(), 0);
    memcpy(blob->XCoordinate + 32, parts.x, 32);
    memcpy(blob->YCoordinate + 32, parts.y, 32);
    memcpy(blob->HASH, parts.hash, 32);
    blob->CipherLen = static_cast<uint32_t>(parts.cipher.size());
    memcpy(blob->Cipher, parts.cipher.data(), parts.cipher.size());
    uint32_t n = 0;
    // A null output buffer asks for the size only and must give the 20 bytes OpenSSL encrypted.
    // The length is both input and output, so it is set back to the room in out before each real
    // call.
    ASSERT_EQ(SAR_OK, Drv().SKF_PrvKeyDecrypt(cont_, 2, blob, nullptr, &n));
    EXPECT_EQ(20u, n);
    n = sizeof out;
    ASSERT_EQ(SAR_OK, Drv().SKF_PrvKeyDecrypt(cont_, 2, blob, out, &n));
    EXPECT_EQ(plain.substr(0, 20), std::string((char*)out, n));
    // The signing key does not open what was encrypted to the encryption key.
    n = sizeof out;
    EXPECT_NE(SAR_OK, Drv().SKF_PrvKeyDecrypt(cont_, 1, blob, out, &n));
    // ExtECCDecrypt without a key blob uses the container opened last.
    n = sizeof out;
    // cont_ is the one container this test opens, so the driver has to find its encryption key
    // with only the device handle given.
    ASSERT_EQ(SAR_OK, Drv().SKF_ExtECCDecrypt(dev_, nullptr, blob, out, &n));
    EXPECT_EQ(20u, n);
}

// An encryption key pair wrapped as GM/T 0016 wants it, made with OpenSSL: the SM4 key
// SM2-encrypted to the container's signing key, the private key (right-aligned in 64 bytes) under
// it in ECB. The token installs the pair and its private key opens what OpenSSL encrypts to it.
TEST_F(SkfSoft, ImportEccKeyPairUnwrapsWithTheSigningKey) {
    Holder h = Make("key1", "SN1", "C1");
    Holder other = Make("key1", "SN1", "C2");
    ASSERT_FALSE(h.signDer.empty());
    ASSERT_FALSE(other.signDer.empty());
    X509Ptr sign = ReadPem(h.signPem), otherSign = ReadPem(other.signPem);
    EVP_PKEY* fresh = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, fresh);
    // Takes ownership of the key; fresh remains as a plain pointer for the calls below and must
    // not be freed separately.
    PkeyPtr freshKey(fresh);
    uint8_t point[65];
    size_t pointLen = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(fresh, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen));
    BIGNUM* d = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(fresh, OSSL_PKEY_PARAM_PRIV_KEY, &d));
    uint8_t plain[64] = {};
    // Pads to exactly 32 bytes, so a private key that happens to start with zero bytes still ends
    // at the end of the 64-byte field. The upper 32 bytes stay zero.
    BN_bn2binpad(d, plain + 32, 32);
    BN_clear_free(d);

    // Gives OpenSSL's DER ciphertext, or an empty vector if any step fails. toBlob refuses the
    // empty vector, so the error shows up where the result is used.
    auto sslEncrypt = [](EVP_PKEY* to, const uint8_t* data, size_t len) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, to, nullptr);
        std::vector<uint8_t> der(512);
        size_t n = der.size();
        bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, der.data(), &n, data, len) == 1;
        EVP_PKEY_CTX_free(ctx);
        der.resize(ok ? n : 0);
        return der;
    };
    // Splits DER into the blob fields and reports false if it cannot be parsed. It writes only the
    // lower half of each coordinate and as many cipher bytes as there are, so the caller must
    // supply a zeroed buffer with room behind the struct.
    auto toBlob = [](const std::vector<uint8_t>& der, ECCCIPHERBLOB* blob) {
        skfsoft::Sm2Cipher parts;
        if (!skfsoft::Sm2CipherFromDer(der.data(), der.size(), parts)) return false;
        memcpy(blob->XCoordinate + 32, parts.x, 32);
        memcpy(blob->YCoordinate + 32, parts.y, 32);
        memcpy(blob->HASH, parts.hash, 32);
        blob->CipherLen = static_cast<uint32_t>(parts.cipher.size());
        memcpy(blob->Cipher, parts.cipher.data(), parts.cipher.size());
        return true;
    };
    // The envelope for a signing certificate's key.
    uint8_t sm4[16];
    RAND_bytes(sm4, sizeof sm4);
    // Builds a complete envelope whose SM4 key only the holder of signCert's private key can
    // unwrap. The buffer is larger than the struct because the 16 bytes of the wrapped key run
    // past the one cipher byte it declares. Each call gives a new buffer, so a change to one
    // envelope does not reach the next.
    auto envelope = [&](X509* signCert) {
        std::vector<uint8_t> area(512, 0);
        auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(area.data());
        e->Version = 1;
        e->ulSymmAlgID = SGD_SM4_ECB;
        e->ulBits = 256;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int l = 0;
        EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, sm4, nullptr);
        // The 64 bytes are exactly four SM4 blocks, so without padding the update call writes the
        // whole field and no final call is needed.
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, e->cbEncryptedPriKey, &l, plain, 64);
        EVP_CIPHER_CTX_free(c);
        e->PubKey = BlobOf(std::vector<uint8_t>(point + 1, point + 65));
        EXPECT_TRUE(toBlob(sslEncrypt(X509_get0_pubkey(signCert), sm4, 16), &e->ECCCipherBlob));
        return area;
    };
    auto env = [](std::vector<uint8_t>& area) { return reinterpret_cast<ENVELOPEDKEYBLOB*>(area.data()); };

    Open("key1", "C1", true);
    // Each case spoils one thing in an otherwise good envelope. Unusable settings are expected to
    // give SAR_INVALIDPARAMERR, a wrapped key that does not open SAR_FAIL, and a private key that
    // unwraps but does not match the public key SAR_INDATAERR. Byte 40 lies in the third ECB
    // block, so that change garbles the first 16 bytes of the 32-byte key. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct Case {
        const char* why;
        void (*mutate)(ENVELOPEDKEYBLOB*);
        uint32_t code;
    } cases[] = {
        {"a public key that is not the private key's", [](ENVELOPEDKEYBLOB* e) { e->PubKey.XCoordinate[63] ^= 1; },
         SAR_INDATAERR},
        {"a changed encrypted private key", [](ENVELOPEDKEYBLOB* e) { e->cbEncryptedPriKey[40] ^= 1; }, SAR_INDATAERR},
        {"a wrapped key that is not 16 bytes", [](ENVELOPEDKEYBLOB* e) { e->ECCCipherBlob.CipherLen = 17; },
         SAR_INVALIDPARAMERR},
        {"bits other than 256", [](ENVELOPEDKEYBLOB* e) { e->ulBits = 128; }, SAR_INVALIDPARAMERR},
        {"a chaining mode", [](ENVELOPEDKEYBLOB* e) { e->ulSymmAlgID = SGD_SM4_CBC; }, SAR_INVALIDPARAMERR},
        {"SSF33", [](ENVELOPEDKEYBLOB* e) { e->ulSymmAlgID = SGD_SSF33_ECB; }, SAR_INVALIDPARAMERR},
        {"a changed ciphertext hash", [](ENVELOPEDKEYBLOB* e) { e->ECCCipherBlob.HASH[0] ^= 1; }, SAR_FAIL},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> area = envelope(sign.get());
        c.mutate(env(area));
        EXPECT_EQ(c.code, Drv().SKF_ImportECCKeyPair(cont_, env(area))) << c.why;
    }
    // Wrapped for another container's signing key: this one cannot open it.
    std::vector<uint8_t> foreign = envelope(otherSign.get());
    EXPECT_EQ(SAR_FAIL, Drv().SKF_ImportECCKeyPair(cont_, env(foreign)));
    EXPECT_EQ(SAR_INVALIDPARAMERR, Drv().SKF_ImportECCKeyPair(cont_, nullptr));
    ECCPUBLICKEYBLOB encPub{};
    uint32_t n = sizeof encPub;
    ASSERT_EQ(SAR_OK, Drv().SKF_ExportPublicKey(cont_, 0, reinterpret_cast<uint8_t*>(&encPub), &n));
    // Checked after all the refused envelopes, so a failed import that had still replaced the key
    // would be caught here.
    EXPECT_NE(0, memcmp(encPub.XCoordinate + 32, point + 1, 32)) << "nothing was installed";

    std::vector<uint8_t> good = envelope(sign.get());
    ASSERT_EQ(SAR_OK, Drv().SKF_ClearSecureState(app_));
    // The same envelope is refused without a login and accepted after one, so nothing but the
    // login can account for the difference.
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, Drv().SKF_ImportECCKeyPair(cont_, env(good)));
    uint32_t left = 0;
    ASSERT_EQ(SAR_OK, Drv().SKF_VerifyPIN(app_, USER_TYPE, "12345678", &left));
    ASSERT_EQ(SAR_OK, Drv().SKF_ImportECCKeyPair(cont_, env(good)));
    n = sizeof encPub;
    ASSERT_EQ(SAR_OK, Drv().SKF_ExportPublicKey(cont_, 0, reinterpret_cast<uint8_t*>(&encPub), &n));
    EXPECT_EQ(0, memcmp(encPub.XCoordinate + 32, point + 1, 32));
    EXPECT_EQ(0, memcmp(encPub.YCoordinate + 32, point + 33, 32));
    // OpenSSL encrypts to the imported key; the container's encryption key opens it.
    const std::string secret = "for the imported encryption key";
    std::vector<uint8_t> buf = CipherBuffer();
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
    // The fresh private key reached the container only inside the envelope, so opening this
    // ciphertext shows that the private half was installed and not just the public point compared
    // above.
    ASSERT_TRUE(toBlob(sslEncrypt(fresh, reinterpret_cast<const uint8_t*>(secret.data()), secret.size()), blob));
    uint8_t out[64];
    n = sizeof out;
    ASSERT_EQ(SAR_OK, Drv().SKF_PrvKeyDecrypt(cont_, 2, blob, out, &n));
    EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(out), n));
    // SM1's number is served with SM4 here as well.
    std::vector<uint8_t> sm1 = envelope(sign.get());
    env(sm1)->ulSymmAlgID = SGD_SM1_ECB;
    EXPECT_EQ(SAR_OK, Drv().SKF_ImportECCKeyPair(cont_, env(sm1)));
    OPENSSL_cleanse(plain, sizeof plain);
}

TEST_F(SkfSoft, SessionKeysAndSm1ServedAsSm4) {
    Holder h = Make("key1", "SN1", "C1");
    ASSERT_FALSE(h.encDer.empty());
    Open("key1", "C1", true);
    ECCPUBLICKEYBLOB encPub{};
    uint32_t n = sizeof encPub;
    ASSERT_EQ(SAR_OK, Drv().SKF_ExportPublicKey(cont_, 0, reinterpret_cast<uint8_t*>(&encPub), &n));
    std::vector<uint8_t> area(1024, 0);
    void* k1 = nullptr;
    // Makes a session key, gives back a handle to use it and writes it into area, encrypted to the
    // container's own encryption key. That choice lets the same container import it again below as
    // k2.
    ASSERT_EQ(SAR_OK, Drv().SKF_ECCExportSessionKey(cont_, SGD_SM1_ECB, &encPub,
                                                    reinterpret_cast<ECCCIPHERBLOB*>(area.data()), &k1));
    BLOCKCIPHERPARAM p{};
    p.PaddingType = 1;
    const std::string msg = "fifteen bytes!!";
    ASSERT_EQ(SAR_OK, Drv().SKF_EncryptInit(k1, p));
    n = 0;
    ASSERT_EQ(SAR_OK, Drv().SKF_Encrypt(k1, (uint8_t*)msg.data(), 15, nullptr, &n));
    // Padding fills the 15 bytes up to one block of 16. The size query leaves n at 16, which then
    // serves as the room for the real call.
    EXPECT_EQ(16u, n);
    std::vector<uint8_t> ct(n);
    ASSERT_EQ(SAR_OK, Drv().SKF_Encrypt(k1, (uint8_t*)msg.data(), 15, ct.data(), &n));

    // The length of the wrapped key comes from CipherLen; the given length only bounds it.
    void* k2 = nullptr;
    // The blob needs 164 + 16 = 180 bytes, but 181 are given, because sizeof already counts one
    // cipher byte. That is accepted, while the 170 tried further down are too few to hold the
    // wrapped key.
    ASSERT_EQ(SAR_OK, Drv().SKF_ImportSessionKey(cont_, SGD_SM1_ECB, area.data(), 165 + 16, &k2));
    ASSERT_EQ(SAR_OK, Drv().SKF_DecryptInit(k2, p));
    uint8_t out[64];
    n = sizeof out;
    ASSERT_EQ(SAR_OK, Drv().SKF_Decrypt(k2, ct.data(), 16, out, &n));
    // k2 comes from the wrapped form alone, so getting the text back proves that it is the same
    // key as k1.
    EXPECT_EQ(msg, std::string((char*)out, n));
    EXPECT_EQ(SAR_INDATALENERR, Drv().SKF_ImportSessionKey(cont_, SGD_SM1_ECB, area.data(), 170, &k2));

    // SM1 numbers run SM4: the same key through OpenSSL's SM4-ECB gives the same bytes.
    uint8_t raw[16];
    RAND_bytes(raw, 16);
    void* k3 = nullptr;
    ASSERT_EQ(SAR_OK, Drv().SKF_SetSymmKey(dev_, raw, SGD_SM1_ECB, &k3));
    // Padding is off so that one block in gives one block out and the result can be compared byte
    // for byte. The text in block has 15 characters, and its terminating NUL is the sixteenth
    // byte.
    p.PaddingType = 0;
    ASSERT_EQ(SAR_OK, Drv().SKF_EncryptInit(k3, p));
    uint8_t block[16] = "0123456789abcde", devOut[16], sslOut[16];
    n = 16;
    ASSERT_EQ(SAR_OK, Drv().SKF_Encrypt(k3, block, 16, devOut, &n));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, raw, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, sslOut, &l, block, 16);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(0, memcmp(devOut, sslOut, 16));
    void* k4 = nullptr;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, Drv().SKF_SetSymmKey(dev_, raw, SGD_SSF33_ECB, &k4));
    Drv().SKF_CloseHandle(k1);
    Drv().SKF_CloseHandle(k2);
    Drv().SKF_CloseHandle(k3);
    // A closed handle has to be recognised as invalid when it is used again.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, Drv().SKF_CloseHandle(k3));
}

// Decryption in steps with PKCS#7 padding holds the last block back until the next step or the
// final call; every step needs and reports the exact size it gives, and a size query or a buffer
// that is too small leaves the operation where it was. OpenSSL made the ciphertext.
TEST_F(SkfSoft, StepwiseDecryptionGivesExactSizesAndOpenSslsPlaintext) {
    ASSERT_FALSE(Make("key1", "SN1", "C1").signDer.empty());
    Open("key1", "", false);
    uint8_t raw[16];
    RAND_bytes(raw, 16);
    std::string plain(1025, 'x');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
    std::vector<uint8_t> ct(plain.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, raw, nullptr);
    EVP_EncryptUpdate(c, ct.data(), &l1, (const uint8_t*)plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, ct.data() + l1, &l2);
    EVP_CIPHER_CTX_free(c);
    ct.resize(static_cast<size_t>(l1 + l2));
    // 1025 bytes are 64 full blocks and one byte; 15 bytes of padding fill the last block, giving
    // 65 × 16 = 1040.
    ASSERT_EQ(1040u, ct.size());

    void* k = nullptr;
    ASSERT_EQ(SAR_OK, Drv().SKF_SetSymmKey(dev_, raw, SGD_SM4_ECB, &k));
    BLOCKCIPHERPARAM p{};
    p.PaddingType = 1;
    ASSERT_EQ(SAR_OK, Drv().SKF_DecryptInit(k, p));
    std::string got;
    uint8_t out[1100];
    // Step 1: 1024 bytes give 1008 (one block held back); the query and a short buffer say so.
    uint32_t n = 0;
    // The 1024 bytes are 64 blocks, and since the last might carry the padding only 63 are
    // released: 63 × 16 = 1008. The same input goes in three times, but only the third call may
    // consume it; if the query or the short buffer moved the operation on, the collected text
    // would not match at the end.
    ASSERT_EQ(SAR_OK, Drv().SKF_DecryptUpdate(k, ct.data(), 1024, nullptr, &n));
    EXPECT_EQ(1008u, n);
    n = 1000;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, Drv().SKF_DecryptUpdate(k, ct.data(), 1024, out, &n));
    EXPECT_EQ(1008u, n);
    n = 1024;
    ASSERT_EQ(SAR_OK, Drv().SKF_DecryptUpdate(k, ct.data(), 1024, out, &n));
    ASSERT_EQ(1008u, n);
    got.append((char*)out, n);
    // Step 2: the last 16 bytes release the held block and hold their own.
    n = 1024;
    ASSERT_EQ(SAR_OK, Drv().SKF_DecryptUpdate(k, ct.data() + 1024, 16, out, &n));
    ASSERT_EQ(16u, n);
    got.append((char*)out, n);
    n = 1024;
    // The last held block holds one text byte and 15 bytes of padding, so the three outputs add up
    // to 1008 + 16 + 1 = 1025.
    ASSERT_EQ(SAR_OK, Drv().SKF_DecryptFinal(k, out, &n));
    ASSERT_EQ(1u, n);  // 1025 = 64 blocks and one byte
    got.append((char*)out, n);
    EXPECT_EQ(plain, got);

    // A step that leaves a partial block makes the final call fail on the padding.
    ASSERT_EQ(SAR_OK, Drv().SKF_DecryptInit(k, p));
    n = sizeof out;
    ASSERT_EQ(SAR_OK, Drv().SKF_DecryptUpdate(k, ct.data(), 1025, out, &n));
    // The odd byte shows that block 64 is not the last one, so nothing is held back and all 1024
    // bytes come out. A single byte stays behind, which cannot be a padded block.
    EXPECT_EQ(1024u, n);
    n = sizeof out;
    EXPECT_EQ(SAR_DECRYPTPADERR, Drv().SKF_DecryptFinal(k, out, &n));
    Drv().SKF_CloseHandle(k);
}

TEST_F(SkfSoft, FilesReadableWithoutPinAndDeviceAuthentication) {
    ASSERT_FALSE(Make("key1", "SN1", "C1").signDer.empty());
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "file", "add", "key1", "APP", "seal1", "--text", "hello"}));
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "file", "add", "key1", "APP", "empty", "--text", ""}));
    // The name would lead out of the files folder, so the tool has to end with an error.
    EXPECT_NE(0, Prov({"--dir", tokens_.string(), "file", "add", "key1", "APP", "../x", "--text", "no"}));
    Open("key1", "", false);
    char list[64];
    uint32_t n = sizeof list;
    ASSERT_EQ(SAR_OK, Drv().SKF_EnumFiles(app_, list, &n));
    // The list is sorted by name: seal1 was added first, yet empty comes first. The size is 6 + 6
    // + 1 = 13 bytes.
    EXPECT_EQ(std::string("empty\0seal1\0\0", 13), std::string(list, n));
    FILEATTRIBUTE fa{};
    ASSERT_EQ(SAR_OK, Drv().SKF_GetFileInfo(app_, "seal1", &fa));
    EXPECT_EQ(5u, fa.FileSize);
    uint8_t buf[16] = {};
    // The length comes in as the room in the buffer: too little room reads nothing.
    n = 4;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, Drv().SKF_ReadFile(app_, "seal1", 0, 5, buf, &n));
    EXPECT_EQ(5u, n);
    // buf was zeroed before, so a partial copy of the text would show in its first byte.
    EXPECT_EQ(0, buf[0]);
    n = sizeof buf;
    ASSERT_EQ(SAR_OK, Drv().SKF_ReadFile(app_, "seal1", 0, 5, buf, &n));
    EXPECT_EQ("hello", std::string((char*)buf, n));
    // A file of 0 bytes reads as nothing (no copy from its empty contents).
    n = sizeof buf;
    ASSERT_EQ(SAR_OK, Drv().SKF_ReadFile(app_, "empty", 0, 5, buf, &n));
    EXPECT_EQ(0u, n);
    n = 0;
    ASSERT_EQ(SAR_OK, Drv().SKF_ReadFile(app_, "empty", 0, 0, buf, &n));
    EXPECT_EQ(0u, n);
    // Offset 0 is the end of an empty file and reads as nothing, but offset 1 lies beyond it and
    // is an error.
    EXPECT_EQ(SAR_INDATAERR, Drv().SKF_ReadFile(app_, "empty", 1, 1, buf, &n));
    EXPECT_EQ(SAR_FILE_NOT_EXIST, Drv().SKF_GetFileInfo(app_, "seal2", &fa));
    // The name is refused as a name, not reported as a missing file, so the check comes before any
    // lookup.
    EXPECT_EQ(SAR_NAMELENERR, Drv().SKF_GetFileInfo(app_, "../app.conf", &fa));
    // Writing 3 bytes at offset 3 would end at 6 in a file of 5. A write may not make a file
    // longer than the size it was created with.
    EXPECT_EQ(SAR_INDATALENERR, Drv().SKF_WriteFile(app_, "seal1", 3, buf, 3));

    // Applications are made only after device authentication with the device key.
    HAPPLICATION app2 = nullptr;
    EXPECT_EQ(SAR_FAIL, Drv().SKF_CreateApplication(dev_, "APP2", "1", 3, "2", 3, 0xFF, &app2));
    uint8_t rnd[8], block[16] = {}, auth[16];
    ASSERT_EQ(SAR_OK, Drv().SKF_GenRandom(dev_, rnd, 8));
    // The answer is the 8 random bytes followed by 8 zeros, encrypted as one SM4 block under the
    // device key. The random must be the one drawn last on this connection.
    memcpy(block, rnd, 8);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, (const uint8_t*)"1234567812345678", nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, auth, &l, block, 16);
    EVP_CIPHER_CTX_free(c);
    ASSERT_EQ(SAR_OK, Drv().SKF_DevAuth(dev_, auth, 16));
    ASSERT_EQ(SAR_OK, Drv().SKF_CreateApplication(dev_, "APP2", "1", 3, "2", 3, 0xFF, &app2));
    // The first success uses up the random, so the very same data sent again has nothing left to
    // match.
    EXPECT_EQ(SAR_FAIL, Drv().SKF_DevAuth(dev_, auth, 16)) << "a random authenticates once";
    Drv().SKF_CloseApplication(app2);
}

TEST_F(SkfSoft, FaultHooksFailACallOrForceLeadingZeros) {
    ASSERT_FALSE(Make("key1", "SN1", "C1").signDer.empty());
    // The last argument is how many calls fail: the first SKF_GetDevInfo returns the given code,
    // which is SAR_FAIL, and the second works again.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "add", "SKF_GetDevInfo", "0x0A000001", "1"}));
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "add", "SKF_ECCSignData", "leadingzero"}));
    Open("key1", "C1", true);
    DEVINFO info;
    EXPECT_EQ(SAR_FAIL, Drv().SKF_GetDevInfo(dev_, &info));
    EXPECT_EQ(SAR_OK, Drv().SKF_GetDevInfo(dev_, &info));
    uint8_t dg[32] = {7};
    // An ordinary signature has a zero top byte in r or s about once in 128 times. Three in a row
    // by luck would be about one in two million, so the loop shows the hook at work. Such values
    // matter because DER integers drop leading zeros and a fixed 32-byte field must put them back.
    for (int i = 0; i < 3; ++i) {
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(SAR_OK, Drv().SKF_ECCSignData(cont_, dg, 32, &sig));
        EXPECT_TRUE(sig.r[32] == 0 || sig.s[32] == 0);
    }
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "fault", "clear"}));
}

// The DER reader of SM2 ciphertexts takes OpenSSL's output and refuses every truncation and
// survives mutations.
TEST(SkfSoftCipherDer, RoundTripTruncationsAndMutations) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    uint8_t ct[512];
    size_t ctLen = sizeof ct;
    const uint8_t msg[40] = {1, 2, 3};
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, ct, &ctLen, msg, sizeof msg));
    EVP_PKEY_CTX_free(ctx);
    skfsoft::Sm2Cipher c;
    ASSERT_TRUE(skfsoft::Sm2CipherFromDer(ct, ctLen, c));
    EXPECT_EQ(40u, c.cipher.size());
    skfsoft::Bytes again = skfsoft::Sm2CipherToDer(c);
    // DER allows one encoding per value, so reading and writing again must give back OpenSSL's
    // exact bytes, including integers shortened or extended at the front.
    EXPECT_EQ(skfsoft::Bytes(ct, ct + ctLen), again);
    for (size_t n = 0; n < ctLen; ++n) EXPECT_FALSE(skfsoft::Sm2CipherFromDer(ct, n, c)) << n;
    skfsoft::Bytes longer(ct, ct + ctLen);
    longer.push_back(0);
    // One extra byte behind a complete ciphertext is refused too, so the reader accepts the exact
    // length and nothing else.
    EXPECT_FALSE(skfsoft::Sm2CipherFromDer(longer.data(), longer.size(), c));
    for (size_t i = 0; i < ctLen; ++i) {
        for (uint8_t bit : {0x01, 0x80, 0xFF}) {
            skfsoft::Bytes m(ct, ct + ctLen);
            m[i] ^= bit;
            // The result is ignored on purpose: a changed byte inside a coordinate or the hash
            // still parses. The loop only asks that no input makes the reader crash, trying the
            // low bit, the high bit and all bits of each byte.
            skfsoft::Sm2CipherFromDer(m.data(), m.size(), c);
        }
    }
}

namespace {

// OpenSSL's verdict on an SM2 signature blob over a finished digest e, under a public key blob.
bool OpenSslVerifiesDigest(const ECCPUBLICKEYBLOB& pub, const uint8_t e[32], const ECCSIGNATUREBLOB& sig) {
    uint8_t point[65] = {0x04};
    memcpy(point + 1, pub.XCoordinate + 32, 32);
    memcpy(point + 33, pub.YCoordinate + 32, 32);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point), OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (!make || EVP_PKEY_fromdata_init(make) <= 0 || EVP_PKEY_fromdata(make, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
        EVP_PKEY_CTX_free(make);
        return false;
    }
    EVP_PKEY_CTX_free(make);
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The signature object takes over both numbers, so ECDSA_SIG_free releases them later and they
    // must not be freed here.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(s, &der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_verify takes the 32 bytes as a finished digest and adds no Z or message hash. That
    // matches SKF_ECCSignData, which also signs e as given.
    bool ok = derLen > 0 && ctx && EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), e, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

// The token keeps an open container's key object between signatures; what another handle or
// another process changes on the token is seen at the next call all the same.
TEST_F(SkfSoft, KeptKeyFollowsWhatOthersChangeOnTheToken) {
    ASSERT_FALSE(Make("key1", "SN1", "C1").signDer.empty());
    Open("key1", "C1", true);
    // Files changed moments ago are read again at every call; wait until what is kept serves.
    usleep(150 * 1000);
    ECCPUBLICKEYBLOB oldPub{}, newPub{};
    uint32_t n = sizeof oldPub;
    ASSERT_EQ(SAR_OK, Drv().SKF_ExportPublicKey(cont_, 1, reinterpret_cast<uint8_t*>(&oldPub), &n));
    uint8_t e[32] = {7, 1, 2};
    ECCSIGNATUREBLOB sig{};
    // This first signature makes the token use the container's key, so there is a kept key that
    // the changes below could leave out of date.
    ASSERT_EQ(SAR_OK, Drv().SKF_ECCSignData(cont_, e, 32, &sig));
    EXPECT_TRUE(OpenSslVerifiesDigest(oldPub, e, sig));

    // A second handle on the same container makes a new signing key.
    DEVHANDLE dev2 = nullptr;
    HAPPLICATION app2 = nullptr;
    HCONTAINER cont2 = nullptr;
    ASSERT_EQ(SAR_OK, Drv().SKF_ConnectDev("key1", &dev2));
    ASSERT_EQ(SAR_OK, Drv().SKF_OpenApplication(dev2, "APP", &app2));
    ASSERT_EQ(SAR_OK, Drv().SKF_OpenContainer(app2, "C1", &cont2));
    // app2 has not verified a PIN itself; the login made through app_ in Open is the only one in
    // this test, and the new key is expected to be made all the same.
    ASSERT_EQ(SAR_OK, Drv().SKF_GenECCKeyPair(cont2, SGD_SM2_1, &newPub));
    ASSERT_EQ(SAR_OK, Drv().SKF_ECCSignData(cont_, e, 32, &sig));
    EXPECT_TRUE(OpenSslVerifiesDigest(newPub, e, sig));
    // Checked along with the new key, so a signature from the old kept key could not pass.
    EXPECT_FALSE(OpenSslVerifiesDigest(oldPub, e, sig));

    // Another process takes the device away and brings it back.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "device", "set", "key1", "--present", "0"}));
    EXPECT_EQ(SAR_DEVICE_REMOVED, Drv().SKF_ECCSignData(cont_, e, 32, &sig));
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "device", "set", "key1", "--present", "1"}));
    // Works without another PIN check and with the old handles, so taking the device away for a
    // moment ends neither the login nor the open container.
    EXPECT_EQ(SAR_OK, Drv().SKF_ECCSignData(cont_, e, 32, &sig));

    // The second handle deletes the container: its key is gone for the first at once.
    ASSERT_EQ(SAR_OK, Drv().SKF_CloseContainer(cont2));
    ASSERT_EQ(SAR_OK, Drv().SKF_DeleteContainer(app2, "C1"));
    // The first handle stays open across the deletion, so the answer is a missing key and not an
    // invalid handle.
    EXPECT_EQ(SAR_KEYNOTFOUNTERR, Drv().SKF_ECCSignData(cont_, e, 32, &sig));
    Drv().SKF_DisConnectDev(dev2);
}

namespace {

// The authentication data of a device form for the random drawn last (16 bytes, or 32 "plain").
std::vector<uint8_t> AuthData(const std::string& form, const uint8_t rnd[8], const uint8_t key[16]) {
    uint8_t block[16] = {};
    memcpy(block, rnd, 8);
    std::vector<uint8_t> out(16);
    // The plain form encrypts nothing: the random block is followed by the key itself, 32 bytes in
    // all.
    if (form == "plain") {
        out.assign(block, block + 16);
        out.insert(out.end(), key, key + 16);
        return out;
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l = 0;
    // EVP_des_ede_ecb is triple DES with two keys and takes 16 bytes, so the same device key fits
    // both ciphers. Any form other than 3des and plain ends up as SM4.
    EVP_EncryptInit_ex(c, form == "3des" ? EVP_des_ede_ecb() : EVP_sm4_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &l, block, 16);
    EVP_CIPHER_CTX_free(c);
    return out;
}

}  // namespace

// Runs the same sequence for each authentication form, then sets device information and checks the
// answers that depend on it.
TEST_F(SkfSoft, DeviceFormsRetryCounterAndSettings) {
    ASSERT_FALSE(Make("key1", "SN1", "C1").signDer.empty());
    const uint8_t key[17] = "K0k1K2k3K4k5K6k7";
    // The same 16 bytes as key, in hex for the tool's command line: K is 4B, 0 is 30, k is 6B and
    // so on. The two must be changed together. The array has a 17th byte only for the terminating
    // NUL.
    const std::string hex = "4B306B314B326B334B346B354B366B37";
    for (const std::string form : {"sm4", "plain", "3des"}) {
        // The round before ends with the device locked, so these settings and the new connection
        // have to start with a full counter again, or the first good answer of the next form would
        // fail.
        ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "device", "set", "key1", "--authform", form, "--authkey", hex,
                           "--authretries", "2"}));
        DEVHANDLE dev = nullptr;
        ASSERT_EQ(SAR_OK, Drv().SKF_ConnectDev("key1", &dev));
        uint8_t rnd[8];
        std::vector<uint8_t> good;
        ASSERT_EQ(SAR_OK, Drv().SKF_GenRandom(dev, rnd, 8));
        good = AuthData(form, rnd, key);
        EXPECT_EQ(SAR_OK, Drv().SKF_DevAuth(dev, good.data(), static_cast<uint32_t>(good.size()))) << form;
        // Two wrong tries lock the device; even the right answer is refused then.
        for (uint32_t expect : {SAR_FAIL, SAR_FAIL, SAR_PIN_LOCKED}) {
            // Each try draws a new random, since one that was used cannot be answered again. A
            // wrong try therefore fails because of its key and not because of an old random.
            ASSERT_EQ(SAR_OK, Drv().SKF_GenRandom(dev, rnd, 8));
            std::vector<uint8_t> bad = AuthData(form, rnd, reinterpret_cast<const uint8_t*>("1234567812345678"));
            // The third answer is made with the right key, so its refusal can only come from the
            // lock.
            if (expect == SAR_PIN_LOCKED) bad = AuthData(form, rnd, key);
            EXPECT_EQ(expect, Drv().SKF_DevAuth(dev, bad.data(), static_cast<uint32_t>(bad.size()))) << form;
        }
        Drv().SKF_DisConnectDev(dev);
    }
    // Device information, the logged-in answer and container types.
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "device", "set", "key1", "--devauthalg", "0x101", "--freespace",
                       "1000", "--reportlogin", "1"}));
    const std::string der = (root() / "c.der").string();
    {
        std::ofstream out(der, std::ios::binary);
        // The content can be anything: the test needs only an RSA container to exist, not a
        // certificate that parses.
        out << "not checked by the token";
    }
    ASSERT_EQ(0, Prov({"--dir", tokens_.string(), "container", "add-rsa", "key1", "APP", "R1", "--cert", der},
                      {"SKFPROV_USER_PIN=12345678"}));
    Open("key1", "", true);
    DEVINFO info{};
    ASSERT_EQ(SAR_OK, Drv().SKF_GetDevInfo(dev_, &info));
    const uint32_t alg = info.DevAuthAlgId, space = info.FreeSpace;  // packed fields: copied first
    EXPECT_EQ(0x101u, alg);
    EXPECT_EQ(1000u, space);
    uint32_t left = 0;
    // With reportlogin set, the call answers that the user is logged in before it looks at the
    // PIN, which is why even a wrong one gives this code. The login in Open above still returns
    // SAR_OK because nobody was logged in then.
    EXPECT_EQ(SAR_USER_ALREADY_LOGGED_IN, Drv().SKF_VerifyPIN(app_, USER_TYPE, "wrong", &left));
    HCONTAINER c = nullptr;
    uint32_t type = 9;
    // The types expected are 2 for the SM2 container from Make, 1 for the RSA container and 0 for
    // one created without any key.
    const std::pair<const char*, uint32_t> types[] = {{"C1", 2}, {"R1", 1}, {"EMPTY", 0}};
    ASSERT_EQ(SAR_OK, Drv().SKF_CreateContainer(app_, "EMPTY", &c));
    Drv().SKF_CloseContainer(c);
    for (const auto& [name, want] : types) {
        ASSERT_EQ(SAR_OK, Drv().SKF_OpenContainer(app_, name, &c)) << name;
        EXPECT_EQ(SAR_OK, Drv().SKF_GetContainerType(c, &type));
        EXPECT_EQ(want, type) << name;
        Drv().SKF_CloseContainer(c);
    }
}
