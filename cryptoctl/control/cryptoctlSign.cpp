// CcryptoctlCtrl: the script methods for digests, MACs, raw signatures and PKCS#7 signed
// messages, the signer's serial number and signing time of a message, and the Base64 file
// converters. Each is a thin front over the engine (or the cipher object for MACs): it checks
// its arguments, chooses the encodings and leaves the outcome in the error record. They run on
// the page's thread. A text result's length in the system code page becomes ReadDataLength on
// success; a failure leaves it as it was (MacData empties it first).
//
// Paths that a page gives are confined to the drive folders (vort::MapPageFilePath): a refused
// path fails as a file that cannot be opened would, before anything is read or written.
#include "cryptoctlCtrl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

#include "CryptoCtrlErrors.h"
#include "Transact.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/QV_Cipher.h"
#include "cryptoClass/QV_SymKeyApp.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoClass/stdFileStream.h"
#include "vort/MachineRoot.h"

using namespace cryptoctl;
using vort::com::AnsiFromBstr;

namespace {

using Bytes = std::vector<unsigned char>;

// This text and the next differ only in the closing mark. MacData gives this one for a null
// algorithm, VerifyMacData gives the other for a null or an empty one, so a page can tell them
// apart by the exact bytes.
constexpr const char kTxtMacAlgoNull[] = "摘要算法为空!";
constexpr const char kTxtMacAlgoEmpty[] = "摘要算法为空";
// VerifySignEx reports this form and VerifySign the one with the closing mark; the code,
// kDataInvalid, is the same for both.
constexpr const char kTxtContentDiffers[] = "返回数据与原文数据不一致";
constexpr const char kTxtContentDiffersBang[] = "返回数据与原文数据不一致!";
constexpr const char kTxtSigningTimeFailed[] = "获得签名数据的签名时间失败";
constexpr const char kTxtInputFileEmpty[] = "输入文件为空";
constexpr const char kTxtOutputFileEmpty[] = "输出文件为空";
// What a file that cannot be opened gives: the stream's code and text.
constexpr const char kTxtFileNotOpen[] = "Count_IN() -> 文件还没有打开 is_open()";
// ConvertFile gives this, with kException, for a source path the page may not name. A refused
// target gets kParam and the create-file text instead.
constexpr const char kTxtOpenFailed[] = "打开文件失败 E_THROW_EXCEPT";
constexpr const char kMd5[] = "1.2.840.113549.2.5";

bool Empty(LPCSTR text) { return text == nullptr || text[0] == 0; }
// Counts bytes, not characters: a two-byte GBK character adds 2. Null counts as 0, so a length can
// be taken before or after the null test.
std::uint32_t Len(LPCSTR text) { return text != nullptr ? static_cast<std::uint32_t>(strlen(text)) : 0; }

// The host path of a path a page gave; false when the page may not name it.
bool PagePath(LPCSTR path, std::string& host) {
    // The path is turned to UTF-8 before it is mapped, and host is meant for use only after a true
    // result.
    return vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(path), host);
}

}  // namespace

// Turns a null text or a zero length into a null result without touching ReadDataLength, so
// callers may pass an engine's answer straight in. It records no error itself: the step that
// failed must have done so.
BSTR CcryptoctlCtrl::TextResult(const char* text, std::size_t length) {
    if (text == nullptr || length == 0) return nullptr;
    SetDataLength(static_cast<std::int32_t>(length));
    return MakeResultString(text, static_cast<long>(length));
}

// Gives the bytes a page's text stands for: the text as it is when InputDataType is 0, otherwise
// its Base64 decoding. Callers refuse an empty text first. On false the error is already recorded,
// so a caller only has to return, using RecordedCode() where it needs the number.
bool CcryptoctlCtrl::PageText(LPCSTR text, Bytes& out) {
    const std::uint32_t n = Len(text);
    if (m_pCrypto->InputDataType == 0) {
        out.assign(text, text + n);
        return true;
    }
    if (CVORT_CryptoCtrl::Base64Decode(text, n, out)) return true;
    Fail(kBase64, kTxtBase64DecodeFailed);
    return false;
}

// ---- Digests ----------------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::HashData(LPCSTR sSourceData, LPCSTR HashAlgo) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(sSourceData)) return Fail(kParam, kTxtParam), nullptr;
    std::string digest;
    // The text goes to the engine undecoded, unlike in MacData, which runs it through PageText
    // first. HashAlgo is not tested here either, so the engine gets a null or empty one as the
    // page gave it.
    if (m_pCrypto->HashData(sSourceData, Len(sSourceData), &digest, 1, HashAlgo) != 0) return nullptr;
    return TextResult(digest.data(), digest.size());
}

