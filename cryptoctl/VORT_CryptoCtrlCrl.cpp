// CVORT_CryptoCtrl: the current CRL (load, period and signature checks against the root list,
// revocation of a slot's certificate, export) and the root list (adding roots from text, files
// and the user's "ROOT" store, reading, showing, describing and choosing a root).
//
// Two deliberate departures from the obvious: a CRL that no root verifies is a failure with the
// code of the last signature check (not a silent 0), and CRLVerifyCert refuses a CRL of another
// issuer instead of answering "not revoked" for a certificate the CRL cannot speak about.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"
#include "cryptoClass/stdBase64MS.h"
#include "cryptoClass/stdCert.h"
#include "stdCertXP.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace cryptoctl;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// CheckCRL returns this both when the root list is missing or empty and when the list hands back a
// null entry.
constexpr std::int32_t kRootsNotInitialized = -6040;

constexpr char kTxtCrlCreateFailed[] = "不能建立CRL对象";
constexpr char kTxtCrlObjectFailed[] = "创建CRL对象失败";
// VerifyCRL passes this text and VerifyCRL2 the next one, so the text of a CRL that is not yet
// valid shows which of the two calls refused it.
constexpr char kTxtCrlNotYetValid[] = "验证CRL有效期失败!  CRL未使用";
constexpr char kTxtCrlNotYetValid2[] = "验证CRL有效期失败!  CRL未开始使用";
constexpr char kTxtCrlExpired[] = "验证CRL有效期失败!  CRL超期";
constexpr char kTxtAcquireFailed[] = "Error during CryptAcquireContext";
constexpr char kTxtRootsNotInitialized[] = "根证书未初始化";
constexpr char kTxtCrlSignatureFailed[] = "验证CRL签名失败";
constexpr char kTxtCrlNotLoaded[] = "CRL还未初始化";
constexpr char kTxtCrlObjectMissing[] = "CRL对象未初始化";
constexpr char kTxtCrlIssuerDiffers[] = "CRL与证书颁发者不一致";
constexpr char kTxtCrlFileNameEmpty[] = "输入的CRL文件名为空";
constexpr char kTxtRootCreateFailed[] = "创建根证书失败";
constexpr char kTxtRootTextEmpty[] = "输入根证书数据为空";
constexpr char kTxtRootFileEmpty[] = "输入根证书文件为空";
constexpr char kTxtRootStoreFailed[] = "打开系统证书库失败";
constexpr char kTxtRootListEmptyCount[] = "根证书总数为空";
constexpr char kTxtRootIndexInvalid[] = "输入根证书索引号无效";
constexpr char kTxtRootGetFailed[] = "获得指定根证书失败";
constexpr char kTxtRootParseFailed[] = "指定根证书解析失败";

// The lambda takes unsigned char because toupper is undefined for negative values, and bytes above
// 0x7F in a subject name would be negative as plain char on this platform.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

// ---- The current CRL ----------------------------------------------------------------------------------

std::int32_t CVORT_CryptoCtrl::LoadCRL(const unsigned char* der, std::uint32_t length, const char* failText) {
    // The new context is made before the old one is released, so bytes that do not parse leave the
    // loaded CRL in place. Only the encoding is checked here; period and signature are left to
    // VerifyCRL2.
    const CRL_CONTEXT* crl = CertCreateCRLContext(kEncoding, der, length);
    if (crl == nullptr) return FailSystem(failText);
    if (m_pCRL != nullptr) CertFreeCRLContext(m_pCRL);
    m_pCRL = crl;
    return 0;
}

std::int32_t CVORT_CryptoCtrl::InitCRL(const char* base64, std::uint32_t length) {
    ClearError();
    if (base64 == nullptr || length == 0) return Fail(kParam, kTxtParam);
    std::vector<unsigned char> der;
    if (!Base64Decode(base64, length, der)) return Fail(kBase64, kTxtBase64DecodeFailed);
    return LoadCRL(der.data(), static_cast<std::uint32_t>(der.size()), kTxtCrlCreateFailed);
}

