// EFile: wraps a file for signers and recipients into an "ENCFILE" BSON container of version
// "20000" and opens such containers again. Key operations are the page's KeyStore objects', called
// by name; this object does the container, the SM4-CBC content encryption, the signers' time
// stamps and the bookkeeping of both lists.
//
// Signer and recipient entries are BSON documents stored with the array type, under the keys
// "0", "1", ... of their list; the lists are kept here as the entries' bytes in order and written
// into the container by ComposeEFile.
//
// Files are large and travel as Base64 in BSTRs of 8/3 their size, so the object keeps the file
// and the container (which carries the ciphertext) as bytes only: the file's bytes while it is a
// source, the container's document alone once a container is opened. Base64 texts are written
// straight into the BSTR handed out or to the key store, and the decrypted content is made again
// from the ciphertext each time it is asked for, never kept beside it.
#include <windows.h>
#include <shlobj.h>
#include <wininet.h>

#include <bson/bson.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "FileBytes.h"
#include "KeyCtlTypeLib.h"
#include "KeyStoreHelpers.h"
#include "ModuleSettings.h"
#include "SealTimeStamp.h"
#include "keyctl/SM4Cbc.h"
#include "tokenapi/keyaccess/SM4.h"

namespace keyctl {

namespace {

// Status values.
constexpr LONG kNotVerified = -1;
constexpr LONG kStreamEmpty = -1;
constexpr LONG kFileNotOpened = 0x40000001;
constexpr LONG kNotBson = 0x40000002;
constexpr LONG kNoSignature = 0x40000003;
constexpr LONG kNoContainerToSave = 0x40000004;
constexpr LONG kEntryWithoutSignature = 0x40000007;
constexpr LONG kHoldsPlainContent = 0x40000009;
constexpr LONG kNotDecrypted = 0x4000000a;
constexpr LONG kHoldsContainer = 0x4000000b;
constexpr LONG kNotContainer = 0x4000000c;
constexpr LONG kNoRecipients = 0x4000000d;
constexpr LONG kNoContainerToVerify = 0x40000010;
constexpr LONG kNoKeyStore = 0x40000011;
// A KeyStore method that could not be called at all.
constexpr LONG kCallFailed = -1;

constexpr LONG kModeSource = 1;
constexpr LONG kVerifyBase64Data = 2;  // VerifyData's opt: the data is given as Base64

constexpr char kHeader[] = "ENCFILE";
constexpr char kVersion[] = "20000";
constexpr char kMark[] = "20170710";
constexpr char kBrowseTitle[] = "从下面选择文件或文件夹:";
constexpr char kAgent[] = "WinInet";
constexpr DWORD kPiece = 1024;

// An owned BSON document (bson_t's alignment keeps it out of std::unique_ptr's template).
class BsonPtr {
public:
    BsonPtr() = default;
    explicit BsonPtr(bson_t* doc) : doc_(doc) {}
    BsonPtr(BsonPtr&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
    BsonPtr& operator=(BsonPtr&& other) noexcept {
        if (this != &other) reset(other.doc_), other.doc_ = nullptr;
        return *this;
    }
    ~BsonPtr() { reset(); }
    void reset(bson_t* doc = nullptr) {
        if (doc_ != nullptr) bson_destroy(doc_);
        doc_ = doc;
    }
    bson_t* get() const { return doc_; }
    bson_t* operator->() const { return doc_; }
    explicit operator bool() const { return doc_ != nullptr; }

private:
    bson_t* doc_ = nullptr;
};
using Bytes = std::vector<unsigned char>;

std::string Base64Of(const uint8_t* data, size_t length) {
    std::string text;
    EncodeBase64Text(data, static_cast<long>(length), text);
    return text;
}

// The whole document parses: every element, nested ones included.
BsonPtr ParseDocument(const Bytes& raw) {
    if (raw.empty()) return BsonPtr();
    BsonPtr doc(bson_new_from_data(raw.data(), raw.size()));
    size_t offset = 0;
    if (!doc || !bson_validate(doc.get(), BSON_VALIDATE_NONE, &offset)) return BsonPtr();
    return doc;
}

// A binary value of the document (or of an entry); false when absent or of another type.
bool FindBinary(const bson_t* doc, const char* key, const uint8_t** data, uint32_t* length) {
    bson_iter_t it;
    if (doc == nullptr || !bson_iter_init(&it, doc) || !bson_iter_find(&it, key) || !BSON_ITER_HOLDS_BINARY(&it))
        return false;
    bson_subtype_t subtype;
    bson_iter_binary(&it, &subtype, length, data);
    return true;
}
// A binary value as a view; empty when absent or of another type.
struct BinaryView {
    const uint8_t* data = nullptr;
    size_t length = 0;
};
BinaryView Binary(const bson_t* doc, const char* key) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!FindBinary(doc, key, &data, &length)) return {};
    return {data, length};
}
bool HasKey(const bson_t* doc, const char* key) {
    bson_iter_t it;
    return doc != nullptr && bson_iter_init(&it, doc) && bson_iter_find(&it, key);
}
std::string BinaryBase64(const bson_t* doc, const char* key) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    return FindBinary(doc, key, &data, &length) ? Base64Of(data, length) : std::string();
}

