// The certificate object. Every CryptoAPI call is traced before and after, arguments named by
// position and the result as "retval". A Base64 buffer is decoded within the length given (two
// bytes a character), never read up to a terminator that may lie beyond it.
#include "enrolhost/Certificate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "enrolhost/CallTracer.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "vort/MachineRoot.h"

namespace enrolhost {

namespace {

const char16_t* const kSourceFile = u"" __FILE__;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The line is passed in as the caller's __LINE__, so the trace shows the API call and not this
// helper. Each Before is paired with an After of the same API name; an early return between the
// two would leave a call in the trace without its result.
void Before(const char16_t* api, const CallTraceArgList& args, int line) {
    CCallTracer::Instance().TraceBefore(api, args, kSourceFile, line);
}

void After(const char16_t* api, const CallTraceValue& result, int line) {
    CallTraceArgList list;
    list.Add(u"retval", result);
    CCallTracer::Instance().TraceAfter(api, list, kSourceFile, line);
}

CallTraceValue Ptr(const void* p) { return CallTraceValue(CT_VOID_PTR, p); }
CallTraceValue Int(int64_t v) { return CallTraceValue(CT_INT, static_cast<uint64_t>(v)); }
CallTraceValue Len(uint64_t v) { return CallTraceValue(CT_ULONG, v); }

// Two upper-case digits a byte, with the separator between bytes but not after the last: 01 AB
// with ':' gives "01:AB". A separator of 0 means none and gives "01AB".
std::u16string HexText(const BYTE* p, size_t n, char16_t separator) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
        if (separator && i + 1 < n) out += separator;
    }
    return out;
}

// The shared rule of the binary getters: without a buffer, or with length 0, the result is the
// size needed; otherwise it is the number of bytes copied. A short buffer gets the beginning of
// the field and no error: a 20-byte field and an 8-byte buffer give 8. Callers who need the whole
// field have to ask for the size first.
uint32_t CopyField(const BYTE* field, size_t size, BYTE* buffer, uint32_t length) {
    if (!buffer || length == 0) return static_cast<uint32_t>(size);
    uint32_t n = length < size ? length : static_cast<uint32_t>(size);
    if (n) std::memcpy(buffer, field, n);
    return n;
}

// The first conversion call measures and the second fills. The length is passed explicitly, so no
// terminator is counted and n is exactly the number of UTF-8 bytes. A failed or empty conversion
// hands MapPath an empty string.
std::string HostPath(const char16_t* path) {
    std::u16string w(path);
    int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(w.data()), static_cast<int>(w.size()), nullptr,
                                0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(w.data()), static_cast<int>(w.size()), utf8.data(),
                            n, nullptr, nullptr);
    return vort::MapPath(utf8);
}

uint32_t FileOpenCode(int err) {
    if (err == ENOENT || err == ENOTDIR) return CERTOBJ_E_FILE_NOT_FOUND;
    if (err == EACCES || err == EPERM) return CERTOBJ_E_FILE_ACCESS;
    return CERTOBJ_E_FILE;
}

// The whole file: 0, or the code of a file that cannot be opened (missing, access denied, other),
// is empty or too large (CERTOBJ_E_NO_CERT), or cannot be read whole (CERTOBJ_E_FILE).
uint32_t ReadWholeFile(const char16_t* path, std::vector<BYTE>& buffer) {
    std::FILE* f = std::fopen(HostPath(path).c_str(), "rb");
    if (!f) return FileOpenCode(errno);
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // A failed seek leaves size at -1 and so ends here too, with the same code as an empty file.
    // The upper bound lets callers cast the buffer's size to 32 bits without losing anything.
    if (size <= 0 || size > 0x7FFFFFFF || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return CERTOBJ_E_NO_CERT;
    }
    buffer.assign(static_cast<size_t>(size), 0);
    size_t read = std::fread(buffer.data(), 1, buffer.size(), f);
    std::fclose(f);
    return read < buffer.size() ? static_cast<uint32_t>(CERTOBJ_E_FILE) : 0u;
}

}  // namespace

CCertificate::CCertificate() = default;

// A constructor has no result to return, so the load's code is dropped here. Code that needs the
// reason for a failure has to call LoadFromBlob itself.
CCertificate::CCertificate(const BYTE* data, uint32_t length, const char16_t* password) {
    LoadFromBlob(data, length, password);
}

CCertificate::CCertificate(PCCERT_CONTEXT context) { Attach(context); }

CCertificate::CCertificate(const CCertificate& other) { *this = other; }

// The copy shares the certificate context through its reference count. The other object's store
// handle, exported key blob and cached texts are not taken over; the texts are built again when
// asked for. Attach takes its new reference before Hold frees the old one, so the context also
// survives assignment to itself.
CCertificate& CCertificate::operator=(const CCertificate& other) {
    if (other.m_pCertContext)
        Attach(other.m_pCertContext);
    else
        Free();
    return *this;
}

CCertificate::~CCertificate() { Free(); }

// Takes over the caller's reference to the context and the store handle; the caller must not free
// them afterwards. Free runs first, so a context that comes from this object needs a reference of
// its own before it is passed in, as Attach arranges.
void CCertificate::Hold(PCCERT_CONTEXT context, HCERTSTORE store) {
    Free();
    m_pCertContext = context;
    m_hCertStore = store;
}