std::int32_t CVORT_CryptoCtrl::InitCRLFile(const char* path) {
    ClearError();
    if (path == nullptr || path[0] == 0) return Fail(kParam, kTxtParam);
    std::uint32_t n = 0;
    const unsigned char* data = ReadFileData(path, &n);
    if (data == nullptr) return RecordedCode();
    // The bytes are copied out first, so that nothing below reads the buffer of ReadFileData after
    // FreeTemp. They go on undecoded, so the file has to hold DER and not Base64 text.
    const std::vector<unsigned char> der(data, data + n);
    FreeTemp();
    return LoadCRL(der.data(), n, kTxtCrlCreateFailed);
}

// Checks the period first, then looks for a root whose key verifies the signature. The period is
// skipped unless isVerifyTime is exactly 1 and a time is given. The caller keeps its own reference
// to crl; with load set, m_pCRL is replaced only after a root has verified it.
std::int32_t CVORT_CryptoCtrl::CheckCRL(const CRL_CONTEXT* crl, int isVerifyTime, const FILETIME* time,
                                        const char* notYetText, bool load) {
    if (isVerifyTime == 1 && time != nullptr) {
        FILETIME at = *time;
        // The result is -1 before ThisUpdate, 1 after NextUpdate and 0 in between. For a CRL
        // running from 1 May to 1 June, 15 April gives -1 and 2 June gives 1, and the method
        // returns these same values as its codes.
        const LONG period = CertVerifyCRLTimeValidity(&at, crl->pCrlInfo);
        if (period < 0) return Fail(-1, notYetText);
        if (period > 0) return Fail(1, kTxtCrlExpired);
    }
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT opens the provider without a key container. Checking a signature needs
    // only the root's public key, so no private key of the user is involved.
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return FailSystem(kTxtAcquireFailed);
    std::int32_t code = 0;
    if (RootCertCollection == nullptr || RootCertCollection->Count() <= 0) {
        // The code is kept instead of returned at once, because the provider acquired above still
        // has to be released at the end.
        code = Fail(kRootsNotInitialized, kTxtRootsNotInitialized);
    } else {
        bool verified = false;
        DWORD last = 0;
        // The loop ends at the first root that verifies the CRL. Until then last is overwritten at
        // each failure, so with three roots that all fail it holds the code of the third.
        for (long i = 0; i < RootCertCollection->Count() && !verified; ++i) {
            const CERT_CONTEXT* root = RootCertCollection->GetItem(i);
            if (root == nullptr) {
                // A null entry ends the search. The code set here is not 0, which keeps both
                // branches after the loop from running, so the CRL is neither loaded nor reported
                // as badly signed.
                code = Fail(kRootsNotInitialized, kTxtRootsNotInitialized);
                break;
            }
            verified = CryptVerifyCertificateSignature(prov, kEncoding, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                                       &root->pCertInfo->SubjectPublicKeyInfo) != FALSE;
            if (!verified) last = GetLastError();
        }
        // VerifyCRL2 passes m_pCRL itself as crl and therefore load as false: with load set, its
        // only reference could be released here before it is duplicated.
        if (code == 0 && verified && load) {
            if (m_pCRL != nullptr) CertFreeCRLContext(m_pCRL);
            // The duplicate gives m_pCRL a reference of its own, since VerifyCRL releases the one
            // it created as soon as this method returns.
            m_pCRL = CertDuplicateCRLContext(crl);
        } else if (code == 0 && !verified) {
            // The saved code is put back as the thread's last error for FailSystem. If the failing
            // check left 0, NTE_BAD_SIGNATURE takes its place, so that the failure does not carry
            // a success code.
            SetLastError(last != 0 ? last : static_cast<DWORD>(NTE_BAD_SIGNATURE));
            code = FailSystem(kTxtCrlSignatureFailed);
        }
    }
    CryptReleaseContext(prov, 0);
    return code;
}

std::int32_t CVORT_CryptoCtrl::VerifyCRL(const unsigned char* der, std::uint32_t length, int isVerifyTime,
                                         const FILETIME* time) {
    ClearError();
    if (der == nullptr || length == 0) return Fail(kParam, kTxtParam);
    const CRL_CONTEXT* crl = CertCreateCRLContext(kEncoding, der, length);
    if (crl == nullptr) return FailSystem(kTxtCrlObjectFailed);
    // The given CRL becomes the current one only if it passes; after a failure the previously
    // loaded CRL stays.
    const std::int32_t code = CheckCRL(crl, isVerifyTime, time, kTxtCrlNotYetValid, true);
    CertFreeCRLContext(crl);
    return code;
}

