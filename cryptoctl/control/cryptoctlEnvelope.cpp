// CcryptoctlCtrl: the envelope methods (encipher data or a file for the recipients of EncType,
// open what the user's key opens) and the sign-and-envelope methods (sign with slot 0, envelope
// the SignedData, and back with the signer kept in slot 6). They run on the page's thread; with
// AsyncOper set the file forms still run here, on the page's thread, until the worker takes them.
//
// What a method makes is always returned as Base64 of the DER message; a file it writes holds the
// DER (OutputDataType 0) or that text. What it opens is returned, and written, as the bytes
// (OutputDataType 0) or their Base64 text. Input files are read whole through the engine's reader,
// which opens them for reading only, so a read-only file can be enciphered; a path a page gives is
// confined to the drive folders, one chosen in the file dialog is taken as chosen. Every text
// result's length becomes ReadDataLength; a failure leaves it, apart from the file forms, which
// take the input file's length once it is read.
#include "cryptoctlCtrl.h"

#include <cstring>
#include <string>
#include <vector>

#include "CryptoCtrlErrors.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"

using namespace cryptoctl;

namespace {

using Bytes = std::vector<unsigned char>;

// The content cipher (DES-EDE3-CBC) and digest (MD5) of the short forms.
constexpr char kDes3[] = "1.2.840.113549.3.7";
constexpr char kMd5[] = "1.2.840.113549.2.5";
// The short sign-and-envelope forms envelope for the server encryption certificate.
constexpr long kServerEncType = 2;
// Opened with the keys of the user's own store.
constexpr char kMyStore[] = "MY";

// -6003
constexpr char kTxtDataBase64Failed[] = "Base64数据转码失败";
constexpr char kTxtCipherTextDecodeFailed[] = "密文数据转码失败";
// -6001
constexpr char kTxtReadSourceFailed[] = "读取原文文件数据失败";
constexpr char kTxtReadEnvelopeFailed[] = "读取加密文件数据失败";
constexpr char kTxtNoServerSet[] = "没有设置时间戳服务器地址";

bool Empty(LPCSTR text) { return text == nullptr || text[0] == 0; }
std::uint32_t Len(LPCSTR text) { return text != nullptr ? static_cast<std::uint32_t>(strlen(text)) : 0; }

}  // namespace

// ---- Shared steps -----------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::MadeMessage(const unsigned char* der, std::uint32_t length, LPCSTR outFile,
                                 const char* encodeFailText) {
    std::string text;
    if (!CVORT_CryptoCtrl::Base64Encode(der, length, text)) return Fail(kBase64, encodeFailText), nullptr;
    m_nDataLength = static_cast<std::int32_t>(text.size());
    if (!Empty(outFile)) {
        const std::int32_t written = m_pCrypto->OutputDataType == 0 ? WritePageFile(outFile, der, length)
                                                                    : WritePageFile(outFile, text.data(), text.size());
        if (written != 0) return nullptr;
    }
    // The DER is not needed past this point. The text goes to the page as it stands (what
    // MakeResultString does, without a copy of its own: the whole file's text is large).
    m_pCrypto->FreeTemp();
    return vort::com::BstrFromAnsi(text.c_str());
}

BSTR CcryptoctlCtrl::OpenedContent(const unsigned char* content, std::uint32_t length, bool base64, LPCSTR outFile,
                                   const char* encodeFailText) {
    std::string encoded;
    if (base64) {
        if (!CVORT_CryptoCtrl::Base64Encode(content, length, encoded)) return Fail(kBase64, encodeFailText), nullptr;
        m_pCrypto->FreeTemp();
    }
    // The bytes themselves are the engine's result, which ends with a zero byte as a text does.
    const char* text = base64 ? encoded.c_str() : reinterpret_cast<const char*>(content);
    const std::size_t n = base64 ? encoded.size() : length;
    // A write that fails or is refused leaves its code, and the content is still returned.
    if (!Empty(outFile)) WritePageFile(outFile, text, n);
    m_nDataLength = static_cast<std::int32_t>(n);
    BSTR result = vort::com::BstrFromAnsi(text);
    m_pCrypto->FreeTemp();
    return result;
}

