// The SM2 key store over the SKF driver wrapper. The file containers are BSON documents built and
// read with libbson; their binary values are subtype 0, and the signer entry is an array-typed
// element whose keys are letters ("k", "d", "f", "t"), which is why it is written with
// bson_append_array_begin rather than from a finished document.
#include "SM2Store.h"

#include <windows.h>

#include <bson/bson.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "Base64Text.h"
#include "FileBytes.h"
#include "FileLogger.h"
#include "PathText.h"
#include "keyctl/SM4Cbc.h"
#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "tokenapi/keyaccess/SM4.h"

namespace keyctl {

namespace {

// The key selector of the container's encryption pair.
constexpr ULONG kEncryptionKey = 0x100;
constexpr size_t kBlobFixed = 164;  // X, Y, HASH and CipherLen of a cipher blob

const char kHeader[] = "ENCFILE";
const char kVersion[] = "10000";
const char kModifiedDate[] = "修改日期";  // 8 bytes in the system code page
const char kTopFolder[] = "C:\\县乡公文";
const char kReceiveFolder[] = "C:\\县乡公文\\接收文件";

// A document made with bson_new, destroyed with its holder.
class BsonPtr {
public:
    explicit BsonPtr(bson_t* b) : b_(b) {}
    ~BsonPtr() { bson_destroy(b_); }
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    bson_t* get() const { return b_; }
    bson_t* operator->() const { return b_; }

private:
    bson_t* b_;
};

std::string EncodeText(const unsigned char* data, size_t length) {
    std::string text;
    EncodeBase64Text(data, static_cast<long>(length), text);
    return text;
}

bool AppendBinary(bson_t* b, const char* key, const void* data, size_t length) {
    if (length > 0x7fff0000u) return false;
    return bson_append_binary(b, key, -1, BSON_SUBTYPE_BINARY, static_cast<const uint8_t*>(data),
                              static_cast<uint32_t>(length));
}

// "a": element "0" holding the signer entry {"k": r ‖ s, "d": signing certificate, "f": true, "t": 0}.
bool AppendSigner(bson_t* doc, const unsigned char rs[64], const unsigned char* cert, size_t certLength) {
    bson_t list, entry;
    if (!bson_append_array_begin(doc, "a", -1, &list)) return false;
    bool ok = bson_append_array_begin(&list, "0", -1, &entry);
    if (ok) {
        ok = AppendBinary(&entry, "k", rs, 64) && AppendBinary(&entry, "d", cert, certLength) &&
             bson_append_bool(&entry, "f", -1, true) && bson_append_int32(&entry, "t", -1, 0);
        ok = bson_append_array_end(&list, &entry) && ok;
    }
    return bson_append_array_end(doc, &list) && ok;
}

// Room for a container whose variable values take the given bytes: the document is made in one
// allocation instead of growing by doubling (a file of 50 MiB would otherwise pass through
// several copies on its way to 64 MiB).
size_t ContainerSize(size_t values) { return values < 0x7fff0000u - 8192 ? values + 8192 : 0; }

void CopyOut(const bson_t* doc, std::vector<unsigned char>& out) {
    const uint8_t* data = bson_get_data(doc);
    out.assign(data, data + doc->len);
}

// A binary element of an iterated document; false when the key is missing or not binary.
bool FindBinary(const bson_iter_t& from, const char* key, const uint8_t** data, uint32_t* length) {
    bson_iter_t it = from;
    if (!bson_iter_find(&it, key) || !BSON_ITER_HOLDS_BINARY(&it)) return false;
    bson_subtype_t subtype;
    bson_iter_binary(&it, &subtype, length, data);
    return *data != nullptr || *length == 0;
}

// The signer entry's signature and certificate: "a" → "0" → "k" (64 bytes) and "d".
bool FindSigner(const bson_t* doc, const uint8_t** rs, const uint8_t** cert, uint32_t* certLength) {
    bson_iter_t it, list, entry;
    if (!bson_iter_init(&it, doc) || !bson_iter_find(&it, "a") || !BSON_ITER_HOLDS_ARRAY(&it) ||
        !bson_iter_recurse(&it, &list) || !bson_iter_find(&list, "0") ||
        !(BSON_ITER_HOLDS_ARRAY(&list) || BSON_ITER_HOLDS_DOCUMENT(&list)) || !bson_iter_recurse(&list, &entry))
        return false;
    uint32_t rsLength = 0;
    return FindBinary(entry, "k", rs, &rsLength) && rsLength == 64 && FindBinary(entry, "d", cert, certLength);
}

long VerifySigner(GM_KeyApi* api, const bson_t* doc, const uint8_t* data, size_t length) {
    const uint8_t *rs = nullptr, *cert = nullptr;
    uint32_t certLength = 0;
    if (!FindSigner(doc, &rs, &cert, &certLength)) return -1;
    return VerifyWithCert(api, data, length, EncodeText(rs, 64), EncodeText(cert, certLength));
}

void DebugLine(const char* text) { OutputDebugStringA(text); }

}  // namespace

const char* Sm2DriverForCsp(const std::string& cspName) {
    static const char* const kDrivers[][2] = {
        {"ZGHD", "SKF_APP_VORT.dll"},
        {"HaiTai", "SKFAPI20069.DLL"},
        {"Longmai", "mtoken_gm3000.DLL"},
        {"EnterSafe", "ShuttleCsp11_3000GM.dll"},
    };
    for (const auto& d : kDrivers)
        if (cspName.find(d[0]) != std::string::npos) return d[1];
    return nullptr;
}

bool CertPublicPoint(const unsigned char* der, size_t length, unsigned char point[64]) {
    if (der == nullptr || length == 0 || length > kSm2CertMax) return false;
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (x == nullptr) return false;
    const unsigned char* key = nullptr;
    int keyLength = 0;
    bool ok = X509_PUBKEY_get0_param(nullptr, &key, &keyLength, nullptr, X509_get_X509_PUBKEY(x)) == 1 &&
              keyLength == 65 && key[0] == 0x04;
    if (ok) std::memcpy(point, key + 1, 64);
    X509_free(x);
    return ok;
}

long VerifyWithCert(GM_KeyApi* api, const unsigned char* data, size_t length, const std::string& signatureBase64,
                    const std::string& certBase64) {
    if (api == nullptr) return -1;
    std::vector<unsigned char> signature = DecodeBase64Bytes(signatureBase64);
    std::vector<unsigned char> cert = DecodeBase64Bytes(certBase64);
    unsigned char point[64];
    if (signature.size() != 64 || !CertPublicPoint(cert.data(), cert.size(), point)) return -1;
    if (length > 0xffffffffu) return -1;
    return api->VerifySign(signature.data(), 64, const_cast<unsigned char*>(data), static_cast<ULONG>(length), point,
                           64);
}

bool EnsureFolder(const std::string& ansiPath) {
    const std::string path = Utf8FromAnsi(ansiPath);
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    char text[1200];
    std::snprintf(text, sizeof text, "创建目录[%s]失败,请检查权限", ansiPath.c_str());
    MessageBoxA(nullptr, text, "创建目录失败", MB_OK);
    return false;
}

bool MakeRandomKey16(unsigned char out[16]) { return RAND_priv_bytes(out, 16) == 1; }

SM2Store::SM2Store() = default;

SM2Store::~SM2Store() { GMKeyWipe(pin_); }

long SM2Store::Init(const std::string& cspName, const std::string& certBase64) {
    api_ = std::make_unique<GM_KeyApi>();
    char systemDir[MAX_PATH] = {};
    GetSystemDirectoryA(systemDir, sizeof systemDir);
    const char* driver = Sm2DriverForCsp(cspName);
    if (driver == nullptr) return kSm2NoDriverForCsp;
    driverName_ = driver;
    api_->m_csLoaddllname = driverName_;
    char path[MAX_PATH * 2];
    std::snprintf(path, sizeof path, "%s\\%s", systemDir, driver);
    long rv = api_->Init(path);
    KEYCTL_LOG("SM2Store-Init-SKFInit", "Init cspname = %s dllname=%s return =%d", cspName.c_str(), driver,
               static_cast<int>(rv));
    if (rv != 0) return rv;
    rv = api_->LoginByCert(certBase64.c_str());
    KEYCTL_LOG("SM2Store-Init-SKFLogin", "return=%d", static_cast<int>(rv));
    if (rv != 0) return kSm2NotLoggedIn;
    loggedIn_ = 1;
    encCert_ = EncodeText(api_->m_EncCert, static_cast<size_t>(api_->m_lEncCertLen));
    return 0;
}

void SM2Store::SetPin(const std::string& pin) {
    GMKeyWipe(pin_);
    pin_ = pin;
}

const std::string& SM2Store::WrapperPin() const {
    static const std::string kNone;
    return api_ ? api_->m_csPin : kNone;
}

// The working PIN becomes the one the key took last: after a refusal that is none, so the next
// operation asks in the dialog instead of spending another try on a PIN already refused.
long SM2Store::CheckPin() {
    if (!api_) return kSm2PinFailed;
    long rv = api_->VerifyPIN(pin_.c_str());
    GMKeyWipe(pin_);
    pin_ = api_->m_csVerifiedPin;
    return rv == 0 ? 0 : kSm2PinFailed;
}

long SM2Store::SignBytes(const unsigned char* data, size_t length, long failure) {
    long rv = CheckPin();
    if (rv != 0) return rv;
    BYTE rs[64] = {};
    ULONG rsLength = 0;
    rv = length > 0xffffffffu ? -1
                               : api_->Sign(const_cast<BYTE*>(data), static_cast<ULONG>(length), rs, &rsLength);
    if (rv != 0) {
        GMKeyWipe(pin_);
        return failure != 0 ? failure : rv;
    }
    signature_ = EncodeText(rs, 64);
    return 0;
}

long SM2Store::SignData(const std::string& text) {
    if (!loggedIn_) return kSm2NotLoggedIn;
    long rv = SignBytes(reinterpret_cast<const unsigned char*>(text.c_str()), std::strlen(text.c_str()), 0);
    KEYCTL_LOG("SM2Store SignData", "src=%s  return=%d", text.c_str(), static_cast<int>(rv));
    if (rv == 0) KEYCTL_LOG("SM2Store SignData", "signdata=%s  return=%d", signature_.c_str(), static_cast<int>(rv));
    return rv;
}

long SM2Store::SignDecoded(const std::vector<unsigned char>& data) {
    return SignBytes(data.data(), data.size(), kSm2SignFailed);
}

long SM2Store::SignDataBase64(const std::string& base64) {
    long rv = SignDecoded(DecodeBase64Bytes(base64));
    KEYCTL_LOG("SM2Stor-SignDataBase64-pSKFApi->Sign", "srcbase64=%s  return=%d", base64.c_str(), static_cast<int>(rv));
    if (rv == 0)
        KEYCTL_LOG("SM2Store-SignDataBase64-Base64Encode", "signdata=%s  return=%d", signature_.c_str(),
                   static_cast<int>(rv));
    return rv;
}

long SM2Store::SignHashBase64(const std::string& base64) {
    std::vector<unsigned char> digest = DecodeBase64Bytes(base64);
    long rv = CheckPin();
    if (rv != 0) return rv;
    BYTE rs[64] = {};
    rv = api_->SignDigest(digest.data(), static_cast<ULONG>(digest.size()), rs);
    if (rv != 0) {
        GMKeyWipe(pin_);
        return kSm2SignFailed;
    }
    signature_ = EncodeText(rs, 64);
    return 0;
}

long SM2Store::ClearSignData() {
    signature_.clear();
    return 0;
}

bool SM2Store::KeyExist() {
    if (!api_) return false;
    BYTE random[10];
    return api_->GenRandom(random, sizeof random) == 0;
}

long SM2Store::DecryptBlob(const unsigned char* blob, size_t length) {
    if (!api_) return GMKEY_NOT_OPEN;
    if (blob == nullptr || length < kBlobFixed) return -1;
    uint32_t cipherLength = 0;
    std::memcpy(&cipherLength, blob + 160, 4);
    // The plain data of SM2 is as long as C2; more than the result area takes is refused.
    if (cipherLength == 0 || cipherLength > kSm2PlainMax || cipherLength > length - kBlobFixed) return -1;
    std::vector<unsigned char> cipher(sizeof(ECCCIPHERBLOB) + cipherLength, 0);
    std::memcpy(cipher.data(), blob, kBlobFixed + cipherLength);
    long rv = CheckPin();
    if (rv != 0) return rv;
    BYTE plain[kSm2PlainMax] = {};
    ULONG plainLength = sizeof plain;
    rv = api_->PrvKeyDecrypt(kEncryptionKey, reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()), plain, &plainLength);
    if (rv == 0 && plainLength > sizeof plain) rv = -1;
    if (rv == 0) decrypted_ = EncodeText(plain, plainLength);
    OPENSSL_cleanse(plain, sizeof plain);
    return rv;
}