long CcryptoctlCtrl::VerifyHashData(LPCSTR sSourceData, LPCSTR sHashData, LPCSTR HashAlgo) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(sSourceData) || Empty(sHashData) || Empty(HashAlgo)) return Fail(kParam, kTxtParam);
    // The engine's code goes back to the script unchanged, so the return value and the error
    // record come from the same call.
    return m_pCrypto->VerifyHashData(sSourceData, Len(sSourceData), sHashData, Len(sHashData), 1, HashAlgo);
}

// Reads a whole file for the methods that need it in one block. The bytes come from the caller's
// stream, so callers declare the stream beside the pointer and keep it in scope until the engine
// has finished. On false, *data may not be used and *code holds the failure; on true, *code is
// left untouched.
bool CcryptoctlCtrl::ReadPageFile(LPCSTR path, stdFileStream& stream, const char** data, std::uint32_t* length,
                                  std::int32_t* code) {
    *data = nullptr;
    *length = 0;
    // A path the page may not name, and a file that cannot be opened, fail before the stream
    // is asked, with the text the stream gives for a file it has not opened.
    std::string host;
    // The order matters: PagePath fills host, and only then may stat and access look at it. The
    // regular-file test turns away folders and devices, and also pipes, on which an open could
    // wait for a writer.
    struct stat st {};
    if (!PagePath(path, host) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(host.c_str(), R_OK) != 0) {
        *code = Fail(kDataInvalid, kTxtFileNotOpen);
        return false;
    }
    unsigned n = 0;
    *data = stream.ReadFileData(&n, host.c_str(), 0, 0);
    // A null pointer and a zero length are both failures, so callers never see an empty block. The
    // stream's code and text are carried into the error record, and the record's answer becomes
    // the code; without a record the code is kParam.
    if (*data == nullptr || n == 0) {
        // An empty file leaves the stream without a text: the record refuses it and stays empty.
        const std::string text = stream.GetErrorMsg();
        *code = m_pError != nullptr
                    ? static_cast<std::int32_t>(m_pError->GetUserLastError(text.c_str(), static_cast<std::uint32_t>(stream.GetErrorCode())))
                    : kParam;
        return false;
    }
    *length = n;
    return true;
}

// Takes one of two routes. A readable raw file goes through the engine piece by piece, so its size
// does not decide the memory needed. Everything else falls through to ReadPageFile, which also
// records the error for a refused or missing path, so the first route needs no error handling for
// those.
BSTR CcryptoctlCtrl::HashFile(LPCSTR sSourceFile, LPCSTR HashAlgo) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(sSourceFile) || Empty(HashAlgo)) return Fail(kParam, kTxtParam), nullptr;
    std::string digest;
    std::string host;
    struct stat st {};
    // Raw data is hashed in pieces as it is read; Base64 text (and an empty file, which the whole
    // read refuses) goes the whole way.
    if (m_pCrypto->InputDataType == 0 && PagePath(sSourceFile, host) && ::stat(host.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= 0xffffffffu &&
        ::access(host.c_str(), R_OK) == 0) {
        // The tests above leave a size from 1 to 0xffffffff here. A file of 4294967295 bytes still
        // takes this route; one byte more goes to the whole read below.
        const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
        const auto feed = [&](const qvcipher::DigestHash& hash) {
            // Starts as true so that a read that fails before the first piece counts as a read
            // failure and not as a refusal by the hash.
            bool hashed = true;
            const bool read = CVORT_CryptoCtrl::ReadFilePieces(host, length, [&](const unsigned char* p, std::uint32_t n) {
                // The assignment is intended: the value answers the reader and is also kept, so
                // that the two ways of stopping can be told apart afterwards.
                return hashed = hash(p, n);
            });
            // False only when reading failed while the hash had accepted every piece it was given.
            // If the hash refused a piece, read may be false but hashed is false too, and the feed
            // answers true, so the refusal is not passed on as a read error.
            return read || !hashed;
        };
        if (m_pCrypto->HashPieces(length, feed, &digest, 1, HashAlgo) != 0) return nullptr;
        return TextResult(digest.data(), digest.size());
    }
    stdFileStream stream;
    const char* data = nullptr;
    std::uint32_t n = 0;
    std::int32_t code = 0;
    // The code is dropped because a text method can only answer null; the script finds the reason
    // in the error record.
    if (!ReadPageFile(sSourceFile, stream, &data, &n, &code)) return nullptr;
    if (m_pCrypto->HashData(data, n, &digest, 1, HashAlgo) != 0) return nullptr;
    return TextResult(digest.data(), digest.size());
}

