// CcryptoctlCtrl: the envelope methods (encipher data or a file for the recipients of EncType,
// open what the user's key opens) and the sign-and-envelope methods (sign with slot 0, envelope
// the SignedData, and back with the signer kept in slot 6). They run on the page's thread; with
// AsyncOper set the file forms still run here, on the page's thread, until the worker takes them.
//
// What a method makes is always returned as Base64 of the DER message; a file it writes holds the
// DER (OutputDataType 0) or that text. What it opens is returned, and written, as the bytes
// (OutputDataType 0) or their Base64 text. EncryptFileEx reads a raw file in pieces, enciphering
// it as it passes into the output file and the Base64 text (the one whole copy); SignEncFileEx
// reads it once for the signature and again into the signed message as it is enciphered (the
// time-stamp form hashes it whole); DecryptFile and VfyDecFileEx read a raw envelope file's head,
// then decipher its content in pieces into the text they return (VfyDecFileEx through a private
// spool, whose signed message is verified in pieces); other input files are read whole through the
// engine's reader. Both open them for reading only, so a read-only file can be enciphered; a path
// a page gives is
// confined to the drive folders, one chosen in the file dialog is taken as chosen. Every text
// result's length becomes ReadDataLength; a failure leaves it, apart from the file forms, which
// take the input file's length once it is read.
#include "cryptoctlCtrl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CryptoCtrlErrors.h"
#include "Transact.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"
#include "vort/SpoolFile.h"
#include "vort/crypt/EnvelopePieces.h"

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
// An envelope file's start read to find its enciphered content: the recipient infos lie in it.
constexpr std::uint64_t kEnvelopeHeadBytes = 1u << 20;

bool Empty(LPCSTR text) { return text == nullptr || text[0] == 0; }
std::uint32_t Len(LPCSTR text) { return text != nullptr ? static_cast<std::uint32_t>(strlen(text)) : 0; }

}  // namespace

// ---- Shared steps -----------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::MadeMessage(const unsigned char* der, std::uint32_t length, LPCSTR outFile,
                                 const char* encodeFailText) {
    std::string text;
    if (!CVORT_CryptoCtrl::Base64Encode(der, length, text)) return Fail(kBase64, encodeFailText), nullptr;
    SetDataLength(static_cast<std::int32_t>(text.size()));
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
    SetDataLength(static_cast<std::int32_t>(n));
    BSTR result = vort::com::BstrFromAnsi(text);
    m_pCrypto->FreeTemp();
    return result;
}

BSTR CcryptoctlCtrl::MakeFromText(LPCSTR text, const char* decodeFailText, const EngineStep& make) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(text)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    const unsigned char* der = nullptr;
    {
        Bytes data;
        if (m_pCrypto->InputDataType == 0) {
            data.assign(text, text + Len(text));
        } else if (!CVORT_CryptoCtrl::Base64Decode(text, Len(text), data)) {
            return Fail(kBase64, decodeFailText), nullptr;
        }
        der = make(data, &n);
    }
    if (der == nullptr || n == 0) return nullptr;
    return MadeMessage(der, n, nullptr, kTxtBase64Failed);
}

BSTR CcryptoctlCtrl::MakeFromFile(LPCSTR srcFile, LPCSTR outFile, const char* encodeFailText, const EngineStep& make,
                                   const PieceStep& pieces) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::string path;
    if (!InputFilePath(srcFile, path)) return nullptr;
    BSTR streamed = nullptr;
    if (pieces && pieces(path, PageGiven(srcFile), streamed)) return streamed;
    std::uint32_t n = 0;
    const unsigned char* der = nullptr;
    {
        Bytes data;
        if (!ReadWholeFile(path, PageGiven(srcFile), kTxtReadSourceFailed, m_pCrypto->InputDataType != 0, data))
            return nullptr;
        der = make(data, &n);
    }
    if (der == nullptr || n == 0) return nullptr;
    return MadeMessage(der, n, outFile, encodeFailText);
}

