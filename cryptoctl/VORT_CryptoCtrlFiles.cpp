// CVORT_CryptoCtrl: the engine's file reader, its confirming writer and the Base64 file
// converters. Paths are texts of the system code page, as every text of the engine; they are
// turned into UTF-8 and mapped into the machine root before they reach the file system.
//
// The reader opens for reading only, so that a read-only file can be read. The writer replaces a
// file through a temporary file beside it that is synced and renamed over it (the file keeps its
// permissions), so a write that fails half-way leaves the old file whole. In the ask-once mode
// the user's one answer holds for the later writes, "不覆写" included, until the page sets the
// mode again.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"
#include "stdMessageBox.h"

#include "cryptoClass/stdBase64MS.h"
#include "cryptoClass/stdFileStream.h"

#include "vort/MachineRoot.h"
#include "vort/StateFile.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ios>
#include <vector>

using namespace cryptoctl;

namespace {

// A new file is made readable by all and writable by its owner, as a file stream makes it under
// the usual umask.
constexpr unsigned kNewFileMode = 0644;

}  // namespace

std::string CVORT_CryptoCtrl::PathToUtf8(const char* ansiPath) {
    if (ansiPath == nullptr || ansiPath[0] == 0) return std::string();
    const int length = static_cast<int>(strlen(ansiPath));
    const int n = MultiByteToWideChar(CP_ACP, 0, ansiPath, length, nullptr, 0);
    if (n <= 0) return std::string();
    std::vector<WCHAR> wide(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, ansiPath, length, wide.data(), n);
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    if (m <= 0) return std::string();
    std::string out(static_cast<std::size_t>(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
    return out;
}

unsigned char* CVORT_CryptoCtrl::ReadFileData(const char* path, std::uint32_t* length) {
    ClearError();
    FreeTemp();
    if (path == nullptr || path[0] == 0) {
        Fail(kParam, kTxtFileNameEmpty);
        return nullptr;
    }
    stdFileStream stream;
    if (stream.Open(vort::MapPath(PathToUtf8(path)), std::ios::in | std::ios::binary) != 0) {
        const std::string reason = stream.GetErrorMsg();
        Fail(stream.GetErrorCode(), reason.c_str());
        return nullptr;
    }
    unsigned n = 0;
    const char* data = stream.Read(&n, 0, 0);
    if (data == nullptr || n == 0) {
        // An empty file leaves the stream without a code of its own.
        const int code = stream.GetErrorCode();
        Fail(code != 0 ? code : kDataInvalid, kTxtReadFileFailed);
        return nullptr;
    }
    return reinterpret_cast<unsigned char*>(SetResult(data, n, length));
}

// ---- The confirming writer -------------------------------------------------------------------------

bool CVORT_CryptoCtrl::ConfirmOverwrite(const char* path) {
    // ConfirmWriteFile 1 asks; OnlyOneConfirmWriteFile 0 asks every time, 1 once, others never.
    if (ConfirmWriteFile != 1) return true;
    if (m_nOnlyOneConfirmWriteFile != 0 && m_nOnlyOneConfirmWriteFile != 1) return true;
    if (m_nOnlyOneConfirmWriteFile == 1 && m_bWriteConfirmed) return m_bOverwriteAllowed;
    XMSGBOXPARAMS params;
    params.szCustomButtons = kTxtOverwriteButtons;
    // No time-out: the question stays until one of its buttons is pressed; a run that cannot
    // show it (headless, no scripted answer) refuses the write.
    const int answer = CustomButtonMessageBox(nullptr, Format(kFmtOverwriteQuestion, path).c_str(),
                                              kTxtOverwriteCaption, 0, &params);
    const bool allowed = answer == IDCUSTOM1;
    m_bWriteConfirmed = m_nOnlyOneConfirmWriteFile != 0;
    m_bOverwriteAllowed = allowed;
    return allowed;
}

namespace {

std::size_t g_pieceSize = 4u << 20;

bool CannotCreate(int err) { return err == EACCES || err == ENOENT || err == ENOTDIR || err == EROFS || err == EPERM; }

}  // namespace

std::size_t CVORT_CryptoCtrl::FilePieceSize() { return g_pieceSize; }

void CVORT_CryptoCtrl::SetFilePieceSize(std::size_t bytes) { g_pieceSize = bytes > 0 ? bytes : 1; }

bool CVORT_CryptoCtrl::ReadFilePieces(const std::string& hostPath, std::uint64_t length,
                                      const std::function<bool(const unsigned char* data, std::uint32_t n)>& piece) {
    std::FILE* f = std::fopen(hostPath.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, g_pieceSize)));
    bool ok = true;
    for (std::uint64_t left = length; ok && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        ok = std::fread(buffer.data(), 1, n, f) == n && piece(buffer.data(), static_cast<std::uint32_t>(n));
        left -= n;
    }
    std::fclose(f);
    return ok;
}

