// CcryptoctlCtrl: the time-stamp methods (the request, the getters of the last time stamp, the
// authority's certificate) and the file forms of signing and verifying. They run on the page's
// thread.
//
// The file forms read a raw file in pieces: SignFileEx walks it for the signature and again for
// the content the message carries, VerifySignFileEx hashes the content as it reads it, and the
// Base64 text (or content) that goes to the page is the one whole copy. A Base64 input file, the
// time-stamp form and a message not laid out in definite lengths are read whole. A
// path a page gives is confined to the drive folders (vort::MapPageFilePath): a refused path
// fails as an unreadable file does, before anything is read or written; a path the user chose in
// the file dialog is taken as chosen. Output files go through the engine's confirming writer.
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
#include "cryptoClass/stdFileStream.h"
#include "vort/MachineRoot.h"

using namespace cryptoctl;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char kTxtReadSourceFailed[] = "读取原文文件数据失败";
constexpr const char kTxtReadSignedFailed[] = "读取签名文件数据失败";
constexpr const char kTxtChooseFile[] = "选择文件窗口";
constexpr const char kFileFilter[] = "All Files(*.*)\0*.*\0";

bool Empty(LPCSTR text) { return text == nullptr || text[0] == 0; }
std::uint32_t Len(LPCSTR text) { return text != nullptr ? static_cast<std::uint32_t>(strlen(text)) : 0; }

}  // namespace

bool cryptoctl::OpenFilePieces(const std::string& path, bool pageGiven, CVORT_CryptoCtrl::PieceWalks& file) {
    const std::string utf8 = CVORT_CryptoCtrl::PathToUtf8(path.c_str());
    std::string host;
    if (pageGiven && !vort::MapPageFilePath(utf8, host)) return false;
    host = vort::MapPath(utf8);
    return file.Open(host) && file.size() != 0 && file.size() <= 0xFFFFFFFFu;
}

namespace {

// The page's text of a made message, filled in place: Make gives it its final length (false when
// that cannot be had), Put the next characters, Release hands it over.
class MessageText {
public:
    MessageText() = default;
    MessageText(const MessageText&) = delete;
    MessageText& operator=(const MessageText&) = delete;
    ~MessageText() { SysFreeString(b_); }
    std::uint64_t length() const { return length_; }
    bool whole() const { return filled_ == length_; }
    OLECHAR at(std::uint64_t i) const { return b_[i]; }
    bool Make(std::uint64_t units) {
        if (units > 0x7FFFFFF0u / sizeof(OLECHAR)) return false;
        SysFreeString(b_);
        b_ = SysAllocStringLen(nullptr, static_cast<UINT>(units));
        length_ = b_ != nullptr ? units : 0;
        filled_ = 0;
        return b_ != nullptr;
    }
    // Base64 is ASCII: one unit per character, as the page's conversion gives it.
    bool Put(const char* p, std::size_t n) {
        if (b_ == nullptr || n > length_ - filled_) return false;
        for (std::size_t i = 0; i < n; ++i) b_[filled_ + i] = static_cast<OLECHAR>(static_cast<unsigned char>(p[i]));
        filled_ += n;
        return true;
    }
    BSTR Release() {
        BSTR made = b_;
        b_ = nullptr;
        return made;
    }

private:
    BSTR b_ = nullptr;
    std::uint64_t length_ = 0;
    std::uint64_t filled_ = 0;
};

}  // namespace

// ---- Time stamps ------------------------------------------------------------------------------------

long CcryptoctlCtrl::RequestTimeStamp(LPCSTR sUrl, LPCSTR sData, LPCSTR szHashAlgorithmOID) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(sUrl) || Empty(sData) || Empty(szHashAlgorithmOID)) return Fail(kParam, kTxtParam);
    if (AsyncMode()) {
        // The URL becomes the only server once the worker has taken the operation.
        return Handover(12, [&](CTransact& t) {
            t.m_strFirst = sData;
            t.m_strHashOid = szHashAlgorithmOID;
            m_pCrypto->SetTimeStampUrl(sUrl);
        });
    }
    m_pCrypto->SetTimeStampUrl(sUrl);
    // The page's text as it stands, whatever InputDataType says.
    return m_pCrypto->RequestTimeStamp(reinterpret_cast<const unsigned char*>(sData), Len(sData), szHashAlgorithmOID);
}