long SM2Store::DecryptBase64(const std::string& base64) {
    std::vector<unsigned char> blob = DecodeBase64Bytes(base64);
    return DecryptBlob(blob.data(), blob.size());
}

long SM2Store::EncryptForCert(const unsigned char value[32], const std::string& certBase64,
                              std::vector<unsigned char>& blob) {
    std::vector<unsigned char> cert(kSm2CertMax);
    long certLength = static_cast<long>(cert.size());
    if (!DecodeBase64TableText(certBase64, cert.data(), &certLength) || certLength <= 0) return kSm2CertNotBase64;
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    unsigned char point[64];
    if (!api_ || !CertPublicPoint(cert.data(), static_cast<size_t>(certLength), point)) return kSm2EncryptFailed;
    std::memcpy(pub.XCoordinate + 32, point, 32);
    std::memcpy(pub.YCoordinate + 32, point + 32, 32);
    std::vector<unsigned char> cipher(sizeof(ECCCIPHERBLOB) + 64, 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
    if (api_->ExtECCEncrypt(&pub, const_cast<BYTE*>(value), 32, c) != 0 || c->CipherLen > 64) return kSm2EncryptFailed;
    blob.assign(cipher.begin(), cipher.begin() + static_cast<long>(kBlobFixed + c->CipherLen));
    blob.push_back(0);
    return 0;
}

long SM2Store::SignFile(const unsigned char* data, size_t length, const std::string& name,
                        std::vector<unsigned char>& out) {
    out.clear();
    if (!api_ || api_->m_lSignCertLen <= 0) return kSm2NotLoggedIn;
    if (data == nullptr || length == 0) return kSm2InputEmpty;
    if (SignBytes(data, length, kSm2SignFailed) != 0) {
        DebugLine("xx_signa error:get sig_len error\n");
        return kSm2SignFailed;
    }
    std::vector<unsigned char> rs = DecodeBase64Bytes(signature_);
    BsonPtr doc(bson_sized_new(ContainerSize(length + name.size())));
    bool ok = AppendBinary(doc.get(), "h", kHeader, 7) && AppendBinary(doc.get(), "v", kVersion, 5) &&
              AppendBinary(doc.get(), "b", data, length) &&
              bson_append_int32(doc.get(), "l", -1, static_cast<int32_t>(length)) &&
              AppendBinary(doc.get(), "n", name.data(), name.size()) &&
              AppendBinary(doc.get(), "m", kModifiedDate, 8) &&
              AppendSigner(doc.get(), rs.data(), api_->m_SignCert, static_cast<size_t>(api_->m_lSignCertLen));
    if (!ok) return kSm2SignFailed;
    CopyOut(doc.get(), out);
    return 0;
}

long SM2Store::VerifyFile(const unsigned char* data, size_t length, const std::string& outputPath) {
    bson_t doc;
    if (data == nullptr || !bson_init_static(&doc, data, length)) return kSm2NotBson;
    bson_iter_t it;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    if (!bson_iter_init(&it, &doc) || !FindBinary(it, "b", &body, &bodyLength)) return -1;
    if (VerifySigner(api_.get(), &doc, body, bodyLength) != 0) return -1;
    EnsureFolder(kTopFolder);
    EnsureFolder(kReceiveFolder);
    if (!outputPath.empty()) WriteFileBytes(outputPath, body, bodyLength);
    DebugLine("信封成功\n");
    return 0;
}

long SM2Store::EnvelopeFile(const unsigned char* data, size_t length, std::vector<unsigned char>& out) {
    out.clear();
    // The container carries the signer's certificate: without one nothing is made.
    if (!api_ || api_->m_lSignCertLen <= 0) return kSm2NotLoggedIn;
    unsigned char keyIv[32];
    if (!MakeRandomKey16(keyIv) || !MakeRandomKey16(keyIv + 16)) return kSm2RecipientFailed;
    std::vector<unsigned char> encrypted(length / 16 * 16 + 16);
    long encryptedLength = static_cast<long>(encrypted.size());
    sm4_context sm4{};
    SM4SetEncryptKey(&sm4, keyIv);
    int st = SM4CbcPad(sm4.sk, 1, keyIv + 16, data, static_cast<long>(length), encrypted.data(), &encryptedLength);
    OPENSSL_cleanse(&sm4, sizeof sm4);
    if (st != SM4CBC_OK) {
        OPENSSL_cleanse(keyIv, sizeof keyIv);
        return st;
    }
    long rv = SignBytes(encrypted.data(), static_cast<size_t>(encryptedLength), kSm2SignFailed);
    if (rv != 0) {
        OPENSSL_cleanse(keyIv, sizeof keyIv);
        return rv;
    }
    BsonPtr recipients(bson_new());
    for (size_t i = 0; i < recipients_.size() && rv == 0; ++i) {
        std::vector<unsigned char> blob;
        if (EncryptForCert(keyIv, recipients_[i], blob) != 0) {
            rv = kSm2RecipientFailed;
            break;
        }
        std::vector<unsigned char> cert = DecodeBase64Bytes(recipients_[i]);
        char index[16];
        std::snprintf(index, sizeof index, "%d", static_cast<int>(i));
        bson_t entry;
        bool ok = bson_append_array_begin(recipients.get(), index, -1, &entry);
        ok = ok && AppendBinary(&entry, "c", cert.data(), cert.size()) && AppendBinary(&entry, "s", blob.data(), blob.size());
        if (!bson_append_array_end(recipients.get(), &entry) || !ok) rv = kSm2RecipientFailed;
    }
    OPENSSL_cleanse(keyIv, sizeof keyIv);
    if (rv != 0) return rv;
    std::vector<unsigned char> rs = DecodeBase64Bytes(signature_);
    BsonPtr doc(bson_sized_new(ContainerSize(recipients->len + static_cast<size_t>(encryptedLength))));
    bool ok = AppendBinary(doc.get(), "h", kHeader, 7) && AppendBinary(doc.get(), "v", kVersion, 5) &&
              AppendBinary(doc.get(), "j", bson_get_data(recipients.get()), recipients->len) &&
              AppendBinary(doc.get(), "e", encrypted.data(), static_cast<size_t>(encryptedLength));
    encrypted = std::vector<unsigned char>();
    ok = ok && bson_append_int32(doc.get(), "l", -1, static_cast<int32_t>(length)) &&
         AppendSigner(doc.get(), rs.data(), api_->m_SignCert, static_cast<size_t>(api_->m_lSignCertLen));
    if (!ok) return kSm2SignFailed;
    CopyOut(doc.get(), out);
    return 0;
}

long SM2Store::OpenEnvelope(const unsigned char* data, size_t length, std::vector<unsigned char>& plain) {
    plain.clear();
    if (data == nullptr || length == 0) return -1;
    bson_t doc;
    if (!bson_init_static(&doc, data, length)) return kSm2NotBson;
    if (!api_) return kSm2NoRecipientEntry;
    const std::string ours = EncodeText(api_->m_EncCert, static_cast<size_t>(api_->m_lEncCertLen));

    bson_iter_t top;
    const uint8_t* list = nullptr;
    uint32_t listLength = 0;
    bson_t recipients;
    if (!bson_iter_init(&top, &doc) || !FindBinary(top, "j", &list, &listLength) ||
        !bson_init_static(&recipients, list, listLength))
        return kSm2NoRecipientEntry;
    const uint8_t* wrapped = nullptr;
    uint32_t wrappedLength = 0;
    for (int i = 0;; ++i) {
        char index[16];
        std::snprintf(index, sizeof index, "%d", i);
        bson_iter_t it, entry;
        if (!bson_iter_init(&it, &recipients) || !bson_iter_find(&it, index)) return kSm2NoRecipientEntry;
        if (!(BSON_ITER_HOLDS_ARRAY(&it) || BSON_ITER_HOLDS_DOCUMENT(&it)) || !bson_iter_recurse(&it, &entry)) continue;
        const uint8_t* cert = nullptr;
        uint32_t certLength = 0;
        if (!ours.empty() && FindBinary(entry, "c", &cert, &certLength) && EncodeText(cert, certLength) == ours) {
            if (!FindBinary(entry, "s", &wrapped, &wrappedLength)) wrappedLength = 0;
            break;
        }
    }

    const uint8_t* encrypted = nullptr;
    uint32_t encryptedLength = 0;
    if (!FindBinary(top, "e", &encrypted, &encryptedLength) ||
        VerifySigner(api_.get(), &doc, encrypted, encryptedLength) != 0)
        return kSm2SignatureBad;
    if (wrappedLength == 0 || wrappedLength > kSm2RecipientBlobMax || DecryptBlob(wrapped, wrappedLength) != 0)
        return kSm2FileKeyNotDecrypted;
    std::vector<unsigned char> keyIv = DecodeBase64Bytes(decrypted_);
    if (keyIv.size() < 32) {
        OPENSSL_cleanse(keyIv.data(), keyIv.size());
        return kSm2FileKeyNotDecrypted;
    }
    sm4_context sm4{};
    SM4SetDecryptKey(&sm4, keyIv.data());
    plain.resize(encryptedLength > 0 ? encryptedLength : 1);
    long plainLength = static_cast<long>(plain.size());
    int st = SM4CbcPad(sm4.sk, 0, keyIv.data() + 16, encrypted, static_cast<long>(encryptedLength), plain.data(),
                       &plainLength);
    OPENSSL_cleanse(&sm4, sizeof sm4);
    OPENSSL_cleanse(keyIv.data(), keyIv.size());
    if (st != SM4CBC_OK) {
        plain.clear();
        return st;
    }
    plain.resize(static_cast<size_t>(plainLength));
    return 0;
}

long SM2Store::OpenEnvelopeFile(const std::string& containerPath, const std::string& outputPath) {
    std::vector<unsigned char> container;
    FileRead read = ReadFileBytes(containerPath, container);
    if (read != FileRead::Ok) {
        DebugLine("文件打开失败，请核对文件是否存在\n");
        return kSm2FileNotOpened;
    }
    if (container.empty()) return kSm2InputEmpty;
    std::vector<unsigned char> plain;
    long rv = OpenEnvelope(container.data(), container.size(), plain);
    container = std::vector<unsigned char>();
    if (rv != 0) {
        DebugLine("解信失败\n");
        return rv;
    }
    EnsureFolder(kTopFolder);
    EnsureFolder(kReceiveFolder);
    if (!WriteFileBytes(outputPath, plain.data(), plain.size())) return kSm2FileNotOpened;
    DebugLine("解信成功\n");
    return 0;
}

std::string SM2Store::GetKeySN() const { return api_ ? api_->GetDeviceSN() : std::string(); }

}  // namespace keyctl