BSTR CcryptoctlCtrl::OpenText(LPCSTR text, const char* decodeFailText, bool base64, LPCSTR outFile,
                              const char* encodeFailText, const EngineStep& open) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(text)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    const unsigned char* content = nullptr;
    {
        // Always Base64, whatever InputDataType says.
        Bytes der;
        if (!CVORT_CryptoCtrl::Base64Decode(text, Len(text), der)) return Fail(kBase64, decodeFailText), nullptr;
        content = open(der, &n);
    }
    if (content == nullptr || n == 0) return nullptr;
    return OpenedContent(content, n, base64, outFile, encodeFailText);
}

BSTR CcryptoctlCtrl::OpenFileLater(int operation, LPCSTR evpFile, LPCSTR outFile, long signerIndex) {
    std::string path;
    if (AsyncFront(evpFile, path))
        Handover(operation, [&](CTransact& t) {
            t.m_strSecond = path;
            t.m_bPathPicked = Empty(evpFile);
            t.m_strFirst = Str(outFile);
            t.m_nSignerIndex = static_cast<std::int32_t>(signerIndex);
        });
    return nullptr;
}

BSTR CcryptoctlCtrl::OpenTextLater(int operation, LPCSTR text, LPCSTR outFile, long signerIndex) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(text)) return Fail(kParam, kTxtParam), nullptr;
    Handover(operation, [&](CTransact& t) {
        t.m_strSecond = text;
        t.m_strFirst = Str(outFile);
        t.m_nSignerIndex = static_cast<std::int32_t>(signerIndex);
    });
    return nullptr;
}

BSTR CcryptoctlCtrl::OpenFile(LPCSTR evpFile, LPCSTR outFile, const EngineStep& open, const PieceStep& pieces) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::string path;
    if (!InputFilePath(evpFile, path)) return nullptr;
    BSTR streamed = nullptr;
    if (pieces && pieces(path, PageGiven(evpFile), streamed)) return streamed;
    std::uint32_t n = 0;
    const unsigned char* content = nullptr;
    {
        Bytes der;
        if (!ReadWholeFile(path, PageGiven(evpFile), kTxtReadEnvelopeFailed, m_pCrypto->InputDataType != 0, der))
            return nullptr;
        content = open(der, &n);
    }
    if (content == nullptr || n == 0) return nullptr;
    return OpenedContent(content, n, m_pCrypto->OutputDataType != 0, outFile, kTxtBase64DecodeFailed);
}