// ---- Envelopes --------------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::EncryptDataEx(LPCSTR szSrc, long EncType, LPCSTR EncryptAlgo) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szSrc)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    const unsigned char* der = nullptr;
    {
        Bytes data;
        if (m_pCrypto->InputDataType == 0) {
            data.assign(szSrc, szSrc + Len(szSrc));
        } else if (!CVORT_CryptoCtrl::Base64Decode(szSrc, Len(szSrc), data)) {
            return Fail(kBase64, kTxtDataBase64Failed), nullptr;
        }
        der = m_pCrypto->EncryptMessage(&n, data.data(), static_cast<std::uint32_t>(data.size()),
                                        static_cast<int>(EncType), EncryptAlgo, m_pCrypto->SubjectIdentifierType);
    }
    if (der == nullptr || n == 0) return nullptr;
    return MadeMessage(der, n, nullptr, kTxtBase64Failed);
}

BSTR CcryptoctlCtrl::EncryptData(LPCSTR szSrc, long EncType) {
    EmptyError();
    if (Empty(szSrc)) return Fail(kParam, kTxtParam), nullptr;
    return EncryptDataEx(szSrc, EncType, kDes3);
}

BSTR CcryptoctlCtrl::DecryptDataEx(LPCSTR szEnc, long IsReturnBase64) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szEnc)) return Fail(kParam, kTxtParam), nullptr;
    Bytes der;
    if (!CVORT_CryptoCtrl::Base64Decode(szEnc, Len(szEnc), der)) return Fail(kBase64, kTxtBase64Failed), nullptr;
    std::uint32_t n = 0;
    const unsigned char* plain = m_pCrypto->DecryptMessage(der.data(), static_cast<std::uint32_t>(der.size()), &n, kMyStore);
    if (plain == nullptr || n == 0) return nullptr;
    Bytes().swap(der);
    return OpenedContent(plain, n, IsReturnBase64 != 0, nullptr, kTxtBase64Failed);
}

BSTR CcryptoctlCtrl::DecryptData(LPCSTR szEnc) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    return DecryptDataEx(szEnc, m_pCrypto->OutputDataType);
}

BSTR CcryptoctlCtrl::EncryptFileEx(LPCSTR szSrcFile, LPCSTR szEvpFile, long lEncType, LPCSTR EncryptAlgo) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::string path;
    if (!InputFilePath(szSrcFile, path)) return nullptr;
    std::uint32_t n = 0;
    const unsigned char* der = nullptr;
    {
        Bytes data;
        if (!ReadWholeFile(path, !Empty(szSrcFile), kTxtReadSourceFailed, m_pCrypto->InputDataType != 0, data))
            return nullptr;
        // The recipients are named as SubjectIdentifierType says, as in the worker's operations.
        der = m_pCrypto->EncryptMessage(&n, data.data(), static_cast<std::uint32_t>(data.size()),
                                        static_cast<int>(lEncType), EncryptAlgo, m_pCrypto->SubjectIdentifierType);
    }
    if (der == nullptr || n == 0) return nullptr;
    return MadeMessage(der, n, szEvpFile, kTxtBase64DecodeFailed);
}

BSTR CcryptoctlCtrl::DecryptFile(LPCSTR szEvpFile, LPCSTR szSrcFile) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::string path;
    if (!InputFilePath(szEvpFile, path)) return nullptr;
    std::uint32_t n = 0;
    const unsigned char* plain = nullptr;
    {
        Bytes der;
        if (!ReadWholeFile(path, !Empty(szEvpFile), kTxtReadEnvelopeFailed, m_pCrypto->InputDataType != 0, der))
            return nullptr;
        plain = m_pCrypto->DecryptMessage(der.data(), static_cast<std::uint32_t>(der.size()), &n, kMyStore);
    }
    if (plain == nullptr || n == 0) return nullptr;
    return OpenedContent(plain, n, m_pCrypto->OutputDataType != 0, szSrcFile, kTxtBase64DecodeFailed);
}