BSTR CcryptoctlCtrl::TimeStampText(int which) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    const std::string& text = m_pCrypto->GetTimeStampText(static_cast<CVORT_CryptoCtrl::TimeStampText>(which));
    return MakeResultString(text.data(), static_cast<long>(text.size()));
}

BSTR CcryptoctlCtrl::GetTimeStampVersion() { return TimeStampText(CVORT_CryptoCtrl::kTsVersion); }
BSTR CcryptoctlCtrl::GetTimeStampTimeStr() { return TimeStampText(CVORT_CryptoCtrl::kTsTime); }
BSTR CcryptoctlCtrl::GetTimeStampSerialNumber() { return TimeStampText(CVORT_CryptoCtrl::kTsSerialNumber); }
BSTR CcryptoctlCtrl::GetTimeStampMessageImprint() { return TimeStampText(CVORT_CryptoCtrl::kTsMessageImprint); }
BSTR CcryptoctlCtrl::GetTimeStampToken() { return TimeStampText(CVORT_CryptoCtrl::kTsToken); }
BSTR CcryptoctlCtrl::GetTimeStampSrcHash() { return TimeStampText(CVORT_CryptoCtrl::kTsSrcHash); }
BSTR CcryptoctlCtrl::GetTimeStampSrcAlgo() { return TimeStampText(CVORT_CryptoCtrl::kTsSrcAlgo); }

long CcryptoctlCtrl::ViewTimeStampCertWnd() {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->ViewTimeStampCert();
}

// ---- Files ------------------------------------------------------------------------------------------

bool CcryptoctlCtrl::InputFilePath(LPCSTR given, std::string& path) {
    if (!Empty(given)) {
        path = given;
        return true;
    }
    stdFileStream dialog;
    std::string chosen;
    if (dialog.ShowFileDialog(&chosen, 1, "", std::string(kFileFilter, sizeof kFileFilter), kTxtChooseFile, "") != 0 ||
        chosen.empty()) {
        Fail(kParam, kTxtParam);
        return false;
    }
    path = chosen;
    return true;
}

bool CcryptoctlCtrl::ReadWholeFile(const std::string& path, bool pageGiven, const char* failText, bool base64,
                                   Bytes& out) {
    std::string host;
    if (pageGiven && !vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(path.c_str()), host)) {
        Fail(kDataInvalid, failText);
        return false;
    }
    std::uint32_t n = 0;
    const unsigned char* data = m_pCrypto->ReadFileData(path.c_str(), &n);
    if (data == nullptr || n == 0) {
        Fail(kDataInvalid, failText);
        return false;
    }
    SetDataLength(static_cast<std::int32_t>(n));
    if (base64) {
        const bool decoded = CVORT_CryptoCtrl::Base64Decode(reinterpret_cast<const char*>(data), n, out);
        m_pCrypto->FreeTemp();
        if (!decoded) {
            Fail(kBase64, kTxtBase64DecodeFailed);
            return false;
        }
        return true;
    }
    out.assign(data, data + n);
    m_pCrypto->FreeTemp();
    return true;
}

std::int32_t CcryptoctlCtrl::WritePageFile(LPCSTR path, const void* data, std::size_t length) {
    std::string host;
    if (!vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(path), host)) return Fail(kParam, kTxtCreateOpenFailed);
    return m_pCrypto->WriteFileData(path, static_cast<const unsigned char*>(data), static_cast<std::uint32_t>(length));
}