// ---- Files walked in pieces -------------------------------------------------------------------------

namespace {

std::function<void(int)> g_walkHook;

}  // namespace

void CVORT_CryptoCtrl::PieceWalks::SetWalkHook(std::function<void(int walk)> hook) { g_walkHook = std::move(hook); }

CVORT_CryptoCtrl::PieceWalks::~PieceWalks() {
    if (fd_ >= 0) ::close(fd_);
}

bool CVORT_CryptoCtrl::PieceWalks::Open(const std::string& hostPath) {
    if (fd_ >= 0) ::close(fd_);
    walks_ = 0;
    fd_ = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool CVORT_CryptoCtrl::PieceWalks::ReadAt(std::uint64_t offset, void* out, std::size_t length) {
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    for (std::size_t got = 0; got < length;) {
        const ssize_t n = ::pread(fd_, static_cast<unsigned char*>(out) + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool CVORT_CryptoCtrl::PieceWalks::Pieces(std::uint64_t offset, std::uint64_t length,
                                          const CCryptMessage::PieceSink& sink, void* digest) {
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    EVP_MD_CTX* md = digest != nullptr ? EVP_MD_CTX_new() : nullptr;
    bool ok = digest == nullptr || (md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, g_pieceSize)));
    for (std::uint64_t at = 0; ok && at < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, buffer.size()));
        ok = ReadAt(offset + at, buffer.data(), n) && (md == nullptr || EVP_DigestUpdate(md, buffer.data(), n) == 1) &&
             sink(buffer.data(), n);
        at += n;
    }
    unsigned int n = 0;
    if (md != nullptr) ok = ok && EVP_DigestFinal_ex(md, static_cast<unsigned char*>(digest), &n) == 1 && n == 32;
    EVP_MD_CTX_free(md);
    return ok;
}

bool CVORT_CryptoCtrl::PieceWalks::Range(std::uint64_t offset, std::uint64_t length,
                                         const CCryptMessage::PieceSink& sink) {
    return Pieces(offset, length, sink, nullptr);
}

bool CVORT_CryptoCtrl::PieceWalks::Walk(const CCryptMessage::PieceSink& sink) {
    if (g_walkHook) g_walkHook(walks_);
    unsigned char digest[32];
    if (!Pieces(0, size_, sink, digest)) return false;
    if (walks_++ == 0) {
        std::memcpy(first_, digest, sizeof digest);
        return true;
    }
    return std::memcmp(first_, digest, sizeof digest) == 0;
}

// Base64Encode breaks its text into lines of 64 characters (48 bytes): blocks of whole lines, about
// a piece each, encoded one after the other and joined by CR LF give its text of the whole.
CVORT_CryptoCtrl::Base64Pieces::Base64Pieces(std::string& text, std::uint64_t length)
    : Base64Pieces([&text](const char* p, std::size_t n) { return text.append(p, n), true; }, length) {
    text.clear();
    text.reserve(static_cast<std::size_t>(TextLength(length)));
}

CVORT_CryptoCtrl::Base64Pieces::Base64Pieces(TextSink sink, std::uint64_t length)
    : sink_(std::move(sink)), block_(std::max<std::size_t>(48, g_pieceSize / 48 * 48)) {
    pending_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, block_)));
}

std::uint64_t CVORT_CryptoCtrl::Base64Pieces::TextLength(std::uint64_t n) {
    if (n == 0) return 0;
    const std::uint64_t chars = 4 * ((n + 2) / 3);
    return chars + 2 * ((chars + 63) / 64 - 1);
}

bool CVORT_CryptoCtrl::Base64Pieces::Add(const unsigned char* data, std::size_t n) {
    while (n > 0) {
        const std::size_t take = std::min(n, block_ - pending_.size());
        pending_.insert(pending_.end(), data, data + take);
        data += take;
        n -= take;
        if (pending_.size() == block_ && !Flush()) return false;
    }
    return true;
}

bool CVORT_CryptoCtrl::Base64Pieces::Flush() {
    if (pending_.empty()) return true;
    if (!Base64Encode(pending_.data(), pending_.size(), encoded_)) return false;
    if (started_ && !sink_("\r\n", 2)) return false;
    if (!sink_(encoded_.data(), encoded_.size())) return false;
    started_ = true;
    pending_.clear();
    return true;
}