// Reads the file in one block whatever InputDataType is, then follows the same engine call as
// VerifyHashData. A file that cannot be read returns the read's code, not a mismatch.
long CcryptoctlCtrl::VerifyHashFile(LPCSTR sSourceFile, LPCSTR sHashData, LPCSTR HashAlgo) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(sSourceFile) || Empty(sHashData) || Empty(HashAlgo)) return Fail(kParam, kTxtParam);
    stdFileStream stream;
    const char* data = nullptr;
    std::uint32_t n = 0;
    std::int32_t code = 0;
    if (!ReadPageFile(sSourceFile, stream, &data, &n, &code)) return code;
    return m_pCrypto->VerifyHashData(data, n, sHashData, Len(sHashData), 1, HashAlgo);
}

// ---- MACs -------------------------------------------------------------------------------------------

std::int32_t CcryptoctlCtrl::MacChecks() {
    // Engine, key and cipher object are tested in this order, so the first one missing decides the
    // code. MacData only asks whether the result is zero, while VerifyMacData hands it to the
    // script.
    if (!HaveEngine()) return kNoCipherObjects;
    if (m_pSymKey == nullptr || !m_pSymKey->IsInitialised()) return Fail(kKeyNotInitialized, kTxtKeyNotInitialized);
    if (m_pCipher == nullptr) return Fail(kNoSymCipher, kTxtNoSymCipher);
    return 0;
}

BSTR CcryptoctlCtrl::MacData(LPCSTR sSourceData, BSTR HashAlgo) {
    EmptyError();
    SetDataLength(0);
    if (MacChecks() != 0) return nullptr;
    // A missing algorithm is refused here; an empty one by the cipher object.
    if (HashAlgo == nullptr) return Fail(kParam, kTxtMacAlgoNull), nullptr;
    // Held in a local because the cipher object is given a pointer into it further down.
    const std::string algo = AnsiFromBstr(HashAlgo);
    if (Empty(sSourceData)) return Fail(kParam, kTxtParam), nullptr;
    Bytes data;
    if (!PageText(sSourceData, data)) return nullptr;
    std::uint32_t n = 0;
    const char* mac = m_pCipher->GenerateMac(&n, reinterpret_cast<char*>(data.data()),
                                             static_cast<std::uint32_t>(data.size()), m_pSymKey, algo.c_str());
    // No error is recorded at this point; what the cipher object left in the record stands.
    if (mac == nullptr || n == 0) return nullptr;
    std::string text;
    // The MAC comes back as Base64 whatever OutputDataType says, which is the form VerifyMacData
    // expects for sMacData.
    if (!CVORT_CryptoCtrl::Base64Encode(reinterpret_cast<const unsigned char*>(mac), n, text))
        return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    return TextResult(text.data(), text.size());
}

long CcryptoctlCtrl::VerifyMacData(LPCSTR sSourceData, LPCSTR sMacData, LPCSTR HashAlgo) {
    EmptyError();
    if (const std::int32_t code = MacChecks(); code != 0) return code;
    if (Empty(HashAlgo)) return Fail(kParam, kTxtMacAlgoEmpty);
    if (Empty(sSourceData) || Empty(sMacData)) return Fail(kParam, kTxtParam);
    Bytes data, mac;
    // PageText answers only yes or no, so the number for the script is read back from the record
    // it has just filled.
    if (!PageText(sSourceData, data)) return RecordedCode();
    // InputDataType governs the source alone; the MAC is decoded from Base64 in both cases.
    if (!CVORT_CryptoCtrl::Base64Decode(sMacData, Len(sMacData), mac)) return Fail(kBase64, kTxtBase64DecodeFailed);
    return m_pCipher->VerifyMac(reinterpret_cast<char*>(data.data()), static_cast<std::uint32_t>(data.size()),
                                reinterpret_cast<char*>(mac.data()), static_cast<std::uint32_t>(mac.size()), m_pSymKey,
                                HashAlgo);
}