BSTR CcryptoctlCtrl::DecryptDataToFile(LPCSTR szBase64Data, LPCSTR szSrcFile) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szBase64Data)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    const unsigned char* plain = nullptr;
    {
        // Always Base64, whatever InputDataType says.
        Bytes der;
        if (!CVORT_CryptoCtrl::Base64Decode(szBase64Data, Len(szBase64Data), der))
            return Fail(kBase64, kTxtCipherTextDecodeFailed), nullptr;
        plain = m_pCrypto->DecryptMessage(der.data(), static_cast<std::uint32_t>(der.size()), &n, kMyStore);
    }
    if (plain == nullptr || n == 0) return nullptr;
    return OpenedContent(plain, n, m_pCrypto->OutputDataType != 0, szSrcFile, kTxtBase64DecodeFailed);
}

// ---- Sign and envelope ------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::ReturnSignerCertData() {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    const CERT_CONTEXT* signer = m_pCrypto->UserCertSlots[6];
    if (signer == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized), nullptr;
    std::string text;
    if (!CVORT_CryptoCtrl::Base64Encode(signer->pbCertEncoded, signer->cbCertEncoded, text))
        return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    // A getter: ReadDataLength stays as it was.
    return MakeResultString(text.data(), static_cast<long>(text.size()));
}

const unsigned char* CcryptoctlCtrl::SignEnvelope(const Bytes& data, long encType, LPCSTR signAlgo,
                                                  LPCSTR encryptAlgo, long addCert, long addTime, LPCSTR pin,
                                                  std::uint32_t* length) {
    *length = 0;
    const auto n = static_cast<std::uint32_t>(data.size());
    const int type = static_cast<int>(encType);
    const int withCert = addCert != 0 ? 1 : 0;
    const int byKeyId = m_pCrypto->SubjectIdentifierType;
    if (addTime != 2)
        return m_pCrypto->SignEncryptMessage(length, data.data(), n, 0, type, signAlgo, withCert, addTime != 0 ? 1 : 0,
                                             encryptAlgo, pin, byKeyId);
    // A time stamp over the same data, hashed with the signature's algorithm, first.
    if (m_pCrypto->m_TimeStampServers.empty()) return Fail(kDataInvalid, kTxtNoServerSet), nullptr;
    if (m_pCrypto->RequestTimeStamp(data.data(), n, signAlgo) != 0) return nullptr;
    const std::string& tokenText = m_pCrypto->GetTimeStampText(CVORT_CryptoCtrl::kTsToken);
    Bytes token;
    if (!CVORT_CryptoCtrl::Base64Decode(tokenText.data(), static_cast<std::uint32_t>(tokenText.size()), token))
        return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    return m_pCrypto->SignEncryptMessage(length, data.data(), n, token.data(), static_cast<std::uint32_t>(token.size()),
                                         0, type, signAlgo, withCert, encryptAlgo, pin, byKeyId);
}

BSTR CcryptoctlCtrl::SignEnvDataEx(LPCSTR szSrc, long nEncCertType, LPCSTR SignAlgo, LPCSTR EncryptAlgo,
                                   long IsAddSignCert, long IsAddTime, LPCSTR pPin) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szSrc)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    const unsigned char* der = nullptr;
    {
        Bytes data;
        if (m_pCrypto->InputDataType == 0) {
            data.assign(szSrc, szSrc + Len(szSrc));
        } else if (!CVORT_CryptoCtrl::Base64Decode(szSrc, Len(szSrc), data)) {
            return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
        }
        der = SignEnvelope(data, nEncCertType, SignAlgo, EncryptAlgo, IsAddSignCert, IsAddTime, pPin, &n);
    }
    if (der == nullptr || n == 0) return nullptr;
    return MadeMessage(der, n, nullptr, kTxtBase64Failed);
}

BSTR CcryptoctlCtrl::SignEnvData(LPCSTR szSrc) {
    return SignEnvDataEx(szSrc, kServerEncType, kMd5, kDes3, 1, 0, "");
}