bool CVORT_CryptoCtrl::Base64Pieces::Finish() { return Flush() && started_; }

std::int32_t CVORT_CryptoCtrl::CheckFileWrite(const char* path, std::string& host) {
    if (path == nullptr || path[0] == 0) return Fail(kParam, kTxtFileNameEmpty);
    host = vort::MapPath(PathToUtf8(path));
    struct stat st {};
    const bool exists = ::stat(host.c_str(), &st) == 0;
    // The existence test opens the file for reading and writing: a file that may not be written
    // is not asked about, and the write is refused as the stream refuses to open it.
    if (exists && (!S_ISREG(st.st_mode) || ::access(host.c_str(), R_OK | W_OK) != 0))
        return Fail(kParam, kTxtCreateOpenFailed);
    if (exists && !ConfirmOverwrite(path)) return Fail(kWriteRefused, kTxtWriteRefused);
    return 0;
}

std::int32_t CVORT_CryptoCtrl::BeginFileWrite(const char* path, vort::AtomicFileWriter& writer) {
    ClearError();
    std::string host;
    if (const std::int32_t code = CheckFileWrite(path, host)) return code;
    // A temporary file that cannot be made is a file that cannot be created.
    if (!writer.Open(host, kNewFileMode, vort::FileMode::KeepExisting)) {
        const int err = errno;
        return Fail(CannotCreate(err) ? kParam : kDataInvalid, CannotCreate(err) ? kTxtCreateOpenFailed : kTxtWriteFailed);
    }
    return 0;
}

std::int32_t CVORT_CryptoCtrl::EndFileWrite(vort::AtomicFileWriter& writer, std::uint64_t written) {
    if (written == 0) return Fail(kParam, kTxtWriteDataEmpty);
    if (!writer.Commit()) {
        const int err = errno;
        return Fail(CannotCreate(err) ? kParam : kDataInvalid, CannotCreate(err) ? kTxtCreateOpenFailed : kTxtWriteFailed);
    }
    return 0;
}

std::int32_t CVORT_CryptoCtrl::WriteFileData(const char* path, const unsigned char* data, std::uint32_t length) {
    ClearError();
    std::string host;
    if (const std::int32_t code = CheckFileWrite(path, host)) return code;
    if (data == nullptr || length == 0) return Fail(kParam, kTxtWriteDataEmpty);
    if (!vort::WriteFileAtomic(host, data, length, kNewFileMode, vort::FileMode::KeepExisting)) {
        // A temporary file that cannot be made is a file that cannot be created; the rest failed
        // while writing.
        const int err = errno;
        return Fail(CannotCreate(err) ? kParam : kDataInvalid, CannotCreate(err) ? kTxtCreateOpenFailed : kTxtWriteFailed);
    }
    return 0;
}

// ---- Base64 file converters -----------------------------------------------------------------------

std::int32_t CVORT_CryptoCtrl::BinToBase64File(const char* source, const char* target) {
    std::uint32_t n = 0;
    const unsigned char* bytes = ReadFileData(source, &n);
    if (bytes == nullptr) return RecordedCode();
    stdBase64MS b64;
    std::uint32_t textLength = 0;
    const char* text = b64.EncodeCert(bytes, n, &textLength, 0, CRYPT_STRING_BASE64);
    if (text == nullptr || textLength == 0) return Fail(kBase64, kTxtBinToBase64Failed);
    return WriteFileData(target != nullptr && target[0] != 0 ? target : source, reinterpret_cast<const unsigned char*>(text),
                         textLength);
}

std::int32_t CVORT_CryptoCtrl::Base64ToBinFile(const char* source, const char* target) {
    std::uint32_t n = 0;
    unsigned char* text = ReadFileData(source, &n);
    if (text == nullptr) return RecordedCode();
    stdBase64MS b64;
    std::int32_t length = 0;
    // Line ends are allowed; PEM lines are not Base64 and fail the decoding.
    const unsigned char* bytes = b64.DecodeCert(reinterpret_cast<char*>(text), n, &length, 0, CRYPT_STRING_BASE64);
    if (bytes == nullptr || length <= 0) return Fail(kBase64, kTxtBase64ToBinFailed);
    return WriteFileData(target != nullptr && target[0] != 0 ? target : source, bytes,
                         static_cast<std::uint32_t>(length));
}