// ---- Raw signatures ---------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::SignHash(LPCSTR SourceData, LPCSTR HashAlgo, LPCSTR pPin) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(SourceData) || Empty(HashAlgo)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    const char* text = m_pCrypto->SignHash(SourceData, Len(SourceData), &n, 0, HashAlgo, pPin);
    // n is used only when a text came back; a null text becomes length 0 and so a null result,
    // with ReadDataLength unchanged.
    return TextResult(text, text != nullptr ? n : 0);
}

long CcryptoctlCtrl::VerifySignHash(LPCSTR SourceData, LPCSTR SignHashData, LPCSTR HashAlgo, long nCertIndex) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(SourceData) || Empty(SignHashData) || Empty(HashAlgo)) return Fail(kParam, kTxtParam);
    // The certificate index is not checked against the slot count here; the engine gets it as the
    // page gave it.
    return m_pCrypto->VerifySignHash(SourceData, Len(SourceData), SignHashData, Len(SignHashData),
                                     static_cast<int>(nCertIndex), HashAlgo);
}

BSTR CcryptoctlCtrl::SignHashFile(LPCSTR sSourceFile, LPCSTR HashAlgo, LPCSTR pPin) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(sSourceFile) || Empty(HashAlgo)) return Fail(kParam, kTxtParam), nullptr;
    stdFileStream stream;
    const char* data = nullptr;
    std::uint32_t length = 0;
    std::int32_t code = 0;
    if (!ReadPageFile(sSourceFile, stream, &data, &length, &code)) return nullptr;
    std::uint32_t n = 0;
    // The same engine call and settings as in SignHash, with the file's bytes in place of the
    // text. The stream must still be alive here, since data came from it.
    const char* text = m_pCrypto->SignHash(data, length, &n, 0, HashAlgo, pPin);
    return TextResult(text, text != nullptr ? n : 0);
}

long CcryptoctlCtrl::VerifySignHashFile(LPCSTR sSourceFile, LPCSTR SignHashData, LPCSTR HashAlgo, long nCertIndex) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(sSourceFile) || Empty(SignHashData) || Empty(HashAlgo)) return Fail(kParam, kTxtParam);
    stdFileStream stream;
    const char* data = nullptr;
    std::uint32_t length = 0;
    std::int32_t code = 0;
    // A failed read returns its own code before any signature is looked at.
    if (!ReadPageFile(sSourceFile, stream, &data, &length, &code)) return code;
    return m_pCrypto->VerifySignHash(data, length, SignHashData, Len(SignHashData), static_cast<int>(nCertIndex),
                                     HashAlgo);
}

BSTR CcryptoctlCtrl::SignFromHash(LPCSTR HashData, LPCSTR HashAlgo, LPCSTR pPin) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(HashData) || Empty(HashAlgo)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    // Runs as SignHash does except for the engine method called, which is given HashData in place
    // of the source. The text is passed on undecoded.
    const char* text = m_pCrypto->SignFromHash(HashData, Len(HashData), &n, 0, HashAlgo, pPin);
    return TextResult(text, text != nullptr ? n : 0);
}

long CcryptoctlCtrl::VerifySignFromHash(LPCSTR HashData, LPCSTR SignHashData, LPCSTR HashAlgo, long nCertIndex) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(HashData) || Empty(SignHashData) || Empty(HashAlgo)) return Fail(kParam, kTxtParam);
    return m_pCrypto->VerifySignFromHash(HashData, Len(HashData), SignHashData, Len(SignHashData),
                                         static_cast<int>(nCertIndex), HashAlgo);
}

// ---- Signed messages --------------------------------------------------------------------------------