// Tries three readings of the same bytes in turn: a single certificate, a PFX, and a signed
// message that carries certificates. The object changes only in Hold, after a reading has
// succeeded, so a failed load leaves the previous certificate in place. A PFX with a wrong
// password ends the search at once with its own code, while a PFX whose import fails or gives no
// certificate still goes on to the message reading.
uint32_t CCertificate::LoadFromBlob(const BYTE* data, uint32_t length, const char16_t* password) {
    if (!data || length < 3) return CERTOBJ_E_ARGUMENT;
    const BYTE* bytes = data;
    uint32_t count = length;
    CBase64Coder coder;
    // 30 82 opens a DER SEQUENCE with a two-byte length, the form of a structure of 256 to 65535
    // bytes. Anything else is taken as Base64 text and decoded before the three readings.
    if (!(data[0] == 0x30 && data[1] == 0x82)) {
        // UTF-16 Base64 text; the buffer may lack its terminator, so length/2 characters at most.
        std::vector<char16_t> text(length / 2);
        // Copied because the input is a byte pointer that need not be aligned for char16_t. An odd
        // last byte is dropped: 9 bytes give 4 characters. bytes then refers to the decoder's
        // result, which is why coder is declared outside this block and lives until the end of the
        // method.
        std::memcpy(text.data(), data, text.size() * sizeof(char16_t));
        bytes = coder.Decode(text.data(), text.size(), &count);
        if (!bytes || count < 3) return CERTOBJ_E_ARGUMENT;
    }

    Before(u"CertCreateCertificateContext", TraceArgs({Int(kEncoding), CallTraceValue(CT_BYTE_PTR, bytes), Len(count)}),
           __LINE__);
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, bytes, count);
    After(u"CertCreateCertificateContext", Ptr(context), __LINE__);
    if (context) {
        Hold(context, nullptr);
        return CERTOBJ_OK;
    }

    CRYPT_DATA_BLOB pfx{count, const_cast<BYTE*>(bytes)};
    Before(u"PFXIsPFXBlob", TraceArgs({Ptr(&pfx)}), __LINE__);
    BOOL isPfx = PFXIsPFXBlob(&pfx);
    After(u"PFXIsPFXBlob", Int(isPfx), __LINE__);
    if (isPfx) {
        // An empty password is no password. The password itself never reaches the trace.
        LPCWSTR pass = password && *password ? reinterpret_cast<LPCWSTR>(password) : nullptr;
        Before(u"PFXVerifyPassword", TraceArgs({Ptr(&pfx), CallTraceValue::Secret(CT_WSTR), Int(0)}), __LINE__);
        BOOL verified = PFXVerifyPassword(&pfx, pass, 0);
        After(u"PFXVerifyPassword", Int(verified), __LINE__);
        if (!verified) return CERTOBJ_E_PASSWORD;
        Before(u"PFXImportCertStore", TraceArgs({Ptr(&pfx), CallTraceValue::Secret(CT_WSTR), Int(CRYPT_EXPORTABLE)}),
               __LINE__);
        // CRYPT_EXPORTABLE lets ExportPrivateKey get the key out of the provider later; without it
        // CryptExportKey refuses a private key.
        HCERTSTORE imported = PFXImportCertStore(&pfx, pass, CRYPT_EXPORTABLE);
        After(u"PFXImportCertStore", Ptr(imported), __LINE__);
        if (imported) {
            // The first certificate of the store: OpenSSL writes the key's own certificate first.
            Before(u"CertEnumCertificatesInStore", TraceArgs({Ptr(imported), Ptr(nullptr)}), __LINE__);
            PCCERT_CONTEXT kept = CertEnumCertificatesInStore(imported, nullptr);
            After(u"CertEnumCertificatesInStore", Ptr(kept), __LINE__);
            if (kept) {
                // The store is kept together with the context, since Decrypt also searches it for
                // the recipient's certificate and key. Free closes it.
                Hold(kept, imported);
                return CERTOBJ_OK;
            }
            Before(u"CertCloseStore", TraceArgs({Ptr(imported), Int(0)}), __LINE__);
            BOOL closed = CertCloseStore(imported, 0);
            After(u"CertCloseStore", Int(closed), __LINE__);
        }
    }

    Before(u"CryptGetMessageCertificates",
           TraceArgs({Int(kEncoding), Ptr(nullptr), Int(0), CallTraceValue(CT_BYTE_PTR, bytes), Len(count)}), __LINE__);
    HCERTSTORE store = CryptGetMessageCertificates(kEncoding, 0, 0, bytes, count);
    After(u"CryptGetMessageCertificates", Ptr(store), __LINE__);
    if (!store) return CERTOBJ_E_NO_CERT;
    Before(u"CertEnumCertificatesInStore", TraceArgs({Ptr(store), Ptr(nullptr)}), __LINE__);
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
    After(u"CertEnumCertificatesInStore", Ptr(first), __LINE__);
    Before(u"CertCloseStore", TraceArgs({Ptr(store), Int(0)}), __LINE__);
    // The enumerated context has its own reference and stays valid after the store is closed, so
    // the store can go before first is tested and both outcomes share one close. No key comes with
    // a message, hence the null store passed to Hold.
    BOOL closed = CertCloseStore(store, 0);
    After(u"CertCloseStore", Int(closed), __LINE__);
    if (!first) return CERTOBJ_E_NO_CERT;
    Hold(first, nullptr);
    return CERTOBJ_OK;
}

uint32_t CCertificate::LoadFromFile(const char16_t* path, const char16_t* password) {
    if (!path || !*path) return CERTOBJ_E_ARGUMENT;
    std::vector<BYTE> buffer;
    if (uint32_t code = ReadWholeFile(path, buffer)) return code;
    return LoadFromBlob(buffer.data(), static_cast<uint32_t>(buffer.size()), password);
}

// The caller keeps its own reference and still has to free it. On failure the object goes on
// holding the certificate it had.
uint32_t CCertificate::Attach(PCCERT_CONTEXT context) {
    if (!context) return CERTOBJ_E_ARGUMENT;
    Before(u"CertDuplicateCertificateContext", TraceArgs({Ptr(context)}), __LINE__);
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext(context);
    After(u"CertDuplicateCertificateContext", Ptr(copy), __LINE__);
    if (!copy) return CERTOBJ_E_NO_CERT;
    Hold(copy, nullptr);
    return CERTOBJ_OK;
}

// May be called repeatedly, since both handles are set to null. Clearing the texts is necessary
// for correctness: several getters build a text only when it is empty and would otherwise answer
// for the previous certificate. Pointers obtained earlier from the text getters or from
// ExportPrivateKey no longer lead to the old data after this call.
void CCertificate::Free() {
    if (m_pCertContext) {
        Before(u"CertFreeCertificateContext", TraceArgs({Ptr(m_pCertContext)}), __LINE__);
        BOOL ok = CertFreeCertificateContext(m_pCertContext);
        After(u"CertFreeCertificateContext", Int(ok), __LINE__);
        m_pCertContext = nullptr;
    }
    if (m_hCertStore) {
        Before(u"CertCloseStore", TraceArgs({Ptr(m_hCertStore), Int(0)}), __LINE__);
        BOOL ok = CertCloseStore(m_hCertStore, 0);
        After(u"CertCloseStore", Int(ok), __LINE__);
        m_hCertStore = nullptr;
    }
    std::memset(m_PrivateKeyBlob, 0, sizeof m_PrivateKeyBlob);
    for (std::u16string& s : m_texts) s.clear();
}

uint32_t CCertificate::SaveToFile(const char16_t* path) {
    if (!path || !*path || !m_pCertContext) return CERTOBJ_E_ARGUMENT;
    std::FILE* f = std::fopen(HostPath(path).c_str(), "wb");
    if (!f) return FileOpenCode(errno);
    size_t n = std::fwrite(m_pCertContext->pbCertEncoded, 1, m_pCertContext->cbCertEncoded, f);
    // The result of fclose counts, because buffered bytes may be written only then and a full disk
    // would show up here and not in fwrite.
    bool closed = std::fclose(f) == 0;
    return n == m_pCertContext->cbCertEncoded && closed ? CERTOBJ_OK : CERTOBJ_E_FILE;
}

// --- Fields and text forms.

const char16_t* CCertificate::GetEncodedText(char16_t separator) {
    if (m_pCertContext)
        m_texts[kEncoded] = HexText(m_pCertContext->pbCertEncoded, m_pCertContext->cbCertEncoded, separator);
    return m_texts[kEncoded].c_str();
}

uint32_t CCertificate::GetEncoded(BYTE* buffer, uint32_t length) {
    if (!m_pCertContext) return 0;
    return CopyField(m_pCertContext->pbCertEncoded, m_pCertContext->cbCertEncoded, buffer, length);
}

