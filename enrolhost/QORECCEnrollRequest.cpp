// PKCS#10 requests for SM2 key pairs on the key. No CSP holds the key, so the request is put
// together from CryptoAPI's generic encoders: certificationRequestInfo with an id-ecPublicKey key
// on the SM2 curve, the SM2-with-SM3 algorithm, and the key's signature over the exact DER of
// certificationRequestInfo (SM3 over the Z value of the default user ID and those bytes).
#include "enrolhost/QORECCEnroll.h"

#include <cstdio>
#include <new>
#include <vector>

#include "enrolhost/CallTracer.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/Tools.h"
#include "enrolhost/skf/SKF_HandlerImp.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

const char* const kSource = "QORECCEnroll";
const char16_t* const kFile = u"" __FILE__;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// OID names, relative names in reverse text order, UTF8String for values that are not printable.
constexpr DWORD kNameType = CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG;
constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";
// OBJECT IDENTIFIER 1.2.156.10197.1.301 (the SM2 curve): the key algorithm's parameters.
const BYTE kSm2CurveDer[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
// OBJECT IDENTIFIER 1.2.156.10197.1.501 (SM2 signature with SM3), alone in the algorithm.
const BYTE kSm2WithSm3Der[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};
constexpr uint32_t kCoordinateBytes = 32;
constexpr uint32_t kSignatureRoom = 4096;
constexpr uint16_t kDerSignature = 1;

LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

bool Resize(std::vector<BYTE>& bytes, size_t size) {
    try {
        bytes.assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

uint32_t CQORECCEnroll::CreatePKCS10(const std::u16string& subject, uint16_t, uint16_t, uint32_t newKey,
                                     std::u16string& request) {
    static const char* const kFn = "QORIPC::CQORECCEnroll::CreatePKCS10";
    m_ulErrorCode = 0;
    // Before anything is opened: the last error stays as it is.
    if (uint32_t rv = RequireHandler(kFn, __LINE__); rv != 0) return rv;
    IECCHanlder& key = *m_QORUSBKEYHandler;
    auto allocationFailed = [&](size_t size, int line) {
        char text[48];
        std::snprintf(text, sizeof text, "new byte[%lu]", static_cast<unsigned long>(size));
        if (m_pLog) m_pLog->Write(text, nullptr, kSource, kFn, line);
        return ECCENROLL_NO_MEMORY;
    };
    // CryptEncodeObject's two calls into out; 0, the Windows error or ECCENROLL_NO_MEMORY.
    auto encode = [&](LPCSTR type, const void* info, std::vector<BYTE>& out, int line) -> uint32_t {
        DWORD size = 0;
        bool ok = CryptEncodeObject(kEncoding, type, info, nullptr, &size);
        if (ok && !Resize(out, size)) return allocationFailed(size, line);
        if (ok) ok = CryptEncodeObject(kEncoding, type, info, out.data(), &size);
        if (ok) {
            out.resize(size);
            return 0;
        }
        const DWORD err = GetLastError();
        TraceAgain(u"CryptEncodeObject",
                   TraceArgs({TraceNum(kEncoding), TraceNum(reinterpret_cast<uintptr_t>(type)), TracePtr(info)}), kFile,
                   line, [&] {
                       DWORD n = 0;
                       return CryptEncodeObject(kEncoding, type, info, nullptr, &n);
                   });
        if (m_pLog) m_pLog->WriteNumber("CryptEncodeObject :", err, kSource, kFn, line);
        return err;
    };

    auto build = [&](std::u16string& base64) -> uint32_t {
        // The subject.
        std::u16string oidSubject;
        ParseDNToAttributes(subject, oidSubject);
        DWORD nameSize = 0;
        std::vector<BYTE> name;
        bool named = CertStrToNameW(kEncoding, W(oidSubject), kNameType, nullptr, nullptr, &nameSize, nullptr);
        if (named && !Resize(name, nameSize)) return Caught(allocationFailed(nameSize, __LINE__), kFn, __LINE__);
        if (named) named = CertStrToNameW(kEncoding, W(oidSubject), kNameType, nullptr, name.data(), &nameSize, nullptr);
        if (!named) {
            const DWORD err = GetLastError();
            TraceAgain(u"CertStrToNameW",
                       TraceArgs({TraceNum(kEncoding), CallTraceValue(oidSubject.c_str()), TraceNum(kNameType)}), kFile,
                       __LINE__, [&] {
                           DWORD n = 0;
                           return CertStrToNameW(kEncoding, W(oidSubject), kNameType, nullptr, nullptr, &n, nullptr);
                       });
            if (m_pLog) m_pLog->WriteNumber("CertStrToName :", err, kSource, kFn, __LINE__);
            return Caught(err, kFn, __LINE__);
        }
        name.resize(nameSize);

        key.SetDevName(AnsiText(CurrentKeyName()).c_str());

        // The key pair: a new one in a fresh container, or the container's signing key. Whatever
        // an earlier operation left open is closed first (a decryption keeps its container open),
        // so that the key pair is made or read in this engine's container and no other.
        if (newKey && m_strCurrentContainerName.empty()) CreateContainerName(m_strCurrentContainerName);
        key.Close();
        uint32_t rv = OpenKey(m_strCurrentContainerName, newKey);
        if (rv == 0 && newKey) m_Consent.Made(CurrentKeyName(), m_strCurrentContainerName);
        if (rv != 0 && newKey && rv != ECCENROLL_LOGIN_FAILED) {
            // The container exists: it goes, with whatever keys and certificates it held, and is
            // made again. The key deletes containers only inside an open application with the
            // user logged in, which is where OpenKey stopped. One this engine did not make goes
            // only when the user agrees.
            if (uint32_t refused = ConfirmContainer(m_strCurrentContainerName, enrolhost::CContainerConsent::Use::Delete, kFn,
                                                    __LINE__))
                return refused;
            const std::string container = AnsiText(m_strCurrentContainerName);
            if (key.DeleteContainer(container.c_str()) == 0 && (rv = key.OpenContainer(container.c_str(), 1)) == 0)
                m_ulErrorCode = 0;  // what OpenKey kept of its failure is over
        }
        if (rv != 0) return Caught(rv, kFn, __LINE__);
        BYTE point[1 + 2 * kCoordinateBytes] = {0x04};
        BYTE* x = point + 1;
        BYTE* y = point + 1 + kCoordinateBytes;
        rv = newKey ? key.GenerateSignECCKey(x, y, kCoordinateBytes)
                    : key.GetPublicKeyXY(x, kCoordinateBytes, y, kCoordinateBytes, 1);
        if (rv != 0) return Caught(rv, kFn, __LINE__);

        // certificationRequestInfo, then the algorithm and the signature after it.
        CERT_REQUEST_INFO info{};
        info.dwVersion = CERT_REQUEST_V1;
        info.Subject = {nameSize, name.data()};
        info.SubjectPublicKeyInfo.Algorithm = {const_cast<char*>(kEcPublicKeyOid),
                                               {sizeof kSm2CurveDer, const_cast<BYTE*>(kSm2CurveDer)}};
        info.SubjectPublicKeyInfo.PublicKey = {sizeof point, point, 0};
        std::vector<BYTE> toBeSigned;
        if ((rv = encode(X509_CERT_REQUEST_TO_BE_SIGNED, &info, toBeSigned, __LINE__)) != 0)
            return Caught(rv, kFn, __LINE__);
        CRYPT_DER_BLOB algorithmOid{sizeof kSm2WithSm3Der, const_cast<BYTE*>(kSm2WithSm3Der)};
        CRYPT_SEQUENCE_OF_ANY algorithmInfo{1, &algorithmOid};
        std::vector<BYTE> algorithm;
        if ((rv = encode(X509_SEQUENCE_OF_ANY, &algorithmInfo, algorithm, __LINE__)) != 0)
            return Caught(rv, kFn, __LINE__);
        std::vector<BYTE> parts;
        if (!Resize(parts, toBeSigned.size() + algorithm.size()))
            return Caught(allocationFailed(toBeSigned.size() + algorithm.size(), __LINE__), kFn, __LINE__);
        std::copy(toBeSigned.begin(), toBeSigned.end(), parts.begin());
        std::copy(algorithm.begin(), algorithm.end(), parts.begin() + static_cast<long>(toBeSigned.size()));

        std::vector<BYTE> signature(kSignatureRoom, 0);
        uint32_t signatureLength = kSignatureRoom;
        rv = P1Sign(toBeSigned.data(), static_cast<uint32_t>(toBeSigned.size()), signature.data(), &signatureLength,
                    kDerSignature);
        // A key that refuses its own new key pair leaves no container behind; a container that held
        // the key pair before this request (a renewal) keeps it and its certificates.
        if (rv == SKFH_EXT_VERIFY_FAILED && newKey) key.DeleteContainer(AnsiText(m_strCurrentContainerName).c_str());
        if (rv != 0) return Caught(rv, kFn, __LINE__);
        if (signatureLength > kSignatureRoom) return Caught(allocationFailed(signatureLength, __LINE__), kFn, __LINE__);
        CRYPT_BIT_BLOB signatureBits{signatureLength, signature.data(), 0};
        std::vector<BYTE> signatureDer;
        if ((rv = encode(X509_BITS, &signatureBits, signatureDer, __LINE__)) != 0) return Caught(rv, kFn, __LINE__);
        parts.insert(parts.end(), signatureDer.begin(), signatureDer.end());

        // The three parts as the one value of the outer SEQUENCE.
        CRYPT_DER_BLOB whole{static_cast<DWORD>(parts.size()), parts.data()};
        CRYPT_SEQUENCE_OF_ANY requestInfo{1, &whole};
        std::vector<BYTE> der;
        if ((rv = encode(X509_SEQUENCE_OF_ANY, &requestInfo, der, __LINE__)) != 0) return Caught(rv, kFn, __LINE__);
        CBase64Coder coder;
        const char16_t* text = coder.Encode(der.data(), static_cast<uint32_t>(der.size()));
        base64 = text ? text : u"";
        return 0;
    };

    std::u16string base64;
    const uint32_t rv = build(base64);
    key.Close();
    if (rv == 0) request = base64;
    return m_ulErrorCode;
}

uint32_t CQORECCEnroll::FindPKCS10(const std::u16string& subject, const std::u16string& serial,
                                   std::u16string& request) {
    static const char* const kFn = "QORIPC::CQORECCEnroll::FindPKCS10";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__); rv != 0) return Caught(rv, kFn, __LINE__);
    std::u16string container;
    if (uint32_t rv = GetContainerNameByCertSN(serial, container); rv != 0) return Caught(rv, kFn, __LINE__);
    m_strCurrentContainerName = container;
    return CreatePKCS10(subject, 256, AT_SIGNATURE, 0, request);
}

}  // namespace QORIPC