BSTR CcryptoctlCtrl::SignDataEx(LPCSTR szSrc, LPCSTR SignAlgo, long IsAddSignCert, long IsAddSrcData,
                                LPCSTR szInnerOid, long IsAddTime, LPCSTR pPin) {
    // The source is decoded by PageText, signed by one of two engine methods, and the binary
    // message is returned as Base64 whatever OutputDataType says.
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szSrc)) return Fail(kParam, kTxtParam), nullptr;
    const int addCert = IsAddSignCert != 0 ? 1 : 0;
    // The sense is turned round: the page says whether to include the source, the engine is told
    // whether to leave it out. IsAddSrcData 0 gives detached 1; 1, or any other non-zero value,
    // gives detached 0.
    const int detached = IsAddSrcData == 0 ? 1 : 0;
    Bytes data;
    if (!PageText(szSrc, data)) return nullptr;
    // An empty OID is passed as null, so a page that gives "" and one that gives nothing get the
    // same message. SignData relies on this.
    const char* inner = Empty(szInnerOid) ? nullptr : szInnerOid;
    std::uint32_t n = 0;
    const unsigned char* der = nullptr;
    // Only the exact value 2 asks for the time-stamped form. 0 signs without a time, and any other
    // value, such as 1 or 3, is passed on as 1.
    if (IsAddTime != 2) {
        der = m_pCrypto->SignMessage(&n, data.data(), static_cast<std::uint32_t>(data.size()), 0, addCert, SignAlgo,
                                     inner, IsAddTime != 0 ? 1 : 0, detached, pPin);
    } else {
        // A time stamp over the data first, then the token's form of the message.
        der = m_pCrypto->SignMessageStamped(&n, data.data(), static_cast<std::uint32_t>(data.size()), 0, addCert,
                                            SignAlgo, inner, detached, pPin);
    }
    if (der == nullptr || n == 0) return nullptr;
    std::string text;
    if (!CVORT_CryptoCtrl::Base64Encode(der, n, text)) return Fail(kBase64, kTxtBase64Failed), nullptr;
    return TextResult(text.data(), text.size());
}

BSTR CcryptoctlCtrl::SignData(LPCSTR szSrc) {
    EmptyError();
    // Tested before the engine is, so an empty source without an engine is reported here as a
    // parameter error. SignDataEx, called directly, would stop at the engine check first.
    if (Empty(szSrc)) return Fail(kParam, kTxtParam), nullptr;
    // Fixed choices for the short form: MD5, certificate and source included, no inner OID, no
    // signing time and an empty PIN.
    return SignDataEx(szSrc, kMd5, 1, 1, "", 0, "");
}

// Returns the signed content, not a code. With a source given, the message must both verify and
// carry or match that source; without one, the message has to hold its own content.
BSTR CcryptoctlCtrl::VerifySignEx(LPCSTR szSrc, LPCSTR szSign, long nCertIndex) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(szSign)) return Fail(kParam, kTxtParam), nullptr;
    Bytes message, source;
    if (!CVORT_CryptoCtrl::Base64Decode(szSign, Len(szSign), message)) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    if (!Empty(szSrc) && !PageText(szSrc, source)) return nullptr;
    const int index = static_cast<int>(nCertIndex);
    const auto length = static_cast<std::uint32_t>(message.size());
    std::uint32_t n = 0;
    const unsigned char* content = nullptr;
    if (!source.empty()) {
        content = m_pCrypto->VerifyDetachedSignedMessage(message.data(), length, source.data(),
                                                         static_cast<std::uint32_t>(source.size()), index, &n);
        // The message may hold its content although the page also sent the source, so a failed
        // detached check is followed by the ordinary one. VerifySign tries the two in the opposite
        // order.
        if (content == nullptr) content = m_pCrypto->VerifySignedMessage(message.data(), length, index, &n);
        if (content == nullptr) return nullptr;
        // The lengths are compared first, so memcmp never reads past the shorter buffer: 10 bytes
        // of content against a 12-byte source fail without it. A valid signature over other
        // content is refused too.
        if (n != source.size() || memcmp(content, source.data(), n) != 0)
            return Fail(kDataInvalid, kTxtContentDiffers), nullptr;
    } else {
        content = m_pCrypto->VerifySignedMessage(message.data(), length, index, &n);
        if (content == nullptr) return nullptr;
    }
    // OutputDataType 0 returns the content's bytes as text; any other value returns them as
    // Base64. The length recorded is that of the returned text, not of the content.
    if (m_pCrypto->OutputDataType == 0) return TextResult(reinterpret_cast<const char*>(content), n);
    std::string text;
    if (!CVORT_CryptoCtrl::Base64Encode(content, n, text)) return Fail(kDataInvalid, kTxtBase64DecodeFailed), nullptr;
    return TextResult(text.data(), text.size());
}

