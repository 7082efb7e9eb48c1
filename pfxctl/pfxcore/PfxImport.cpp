// PFX import and extension reads. The PFX text and its password never leave this file: nothing
// here logs, and the decoded bytes and the wide password are wiped before their memory goes.
#include "PfxImport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pfxcore {

namespace {

// Opens PFX data, installs its first certificate that has a key into the user's "MY" store, or
// reads one extension from it. Opening a PFX already writes its private keys into key containers
// of the user, so both paths must go through DeletePfxContainers before they close the PFX store;
// otherwise containers that nobody uses would pile up. An import spares the container of the
// installed certificate, a mere read spares none. The password comes from a registry setting or a
// built-in default. KeyProvInfo supplies the link from certificate to container on which the
// cleanup rests.
constexpr const char* kSettingsKey = "SOFTWARE\\Vort\\pfxctl";
constexpr const char* kDefaultPassword = "739426";
constexpr size_t kPasswordMax = 255;
constexpr size_t kExtensionMax = 255;
constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Returns the six-bit value of a Base64 symbol, or -1 for other characters, '=' among them, which
// the decoder handles before it asks here.
int SymbolValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Owns bytes that held a secret or a key file: wiped when it goes.
struct Secret {
    std::vector<unsigned char> bytes;
    ~Secret() {
        // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is
        // about to be freed.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

struct WidePassword {
    std::u16string text;
    explicit WidePassword(const std::string& ansi) {
        // With -1 as input length the count includes the terminating zero. If the conversion
        // fails, the text is a single zero, which is an empty password.
        int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
        text.assign(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
        if (n > 0) MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, reinterpret_cast<LPWSTR>(text.data()), n);
    }
    ~WidePassword() { OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t)); }
};

// The PFX's DER opened with the password setting; keys go to the user's key set.
HCERTSTORE OpenPfxDer(const unsigned char* der, size_t length) {
    // The blob's length field is a 32-bit DWORD, so a greater length is refused instead of being
    // cut.
    if (der == nullptr || length == 0 || length > 0xFFFFFFFFu) return nullptr;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(length), const_cast<BYTE*>(der)};
    std::string password = PfxPassword();
    WidePassword wide(password);
    // The narrow copy is wiped as soon as the wide one exists; the wide one is wiped by its
    // destructor after the import call has returned.
    OPENSSL_cleanse(password.data(), password.size());
    return PFXImportCertStore(&blob, reinterpret_cast<LPCWSTR>(wide.text.c_str()), CRYPT_USER_KEYSET);
}

// The same from Base64 text.
HCERTSTORE OpenPfx(const std::string& base64) {
    Secret der;
    // The extra byte keeps the buffer non-empty for empty text. Decoded data is at most three
    // quarters of the text, so the capacity is sufficient.
    der.bytes.resize(base64.size() + 1);
    size_t length = der.bytes.size();
    if (!DecodeBase64Table(base64.data(), base64.size(), der.bytes.data(), &length) || length == 0) return nullptr;
    return OpenPfxDer(der.bytes.data(), length);
}

bool KeyProvInfo(PCCERT_CONTEXT cert, std::vector<uint64_t>& buf) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0) return false;
    // Words of 64 bits align the CRYPT_KEY_PROV_INFO that callers read from the buffer. Its string
    // pointers lead into the same buffer, so that must outlive their use.
    buf.assign((size + 7) / 8, 0);
    return CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size) != FALSE;
}

}  // namespace