BSTR CcryptoctlCtrl::SignFileEx(LPCSTR szSrcFile, LPCSTR szEvpFile, LPCSTR SignAlgo, long IsAddSignCert,
                                long IsAddTime, LPCSTR pPin) {
    if (AsyncMode()) {
        std::string path;
        if (AsyncFront(szSrcFile, path))
            Handover(1, [&](CTransact& t) {
                t.m_strFirst = path;
                t.m_bPathPicked = Empty(szSrcFile);
                t.m_strSecond = Str(szEvpFile);
                t.m_strHashOid = Str(SignAlgo);
                t.m_nCertFlag = static_cast<std::int32_t>(IsAddSignCert);
                t.m_nTimeFlag = static_cast<std::int32_t>(IsAddTime);
                t.m_strPin = Str(pPin);
            });
        return nullptr;
    }
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::string path;
    if (!InputFilePath(szSrcFile, path)) return nullptr;
    BSTR streamed = nullptr;
    if (SignFilePieces(path, PageGiven(szSrcFile), szEvpFile, SignAlgo, IsAddSignCert, IsAddTime, pPin, streamed))
        return streamed;
    std::string text;
    {
        Bytes content;
        if (!ReadWholeFile(path, PageGiven(szSrcFile), kTxtReadSourceFailed, m_pCrypto->InputDataType != 0, content))
            return nullptr;
        if (content.empty()) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
        const int addCert = IsAddSignCert != 0 ? 1 : 0;
        const auto n = static_cast<std::uint32_t>(content.size());
        std::uint32_t derLength = 0;
        const unsigned char* der =
            IsAddTime == 2
                ? m_pCrypto->SignMessageStamped(&derLength, content.data(), n, 0, addCert, SignAlgo, nullptr, 0, pPin)
                : m_pCrypto->SignMessage(&derLength, content.data(), n, 0, addCert, SignAlgo, nullptr,
                                         IsAddTime != 0 ? 1 : 0, 0, pPin);
        if (der == nullptr || derLength == 0) return nullptr;
        // The content is not needed past the signature.
        Bytes().swap(content);
        if (!CVORT_CryptoCtrl::Base64Encode(der, derLength, text)) return Fail(kBase64, kTxtBase64Failed), nullptr;
        SetDataLength(static_cast<std::int32_t>(text.size()));
        if (!Empty(szEvpFile)) {
            const std::int32_t written = m_pCrypto->OutputDataType == 0 ? WritePageFile(szEvpFile, der, derLength)
                                                                        : WritePageFile(szEvpFile, text.data(), text.size());
            if (written != 0) return nullptr;
        }
        m_pCrypto->FreeTemp();
    }
    return MakeResultString(text.data(), static_cast<long>(text.size()));
}

bool CcryptoctlCtrl::SignFilePieces(const std::string& path, bool pageGiven, LPCSTR szEvpFile, LPCSTR SignAlgo,
                                    long IsAddSignCert, long IsAddTime, LPCSTR pPin, BSTR& result) {
    result = nullptr;
    if (IsAddTime == 2) return false;
    return MessageFilePieces(path, pageGiven, szEvpFile, kTxtBase64Failed,
                             [&](std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                 const std::function<bool(std::uint64_t)>& sized, const CCryptMessage::PieceSink& out) {
                                 return m_pCrypto->SignMessagePieces(length, feed, sized, out, 0, IsAddSignCert != 0 ? 1 : 0,
                                                                     SignAlgo, IsAddTime != 0 ? 1 : 0, 0, pPin);
                             },
                             result);
}