// The entries "0", "1", ... of a list element, as far as they follow each other.
bool ReadList(const bson_t* doc, const char* key, std::vector<Bytes>& entries) {
    entries.clear();
    bson_iter_t it;
    if (doc == nullptr || !bson_iter_init(&it, doc) || !bson_iter_find(&it, key)) return false;
    if (!BSON_ITER_HOLDS_ARRAY(&it) && !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_ARRAY(&it)) bson_iter_array(&it, &length, &data);
    else bson_iter_document(&it, &length, &data);
    bson_t list;
    if (!bson_init_static(&list, data, length)) return true;
    for (size_t i = 0;; ++i) {
        bson_iter_t entry;
        const std::string name = std::to_string(i);
        if (!bson_iter_init(&entry, &list) || !bson_iter_find(&entry, name.c_str())) break;
        if (!BSON_ITER_HOLDS_ARRAY(&entry) && !BSON_ITER_HOLDS_DOCUMENT(&entry)) break;
        if (BSON_ITER_HOLDS_ARRAY(&entry)) bson_iter_array(&entry, &length, &data);
        else bson_iter_document(&entry, &length, &data);
        entries.emplace_back(data, data + length);
    }
    return true;
}

void AppendBinary(bson_t* doc, const char* key, const uint8_t* data, size_t length) {
    bson_append_binary(doc, key, -1, BSON_SUBTYPE_BINARY, data, static_cast<uint32_t>(length));
}
void AppendBinary(bson_t* doc, const char* key, const Bytes& bytes) { AppendBinary(doc, key, bytes.data(), bytes.size()); }
void AppendText(bson_t* doc, const char* key, const std::string& text) {
    AppendBinary(doc, key, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void AppendList(bson_t* doc, const char* key, const std::vector<Bytes>& entries) {
    bson_t list = BSON_INITIALIZER;
    for (size_t i = 0; i < entries.size(); ++i) {
        bson_t entry;
        if (!bson_init_static(&entry, entries[i].data(), entries[i].size())) continue;
        // An entry's keys are letters: written as an array through a child, which is not
        // checked for numbered keys as bson_append_array checks its argument.
        bson_t child;
        bson_append_array_begin(&list, std::to_string(i).c_str(), -1, &child);
        bson_concat(&child, &entry);
        bson_append_array_end(&list, &child);
    }
    bson_append_array(doc, key, -1, &list);
    bson_destroy(&list);
}

Bytes DocumentBytes(const bson_t* doc) {
    const uint8_t* data = bson_get_data(doc);
    return Bytes(data, data + doc->len);
}

// The document of an entry kept in a list.
bool EntryOf(const std::vector<Bytes>& entries, LONG index, bson_t* entry) {
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return false;
    const Bytes& bytes = entries[static_cast<size_t>(index)];
    return bson_init_static(entry, bytes.data(), bytes.size());
}

// SM4-CBC encryption with padding under key ‖ IV (32 bytes).
bool Sm4CbcEncrypt(const unsigned char keyIv[32], const Bytes& input, Bytes& output) {
    sm4_context sm4;
    SM4SetEncryptKey(&sm4, keyIv);
    output.assign(input.size() + 16, 0);
    long length = static_cast<long>(output.size());
    const int rc = SM4CbcPad(sm4.sk, 1, keyIv + 16, input.data(), static_cast<long>(input.size()), output.data(),
                             &length);
    OPENSSL_cleanse(&sm4, sizeof sm4);
    if (rc != SM4CBC_OK) {
        output.clear();
        return false;
    }
    output.resize(static_cast<size_t>(length));
    return true;
}

// SM4-CBC decryption of a ciphertext under key ‖ IV, in pieces. The pad is judged as SM4CbcPad
// judges it: by the last byte alone, 1 to 16.
class Sm4CbcReader {
public:
    Sm4CbcReader(const unsigned char keyIv[32], const uint8_t* cipher, size_t length)
        : keyIv_(keyIv), cipher_(cipher), length_(length) {}

    // The plain length, from the last block alone; false when the ciphertext is empty, no whole
    // number of blocks, or its pad is bad.
    bool PlainLength(size_t* plain) const {
        if (length_ == 0 || length_ % 16 != 0) return false;
        const unsigned char* chain = length_ > 16 ? cipher_ + length_ - 32 : keyIv_ + 16;
        unsigned char last[16];
        if (!Run(chain, cipher_ + length_ - 16, 16, last)) return false;
        const unsigned pad = last[15];
        OPENSSL_cleanse(last, sizeof last);
        if (pad < 1 || pad > 16) return false;
        *plain = length_ - pad;
        return true;
    }

    // Hands the plain bytes to sink(data, n) in pieces; false when the ciphertext does not open.
    template <class Sink>
    bool Decrypt(Sink sink) const {
        size_t plain = 0;
        if (!PlainLength(&plain)) return false;
        std::vector<unsigned char> piece(kPieceBytes);
        bool opened = true;
        for (size_t at = 0; opened && at < length_; at += kPieceBytes) {
            const size_t n = std::min(kPieceBytes, length_ - at);
            const unsigned char* chain = at == 0 ? keyIv_ + 16 : cipher_ + at - 16;
            opened = Run(chain, cipher_ + at, n, piece.data());
            if (opened && at < plain) sink(piece.data(), std::min(n, plain - at));
        }
        OPENSSL_cleanse(piece.data(), piece.size());
        return opened;
    }

private:
    static constexpr size_t kPieceBytes = 1 << 20;

    bool Run(const unsigned char* iv, const unsigned char* in, size_t n, unsigned char* out) const {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int got = 0;
        const bool ok = c != nullptr && EVP_DecryptInit_ex(c, EVP_sm4_cbc(), nullptr, keyIv_, iv) == 1 &&
                        EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                        EVP_DecryptUpdate(c, out, &got, in, static_cast<int>(n)) == 1 && static_cast<size_t>(got) == n;
        EVP_CIPHER_CTX_free(c);
        return ok;
    }

    const unsigned char* keyIv_;
    const uint8_t* cipher_;
    size_t length_;
};

// The whole body of an http or https URL, fetched from the server, in pieces of 1,024 bytes. A
// reply other than 200 gives nothing, and so does a body in which a piece holds "<html>" (an
// error or log-in page in place of the file) or one longer than the download bound (the page
// chose the URL: reading stops at the bound).
Bytes Download(const std::string& url) {
    const size_t limit = DownloadLimit();
    Bytes body;
    HINTERNET session = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (session == nullptr) return body;
    HINTERNET file = InternetOpenUrlA(session, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    DWORD status = 0, size = sizeof status;
    if (file != nullptr &&
        HttpQueryInfoA(file, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) &&
        status == 200) {
        char piece[kPiece];
        DWORD got = 0;
        while (InternetReadFile(file, piece, kPiece, &got) && got > 0) {
            if (std::string(piece, got).find("<html>") != std::string::npos) {
                body.clear();
                break;
            }
            if (got > limit - body.size()) {
                body.clear();
                break;
            }
            body.insert(body.end(), piece, piece + got);
        }
    }
    InternetCloseHandle(session);
    return body;
}

// The path the user chooses in the shell's folder browser (files included); empty on Cancel.
std::string BrowseForFile() {
    HMODULE shell32 = LoadLibraryA("shell32.dll");
    if (shell32 == nullptr) return {};
    auto browse = reinterpret_cast<PFNSHBROWSEFORFOLDERA>(GetProcAddress(shell32, "SHBrowseForFolderA"));
    auto pathOf = reinterpret_cast<PFNSHGETPATHFROMIDLISTA>(GetProcAddress(shell32, "SHGetPathFromIDListA"));
    if (browse == nullptr || pathOf == nullptr) return {};
    char name[MAX_PATH] = {};
    BROWSEINFOA info{};
    info.pszDisplayName = name;
    info.lpszTitle = kBrowseTitle;
    info.ulFlags = BIF_BROWSEINCLUDEFILES;
    PIDLIST_ABSOLUTE chosen = browse(&info);
    if (chosen == nullptr) return {};
    char path[MAX_PATH] = {};
    const BOOL ok = pathOf(chosen, path);
    CoTaskMemFree(chosen);
    return ok ? std::string(path) : std::string();
}

class CEFile : public ScriptObject<CEFile, IEFile, IID_IEFile> {
public:
    KEYCTL_OBJECT

    ~CEFile() override { ReleaseKeyStore(); }

    HRESULT STDMETHODCALLTYPE OpenStream(BSTR szFileB64, LONG bEfl, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szFileB64 == nullptr) return PutLong(kMissingArgument, pVal);
        mode_ = bEfl;
        if (SysStringLen(szFileB64) == 0) return PutLong(kStreamEmpty, pVal);
        // A source file signs the page's text as it was given (see Sign); a container's text is
        // read straight from the BSTR.
        if (mode_ == kModeSource) {
            sourceText_ = Ansi(szFileB64);
            raw_ = DecodeBase64Bytes(sourceText_);
        } else {
            sourceText_ = std::string();
            raw_ = DecodeBase64Bstr(szFileB64);
        }
        return PutLong(BuildState(), pVal);
    }

    HRESULT STDMETHODCALLTYPE Open(BSTR szFileName, LONG bEfl, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (szFileName == nullptr) return PutLong(kMissingArgument, pVal);
        mode_ = bEfl;
        const std::string name = Ansi(szFileName);
        Bytes bytes;
        if (name.find("http://") != std::string::npos || name.find("https://") != std::string::npos) {
            bytes = Download(name);
            if (bytes.empty()) return PutLong(kFileNotOpened, pVal);
        } else {
            // A page's path is confined to the drive folders; a file the user chose is read as chosen.
            const std::string path = name.empty() ? BrowseForFile() : name;
            const PathFrom from = name.empty() ? PathFrom::User : PathFrom::Page;
            if (path.empty() || ReadFileBytes(path, bytes, from) != FileRead::Ok) return PutLong(kFileNotOpened, pVal);
        }
        raw_ = std::move(bytes);
        sourceText_ = std::string();  // Sign encodes the bytes when it needs them
        if (mode_ == kModeSource) {
            const size_t slash = name.rfind('/');
            sourceName_ = slash == std::string::npos ? name : name.substr(slash + 1);
        }
        return PutLong(BuildState(), pVal);
    }

    HRESULT STDMETHODCALLTYPE SaveAsEFile(BSTR szFileName, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (!container_) return PutLong(kNoContainerToSave, pVal);
        const bool written = WriteFileBytes(Ansi(szFileName), bson_get_data(container_.get()), container_->len);
        return PutLong(written ? 0 : kFileNotOpened, pVal);
    }

    HRESULT STDMETHODCALLTYPE ComposeEFile(BSTR* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (!container_) return PutText("", pVal);
        // Sized for the whole document at once: growing it would copy the ciphertext again.
        size_t room = container_->len;
        for (const auto* list : {&signers_, &recipients_})
            for (const Bytes& entry : *list) room += entry.size() + 16;
        BsonPtr doc(bson_sized_new(room + 64));
        bson_copy_to_excluding_noinit(container_.get(), doc.get(), "a", "j", nullptr);
        AppendList(doc.get(), "a", signers_);
        AppendList(doc.get(), "j", recipients_);
        container_ = std::move(doc);
        *pVal = Base64Bstr(bson_get_data(container_.get()), container_->len);
        return *pVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE GetSourceEFile(BSTR* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        const BinaryView cipher = Cipher();
        if (cipher.length > 0) {
            size_t plain = 0;
            const Sm4CbcReader reader(openedKey_.data(), cipher.data, cipher.length);
            if (openedKey_.empty() || !reader.PlainLength(&plain)) return PutText("", pVal);
            bool opened = false;
            *pVal = Base64Bstr(plain, [&](Base64Encoder<OLECHAR>& encoder) {
                opened = reader.Decrypt([&](const unsigned char* data, size_t n) { encoder.Add(data, n); });
            });
            if (*pVal != nullptr && !opened) {
                SysFreeString(*pVal);
                return PutText("", pVal);
            }
        } else {
            const BinaryView b = PlainContent();
            *pVal = Base64Bstr(b.data, b.length);
        }
        return *pVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE SaveSourceEFile(BSTR szFileName, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        const Bytes bytes = SourceContent();
        if (bytes.empty()) return PutLong(kNotContainer, pVal);
        return PutLong(WriteFileBytes(Ansi(szFileName), bytes.data(), bytes.size()) ? 0 : kFileNotOpened, pVal);
    }

    HRESULT STDMETHODCALLTYPE IsSourceFileEncrypted(LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (mode_ != 0) return PutLong(kNotContainer, pVal);
        return PutLong(recipients_.empty() ? kNoRecipients : 0, pVal);
    }

    HRESULT STDMETHODCALLTYPE GetSignCertCount(LONG* pVal) override {
        return PutLong(static_cast<LONG>(signers_.size()), pVal);
    }
    HRESULT STDMETHODCALLTYPE GetSignCert(LONG index, BSTR* pVal) override {
        return PutText(EntryValue(signers_, index, "d"), pVal);
    }
    HRESULT STDMETHODCALLTYPE GetEncCertCount(LONG* pVal) override {
        return PutLong(static_cast<LONG>(recipients_.size()), pVal);
    }
    HRESULT STDMETHODCALLTYPE GetEncCert(LONG index, BSTR* pVal) override {
        return PutText(EntryValue(recipients_, index, "c"), pVal);
    }
    // Declared and never given a body.
    HRESULT STDMETHODCALLTYPE GetTSSign(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTSTime(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFileSize(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSign(LONG index, BSTR* pVal) override {
        return PutText(EntryValue(signers_, index, "k"), pVal);
    }

    HRESULT STDMETHODCALLTYPE Close(LONG* pVal) override {
        container_.reset();
        signers_.clear();
        recipients_.clear();
        raw_ = Bytes();
        rawIsBson_ = false;
        for (std::string* text : {&sourceText_, &sourceName_}) *text = std::string();
        OPENSSL_cleanse(contentKey_.data(), contentKey_.size());
        contentKey_.clear();
        OPENSSL_cleanse(openedKey_.data(), openedKey_.size());
        openedKey_.clear();
        plainFlag_ = false;
        ReleaseKeyStore();
        mode_ = 0;
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE Sign(IDispatch* KeyStore, BSTR szTsaUrl, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        tsaUrl_ = Ansi(szTsaUrl);
        if (KeyStore == nullptr) return PutLong(kNoKeyStore, pVal);
        // A source file signs its own bytes until it is encrypted; a container (or an encrypted
        // file) signs what it carries: the ciphertext, or else its plain content.
        const BinaryView cipher = Cipher();
        const bool source = mode_ == kModeSource && cipher.length == 0;
        BSTR data = nullptr;
        if (source) {
            data = sourceText_.empty() ? Base64Bstr(raw_.data(), raw_.size()) : vort::com::BstrFromAnsi(sourceText_.c_str());
        } else if (cipher.length > 0) {
            data = Base64Bstr(cipher.data, cipher.length);
        } else {
            const BinaryView b = Binary(container_.get(), "b");
            data = Base64Bstr(b.data, b.length);
        }
        std::string signature;
        if (CallStatus(KeyStore, u"SignDataEx", {BstrVariant(data)}) == 0) signature = CallText(KeyStore, u"GetSignData");
        if (signature.empty()) return PutLong(kNoSignature, pVal);

        if (source) {
            if (!container_) CreateContainer();
            if (!HasKey(container_.get(), "b")) {
                AppendBinary(container_.get(), "b", raw_);
                plainFlag_ = true;
            }
        }
        const Bytes k = DecodeBase64Bytes(signature);
        const Bytes d = DecodeBase64Bytes(CallText(KeyStore, u"GetCertBase64"));
        bson_t entry = BSON_INITIALIZER;
        AppendBinary(&entry, "k", k);
        AppendBinary(&entry, "d", d);
        bson_append_bool(&entry, "f", -1, true);
        bson_append_int32(&entry, "t", -1, 0);
        TimeStampReply stamp;
        if (tsaUrl_.find("http://") != std::string::npos &&
            RequestTimeStampReply(k.data(), k.size(), tsaUrl_, stamp)) {
            AppendBinary(&entry, "g", DecodeBase64Bytes(stamp.tsr));
            AppendBinary(&entry, "h", DecodeBase64Bytes(stamp.cert));
            AppendText(&entry, "i", stamp.time);
        }
        signers_.push_back(DocumentBytes(&entry));
        bson_destroy(&entry);
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE Enc(BSTR szEncCert, BSTR, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (plainFlag_ && Cipher().length == 0) return PutLong(kHoldsPlainContent, pVal);
        if (mode_ != kModeSource) return PutLong(kHoldsContainer, pVal);
        if (contentKey_.empty() && !EncryptContent()) return PutLong(kCallFailed, pVal);
        if (keyStore_ == nullptr) return PutLong(kNoKeyStore, pVal);
        const std::string cert = Ansi(szEncCert);
        const LONG status = CallStatus(keyStore_, u"ExtEncDataByPubkey",
                                       {TextVariant(contentKey_), TextVariant(cert), LongVariant(contentKey_.size())});
        // A recipient whose key the store did not encrypt could never open the file.
        if (status != 0) return PutLong(status, pVal);
        const Bytes s = DecodeBase64Bytes(CallText(keyStore_, u"GetExtEncResult"));
        bson_t entry = BSON_INITIALIZER;
        AppendBinary(&entry, "c", DecodeBase64Bytes(cert));
        AppendBinary(&entry, "s", s);
        recipients_.push_back(DocumentBytes(&entry));
        bson_destroy(&entry);
        return PutLong(0, pVal);
    }

    HRESULT STDMETHODCALLTYPE Verify(IDispatch* ketstore, LONG index, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (ketstore == nullptr) return PutLong(kNoKeyStore, pVal);
        if (mode_ != 0) return PutLong(kNotContainer, pVal);
        if (!container_) return PutLong(kNoContainerToVerify, pVal);
        const BinaryView data = Binary(container_.get(), HasKey(container_.get(), "b") ? "b" : "e");
        std::vector<Bytes> signers;
        ReadList(container_.get(), "a", signers);
        bson_t entry;
        if (!EntryOf(signers, index, &entry) || !HasKey(&entry, "k")) return PutLong(kEntryWithoutSignature, pVal);
        // The signer is checked against the certificate its entry carries.
        const LONG status = CallStatus(ketstore, u"VerifyData",
                                       {BstrVariant(Base64Bstr(data.data, data.length)),
                                        TextVariant(BinaryBase64(&entry, "k")), TextVariant(BinaryBase64(&entry, "d")),
                                        LongVariant(kVerifyBase64Data)});
        return PutLong(status == 0 ? 0 : kNotVerified, pVal);
    }

    HRESULT STDMETHODCALLTYPE Dec(IDispatch* KeyStore, LONG* pVal) override {
        if (pVal == nullptr) return E_POINTER;
        if (KeyStore == nullptr) return PutLong(kNoKeyStore, pVal);
        if (!container_) return PutLong(kNotDecrypted, pVal);
        std::vector<Bytes> list;
        if (ReadList(container_.get(), "a", list)) signers_ = std::move(list);
        if (ReadList(container_.get(), "j", list)) recipients_ = std::move(list);
        const std::string encCert = CallText(KeyStore, u"GetEncCert");
        for (size_t i = 0; i < recipients_.size(); ++i) {
            bson_t entry;
            if (!EntryOf(recipients_, static_cast<LONG>(i), &entry)) continue;
            if (BinaryBase64(&entry, "c") != encCert) continue;
            if (CallStatus(KeyStore, u"SM2DecryptASym", {TextVariant(BinaryBase64(&entry, "s"))}) != 0) continue;
            std::string keyText = CallText(KeyStore, u"GetDecB64");
            Bytes keyIv = DecodeBase64Bytes(keyText);
            OPENSSL_cleanse(keyText.data(), keyText.size());
            // The key opens the content when the pad checks and some content is left; the content
            // itself is decrypted when it is asked for.
            const BinaryView cipher = Cipher();
            size_t plain = 0;
            const bool opened = keyIv.size() >= 32 &&
                                Sm4CbcReader(keyIv.data(), cipher.data, cipher.length).PlainLength(&plain) && plain > 0;
            if (opened) {
                OPENSSL_cleanse(openedKey_.data(), openedKey_.size());
                openedKey_.assign(keyIv.begin(), keyIv.begin() + 32);
            }
            OPENSSL_cleanse(keyIv.data(), keyIv.size());
            if (opened) return PutLong(0, pVal);
        }
        return PutLong(kNotDecrypted, pVal);
    }

    HRESULT STDMETHODCALLTYPE IsEFile(LONG* pVal) override {
        return PutLong(rawIsBson_ || ParseDocument(raw_) ? 0 : kNotBson, pVal);
    }

    HRESULT STDMETHODCALLTYPE SetKeyStore(IDispatch* ketstore) override {
        if (ketstore != nullptr) ketstore->AddRef();
        ReleaseKeyStore();
        keyStore_ = ketstore;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Version(BSTR* pVal) override { return PutText(BinaryBase64(container_.get(), "v"), pVal); }
    HRESULT STDMETHODCALLTYPE GetSourceFileName(BSTR* pVal) override { return PutText(sourceName_, pVal); }
    HRESULT STDMETHODCALLTYPE SetTsacallUrl(BSTR input) override {
        tsaUrl_ = Ansi(input);
        return S_OK;
    }

private:
    static VARIANT LongVariant(size_t value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(value);
        return v;
    }

    // A status method of the key store; kCallFailed when it cannot be called.
    static LONG CallStatus(IDispatch* store, const char16_t* name, std::vector<VARIANT> args) {
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = CallByName(store, name, DISPATCH_METHOD, std::move(args), &result);
        LONG status = kCallFailed;
        if (SUCCEEDED(hr) && result.vt == VT_I4) status = result.lVal;
        VariantClear(&result);
        return status;
    }
    static std::string CallText(IDispatch* store, const char16_t* name) {
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = CallByName(store, name, DISPATCH_METHOD, {}, &result);
        std::string text;
        if (SUCCEEDED(hr) && result.vt == VT_BSTR) text = Ansi(result.bstrVal);
        VariantClear(&result);
        return text;
    }

    void ReleaseKeyStore() {
        if (keyStore_ != nullptr) keyStore_->Release();
        keyStore_ = nullptr;
    }

    void CreateContainer() {
        container_.reset(bson_new());
        AppendText(container_.get(), "h", kHeader);
        AppendText(container_.get(), "v", kVersion);
        bson_append_int32(container_.get(), "l", -1, static_cast<int32_t>(raw_.size()));
        AppendText(container_.get(), "n", sourceName_);
        AppendText(container_.get(), "m", kMark);
    }

    LONG BuildState() {
        if (mode_ == kModeSource) {
            CreateContainer();
            return 0;
        }
        rawIsBson_ = false;
        BsonPtr doc = ParseDocument(raw_);
        if (!doc) {
            container_.reset();
            return kNotContainer;
        }
        // The document holds the bytes from now on.
        container_ = std::move(doc);
        raw_ = Bytes();
        rawIsBson_ = true;
        plainFlag_ = plainFlag_ || HasKey(container_.get(), "b");
        ReadList(container_.get(), "a", signers_);
        ReadList(container_.get(), "j", recipients_);
        return 0;
    }

    // A fresh SM4 key and IV (drawn apart), the raw bytes encrypted under them, and "e".
    bool EncryptContent() {
        unsigned char keyIv[32];
        if (RAND_bytes(keyIv, 16) != 1 || RAND_bytes(keyIv + 16, 16) != 1) return false;
        Bytes cipher;
        const bool ok = Sm4CbcEncrypt(keyIv, raw_, cipher);
        if (ok) {
            contentKey_ = Base64Of(keyIv, sizeof keyIv);
            if (!container_) CreateContainer();
            AppendBinary(container_.get(), "e", cipher);
        }
        OPENSSL_cleanse(keyIv, sizeof keyIv);
        return ok;
    }

    // The ciphertext the container carries ("e"); empty when there is none.
    BinaryView Cipher() const { return Binary(container_.get(), "e"); }
    // The plain content an opened container carries ("b"); a source file's own is not content.
    BinaryView PlainContent() const { return mode_ == kModeSource ? BinaryView() : Binary(container_.get(), "b"); }

    // The content: decrypted once Dec found the key, or the container's plain content; empty
    // when the content is encrypted and not opened.
    Bytes SourceContent() const {
        Bytes bytes;
        const BinaryView cipher = Cipher();
        if (cipher.length > 0) {
            if (openedKey_.empty()) return bytes;
            if (!Sm4CbcReader(openedKey_.data(), cipher.data, cipher.length)
                     .Decrypt([&](const unsigned char* data, size_t n) { bytes.insert(bytes.end(), data, data + n); }))
                bytes = Bytes();
            return bytes;
        }
        const BinaryView b = PlainContent();
        if (b.length > 0) bytes.assign(b.data, b.data + b.length);
        return bytes;
    }

    static std::string EntryValue(const std::vector<Bytes>& entries, LONG index, const char* key) {
        bson_t entry;
        return EntryOf(entries, index, &entry) ? BinaryBase64(&entry, key) : std::string();
    }

    // The page's Base64 text of a source file opened from a stream; empty otherwise.
    std::string sourceText_;
    LONG mode_ = 0;
    // The file's bytes while it is a source; a container's bytes are handed to container_.
    Bytes raw_;
    bool rawIsBson_ = false;
    BsonPtr container_;
    std::vector<Bytes> signers_;
    std::vector<Bytes> recipients_;
    bool plainFlag_ = false;
    std::string contentKey_;
    // Key ‖ IV of the content once Dec opened it.
    Bytes openedKey_;
    std::string sourceName_;
    std::string tsaUrl_;
    IDispatch* keyStore_ = nullptr;
};

}  // namespace

HRESULT CreateEFile(IUnknown* outer, REFIID riid, void** ppv) { return CEFile::Create(outer, riid, ppv); }

}  // namespace keyctl