std::string NarrowText(LPCWSTR w) {
    if (w == nullptr) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
    // The count included the terminating zero, which is dropped here: "abc" is reported as 4 and
    // kept as 3 bytes.
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

namespace {

std::string Narrow(LPCWSTR w) { return NarrowText(w); }

void DeleteContainerOf(PCCERT_CONTEXT cert) {
    std::vector<uint64_t> buf;
    if (!KeyProvInfo(cert, buf)) return;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    const std::string container = Narrow(info->pwszContainerName), provider = Narrow(info->pwszProvName);
    // An empty name would not identify a container of this certificate, so nothing is deleted
    // then.
    if (container.empty()) return;
    HCRYPTPROV gone = 0;
    // With CRYPT_DELETEKEYSET the call deletes the container and returns no usable handle, so
    // there is nothing to release. The machine flag is carried over because user and machine
    // containers are looked up in different places.
    CryptAcquireContextA(&gone, container.c_str(), provider.empty() ? nullptr : provider.c_str(), info->dwProvType,
                         CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
}

}  // namespace

// The default stands when the key cannot be opened or the value is missing, not a REG_SZ, empty or
// longer than 255 bytes. The caller receives a plain string and has to wipe it.
std::string PfxPassword() {
    std::string password = kDefaultPassword;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return password;
    char value[kPasswordMax + 1] = {};
    DWORD type = 0, size = kPasswordMax;
    if (RegQueryValueExA(key, "PfxPassword", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // A registry string need not end with a zero, so the length is bounded by the size the
        // query returned.
        std::string text(value, strnlen(value, size));
        if (!text.empty()) password = text;
        OPENSSL_cleanse(text.data(), text.size());
    }
    OPENSSL_cleanse(value, sizeof value);
    RegCloseKey(key);
    return password;
}

// Characters outside the alphabet, such as line breaks, are skipped, and a last group of fewer
// than four symbols is dropped without an error. On entry capacity is the room in output, on
// success the number of bytes written; on failure it is left unchanged.
bool DecodeBase64Table(const char* input, size_t inputLength, unsigned char* output, size_t* capacity) {
    if (capacity == nullptr || (input == nullptr && inputLength > 0)) return false;
    size_t written = 0, pads = 0;
    unsigned value = 0;
    int symbols = 0;
    for (size_t i = 0; i < inputLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(input[i]);
        int v;
        if (c == '=') {
            ++pads;
            v = 0;
        } else if ((v = SymbolValue(c)) < 0) {
            continue;
        }
        value = (value << 6) | static_cast<unsigned>(v);
        if (++symbols < 4) continue;
        // Padding adds zero bits that must not come out as bytes. "TQ==" gives the values 19, 16,
        // 0, 0, thus 0x4D0000, and with two pads just the byte 0x4D, "M", is written.
        const size_t take = pads == 0 ? 3 : pads == 1 ? 2 : 1;
        if (written + take > *capacity) return false;
        const unsigned char group[3] = {static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value)};
        std::memcpy(output + written, group, take);
        written += take;
        value = 0;
        symbols = 0;
    }
    *capacity = written;
    return true;
}

std::string DecodeBase64Text(const std::string& text) {
    // Decoding shrinks the text, four symbols to at most three bytes, so a buffer as long as the
    // input is enough.
    std::string out(text.size(), '\0');
    size_t n = out.size();
    if (!DecodeBase64Table(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), &n)) return {};
    out.resize(n);
    return out;
}

// Reads the extension value as one DER element: a tag, which is not checked, then a length, then
// the content. For 13 03 41 42 43 the result is "ABC". The text ends at the first zero byte and at
// 255 bytes, whichever comes first.
std::string ExtensionText(PCCERT_CONTEXT cert, const char* oid, bool wholeString) {
    if (cert == nullptr || oid == nullptr || *oid == '\0') return {};
    PCERT_EXTENSION ext = CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (ext == nullptr || ext->Value.cbData < 2) return {};
    const BYTE* p = ext->Value.pbData;
    size_t remaining = ext->Value.cbData - 1;  // after the tag
    ++p;
    size_t length = *p++;
    --remaining;
    // In the long form the low seven bits count the length bytes that follow: 81 C8 means one
    // byte, a length of 200. A count of 0, more than 4, or more than the bytes left is refused.
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || octets > remaining) return {};
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = (length << 8) | *p++;
        remaining -= octets;
    }
    // A length that runs past the data is refused when the whole string is asked for; otherwise
    // the next line cuts it to the bytes present.
    if (wholeString && length > remaining) return {};
    length = std::min(length, remaining);
    const BYTE* zero = static_cast<const BYTE*>(std::memchr(p, 0, length));
    if (zero != nullptr) length = static_cast<size_t>(zero - p);
    return std::string(reinterpret_cast<const char*>(p), std::min(length, kExtensionMax));
}