bool CcryptoctlCtrl::MessageFilePieces(const std::string& path, bool pageGiven, LPCSTR outFile,
                                       const char* encodeFailText, const PieceMaker& make, BSTR& result) {
    result = nullptr;
    if (m_pCrypto->InputDataType != 0) return false;
    CVORT_CryptoCtrl::PieceWalks file;
    if (!OpenFilePieces(path, pageGiven, file)) return false;
    SetDataLength(static_cast<std::int32_t>(file.size()));

    const bool derFile = !Empty(outFile) && m_pCrypto->OutputDataType == 0;
    // The page's text is the one whole copy: made at its final length once the message's length
    // is known, and filled as the message is encoded.
    MessageText text;
    std::unique_ptr<CVORT_CryptoCtrl::Base64Pieces> base64;
    vort::AtomicFileWriter writer;
    std::uint64_t written = 0;
    const auto feed = [&](const CCryptMessage::PieceSink& sink) {
        bool taken = true;
        if (file.Walk([&](const unsigned char* p, std::size_t n) { return taken = sink(p, n); })) return true;
        // The file's own failure (a short read, bytes other than the first walk's) is a read failure.
        if (taken) Fail(kDataInvalid, kTxtReadSourceFailed);
        return false;
    };
    // The output file opened (its question asked) as the whole form's writer does.
    const auto openOutput = [&] {
        std::string target;
        if (!vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(outFile), target))
            return Fail(kParam, kTxtCreateOpenFailed), false;
        return m_pCrypto->BeginFileWrite(outFile, writer) == 0;
    };
    // Once the message's length is known (the signature made, the recipients' keys wrapped): the
    // text, ReadDataLength, and the DER file opened, as the whole form does once the message is made.
    const auto sized = [&](std::uint64_t total) {
        if (!text.Make(CVORT_CryptoCtrl::Base64Pieces::TextLength(total))) return Fail(kBase64, encodeFailText), false;
        base64 = std::make_unique<CVORT_CryptoCtrl::Base64Pieces>(
            [&](const char* p, std::size_t n) { return text.Put(p, n); }, total);
        SetDataLength(static_cast<std::int32_t>(text.length()));
        return !derFile || openOutput();
    };
    const auto out = [&](const unsigned char* p, std::size_t n) {
        if (!base64->Add(p, n)) return Fail(kBase64, encodeFailText), false;
        if (!derFile || n == 0) return true;
        // A failed write leaves the writer's errno: its commit gives the whole form's code.
        if (!writer.Write(p, n)) return m_pCrypto->EndFileWrite(writer, 1), false;
        written += n;
        return true;
    };
    if (make(file.size(), feed, sized, out) != 0) return true;
    if (!base64->Finish() || !text.whole()) return Fail(kBase64, encodeFailText), true;
    if (derFile && m_pCrypto->EndFileWrite(writer, written) != 0) return true;
    // The text file is written once the text is whole, as the whole form writes it.
    if (!derFile && !Empty(outFile)) {
        if (!openOutput()) return true;
        std::string piece;
        for (std::uint64_t at = 0; at < text.length();) {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(text.length() - at, CVORT_CryptoCtrl::FilePieceSize()));
            piece.resize(n);
            for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>(text.at(at + i));
            if (!writer.Write(piece.data(), n)) return m_pCrypto->EndFileWrite(writer, 1), true;
            at += n;
        }
        if (m_pCrypto->EndFileWrite(writer, text.length()) != 0) return true;
    }
    m_pCrypto->FreeTemp();
    result = text.Release();
    return true;
}

BSTR CcryptoctlCtrl::VerifiedContent(const Bytes& message, LPCSTR szSrcFile, long nSignCertIndex) {
    std::string text;
    {
        std::uint32_t n = 0;
        const unsigned char* content = m_pCrypto->VerifySignedMessage(
            message.data(), static_cast<std::uint32_t>(message.size()), static_cast<int>(nSignCertIndex), &n);
        if (content == nullptr || n == 0) return nullptr;
        if (m_pCrypto->OutputDataType == 0) {
            text.assign(reinterpret_cast<const char*>(content), n);
        } else if (!CVORT_CryptoCtrl::Base64Encode(content, n, text)) {
            return Fail(kBase64, kTxtBase64Failed), nullptr;
        }
        m_pCrypto->FreeTemp();
    }
    // A write that fails or is refused leaves its code, and the content is still returned.
    if (!Empty(szSrcFile)) WritePageFile(szSrcFile, text.data(), text.size());
    SetDataLength(static_cast<std::int32_t>(text.size()));
    return MakeResultString(text.data(), static_cast<long>(text.size()));
}