bool CcryptoctlCtrl::OpenEnvelopePieces(const std::string& path, bool pageGiven, LPCSTR outFile,
                                        const long* signerIndex, BSTR& result) {
    result = nullptr;
    if (m_pCrypto->InputDataType != 0) return false;
    CVORT_CryptoCtrl::PieceWalks file;
    if (!OpenFilePieces(path, pageGiven, file)) return false;
    Bytes message;
    std::uint64_t contentAt = 0, contentLength = 0;
    {
        Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kEnvelopeHeadBytes)));
        if (!file.ReadAt(0, head.data(), head.size()) ||
            !vort::crypt::EnvelopeContentPlace(head.data(), head.size(), file.size(), message, contentAt, contentLength))
            return false;
    }
    std::shared_ptr<vort::SpoolFile> spool;
    if (signerIndex != nullptr && (spool = vort::SpoolFile::Create()) == nullptr) return false;
    SetDataLength(static_cast<std::int32_t>(file.size()));

    const bool base64 = m_pCrypto->OutputDataType != 0;
    std::string text;
    std::unique_ptr<CVORT_CryptoCtrl::Base64Pieces> encoder;
    // The content's room: the deciphered envelope is never longer than its enciphered content.
    const auto sized = [&](std::uint64_t n) {
        if (base64) encoder = std::make_unique<CVORT_CryptoCtrl::Base64Pieces>(text, n);
        else text.reserve(static_cast<std::size_t>(n));
        return true;
    };
    std::uint64_t contentBytes = 0;
    const auto content = [&](const unsigned char* p, std::size_t n) {
        contentBytes += n;
        if (!base64) return text.append(reinterpret_cast<const char*>(p), n), true;
        return encoder->Add(p, n) || (Fail(kBase64, kTxtBase64DecodeFailed), false);
    };
    const auto feed = [&](const CCryptMessage::PieceSink& sink) {
        bool taken = true;
        if (file.Range(contentAt, contentLength, [&](const unsigned char* p, std::size_t n) { return taken = sink(p, n); }))
            return true;
        if (taken) Fail(kDataInvalid, kTxtReadEnvelopeFailed);
        return false;
    };
    std::int32_t code = 0;
    if (signerIndex == nullptr) {
        sized(contentLength);
        code = m_pCrypto->DecryptMessagePieces(message, contentLength, feed, content, kMyStore);
    } else {
        code = m_pCrypto->DecryptVerifyMessagePieces(message, contentLength, feed, *spool, sized, content,
                                                     static_cast<int>(*signerIndex), kMyStore);
    }
    spool.reset();
    // An empty content gives no text and no error, as the whole form.
    if (code != 0 || contentBytes == 0) return true;
    if (base64 && !encoder->Finish()) return Fail(kBase64, kTxtBase64DecodeFailed), true;
    // Written once whole, where the whole form writes it: after the opening, so a bad padding or
    // signature leaves the file as it was. A write that fails or is refused leaves its code, and
    // the content is still returned.
    if (!Empty(outFile)) WritePageFile(outFile, text.data(), text.size());
    SetDataLength(static_cast<std::int32_t>(text.size()));
    result = vort::com::BstrFromAnsi(text.c_str());
    m_pCrypto->FreeTemp();
    return true;
}

// ---- Envelopes --------------------------------------------------------------------------------------

namespace {

// The engine's operations as steps over the data or the message.
auto Envelope(CVORT_CryptoCtrl* engine, long encType, LPCSTR cipherOid) {
    return [=](const Bytes& data, std::uint32_t* n) {
        return engine->EncryptMessage(n, data.data(), static_cast<std::uint32_t>(data.size()), static_cast<int>(encType),
                                      cipherOid, engine->SubjectIdentifierType);
    };
}
auto Opening(CVORT_CryptoCtrl* engine) {
    return [=](const Bytes& der, std::uint32_t* n) {
        return engine->DecryptMessage(der.data(), static_cast<std::uint32_t>(der.size()), n, kMyStore);
    };
}
auto Verifying(CVORT_CryptoCtrl* engine, long index) {
    return [=](const Bytes& der, std::uint32_t* n) {
        return engine->DecryptVerifyMessage(der.data(), static_cast<std::uint32_t>(der.size()), static_cast<int>(index),
                                            n, kMyStore);
    };
}

}  // namespace

BSTR CcryptoctlCtrl::EncryptDataEx(LPCSTR szSrc, long EncType, LPCSTR EncryptAlgo) {
    return MakeFromText(szSrc, kTxtDataBase64Failed, Envelope(m_pCrypto, EncType, EncryptAlgo));
}

BSTR CcryptoctlCtrl::EncryptData(LPCSTR szSrc, long EncType) {
    EmptyError();
    if (Empty(szSrc)) return Fail(kParam, kTxtParam), nullptr;
    return EncryptDataEx(szSrc, EncType, kDes3);
}

BSTR CcryptoctlCtrl::DecryptDataEx(LPCSTR szEnc, long IsReturnBase64) {
    return OpenText(szEnc, kTxtBase64Failed, IsReturnBase64 != 0, nullptr, kTxtBase64Failed, Opening(m_pCrypto));
}

BSTR CcryptoctlCtrl::DecryptData(LPCSTR szEnc) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    return DecryptDataEx(szEnc, m_pCrypto->OutputDataType);
}