std::int32_t CVORT_CryptoCtrl::VerifyCRL2(int isVerifyTime, const FILETIME* time) {
    ClearError();
    if (m_pCRL == nullptr) return Fail(kDataInvalid, kTxtCrlNotLoaded);
    return CheckCRL(m_pCRL, isVerifyTime, time, kTxtCrlNotYetValid2, false);
}

// Returns 0 when the certificate is not on the CRL's list and 1 when it is; other values are
// recorded errors. Period and signature of the CRL are not looked at here, which is the work of
// VerifyCRL and VerifyCRL2.
std::int32_t CVORT_CryptoCtrl::CRLVerifyCert(int index) {
    ClearError();
    if (m_pCRL == nullptr) return Fail(kNotInitialized, kTxtCrlObjectMissing);
    if (!IsCertInit(index)) return RecordedCode();
    const CERT_CONTEXT* cert = UserCertSlots[index];
    // A CRL speaks only about the certificates of its own issuer.
    if (!CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Issuer, &m_pCRL->pCrlInfo->Issuer))
        return Fail(kParam, kTxtCrlIssuerDiffers);
    // The call takes an array of CRL_INFO pointers and their count, hence an array of one. It
    // returns TRUE when the certificate is not listed, which becomes 0 here.
    PCRL_INFO crls[] = {m_pCRL->pCrlInfo};
    return CertVerifyCRLRevocation(X509_ASN_ENCODING, cert->pCertInfo, 1, crls) ? 0 : 1;
}

char* CVORT_CryptoCtrl::ExportCRL(std::uint32_t* length) {
    ClearError();
    FreeTemp();
    if (length != nullptr) *length = 0;
    // The comma expression records the error and then yields nullptr as the return value. The
    // length was zeroed before, so a failed export leaves 0 in it.
    if (m_pCRL == nullptr) return Fail(kParam, kTxtCrlObjectMissing), nullptr;
    std::string text;
    if (!Base64Encode(m_pCRL->pbCrlEncoded, m_pCRL->cbCrlEncoded, text)) return Fail(kBase64, kTxtBase64Failed), nullptr;
    return SetResult(text.data(), text.size(), length);
}

std::int32_t CVORT_CryptoCtrl::ExportCRLFile(const char* path, int isBase64) {
    ClearError();
    FreeTemp();
    if (m_pCRL == nullptr) return Fail(kParam, kTxtCrlObjectMissing);
    if (path == nullptr || path[0] == 0) return Fail(kParam, kTxtCrlFileNameEmpty);
    // Zero writes the raw DER, any other value the Base64 text. No header or footer lines are put
    // around the text here.
    if (isBase64 == 0) return WriteFileData(path, m_pCRL->pbCrlEncoded, m_pCRL->cbCrlEncoded);
    std::string text;
    if (!Base64Encode(m_pCRL->pbCrlEncoded, m_pCRL->cbCrlEncoded, text)) return Fail(kBase64, kTxtBase64Failed);
    return WriteFileData(path, reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::uint32_t>(text.size()));
}

// ---- The root list ------------------------------------------------------------------------------------

void CVORT_CryptoCtrl::ResetForNewRoots() {
    // Slots 0 to 9 and the recipient list are emptied, so certificates put there before a root is
    // added have to be loaded again afterwards.
    for (int i = 0; i < 10; ++i) PutSlot(i, nullptr);
    if (m_pEncCertArray != nullptr) m_pEncCertArray->Clear();
}

std::int32_t CVORT_CryptoCtrl::AddRootCert(const unsigned char* der, std::uint32_t length) {
    ClearError();
    if (der == nullptr || length == 0) return Fail(kParam, kTxtParam);
    const CERT_CONTEXT* cert = CertCreateCertificateContext(kEncoding, der, length);
    // Bytes that are no certificate are a failure the page must see, not a success.
    if (cert == nullptr) return FailSystem(kTxtRootCreateFailed);
    // The reset comes after the parsing, so bytes that are no certificate leave the slots alone.
    // It comes before Add, so a refused Add leaves them empty.
    ResetForNewRoots();
    const long code = RootCertCollection->Add(cert, 1);
    CertFreeCertificateContext(cert);
    return code != 0 ? Fail(static_cast<std::int32_t>(code), kTxtRootCreateFailed) : 0;
}