BSTR CcryptoctlCtrl::VerifySignFileEx(LPCSTR szEvpFile, LPCSTR szSrcFile, long nSignCertIndex) {
    if (AsyncMode()) {
        std::string path;
        if (AsyncFront(szEvpFile, path))
            Handover(2, [&](CTransact& t) {
                t.m_strSecond = path;
                t.m_bPathPicked = Empty(szEvpFile);
                t.m_strFirst = Str(szSrcFile);
                t.m_nSignerIndex = static_cast<std::int32_t>(nSignCertIndex);
            });
        return nullptr;
    }
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::string path;
    if (!InputFilePath(szEvpFile, path)) return nullptr;
    BSTR streamed = nullptr;
    if (VerifyFilePieces(path, PageGiven(szEvpFile), szSrcFile, nSignCertIndex, streamed)) return streamed;
    Bytes message;
    if (!ReadWholeFile(path, PageGiven(szEvpFile), kTxtReadSignedFailed, m_pCrypto->InputDataType != 0, message))
        return nullptr;
    return VerifiedContent(message, szSrcFile, nSignCertIndex);
}

bool CcryptoctlCtrl::VerifyFilePieces(const std::string& path, bool pageGiven, LPCSTR szSrcFile, long nSignCertIndex,
                                      BSTR& result) {
    result = nullptr;
    if (m_pCrypto->InputDataType != 0) return false;
    CVORT_CryptoCtrl::PieceWalks file;
    if (!OpenFilePieces(path, pageGiven, file)) return false;
    SetDataLength(static_cast<std::int32_t>(file.size()));

    const bool base64 = m_pCrypto->OutputDataType != 0;
    std::string text;
    std::unique_ptr<CVORT_CryptoCtrl::Base64Pieces> encoder;
    std::uint64_t contentLength = 0;
    const auto read = [&](std::uint64_t at, void* out, std::size_t n) {
        return file.ReadAt(at, out, n) || (Fail(kDataInvalid, kTxtReadSignedFailed), false);
    };
    const auto range = [&](std::uint64_t at, std::uint64_t n, const CCryptMessage::PieceSink& sink) {
        bool taken = true;
        if (file.Range(at, n, [&](const unsigned char* p, std::size_t k) { return taken = sink(p, k); })) return true;
        if (taken) Fail(kDataInvalid, kTxtReadSignedFailed);
        return false;
    };
    const auto sized = [&](std::uint64_t n) {
        contentLength = n;
        if (base64) encoder = std::make_unique<CVORT_CryptoCtrl::Base64Pieces>(text, n);
        else text.reserve(static_cast<std::size_t>(n));
        return true;
    };
    const auto content = [&](const unsigned char* p, std::size_t n) {
        if (!base64) return text.append(reinterpret_cast<const char*>(p), n), true;
        return encoder->Add(p, n) || (Fail(kBase64, kTxtBase64Failed), false);
    };
    bool whole = false;
    const std::int32_t code = m_pCrypto->VerifySignedMessagePieces(file.size(), read, range, sized, content,
                                                                   static_cast<int>(nSignCertIndex), whole);
    if (whole) return false;
    // An empty content gives no text and no error, as the whole form.
    if (code != 0 || contentLength == 0) return true;
    if (base64 && !encoder->Finish()) return Fail(kBase64, kTxtBase64Failed), true;
    // A write that fails or is refused leaves its code, and the content is still returned.
    if (!Empty(szSrcFile)) WritePageFile(szSrcFile, text.data(), text.size());
    SetDataLength(static_cast<std::int32_t>(text.size()));
    result = vort::com::BstrFromAnsi(text.c_str());
    return true;
}

BSTR CcryptoctlCtrl::VerifySignDataToFile(LPCSTR szBase64Data, LPCSTR szSrcFile, long nSignCertIndex) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szBase64Data)) return Fail(kParam, kTxtParam), nullptr;
    if (AsyncMode()) {
        Handover(3, [&](CTransact& t) {
            t.m_strSecond = Str(szBase64Data);
            t.m_strFirst = Str(szSrcFile);
            t.m_nSignerIndex = static_cast<std::int32_t>(nSignCertIndex);
        });
        return nullptr;
    }
    // Always Base64, whatever InputDataType says.
    Bytes message;
    if (!CVORT_CryptoCtrl::Base64Decode(szBase64Data, Len(szBase64Data), message))
        return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    return VerifiedContent(message, szSrcFile, nSignCertIndex);
}