BSTR CcryptoctlCtrl::EncryptFileEx(LPCSTR szSrcFile, LPCSTR szEvpFile, long lEncType, LPCSTR EncryptAlgo) {
    if (AsyncMode()) {
        std::string path;
        if (AsyncFront(szSrcFile, path))
            Handover(m_pCrypto->SubjectIdentifierType == 1 ? 19 : 4, [&](CTransact& t) {
                t.m_strFirst = path;
                t.m_bPathPicked = Empty(szSrcFile);
                t.m_strSecond = Str(szEvpFile);
                t.m_nEncType = static_cast<std::int32_t>(lEncType);
                t.m_strCipherOid = Str(EncryptAlgo);
            });
        return nullptr;
    }
    // The recipients are named as SubjectIdentifierType says, as in the worker's operations.
    return MakeFromFile(szSrcFile, szEvpFile, kTxtBase64DecodeFailed, Envelope(m_pCrypto, lEncType, EncryptAlgo),
                        [=, this](const std::string& path, bool pageGiven, BSTR& result) {
                            return EncryptFilePieces(path, pageGiven, szEvpFile, lEncType, EncryptAlgo, result);
                        });
}

bool CcryptoctlCtrl::EncryptFilePieces(const std::string& path, bool pageGiven, LPCSTR szEvpFile, long lEncType,
                                       LPCSTR EncryptAlgo, BSTR& result) {
    return MessageFilePieces(path, pageGiven, szEvpFile, kTxtBase64DecodeFailed,
                             [&](std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                 const std::function<bool(std::uint64_t)>& sized, const CCryptMessage::PieceSink& out) {
                                 return m_pCrypto->EncryptMessagePieces(length, feed, sized, out,
                                                                        static_cast<int>(lEncType), EncryptAlgo,
                                                                        m_pCrypto->SubjectIdentifierType);
                             },
                             result);
}

BSTR CcryptoctlCtrl::DecryptFile(LPCSTR szEvpFile, LPCSTR szSrcFile) {
    if (AsyncMode()) return OpenFileLater(5, szEvpFile, szSrcFile, 0);
    return OpenFile(szEvpFile, szSrcFile, Opening(m_pCrypto), [=, this](const std::string& path, bool pageGiven, BSTR& result) {
        return OpenEnvelopePieces(path, pageGiven, szSrcFile, nullptr, result);
    });
}

BSTR CcryptoctlCtrl::DecryptDataToFile(LPCSTR szBase64Data, LPCSTR szSrcFile) {
    if (AsyncMode()) return OpenTextLater(6, szBase64Data, szSrcFile, 0);
    const bool base64 = m_pCrypto != nullptr && m_pCrypto->OutputDataType != 0;
    return OpenText(szBase64Data, kTxtCipherTextDecodeFailed, base64, szSrcFile, kTxtBase64DecodeFailed,
                    Opening(m_pCrypto));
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
    return MakeFromText(szSrc, kTxtBase64DecodeFailed, [=, this](const Bytes& data, std::uint32_t* n) {
        return SignEnvelope(data, nEncCertType, SignAlgo, EncryptAlgo, IsAddSignCert, IsAddTime, pPin, n);
    });
}

BSTR CcryptoctlCtrl::SignEnvData(LPCSTR szSrc) {
    return SignEnvDataEx(szSrc, kServerEncType, kMd5, kDes3, 1, 0, "");
}

BSTR CcryptoctlCtrl::VfyDecDataEx(LPCSTR szEnc, long nSignCertIndex) {
    const bool base64 = m_pCrypto != nullptr && m_pCrypto->OutputDataType != 0;
    return OpenText(szEnc, kTxtBase64DecodeFailed, base64, nullptr, kTxtBase64DecodeFailed,
                    Verifying(m_pCrypto, nSignCertIndex));
}

BSTR CcryptoctlCtrl::VfyDecData(LPCSTR szEnc) { return VfyDecDataEx(szEnc, -1); }