std::int32_t CVORT_CryptoCtrl::InitRootCert(const char* text, std::uint32_t length) {
    ClearError();
    if (text == nullptr || length == 0) return Fail(kParam, kTxtRootTextEmpty);
    stdBase64MS coder;
    int markers = 0;
    coder.CheckCertMarkers(text, length, &markers);
    std::string body(text, length);
    // Only the value 3 leads to stripping; with another value the text goes to the Base64 decoder
    // as it was given.
    if (markers == 3) {
        std::int32_t n = 0;
        const char* stripped = coder.StripCertMarkers(text, length, &n);
        if (stripped == nullptr || n <= 0) return Fail(kBase64, kTxtBase64DecodeFailed);
        body.assign(stripped, static_cast<std::size_t>(n));
    }
    std::vector<unsigned char> der;
    if (!Base64Decode(body.data(), static_cast<std::uint32_t>(body.size()), der)) return Fail(kBase64, kTxtBase64DecodeFailed);
    return AddRootCert(der.data(), static_cast<std::uint32_t>(der.size()));
}

std::int32_t CVORT_CryptoCtrl::InitRootCertFile(const char* path) {
    ClearError();
    if (path == nullptr || path[0] == 0) return Fail(kParam, kTxtRootFileEmpty);
    std::uint32_t n = 0;
    const unsigned char* data = ReadFileData(path, &n);
    if (data == nullptr) return RecordedCode();
    std::string content(reinterpret_cast<const char*>(data), n);
    FreeTemp();
    // The character '0' is 0x30, the SEQUENCE tag that opens a DER certificate. Base64 text of
    // such a certificate cannot start with it: the top six bits of 0x30 are 12, which Base64
    // writes as 'M'. For empty content content[0] is the terminating zero, so neither this test
    // nor the next one applies.
    if (content[0] == '0') {
        return AddRootCert(reinterpret_cast<const unsigned char*>(content.data()), n);
    }
    if (content.compare(0, 5, "-----") == 0) {
        stdBase64MS coder;
        std::int32_t m = 0;
        const char* stripped = coder.StripCertMarkers(content.data(), n, &m);
        if (stripped == nullptr || m <= 0) return Fail(kBase64, kTxtBase64DecodeFailed);
        content.assign(stripped, static_cast<std::size_t>(m));
    }
    std::vector<unsigned char> der;
    if (!Base64Decode(content.data(), static_cast<std::uint32_t>(content.size()), der))
        return Fail(kBase64, kTxtBase64DecodeFailed);
    return AddRootCert(der.data(), static_cast<std::uint32_t>(der.size()));
}

// Looks through the system's "ROOT" store and adds the certificates whose key equals info,
// ignoring case. The key is the subject for kind 1, its CN for kind 2 and the serial number in hex
// for kind 3; another kind matches nothing. The whole key has to be equal, not a part of it.
std::int32_t CVORT_CryptoCtrl::InitRootCertFromSystem(const char* info, int kind) {
    ClearError();
    if (info == nullptr || info[0] == 0) return Fail(kParam, kTxtParam);
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (store == nullptr) return FailSystem(kTxtRootStoreFailed);
    const std::string wanted = Upper(info);
    stdCertCollection names;
    std::vector<const CERT_CONTEXT*> matches;
    // The enumeration releases the context passed in when it moves to the next one. The continue
    // below also goes through that step, so it leaks nothing, and a context that is to outlive its
    // turn needs a duplicate.
    for (const CERT_CONTEXT* c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store, c)) {
        std::string key;
        if (kind == 1) {
            key = names.GetCertSubject(c);
        } else if (kind == 2) {
            key = names.GetCertSubject_CN(c);
        } else if (kind == 3) {
            const CRYPT_INTEGER_BLOB& sn = c->pCertInfo->SerialNumber;
            std::vector<unsigned char> bytes(sn.pbData, sn.pbData + sn.cbData);
            // The platform stores the serial number with its lowest byte first. The bytes A2 01
            // are turned round to 01 A2 and compared as "01A2", so info needs two digits for each
            // byte and no separators.
            std::reverse(bytes.begin(), bytes.end());
            // The buffer has one character more than the digits need, and resize cuts it off
            // again: two bytes take five characters, of which four remain.
            std::string hex(bytes.size() * 2 + 1, '\0');
            BytesToHex(static_cast<std::uint32_t>(bytes.size()), bytes.data(), hex.data());
            hex.resize(bytes.size() * 2);
            key = hex;
        } else {
            continue;
        }
        if (!key.empty() && Upper(key) == wanted) matches.push_back(CertDuplicateCertificateContext(c));
    }
    // With flag 0 the duplicated contexts stay valid after the store is closed, until each is
    // freed in the loop below.
    CertCloseStore(store, 0);
    for (const CERT_CONTEXT* c : matches) {
        AddRootCert(c->pbCertEncoded, c->cbCertEncoded);
        CertFreeCertificateContext(c);
    }
    // AddRootCert resets only when it is called with a certificate that parses. This call empties
    // the slots and the recipient list even when nothing matched.
    ResetForNewRoots();
    return 0;
}