// Deletes the key containers that the store's certificates name, except the one named by keep.
// Without keep, or when keep has no key-provider property, nothing is spared. The certificates
// themselves stay in the store.
void DeletePfxContainers(HCERTSTORE store, PCCERT_CONTEXT keep) {
    std::vector<uint64_t> keepInfo;
    std::string keepName;
    if (keep != nullptr && KeyProvInfo(keep, keepInfo))
        keepName = Narrow(reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(keepInfo.data())->pwszContainerName);
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        std::vector<uint64_t> buf;
        if (!KeyProvInfo(c, buf)) continue;
        if (!keepName.empty() &&
            Narrow(reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data())->pwszContainerName) == keepName)
            continue;
        DeleteContainerOf(c);
    }
}

namespace {

// Where a certificate's key-provider property says its key is.
struct KeyPlace {
    std::string container, provider;
    DWORD type = 0, flags = 0, keySpec = 0;
    // Type, flags and key spec are left out of the comparison; they are needed for opening the
    // container, not for telling two places apart.
    bool operator==(const KeyPlace& o) const { return container == o.container && provider == o.provider; }
};

bool PlaceOf(PCCERT_CONTEXT cert, KeyPlace& place) {
    std::vector<uint64_t> buf;
    if (!KeyProvInfo(cert, buf)) return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    place.container = Narrow(info->pwszContainerName);
    place.provider = Narrow(info->pwszProvName);
    place.type = info->dwProvType;
    // The other flags are dropped, since this value is later combined with CRYPT_SILENT or
    // CRYPT_DELETEKEYSET.
    place.flags = info->dwFlags & CRYPT_MACHINE_KEYSET;
    place.keySpec = info->dwKeySpec;
    return !place.container.empty();
}

// Whether the container holds the private key of the certificate's public key.
bool HoldsKeyOf(const KeyPlace& place, PCCERT_CONTEXT cert) {
    HCRYPTPROV prov = 0;
    // CRYPT_SILENT keeps the provider from showing a window; a container that would need one
    // counts as not holding the key, and is therefore kept.
    if (!CryptAcquireContextA(&prov, place.container.c_str(), place.provider.empty() ? nullptr : place.provider.c_str(),
                              place.type, place.flags | CRYPT_SILENT))
        return false;
    DWORD size = 0;
    bool same = false;
    if (CryptExportPublicKeyInfo(prov, place.keySpec, kCertEncoding, nullptr, &size) && size > 0) {
        std::vector<uint64_t> buf((size + 7) / 8);
        auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buf.data());
        if (CryptExportPublicKeyInfo(prov, place.keySpec, kCertEncoding, info, &size)) {
            const CRYPT_BIT_BLOB& theirs = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
            // The lengths are compared first, so memcmp does not read past the shorter key.
            same = info->PublicKey.cbData == theirs.cbData &&
                   std::memcmp(info->PublicKey.pbData, theirs.pbData, theirs.cbData) == 0;
        }
    }
    CryptReleaseContext(prov, 0);
    return same;
}