BSTR CcryptoctlCtrl::VfyDecDataEx(LPCSTR szEnc, long nSignCertIndex) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szEnc)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    const unsigned char* content = nullptr;
    {
        Bytes der;
        if (!CVORT_CryptoCtrl::Base64Decode(szEnc, Len(szEnc), der)) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
        content = m_pCrypto->DecryptVerifyMessage(der.data(), static_cast<std::uint32_t>(der.size()),
                                                  static_cast<int>(nSignCertIndex), &n, kMyStore);
    }
    if (content == nullptr || n == 0) return nullptr;
    return OpenedContent(content, n, m_pCrypto->OutputDataType != 0, nullptr, kTxtBase64DecodeFailed);
}

BSTR CcryptoctlCtrl::VfyDecData(LPCSTR szEnc) { return VfyDecDataEx(szEnc, -1); }

BSTR CcryptoctlCtrl::SignEncFileEx(LPCSTR szSrcFile, LPCSTR szEvpFile, long EncType, LPCSTR SignAlgo,
                                   LPCSTR EncryptAlgo, long IsAddSignCert, long IsAddTime, LPCSTR pPin) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::string path;
    if (!InputFilePath(szSrcFile, path)) return nullptr;
    std::uint32_t n = 0;
    const unsigned char* der = nullptr;
    {
        Bytes data;
        if (!ReadWholeFile(path, !Empty(szSrcFile), kTxtReadSourceFailed, m_pCrypto->InputDataType != 0, data))
            return nullptr;
        der = SignEnvelope(data, EncType, SignAlgo, EncryptAlgo, IsAddSignCert, IsAddTime, pPin, &n);
    }
    if (der == nullptr || n == 0) return nullptr;
    return MadeMessage(der, n, szEvpFile, kTxtBase64Failed);
}

BSTR CcryptoctlCtrl::SignEncFile(LPCSTR szSrcFile, LPCSTR szEvpFile) {
    return SignEncFileEx(szSrcFile, szEvpFile, kServerEncType, kMd5, kDes3, 1, 0, "");
}

BSTR CcryptoctlCtrl::VfyDecFileEx(LPCSTR szEvpFile, LPCSTR szSrcFile, long nSignCertIndex) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::string path;
    if (!InputFilePath(szEvpFile, path)) return nullptr;
    std::uint32_t n = 0;
    const unsigned char* content = nullptr;
    {
        Bytes der;
        if (!ReadWholeFile(path, !Empty(szEvpFile), kTxtReadEnvelopeFailed, m_pCrypto->InputDataType != 0, der))
            return nullptr;
        content = m_pCrypto->DecryptVerifyMessage(der.data(), static_cast<std::uint32_t>(der.size()),
                                                  static_cast<int>(nSignCertIndex), &n, kMyStore);
    }
    if (content == nullptr || n == 0) return nullptr;
    return OpenedContent(content, n, m_pCrypto->OutputDataType != 0, szSrcFile, kTxtBase64DecodeFailed);
}

BSTR CcryptoctlCtrl::VfyDecFile(LPCSTR szEvpFile, LPCSTR szSrcFile) { return VfyDecFileEx(szEvpFile, szSrcFile, -1); }

BSTR CcryptoctlCtrl::VfyDecDataToFileEx(LPCSTR szBase64Data, LPCSTR szSrcFile, long nSignCertIndex) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szBase64Data)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    const unsigned char* content = nullptr;
    {
        Bytes der;
        if (!CVORT_CryptoCtrl::Base64Decode(szBase64Data, Len(szBase64Data), der))
            return Fail(kBase64, kTxtCipherTextDecodeFailed), nullptr;
        content = m_pCrypto->DecryptVerifyMessage(der.data(), static_cast<std::uint32_t>(der.size()),
                                                  static_cast<int>(nSignCertIndex), &n, kMyStore);
    }
    if (content == nullptr || n == 0) return nullptr;
    return OpenedContent(content, n, m_pCrypto->OutputDataType != 0, szSrcFile, kTxtBase64DecodeFailed);
}