// Answers 0 for success and otherwise a code. Unlike VerifySignEx it takes no certificate index
// and passes -1 to the engine.
long CcryptoctlCtrl::VerifySign(LPCSTR szSrc, LPCSTR szSign) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(szSign)) return Fail(kParam, kTxtParam);
    Bytes message, source;
    if (!CVORT_CryptoCtrl::Base64Decode(szSign, Len(szSign), message)) return Fail(kBase64, kTxtBase64DecodeFailed);
    if (!Empty(szSrc) && !PageText(szSrc, source)) return RecordedCode();
    const auto length = static_cast<std::uint32_t>(message.size());
    std::uint32_t n = 0;
    const unsigned char* content = m_pCrypto->VerifySignedMessage(message.data(), length, -1, &n);
    // A detached message has no content of its own, so no content or zero bytes leads to a second
    // try with the page's source. Without a source nothing is left to check against.
    if (content == nullptr || n == 0) {
        if (source.empty()) return -1;
        content = m_pCrypto->VerifyDetachedSignedMessage(message.data(), length, source.data(),
                                                         static_cast<std::uint32_t>(source.size()), -1, &n);
        // This -1 is returned without a call to Fail, so the record keeps what the engine left
        // there.
        if (content == nullptr) return -1;
    }
    // Applies after either check. A message that verifies with its own content still fails when
    // the page's source differs from it.
    if (!source.empty() && (n != source.size() || memcmp(content, source.data(), n) != 0))
        return Fail(kDataInvalid, kTxtContentDiffersBang);
    return 0;
}

BSTR CcryptoctlCtrl::ReturnSignerCertSN(LPCSTR pbBase64SignedMessage) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(pbBase64SignedMessage)) return Fail(kParam, kTxtParam), nullptr;
    std::uint32_t n = 0;
    // The message is passed on as Base64 text, without decoding it here as the verifying methods
    // do.
    const char* text = m_pCrypto->ReturnSignerCertSN(&n, pbBase64SignedMessage, Len(pbBase64SignedMessage));
    return TextResult(text, text != nullptr ? n : 0);
}

BSTR CcryptoctlCtrl::ReturnSigningTime(LPCSTR pbBase64SignedMessage) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(pbBase64SignedMessage)) return Fail(kParam, kTxtParam), nullptr;
    FILETIME time{};
    const std::int32_t code = m_pCrypto->ReturnSigningTime(pbBase64SignedMessage, Len(pbBase64SignedMessage), &time);
    // The engine's code is kept, but the text is the same for every cause.
    if (code != 0) return Fail(code, kTxtSigningTimeFailed), nullptr;
    // The stored time is UTC and is given as it is.
    SYSTEMTIME t{};
    // The conversion can fail for a value outside the range a FILETIME may hold, so a zero code
    // above does not yet guarantee a printable time.
    if (!FileTimeToSystemTime(&time, &t)) return Fail(kDataInvalid, kTxtSigningTimeFailed), nullptr;
    // Each field is padded with zeros and fractions of a second are dropped: 7 hours, 8 minutes, 9
    // seconds print as 07:08:09. With a four-digit year the text is 19 bytes long, which becomes
    // ReadDataLength.
    const std::string text =
        Format("%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return TextResult(text.data(), text.size());
}

// ---- Base64 file converters -------------------------------------------------------------------------

long CcryptoctlCtrl::ConvertFile(LPCSTR source, LPCSTR target, bool toBase64) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(source)) return Fail(kParam, kTxtInputFileEmpty);
    if (Empty(target)) return Fail(kParam, kTxtOutputFileEmpty);
    std::string host;
    // host serves only to test the two paths and is overwritten by the second; the engine is given
    // the page's own paths.
    if (!PagePath(source, host)) return Fail(kException, kTxtOpenFailed);
    if (!PagePath(target, host)) return Fail(kParam, kTxtCreateOpenFailed);
    // The checks come before the handover, so an empty or refused path is reported by this call in
    // both modes.
    if (AsyncMode()) {
        // The binary file is the first text, the Base64 file the second.
        return Handover(toBase64 ? 13 : 14, [&](CTransact& t) {
            // For Base64ToBinFile the page's arguments change places: with source a.txt and target
            // b.bin, the first text is b.bin and the second a.txt.
            t.m_strFirst = toBase64 ? source : target;
            t.m_strSecond = toBase64 ? target : source;
        });
    }
    return toBase64 ? m_pCrypto->BinToBase64File(source, target) : m_pCrypto->Base64ToBinFile(source, target);
}

long CcryptoctlCtrl::BinToBase64File(LPCSTR sBinFile, LPCSTR sBase64File) { return ConvertFile(sBinFile, sBase64File, true); }

long CcryptoctlCtrl::Base64ToBinFile(LPCSTR sBase64File, LPCSTR sBinFile) {
    // The Base64 file is the source here, so the empty-input text refers to it and the
    // empty-output text to the binary file.
    return ConvertFile(sBase64File, sBinFile, false);
}