// The container an installed copy of `cert` in the store names, when a replacing import leaves it
// an orphan: it is not where the import put the key, it holds the same key, and no other
// certificate of the store names it.
bool OrphanedBy(HCERTSTORE my, PCCERT_CONTEXT cert, KeyPlace& orphan) {
    // This needs the copy installed before the import, so it must run ahead of the replacing add.
    // Whether another certificate names the container is left to the caller, who asks
    // NamedInStore.
    PCCERT_CONTEXT old = CertFindCertificateInStore(my, kCertEncoding, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (old == nullptr) return false;
    KeyPlace mine;
    const bool found = PlaceOf(old, orphan) && PlaceOf(cert, mine) && !(orphan == mine);
    CertFreeCertificateContext(old);
    return found && HoldsKeyOf(orphan, cert);
}

bool NamedInStore(HCERTSTORE my, const KeyPlace& place) {
    bool named = false;
    PCCERT_CONTEXT c = nullptr;
    // The order of the condition matters: once a match is found, no further step is taken and c
    // still holds the matching context, which is freed after the loop.
    while (!named && (c = CertEnumCertificatesInStore(my, c)) != nullptr) {
        KeyPlace other;
        named = PlaceOf(c, other) && other == place;
    }
    if (c != nullptr) CertFreeCertificateContext(c);
    return named;
}

// Takes over the PFX store and closes it whatever the outcome. It handles the first certificate
// with a key-provider property and then stops, so its status speaks for that one alone;
// kNoKeyedCertificate remains when there is none.
long ImportOpenedPfx(HCERTSTORE pfx) {
    if (pfx == nullptr) return kPfxNotOpened;
    long status = kNoKeyedCertificate;
    PCCERT_CONTEXT installed = nullptr;
    PCCERT_CONTEXT c = nullptr;
    std::vector<uint64_t> info;
    while ((c = CertEnumCertificatesInStore(pfx, c)) != nullptr) {
        if (!KeyProvInfo(c, info)) continue;
        HCRYPTPROV prov = 0;
        DWORD keySpec = 0;
        BOOL mustFree = FALSE;
        // Acquiring the key first proves that the provider can open it, so a certificate with an
        // unusable key is not put into "MY". The silent flag makes a provider that wants to show a
        // window fail instead.
        if (!CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &keySpec, &mustFree)) {
            status = GetLastError() == static_cast<DWORD>(NTE_BAD_PROV_TYPE) ? kBadProviderType : kKeyNotOpened;
        } else {
            // The handle served as a test and is released at once, but only when the call handed
            // over its ownership.
            if (mustFree) CryptReleaseContext(prov, 0);
            HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
            // The installed copy being replaced named a container of its own, which the import's
            // fresh copy of the same key leaves behind: one certificate keeps one container.
            KeyPlace orphan;
            const bool replacing = my != nullptr && OrphanedBy(my, c, orphan);
            status = my != nullptr && CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)
                         ? kInstalled
                         : kStoreAddFailed;
            // The search must follow the add: before it, the old copy itself would still name the
            // container and the orphan would not be recognised.
            if (status == kInstalled && replacing && !NamedInStore(my, orphan)) {
                HCRYPTPROV gone = 0;
                CryptAcquireContextA(&gone, orphan.container.c_str(), orphan.provider.empty() ? nullptr : orphan.provider.c_str(),
                                     orphan.type, CRYPT_DELETEKEYSET | orphan.flags);
            }
            if (my != nullptr) CertCloseStore(my, 0);
        }
        // The duplicate outlives the loop so that the cleanup below can tell which container is
        // now in use.
        if (status == kInstalled) installed = CertDuplicateCertificateContext(c);
        // The break skips the enumeration step that would have freed this context.
        CertFreeCertificateContext(c);
        break;
    }
    // If nothing was installed, installed is null and the containers of all keyed certificates in
    // the PFX are deleted, so a failed import tries to leave no keys behind. This must precede the
    // closing of the store, whose certificates name the containers.
    DeletePfxContainers(pfx, installed);
    if (installed != nullptr) CertFreeCertificateContext(installed);
    CertCloseStore(pfx, 0);
    return status;
}

}  // namespace

long ImportPfxToStore(const std::string& base64) { return ImportOpenedPfx(OpenPfx(base64)); }

long ImportPfxDerToStore(const unsigned char* der, size_t length) { return ImportOpenedPfx(OpenPfxDer(der, length)); }

// The text is cleared first, so a failure does not leave an old value in it. kExtensionRead says
// that a certificate was found; the text can still be empty when it lacks the extension.
long ReadPfxExtension(std::string& text, const std::string& base64, const std::string& oid) {
    text.clear();
    HCERTSTORE pfx = OpenPfx(base64);
    if (pfx == nullptr) return kExtensionPfxNotOpened;
    long status = kExtensionNoCertificate;
    // Reads the first certificate in the store's order, whether or not it has a key.
    if (PCCERT_CONTEXT first = CertEnumCertificatesInStore(pfx, nullptr)) {
        text = ExtensionText(first, oid.c_str());
        CertFreeCertificateContext(first);
        status = kExtensionRead;
    }
    // Reading an extension needs no key, yet opening the PFX has stored its keys, so their
    // containers are removed again.
    DeletePfxContainers(pfx);
    CertCloseStore(pfx, 0);
    return status;
}

}  // namespace pfxcore