BSTR CcryptoctlCtrl::SignEncFileEx(LPCSTR szSrcFile, LPCSTR szEvpFile, long EncType, LPCSTR SignAlgo,
                                   LPCSTR EncryptAlgo, long IsAddSignCert, long IsAddTime, LPCSTR pPin) {
    if (AsyncMode()) {
        std::string path;
        if (AsyncFront(szSrcFile, path))
            Handover(m_pCrypto->SubjectIdentifierType == 1 ? 20 : 7, [&](CTransact& t) {
                t.m_strFirst = path;
                t.m_bPathPicked = Empty(szSrcFile);
                t.m_strSecond = Str(szEvpFile);
                t.m_nEncType = static_cast<std::int32_t>(EncType);
                t.m_strHashOid = Str(SignAlgo);
                t.m_strCipherOid = Str(EncryptAlgo);
                t.m_nCertFlag = static_cast<std::int32_t>(IsAddSignCert);
                t.m_nTimeFlag = static_cast<std::int32_t>(IsAddTime);
                t.m_strPin = Str(pPin);
            });
        return nullptr;
    }
    return MakeFromFile(
        szSrcFile, szEvpFile, kTxtBase64Failed,
        [=, this](const Bytes& data, std::uint32_t* n) {
            return SignEnvelope(data, EncType, SignAlgo, EncryptAlgo, IsAddSignCert, IsAddTime, pPin, n);
        },
        [=, this](const std::string& path, bool pageGiven, BSTR& result) {
            return SignEncFilePieces(path, pageGiven, szEvpFile, EncType, SignAlgo, EncryptAlgo, IsAddSignCert,
                                     IsAddTime, pPin, result);
        });
}

bool CcryptoctlCtrl::SignEncFilePieces(const std::string& path, bool pageGiven, LPCSTR szEvpFile, long EncType,
                                       LPCSTR SignAlgo, LPCSTR EncryptAlgo, long IsAddSignCert, long IsAddTime,
                                       LPCSTR pPin, BSTR& result) {
    result = nullptr;
    // The time stamp's request hashes the data whole.
    if (IsAddTime == 2) return false;
    return MessageFilePieces(path, pageGiven, szEvpFile, kTxtBase64Failed,
                             [&](std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                 const std::function<bool(std::uint64_t)>& sized, const CCryptMessage::PieceSink& out) {
                                 return m_pCrypto->SignEncryptMessagePieces(
                                     length, feed, sized, out, 0, static_cast<int>(EncType), SignAlgo,
                                     IsAddSignCert != 0 ? 1 : 0, IsAddTime != 0 ? 1 : 0, EncryptAlgo, pPin,
                                     m_pCrypto->SubjectIdentifierType);
                             },
                             result);
}

BSTR CcryptoctlCtrl::SignEncFile(LPCSTR szSrcFile, LPCSTR szEvpFile) {
    return SignEncFileEx(szSrcFile, szEvpFile, kServerEncType, kMd5, kDes3, 1, 0, "");
}

BSTR CcryptoctlCtrl::VfyDecFileEx(LPCSTR szEvpFile, LPCSTR szSrcFile, long nSignCertIndex) {
    if (AsyncMode()) return OpenFileLater(8, szEvpFile, szSrcFile, nSignCertIndex);
    return OpenFile(szEvpFile, szSrcFile, Verifying(m_pCrypto, nSignCertIndex),
                    [=, this](const std::string& path, bool pageGiven, BSTR& result) {
                        return OpenEnvelopePieces(path, pageGiven, szSrcFile, &nSignCertIndex, result);
                    });
}

BSTR CcryptoctlCtrl::VfyDecFile(LPCSTR szEvpFile, LPCSTR szSrcFile) { return VfyDecFileEx(szEvpFile, szSrcFile, -1); }

BSTR CcryptoctlCtrl::VfyDecDataToFileEx(LPCSTR szBase64Data, LPCSTR szSrcFile, long nSignCertIndex) {
    if (AsyncMode()) return OpenTextLater(9, szBase64Data, szSrcFile, nSignCertIndex);
    const bool base64 = m_pCrypto != nullptr && m_pCrypto->OutputDataType != 0;
    return OpenText(szBase64Data, kTxtCipherTextDecodeFailed, base64, szSrcFile, kTxtBase64DecodeFailed,
                    Verifying(m_pCrypto, nSignCertIndex));
}