std::int32_t CVORT_CryptoCtrl::RootCertCount() {
    return RootCertCollection != nullptr ? static_cast<std::int32_t>(RootCertCollection->Count()) : 0;
}

// The common start of the methods that take a root index, which runs from 0 to count - 1. It
// clears the error and drops the previous result first. The context it returns still belongs to
// the list, so its callers do not free it.
const CERT_CONTEXT* CVORT_CryptoCtrl::RootAt(int index) {
    ClearError();
    FreeTemp();
    const std::int32_t count = RootCertCount();
    if (count <= 0) return Fail(kParam, kTxtRootListEmptyCount), nullptr;
    if (index < 0 || index >= count) return Fail(kParam, kTxtRootIndexInvalid), nullptr;
    const CERT_CONTEXT* cert = RootCertCollection->GetItem(index);
    if (cert == nullptr) {
        const std::int32_t code = static_cast<std::int32_t>(RootCertCollection->GetErrorCode());
        // The list's own code is used if it has one; otherwise kParam stands in, so that the
        // failure is not recorded as 0.
        return Fail(code != 0 ? code : kParam, kTxtRootGetFailed), nullptr;
    }
    return cert;
}

char* CVORT_CryptoCtrl::RootCertData(int index, std::uint32_t* length) {
    if (length != nullptr) *length = 0;
    const CERT_CONTEXT* cert = RootAt(index);
    if (cert == nullptr) return nullptr;
    std::string text;
    if (!Base64Encode(cert->pbCertEncoded, cert->cbCertEncoded, text)) return Fail(kBase64, kTxtBase64Failed), nullptr;
    return SetResult(text.data(), text.size(), length);
}

std::int32_t CVORT_CryptoCtrl::RootCertWnd(int index) {
    const CERT_CONTEXT* cert = RootAt(index);
    if (cert == nullptr) return RecordedCode();
    return stdCertXP::ViewCert(cert, 0);
}

std::int32_t CVORT_CryptoCtrl::RootCertSelect(int index) {
    const CERT_CONTEXT* cert = RootAt(index);
    if (cert == nullptr) return RecordedCode();
    // Slot 8 receives the chosen root. It is among the slots that ResetForNewRoots empties, so the
    // choice has to be made again after another root is added.
    PutSlot(8, cert);
    return 0;
}

char* CVORT_CryptoCtrl::RootCertParse(int index, std::uint32_t* length) {
    if (length != nullptr) *length = 0;
    const CERT_CONTEXT* cert = RootAt(index);
    if (cert == nullptr) return nullptr;
    stdCert parser;
    const std::string report = parser.CertParse(cert);
    // An empty report counts as a failure. The parser's code is recorded if it is not 0, otherwise
    // kDataInvalid.
    if (report.empty()) {
        const std::int32_t code = static_cast<std::int32_t>(parser.GetErrorCode());
        return Fail(code != 0 ? code : kDataInvalid, kTxtRootParseFailed), nullptr;
    }
    return SetResult(report.data(), report.size(), length);
}