uint32_t CCertificate::GetThumbprint(BYTE* buffer, uint32_t length, ALG_ID algorithm) {
    if (!m_pCertContext) return 0;
    // The size query knows only MD5 (16) and SHA-1 (20) and gives 0 for other algorithms. With a
    // buffer, the algorithm is instead passed to CryptHashCertificate, which first reports the
    // digest size and then fills the digest.
    if (!buffer || length == 0) return algorithm == CALG_MD5 ? 16 : algorithm == CALG_SHA1 ? 20 : 0;
    DWORD size = 0;
    Before(u"CryptHashCertificate",
           TraceArgs({Ptr(nullptr), Len(algorithm), Int(0), CallTraceValue(CT_BYTE_PTR, m_pCertContext->pbCertEncoded),
                 Len(m_pCertContext->cbCertEncoded), CallTraceValue(CT_BYTE_PTR, nullptr), CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    BOOL ok = CryptHashCertificate(0, algorithm, 0, m_pCertContext->pbCertEncoded, m_pCertContext->cbCertEncoded,
                                   nullptr, &size);
    After(u"CryptHashCertificate", Int(ok), __LINE__);
    if (!ok || size == 0) return 0;
    std::vector<BYTE> digest(size);
    Before(u"CryptHashCertificate",
           TraceArgs({Ptr(nullptr), Len(algorithm), Int(0), CallTraceValue(CT_BYTE_PTR, m_pCertContext->pbCertEncoded),
                 Len(m_pCertContext->cbCertEncoded), CallTraceValue(CT_BYTE_PTR, digest.data()),
                 CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    ok = CryptHashCertificate(0, algorithm, 0, m_pCertContext->pbCertEncoded, m_pCertContext->cbCertEncoded,
                              digest.data(), &size);
    After(u"CryptHashCertificate", Int(ok), __LINE__);
    if (!ok) return 0;
    return CopyField(digest.data(), size, buffer, length);
}

// Uses the size query of GetThumbprint first, so it makes text for MD5 and SHA-1 alone. For
// another algorithm the text stays as it was: empty, or that of the last successful call.
const char16_t* CCertificate::GetThumbprintText(char16_t separator, ALG_ID algorithm) {
    if (m_pCertContext) {
        uint32_t size = GetThumbprint(nullptr, 0, algorithm);
        if (size) {
            std::vector<BYTE> digest(size);
            uint32_t n = GetThumbprint(digest.data(), size, algorithm);
            if (n) m_texts[kThumbprint] = HexText(digest.data(), n, separator);
        }
    }
    return m_texts[kThumbprint].c_str();
}

uint32_t CCertificate::GetVersion() { return m_pCertContext ? m_pCertContext->pCertInfo->dwVersion : 0; }

const char16_t* CCertificate::GetSerialNumberText(char16_t separator) {
    if (m_pCertContext && m_pCertContext->pCertInfo->SerialNumber.cbData) {
        const CRYPT_INTEGER_BLOB& s = m_pCertContext->pCertInfo->SerialNumber;
        // CryptoAPI keeps the serial number least significant byte first, while people read it the
        // other way round. Stored bytes 03 02 01 become "010203". The reversal works on a copy,
        // because the original belongs to the shared certificate context.
        std::vector<BYTE> serial(s.pbData, s.pbData + s.cbData);
        ReverseBytes(serial.data(), static_cast<uint32_t>(serial.size()));
        m_texts[kSerial] = HexText(serial.data(), serial.size(), separator);
    }
    return m_texts[kSerial].c_str();
}

uint32_t CCertificate::GetSerialNumber(BYTE* buffer, uint32_t length) {
    if (!m_pCertContext) return 0;
    const CRYPT_INTEGER_BLOB& s = m_pCertContext->pCertInfo->SerialNumber;
    // The copy is taken before the reversal, so a short buffer receives the low-order bytes:
    // stored 03 02 01 and a 2-byte buffer give 02 03. For a size query nothing was copied and
    // there is nothing to reverse.
    uint32_t n = CopyField(s.pbData, s.cbData, buffer, length);
    if (buffer && length) ReverseBytes(buffer, n);
    return n;
}

const char16_t* CCertificate::GetSignatureAlgorithmName() {
    // The name is looked up once and then served from the text. An OID without a registered name
    // leaves the text empty, so the lookup is repeated on the next call.
    if (m_pCertContext && m_texts[kSigAlgName].empty()) {
        LPSTR oid = m_pCertContext->pCertInfo->SignatureAlgorithm.pszObjId;
        Before(u"CryptFindOIDInfo", TraceArgs({Int(CRYPT_OID_INFO_OID_KEY), CallTraceValue(oid), Int(0)}), __LINE__);
        PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, 0);
        After(u"CryptFindOIDInfo", Ptr(info), __LINE__);
        if (info && info->pwszName) m_texts[kSigAlgName] = reinterpret_cast<const char16_t*>(info->pwszName);
    }
    return m_texts[kSigAlgName].c_str();
}

const char16_t* CCertificate::GetSignatureAlgorithmOID() {
    if (m_pCertContext && m_texts[kSigAlgOid].empty()) {
        const char* oid = m_pCertContext->pCertInfo->SignatureAlgorithm.pszObjId;
        if (oid) m_texts[kSigAlgOid].assign(oid, oid + std::strlen(oid));
    }
    return m_texts[kSigAlgOid].c_str();
}

uint32_t CCertificate::GetSignatureAlgorithmParams(BYTE* buffer, uint32_t length) {
    if (!m_pCertContext) return 0;
    const CRYPT_OBJID_BLOB& p = m_pCertContext->pCertInfo->SignatureAlgorithm.Parameters;
    return CopyField(p.pbData, p.cbData, buffer, length);
}

// Makes the two-call conversion for both DN getters: the first call gives the size in characters
// with the terminator, the second fills the text. Nothing is reused between calls, because reverse
// may change the order of the name's parts. line is the getter's own, so the trace tells issuer
// and subject apart. A size of 0 leaves the text as it was.
const char16_t* CCertificate::NameText(Text which, const CERT_NAME_BLOB& constName, uint32_t reverse, int line) {
    if (!m_pCertContext) return m_texts[which].c_str();
    // CertNameToStrW takes a non-const pointer, so it gets a copy of the blob's length and
    // pointer; the encoded bytes themselves are not copied.
    CERT_NAME_BLOB name = constName;
    DWORD type = CERT_X500_NAME_STR | (reverse ? CERT_NAME_STR_REVERSE_FLAG : 0);
    Before(u"CertNameToStrW", TraceArgs({Int(X509_ASN_ENCODING), Ptr(&name), Int(type), Ptr(nullptr), Len(0)}), line);
    DWORD size = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
    After(u"CertNameToStrW", Len(size), line);
    if (size == 0) return m_texts[which].c_str();
    std::vector<char16_t> text(size, 0);
    Before(u"CertNameToStrW",
           TraceArgs({Int(X509_ASN_ENCODING), Ptr(&name), Int(type), Ptr(text.data()), Len(size)}), line);
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &name, type, reinterpret_cast<LPWSTR>(text.data()), size);
    After(u"CertNameToStrW", Len(n), line);
    m_texts[which] = text.data();
    return m_texts[which].c_str();
}

const char16_t* CCertificate::GetIssuerDN(uint32_t reverse) {
    return m_pCertContext ? NameText(kIssuerDN, m_pCertContext->pCertInfo->Issuer, reverse, __LINE__)
                          : m_texts[kIssuerDN].c_str();
}

const char16_t* CCertificate::GetSubjectDN(uint32_t reverse) {
    return m_pCertContext ? NameText(kSubjectDN, m_pCertContext->pCertInfo->Subject, reverse, __LINE__)
                          : m_texts[kSubjectDN].c_str();
}

uint32_t CCertificate::GetIssuerBlob(BYTE* buffer, uint32_t length) {
    if (!m_pCertContext) return 0;
    const CERT_NAME_BLOB& n = m_pCertContext->pCertInfo->Issuer;
    return CopyField(n.pbData, n.cbData, buffer, length);
}

uint32_t CCertificate::GetSubjectBlob(BYTE* buffer, uint32_t length) {
    if (!m_pCertContext) return 0;
    const CERT_NAME_BLOB& n = m_pCertContext->pCertInfo->Subject;
    return CopyField(n.pbData, n.cbData, buffer, length);
}

// Unlike NameText this one keeps its result, which works because each text index is used with one
// fixed type and flag pair. When the certificate has no such name, CertGetNameStringW returns 1,
// just the terminator, so the text stays empty and the next call asks again.
const char16_t* CCertificate::NameString(Text which, DWORD type, DWORD flags, int line) {
    if (!m_pCertContext || !m_texts[which].empty()) return m_texts[which].c_str();
    Before(u"CertGetNameStringW", TraceArgs({Ptr(m_pCertContext), Int(type), Int(flags), Ptr(nullptr), Ptr(nullptr), Len(0)}),
           line);
    DWORD size = CertGetNameStringW(m_pCertContext, type, flags, nullptr, nullptr, 0);
    After(u"CertGetNameStringW", Len(size), line);
    if (size == 0) return m_texts[which].c_str();
    std::vector<char16_t> text(size, 0);
    Before(u"CertGetNameStringW",
           TraceArgs({Ptr(m_pCertContext), Int(type), Int(flags), Ptr(nullptr), Ptr(text.data()), Len(size)}), line);
    DWORD n = CertGetNameStringW(m_pCertContext, type, flags, nullptr, reinterpret_cast<LPWSTR>(text.data()), size);
    After(u"CertGetNameStringW", Len(n), line);
    m_texts[which] = text.data();
    return m_texts[which].c_str();
}

const char16_t* CCertificate::GetIssuerName() {
    return NameString(kIssuerName, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, __LINE__);
}

const char16_t* CCertificate::GetSubjectName() {
    return NameString(kSubjectName, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, __LINE__);
}

const char16_t* CCertificate::GetSubjectEmail() { return NameString(kSubjectEmail, CERT_NAME_EMAIL_TYPE, 0, __LINE__); }

// Converts into st first and writes *time only when both conversions have succeeded, so after
// false the caller's structure is unchanged.
bool CCertificate::LocalTime(const FILETIME& utc, SYSTEMTIME* time) {
    if (!m_pCertContext || !time) return false;
    FILETIME local;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return false;
    *time = st;
    return true;
}

bool CCertificate::GetNotBefore(SYSTEMTIME* time) {
    return m_pCertContext && LocalTime(m_pCertContext->pCertInfo->NotBefore, time);
}

bool CCertificate::GetNotAfter(SYSTEMTIME* time) {
    return m_pCertContext && LocalTime(m_pCertContext->pCertInfo->NotAfter, time);
}

// The short-circuit order matters: t is read only when the getter has filled it. The result has a
// fixed width, such as "2024-03-05 08:07:09", so these texts sort by time. A failed conversion
// leaves the text empty and is tried again on the next call.
const char16_t* CCertificate::TimeText(Text which, bool notBefore) {
    SYSTEMTIME t;
    if (m_pCertContext && m_texts[which].empty() && (notBefore ? GetNotBefore(&t) : GetNotAfter(&t))) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                      t.wSecond);
        m_texts[which].assign(text, text + std::strlen(text));
    }
    return m_texts[which].c_str();
}

const char16_t* CCertificate::GetNotBeforeText() { return TimeText(kNotBefore, true); }
const char16_t* CCertificate::GetNotAfterText() { return TimeText(kNotAfter, false); }

const char16_t* CCertificate::GetPublicKeyText(char16_t separator) {
    if (m_pCertContext) {
        const CRYPT_BIT_BLOB& k = m_pCertContext->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        m_texts[kPublicKey] = HexText(k.pbData, k.cbData, separator);
    }
    return m_texts[kPublicKey].c_str();
}

uint32_t CCertificate::GetPublicKey(BYTE* buffer, uint32_t length) {
    if (!m_pCertContext) return 0;
    const CRYPT_BIT_BLOB& k = m_pCertContext->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    return CopyField(k.pbData, k.cbData, buffer, length);
}

uint32_t CCertificate::GetPublicKeyLength() {
    if (!m_pCertContext) return 0;
    PCERT_PUBLIC_KEY_INFO info = &m_pCertContext->pCertInfo->SubjectPublicKeyInfo;
    Before(u"CertGetPublicKeyLength", TraceArgs({Int(kEncoding), Ptr(info)}), __LINE__);
    DWORD bits = CertGetPublicKeyLength(kEncoding, info);
    After(u"CertGetPublicKeyLength", Int(bits), __LINE__);
    return bits;
}

// Computed on each call, and never empty: without a certificate or an OID the answer is "UNKNOWN".
const char16_t* CCertificate::GetKeyAlgorithmName() {
    std::string oid;
    if (m_pCertContext && m_pCertContext->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId)
        oid = m_pCertContext->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    // The first two are prefix comparisons of 15 and 17 characters, so 1.2.156.10197.1.301 matches
    // the first. An OID shorter than the prefix simply differs. RSA has to match as a whole.
    if (oid.compare(0, 15, "1.2.156.10197.1") == 0 || oid.compare(0, 17, "1.2.840.10045.2.1") == 0)
        m_texts[kKeyAlgName] = u"SM2";
    else if (oid == "1.2.840.113549.1.1.1")
        m_texts[kKeyAlgName] = u"RSA";
    else
        m_texts[kKeyAlgName] = u"UNKNOWN";
    return m_texts[kKeyAlgName].c_str();
}

const char16_t* CCertificate::GetKeyAlgorithmOID() {
    if (m_pCertContext && m_texts[kKeyAlgOid].empty()) {
        const char* oid = m_pCertContext->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
        if (oid) m_texts[kKeyAlgOid].assign(oid, oid + std::strlen(oid));
    }
    return m_texts[kKeyAlgOid].c_str();
}

uint32_t CCertificate::GetKeyAlgorithmParams(BYTE* buffer, uint32_t length) {
    if (!m_pCertContext) return 0;
    const CRYPT_OBJID_BLOB& p = m_pCertContext->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters;
    return CopyField(p.pbData, p.cbData, buffer, length);
}

uint16_t CCertificate::GetKeyUsage() {
    if (!m_pCertContext) return 0;
    BYTE usage[2] = {0, 0};
    Before(u"CertGetIntendedKeyUsage",
           TraceArgs({Int(kEncoding), Ptr(m_pCertContext->pCertInfo), CallTraceValue(CT_BYTE_PTR, usage), Len(2)}), __LINE__);
    BOOL ok = CertGetIntendedKeyUsage(kEncoding, m_pCertContext->pCertInfo, usage, 2);
    After(u"CertGetIntendedKeyUsage", Int(ok), __LINE__);
    if (!ok) return 0;
    // The extension's first byte goes into the low half and its second into the high half: bytes
    // C0 00 give 0x00C0 and 00 80 give 0x8000. 0 stands for a missing certificate, a missing
    // extension and a failure alike.
    return static_cast<uint16_t>(usage[0] | (usage[1] << 8));
}

const char16_t* CCertificate::GetBase64() {
    // Cleared first, so a failed encoding gives an empty text and not that of an earlier call.
    m_texts[kBase64].clear();
    if (m_pCertContext) {
        CBase64Coder coder;
        const char16_t* text = coder.Encode(m_pCertContext->pbCertEncoded, m_pCertContext->cbCertEncoded);
        if (text) m_texts[kBase64] = text;
    }
    return m_texts[kBase64].c_str();
}

// --- Key-provider property.

bool CCertificate::KeyProvInfo(std::u16string* container, std::u16string* provider, DWORD* keySpec) {
    DWORD id = 0;
    // The enumeration starts with id 0, takes the previous id to find the next, and gives 0 at the
    // end. It stops early once the key-provider property turns up, so 0 after the loop means that
    // the certificate has no such link.
    do {
        Before(u"CertEnumCertificateContextProperties", TraceArgs({Ptr(m_pCertContext), Int(id)}), __LINE__);
        id = CertEnumCertificateContextProperties(m_pCertContext, id);
        After(u"CertEnumCertificateContextProperties", Int(id), __LINE__);
    } while (id != 0 && id != CERT_KEY_PROV_INFO_PROP_ID);
    if (id == 0) return false;
    DWORD size = 0;
    Before(u"CertGetCertificateContextProperty",
           TraceArgs({Ptr(m_pCertContext), Int(CERT_KEY_PROV_INFO_PROP_ID), Ptr(nullptr), CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    BOOL ok = CertGetCertificateContextProperty(m_pCertContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
    After(u"CertGetCertificateContextProperty", Int(ok), __LINE__);
    if (!ok || size == 0) return false;
    // Made of 64-bit words so that the block is aligned for the structure and the pointers in it;
    // 100 bytes need 13 words. The strings lie in the same block, behind the structure, and must
    // be copied out before the vector goes.
    std::vector<uint64_t> block((size + 7) / 8);
    Before(u"CertGetCertificateContextProperty",
           TraceArgs({Ptr(m_pCertContext), Int(CERT_KEY_PROV_INFO_PROP_ID), Ptr(block.data()), CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    ok = CertGetCertificateContextProperty(m_pCertContext, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size);
    After(u"CertGetCertificateContextProperty", Int(ok), __LINE__);
    if (!ok) return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    if (container)
        *container = info->pwszContainerName ? reinterpret_cast<const char16_t*>(info->pwszContainerName) : u"";
    if (provider) *provider = info->pwszProvName ? reinterpret_cast<const char16_t*>(info->pwszProvName) : u"";
    if (keySpec) *keySpec = info->dwKeySpec;
    return true;
}

const char16_t* CCertificate::GetKeyContainerName() {
    if (m_pCertContext && m_texts[kContainer].empty()) KeyProvInfo(&m_texts[kContainer], nullptr, nullptr);
    return m_texts[kContainer].c_str();
}

const char16_t* CCertificate::GetKeyProviderName() {
    if (m_pCertContext && m_texts[kProvider].empty()) KeyProvInfo(nullptr, &m_texts[kProvider], nullptr);
    return m_texts[kProvider].c_str();
}

uint32_t CCertificate::GetKeySpec() {
    DWORD spec = 0;
    if (!m_pCertContext || !KeyProvInfo(nullptr, nullptr, &spec)) return 0;
    return spec;
}

// Formats the key usage extension alone, as the system's own readable text, and keeps it. A
// certificate without that extension gives an empty text.
const char16_t* CCertificate::GetExtensionText() {
    if (!m_pCertContext || !m_texts[kExtension].empty()) return m_texts[kExtension].c_str();
    PCERT_INFO info = m_pCertContext->pCertInfo;
    Before(u"CertFindExtension", TraceArgs({CallTraceValue(szOID_KEY_USAGE), Len(info->cExtension), Ptr(info->rgExtension)}),
           __LINE__);
    PCERT_EXTENSION ext = CertFindExtension(szOID_KEY_USAGE, info->cExtension, info->rgExtension);
    After(u"CertFindExtension", Ptr(ext), __LINE__);
    if (!ext) return m_texts[kExtension].c_str();
    DWORD size = 0;
    Before(u"CryptFormatObject",
           TraceArgs({Int(X509_ASN_ENCODING), Int(0), Int(0), Ptr(nullptr), CallTraceValue(ext->pszObjId),
                 CallTraceValue(CT_BYTE_PTR, ext->Value.pbData), Len(ext->Value.cbData), Ptr(nullptr),
                 CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    BOOL ok = CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, ext->pszObjId, ext->Value.pbData, ext->Value.cbData,
                                nullptr, &size);
    After(u"CryptFormatObject", Int(ok), __LINE__);
    if (size) {
        // CryptFormatObject reports its size in bytes, so half of it is the number of characters;
        // the extra one stays zero and ends the text. A size of 20 gives 11 characters.
        std::vector<char16_t> text(size / 2 + 1, 0);
        Before(u"CryptFormatObject",
               TraceArgs({Int(X509_ASN_ENCODING), Int(0), Int(0), Ptr(nullptr), CallTraceValue(ext->pszObjId),
                     CallTraceValue(CT_BYTE_PTR, ext->Value.pbData), Len(ext->Value.cbData), Ptr(text.data()),
                     CallTraceValue(CT_ULONG_PTR, &size)}),
               __LINE__);
        ok = CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, ext->pszObjId, ext->Value.pbData, ext->Value.cbData,
                               text.data(), &size);
        After(u"CryptFormatObject", Int(ok), __LINE__);
        m_texts[kExtension] = text.data();
    }
    return m_texts[kExtension].c_str();
}

// Finds the certificate's private key, exports it into m_PrivateKeyBlob and sets the parts to
// point into that block. Nothing is copied for the caller: the pointers are good until the next
// export or until the certificate is replaced, and the object must outlive their use. The numbers
// are least significant byte first, as the blob has them.
uint32_t CCertificate::ExportPrivateKey(RSAPrivateKeyParts* parts) {
    if (!parts) return CERTOBJ_E_ARGUMENT;
    if (!m_pCertContext) return CERTOBJ_E_NO_KEY;
    // The compare flag makes the system check that the provider's key belongs to this
    // certificate's public key; the silent flag keeps the provider from showing a window, so a key
    // that needs one fails here.
    constexpr DWORD kFlags = CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG;
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL mustRelease = FALSE;
    Before(u"CryptAcquireCertificatePrivateKey",
           TraceArgs({Ptr(m_pCertContext), Int(kFlags), Ptr(nullptr), Ptr(&prov), CallTraceValue(CT_ULONG_PTR, &keySpec),
                 CallTraceValue(CT_INT_PTR, &mustRelease)}),
           __LINE__);
    BOOL ok = CryptAcquireCertificatePrivateKey(m_pCertContext, kFlags, nullptr, &prov, &keySpec, &mustRelease);
    After(u"CryptAcquireCertificatePrivateKey", Int(ok), __LINE__);
    if (!ok) return CERTOBJ_E_NO_KEY;
    // Called on every path after the provider has been acquired. The system says through
    // mustRelease whether the handle is the caller's; releasing one that it keeps cached would
    // break its other users.
    auto release = [&] {
        if (!mustRelease) return;
        Before(u"CryptReleaseContext", TraceArgs({Ptr(reinterpret_cast<void*>(prov)), Int(0)}), __LINE__);
        BOOL r = CryptReleaseContext(prov, 0);
        After(u"CryptReleaseContext", Int(r), __LINE__);
    };
    HCRYPTKEY key = 0;
    Before(u"CryptGetUserKey", TraceArgs({Ptr(reinterpret_cast<void*>(prov)), Int(keySpec), Ptr(&key)}), __LINE__);
    ok = CryptGetUserKey(prov, keySpec, &key);
    After(u"CryptGetUserKey", Int(ok), __LINE__);
    if (!ok) {
        release();
        return CERTOBJ_E_FAIL;
    }
    DWORD length = sizeof m_PrivateKeyBlob;
    // The key value itself never reaches the trace: the output buffer is shown by type only.
    Before(u"CryptExportKey",
           TraceArgs({Ptr(reinterpret_cast<void*>(key)), Ptr(nullptr), Int(PRIVATEKEYBLOB), Int(0),
                 CallTraceValue::Secret(CT_BYTE_PTR), CallTraceValue(CT_ULONG_PTR, &length)}),
           __LINE__);
    BOOL exported = CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, m_PrivateKeyBlob, &length);
    After(u"CryptExportKey", Int(exported), __LINE__);
    // The key and the provider are given back before the export's result is looked at, so success
    // and failure share the same release steps.
    Before(u"CryptDestroyKey", TraceArgs({Ptr(reinterpret_cast<void*>(key))}), __LINE__);
    BOOL destroyed = CryptDestroyKey(key);
    After(u"CryptDestroyKey", Int(destroyed), __LINE__);
    release();
    if (!exported) return CERTOBJ_E_EXPORT;

    // BLOBHEADER (8 bytes), RSAPUBKEY (magic, bitlen, pubexp), then the parts in their order.
    uint32_t bitlen;
    // bitlen is at offset 12: 8 bytes of BLOBHEADER and 4 of magic come before it.
    std::memcpy(&bitlen, m_PrivateKeyBlob + 12, sizeof bitlen);
    const uint32_t full = bitlen / 8, half = bitlen / 16;
    // The sizes follow from bitlen, so they are compared with the exported length before any
    // pointer is set. 2048 bits need 20 + 2 * 256 + 5 * 128 = 1172 bytes. The sum is made in
    // size_t so that a large bitlen does not wrap a 32-bit result.
    if (20 + size_t{full} * 2 + size_t{half} * 5 > length) return CERTOBJ_E_EXPORT;
    BYTE* p = m_PrivateKeyBlob + 20;
    RSAPrivateKeyPart* order[] = {&parts->modulus, &parts->prime1, &parts->prime2, &parts->exponent1,
                                  &parts->exponent2, &parts->coefficient, &parts->privateExponent};
    // Must stay in step with order above: the modulus comes first and the private exponent last,
    // both full width, with the five half-width numbers between them.
    const uint32_t lengths[] = {full, half, half, half, half, half, full};
    for (int i = 0; i < 7; ++i) {
        order[i]->data = p;
        order[i]->length = lengths[i];
        p += lengths[i];
    }
    return CERTOBJ_OK;
}

// --- CRL distribution points and revocation.

const char16_t* CCertificate::DistPoint(Text which, DWORD kind) {
    if (!m_pCertContext || !m_texts[which].empty()) return m_texts[which].c_str();
    PCERT_INFO info = m_pCertContext->pCertInfo;
    Before(u"CertFindExtension",
           TraceArgs({CallTraceValue(szOID_CRL_DIST_POINTS), Len(info->cExtension), Ptr(info->rgExtension)}), __LINE__);
    PCERT_EXTENSION ext = CertFindExtension(szOID_CRL_DIST_POINTS, info->cExtension, info->rgExtension);
    After(u"CertFindExtension", Ptr(ext), __LINE__);
    if (!ext) return nullptr;
    DWORD size = 0;
    Before(u"CryptDecodeObject",
           TraceArgs({Int(kEncoding), CallTraceValue(CT_VOID_PTR, X509_CRL_DIST_POINTS), CallTraceValue(CT_BYTE_PTR, ext->Value.pbData),
                 Len(ext->Value.cbData), Int(0), Ptr(nullptr), CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    BOOL ok = CryptDecodeObject(kEncoding, X509_CRL_DIST_POINTS, ext->Value.pbData, ext->Value.cbData, 0, nullptr, &size);
    After(u"CryptDecodeObject", Int(ok), __LINE__);
    if (size == 0) return nullptr;
    // The decoded structure, its arrays and its strings all lie in this one aligned block, so
    // points and the names reached through it may be used only while block exists. m_texts
    // receives copies.
    std::vector<uint64_t> block((size + 7) / 8, 0);
    Before(u"CryptDecodeObject",
           TraceArgs({Int(kEncoding), CallTraceValue(CT_VOID_PTR, X509_CRL_DIST_POINTS), CallTraceValue(CT_BYTE_PTR, ext->Value.pbData),
                 Len(ext->Value.cbData), Int(0), Ptr(block.data()), CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    ok = CryptDecodeObject(kEncoding, X509_CRL_DIST_POINTS, ext->Value.pbData, ext->Value.cbData, 0, block.data(), &size);
    After(u"CryptDecodeObject", Int(ok), __LINE__);
    if (!ok) return m_texts[which].c_str();  // the zeroed block holds no points
    const auto* points = reinterpret_cast<const CRL_DIST_POINTS_INFO*>(block.data());
    for (DWORD i = 0; i < points->cDistPoint; ++i) {
        const CRL_DIST_POINT_NAME& name = points->rgDistPoint[i].DistPointName;
        // Only full names count, and of each only the first entry is looked at; a URL in second
        // place behind a directory name is not found.
        if (name.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME || name.FullName.cAltEntry == 0) continue;
        const CERT_ALT_NAME_ENTRY& first = name.FullName.rgAltEntry[0];
        if (first.dwAltNameChoice != kind) continue;
        if (kind == CERT_ALT_NAME_URL) {
            m_texts[which] = first.pwszURL ? reinterpret_cast<const char16_t*>(first.pwszURL) : u"";
            continue;  // the last matching point wins
        }
        CERT_NAME_BLOB dn = first.DirectoryName;
        constexpr DWORD kType = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
        Before(u"CertNameToStrW", TraceArgs({Int(X509_ASN_ENCODING), Ptr(&dn), Int(kType), Ptr(nullptr), Len(0)}), __LINE__);
        DWORD chars = CertNameToStrW(X509_ASN_ENCODING, &dn, kType, nullptr, 0);
        After(u"CertNameToStrW", Len(chars), __LINE__);
        if (chars == 0) continue;
        std::vector<char16_t> text(chars, 0);
        Before(u"CertNameToStrW", TraceArgs({Int(X509_ASN_ENCODING), Ptr(&dn), Int(kType), Ptr(text.data()), Len(chars)}),
               __LINE__);
        DWORD n = CertNameToStrW(X509_ASN_ENCODING, &dn, kType, reinterpret_cast<LPWSTR>(text.data()), chars);
        After(u"CertNameToStrW", Len(n), __LINE__);
        m_texts[which] = text.data();
    }
    return m_texts[which].c_str();
}

const char16_t* CCertificate::GetCRLDistPointURL() { return DistPoint(kCrlUrl, CERT_ALT_NAME_URL); }
const char16_t* CCertificate::GetCRLDistPointName() { return DistPoint(kCrlName, CERT_ALT_NAME_DIRECTORY_NAME); }

BOOL CCertificate::IsRevokedInCRL(PCCRL_CONTEXT crl, SYSTEMTIME* revocationTime) {
    if (!m_pCertContext || !crl) return FALSE;
    PCRL_ENTRY entry = nullptr;
    Before(u"CertFindCertificateInCRL",
           TraceArgs({Ptr(m_pCertContext), Ptr(crl), Int(0), Ptr(nullptr), Ptr(&entry)}), __LINE__);
    BOOL ok = CertFindCertificateInCRL(m_pCertContext, crl, 0, nullptr, &entry);
    After(u"CertFindCertificateInCRL", Int(ok), __LINE__);
    // CertFindCertificateInCRL succeeds whether or not the certificate is listed; only a non-null
    // entry means revoked. FALSE therefore also covers a failed search and a missing argument.
    if (!ok || !entry) return FALSE;
    if (revocationTime) {
        FILETIME local;
        SYSTEMTIME st;
        // The revocation date is returned as local time. If it cannot be converted the caller's
        // value stays as it was and the answer is still TRUE.
        if (FileTimeToLocalFileTime(&entry->RevocationDate, &local) && FileTimeToSystemTime(&local, &st))
            *revocationTime = st;
    }
    return TRUE;
}

// The result code tells whether the list could be read; whether the certificate is revoked is told
// by *revoked alone, which is written only after the list has been parsed. The file's bytes go to
// the parser as they are, without the Base64 step that LoadFromBlob has.
uint32_t CCertificate::LoadCRLFile(const char16_t* path, uint32_t* revoked, SYSTEMTIME* revocationTime) {
    if (!path || !*path || !revoked) return CERTOBJ_E_ARGUMENT;
    std::vector<BYTE> buffer;
    if (uint32_t code = ReadWholeFile(path, buffer)) return code;
    Before(u"CertCreateCRLContext",
           TraceArgs({Int(kEncoding), CallTraceValue(CT_BYTE_PTR, buffer.data()), Len(buffer.size())}), __LINE__);
    PCCRL_CONTEXT crl = CertCreateCRLContext(kEncoding, buffer.data(), static_cast<DWORD>(buffer.size()));
    After(u"CertCreateCRLContext", Ptr(crl), __LINE__);
    if (!crl) return CERTOBJ_E_NO_CERT;
    *revoked = IsRevokedInCRL(crl, revocationTime) ? 1 : 0;
    Before(u"CertFreeCRLContext", TraceArgs({Ptr(crl)}), __LINE__);
    BOOL freed = CertFreeCRLContext(crl);
    After(u"CertFreeCRLContext", Int(freed), __LINE__);
    return CERTOBJ_OK;
}

// --- Comparison and validation.

BOOL CCertificate::Compare(PCCERT_CONTEXT other, uint32_t subjectOnly) {
    if (!m_pCertContext || !other) return FALSE;
    BOOL same;
    if (subjectOnly) {
        Before(u"CertCompareCertificateName",
               TraceArgs({Int(kEncoding), Ptr(&m_pCertContext->pCertInfo->Subject), Ptr(&other->pCertInfo->Subject)}), __LINE__);
        same = CertCompareCertificateName(kEncoding, &m_pCertContext->pCertInfo->Subject, &other->pCertInfo->Subject);
        After(u"CertCompareCertificateName", Int(same), __LINE__);
    } else {
        Before(u"CertCompareCertificate", TraceArgs({Int(kEncoding), Ptr(m_pCertContext->pCertInfo), Ptr(other->pCertInfo)}),
               __LINE__);
        same = CertCompareCertificate(kEncoding, m_pCertContext->pCertInfo, other->pCertInfo);
        After(u"CertCompareCertificate", Int(same), __LINE__);
    }
    return same;
}

uint32_t CCertificate::VerifyTime() {
    if (!m_pCertContext) return 0;
    DWORD flags = CERT_STORE_TIME_VALIDITY_FLAG;
    Before(u"CertVerifySubjectCertificateContext",
           TraceArgs({Ptr(m_pCertContext), Ptr(nullptr), CallTraceValue(CT_ULONG_PTR, &flags)}), __LINE__);
    BOOL ok = CertVerifySubjectCertificateContext(m_pCertContext, nullptr, &flags);
    After(u"CertVerifySubjectCertificateContext", Int(ok), __LINE__);
    return ok && (flags & CERT_STORE_TIME_VALIDITY_FLAG) ? 1 : 0;
}

uint32_t CCertificate::VerifyIssuerSignature(PCCERT_CONTEXT issuer) {
    if (!m_pCertContext || !issuer) return 0;
    // flags goes in as the list of checks wanted and comes back with the bits of those that
    // failed. A cleared signature bit thus means that the issuer's key verified the signature, and
    // only then is the result 1.
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    Before(u"CertVerifySubjectCertificateContext",
           TraceArgs({Ptr(m_pCertContext), Ptr(issuer), CallTraceValue(CT_ULONG_PTR, &flags)}), __LINE__);
    BOOL ok = CertVerifySubjectCertificateContext(m_pCertContext, issuer, &flags);
    After(u"CertVerifySubjectCertificateContext", Int(ok), __LINE__);
    return ok && !(flags & CERT_STORE_SIGNATURE_FLAG) ? 1 : 0;
}

// Returns the chain's error bits, so 0 is the good result, unlike the methods that answer 1 for
// yes. The flags argument of 0 asks for no revocation check.
uint32_t CCertificate::VerifyChain() {
    // Without a certificate or a chain there is nothing trusted to report: the untrusted-root
    // and invalid-chain bits stand for that.
    constexpr uint32_t kNoChain = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
    if (!m_pCertContext) return kNoChain;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    Before(u"CertGetCertificateChain",
           TraceArgs({Ptr(nullptr), Ptr(m_pCertContext), Ptr(nullptr), Ptr(nullptr), Ptr(&para), Int(0), Ptr(nullptr),
                 Ptr(&chain)}),
           __LINE__);
    BOOL ok = CertGetCertificateChain(nullptr, m_pCertContext, nullptr, nullptr, &para, 0, nullptr, &chain);
    After(u"CertGetCertificateChain", Int(ok), __LINE__);
    if (!ok || !chain) return kNoChain;
    // Copied out before the chain is freed, since the status lies inside it.
    uint32_t status = chain->TrustStatus.dwErrorStatus;
    Before(u"CertFreeCertificateChain", TraceArgs({Ptr(chain)}), __LINE__);
    CertFreeCertificateChain(chain);
    // CertFreeCertificateChain returns nothing, so the trace gets the word "void" as its result
    // and the pair of before and after stays complete.
    CallTraceArgList none;
    none.Add(u"retval", CallTraceValue(u"void"));
    CCallTracer::Instance().TraceAfter(u"CertFreeCertificateChain", none, kSourceFile, __LINE__);
    return status;
}

// --- Messages.

namespace {

// Clears the low 12 bits and compares the rest: 0x8009310B becomes 0x80093000 + 0x100 - 0x100 and
// matches, while 0x8009200C becomes 0x80092000 and does not.
bool IsAsn1Error(DWORD err) { return (err & ~0xFFFu) == 0x80093000u; }  // CRYPT_E_OSS_ERROR family

}  // namespace

// Encrypts for the one recipient, this certificate. *outLength is the buffer's size going in and
// the size needed or written coming out. With a null out the call succeeds and gives the size; a
// buffer that is too small gives CERTOBJ_E_MORE_DATA, and the caller can retry with the size
// returned.
uint32_t CCertificate::Encrypt(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength) {
    if (!data || length == 0 || !outLength) return CERTOBJ_E_ARGUMENT;
    if (!m_pCertContext) return CERTOBJ_E_FAIL;
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEncoding;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>("1.2.840.113549.3.4");  // RC4
    PCCERT_CONTEXT recipients[] = {m_pCertContext};
    DWORD size = *outLength;
    Before(u"CryptEncryptMessage",
           TraceArgs({Ptr(&para), Int(1), Ptr(recipients), CallTraceValue(CT_BYTE_PTR, data), Len(length),
                 CallTraceValue(CT_BYTE_PTR, out), CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    BOOL ok = CryptEncryptMessage(&para, 1, recipients, data, length, out, &size);
    // Read directly after the call, because the trace in between could change the last error that
    // the result code depends on.
    DWORD err = GetLastError();
    After(u"CryptEncryptMessage", Int(ok), __LINE__);
    *outLength = size;
    if (ok) return CERTOBJ_OK;
    return err == ERROR_MORE_DATA ? CERTOBJ_E_MORE_DATA : CERTOBJ_E_FAIL;
}

// Opens a message with a key found through the user's "MY" store or the store kept from a PFX,
// then makes sure that the certificate used was this object's own. Without a certificate here that
// comparison cannot succeed.
uint32_t CCertificate::Decrypt(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength) {
    if (!data || length == 0 || !outLength) return CERTOBJ_E_ARGUMENT;
    Before(u"CertOpenStore",
           TraceArgs({Ptr(CERT_STORE_PROV_SYSTEM_W), Int(0), Ptr(nullptr),
                 Int(CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG), CallTraceValue(u"MY")}),
           __LINE__);
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                  u"MY");
    After(u"CertOpenStore", Ptr(my), __LINE__);
    // The user's store is searched first and the PFX store second; either alone is enough. Only my
    // is closed below, because m_hCertStore belongs to the object until Free.
    std::vector<HCERTSTORE> stores;
    if (my) stores.push_back(my);
    if (m_hCertStore) stores.push_back(m_hCertStore);
    if (stores.empty()) return CERTOBJ_E_FAIL;

    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kEncoding;
    para.cCertStore = static_cast<DWORD>(stores.size());
    para.rghCertStore = stores.data();
    PCCERT_CONTEXT exchange = nullptr;
    DWORD size = *outLength;
    Before(u"CryptDecryptMessage",
           TraceArgs({Ptr(&para), CallTraceValue(CT_BYTE_PTR, data), Len(length), CallTraceValue(CT_BYTE_PTR, out),
                 CallTraceValue(CT_ULONG_PTR, &size), Ptr(&exchange)}),
           __LINE__);
    BOOL ok = CryptDecryptMessage(&para, data, length, out, &size, &exchange);
    DWORD err = GetLastError();
    After(u"CryptDecryptMessage", Int(ok), __LINE__);
    if (my) {
        Before(u"CertCloseStore", TraceArgs({Ptr(my), Int(0)}), __LINE__);
        BOOL closed = CertCloseStore(my, 0);
        After(u"CertCloseStore", Int(closed), __LINE__);
    }
    bool mine = false;
    if (exchange) {
        // exchange is the certificate whose key opened the message. It carries a reference for the
        // caller, so it is compared first and then freed, whatever the comparison says.
        mine = Compare(exchange, 0) != FALSE;
        Before(u"CertFreeCertificateContext", TraceArgs({Ptr(exchange)}), __LINE__);
        BOOL freed = CertFreeCertificateContext(exchange);
        After(u"CertFreeCertificateContext", Int(freed), __LINE__);
    }
    *outLength = size;
    if (ok && mine) return CERTOBJ_OK;
    if (ok) {
        // Opened, but with another certificate's key: the plaintext is not this object's to give.
        if (out && size) std::memset(out, 0, size);
        *outLength = 0;
    }
    if (err == ERROR_MORE_DATA) return CERTOBJ_E_MORE_DATA;
    if (err == static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT)) return CERTOBJ_E_NO_KEY;
    if (IsAsn1Error(err)) return CERTOBJ_E_NO_CERT;
    return CERTOBJ_E_FAIL;
}

// Signs with the private key linked to this certificate. detached leaves the data out of the
// message, so whoever checks it needs the data separately; includeCertificate puts the signer's
// certificate in. The length works as in Encrypt: in as the buffer's size, out as the size needed
// or written.
uint32_t CCertificate::Sign(const BYTE* data, uint32_t length, BYTE* out, uint32_t* outLength, uint32_t detached,
                            uint32_t includeCertificate) {
    if (!outLength) return CERTOBJ_E_ARGUMENT;
    if (!m_pCertContext) return CERTOBJ_E_NO_KEY;
    PCCERT_CONTEXT certs[] = {m_pCertContext};
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEncoding;
    para.pSigningCert = m_pCertContext;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.3.14.3.2.26");  // SHA-1
    para.cMsgCert = includeCertificate ? 1 : 0;
    para.rgpMsgCert = includeCertificate ? certs : nullptr;
    const BYTE* blocks[] = {data};
    DWORD lengths[] = {length};
    DWORD size = *outLength;
    Before(u"CryptSignMessage",
           TraceArgs({Ptr(&para), Int(detached), Int(1), Ptr(blocks), Ptr(lengths), CallTraceValue(CT_BYTE_PTR, out),
                 CallTraceValue(CT_ULONG_PTR, &size)}),
           __LINE__);
    BOOL ok = CryptSignMessage(&para, detached ? TRUE : FALSE, 1, blocks, lengths, out, &size);
    DWORD err = GetLastError();
    After(u"CryptSignMessage", Int(ok), __LINE__);
    *outLength = size;
    if (ok) return CERTOBJ_OK;
    if (err == ERROR_MORE_DATA) return CERTOBJ_E_MORE_DATA;
    // The certificate has no link to a private key, which is typical for one loaded from a plain
    // certificate file; it gets the same code as an object without a certificate.
    if (err == static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY)) return CERTOBJ_E_NO_KEY;
    return CERTOBJ_E_FAIL;
}

// Succeeds only when a signature verifies and its signer is this object's certificate; a valid
// signature by somebody else does not count. The signers are tried by index, so in a message
// signed by three people this certificate may be any of them. Without a certificate here no signer
// matches.
uint32_t CCertificate::Verify(const BYTE* data, uint32_t length, BYTE* content, uint32_t* contentLength) {
    if (!data || length == 0) return CERTOBJ_E_ARGUMENT;
    CRYPT_VERIFY_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kEncoding;
    // The system ends the walk with CRYPT_E_NO_SIGNER past the last signer; a message that fails
    // the same way at every index for another reason must not keep the walk going, so it stops at
    // a number of signers that no message has.
    constexpr DWORD kMaxSigners = 1024;
    for (DWORD index = 0; index < kMaxSigners; ++index) {
        PCCERT_CONTEXT signer = nullptr;
        // Starts again from *contentLength in each round, because the call overwrites size. A null
        // contentLength tells the system that the content is not wanted.
        DWORD size = contentLength ? *contentLength : 0;
        Before(u"CryptVerifyMessageSignature",
               TraceArgs({Ptr(&para), Int(index), CallTraceValue(CT_BYTE_PTR, data), Len(length),
                     CallTraceValue(CT_BYTE_PTR, content), CallTraceValue(CT_ULONG_PTR, contentLength ? &size : nullptr),
                     Ptr(&signer)}),
               __LINE__);
        BOOL ok = CryptVerifyMessageSignature(&para, index, data, length, content, contentLength ? &size : nullptr,
                                              &signer);
        DWORD err = GetLastError();
        After(u"CryptVerifyMessageSignature", Int(ok), __LINE__);
        if (contentLength) *contentLength = size;
        bool mine = false;
        if (signer) {
            mine = Compare(signer, 0) != FALSE;
            Before(u"CertFreeCertificateContext", TraceArgs({Ptr(signer)}), __LINE__);
            BOOL freed = CertFreeCertificateContext(signer);
            After(u"CertFreeCertificateContext", Int(freed), __LINE__);
        }
        if (ok && mine) return CERTOBJ_OK;
        // Three kinds of error end the walk: a buffer that is too small, data that is no signed
        // message, and an index past the last signer. Other errors concern the current signer, so
        // the walk goes on to the next index, as it does after a valid signature by another
        // certificate.
        if (!ok) {
            if (err == ERROR_MORE_DATA) return CERTOBJ_E_MORE_DATA;
            if (err == static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE) || IsAsn1Error(err)) return CERTOBJ_E_NO_CERT;
            if (err == static_cast<DWORD>(CRYPT_E_NO_SIGNER)) return CERTOBJ_E_FAIL;
        }
    }
    return CERTOBJ_E_FAIL;
}

}  // namespace enrolhost
