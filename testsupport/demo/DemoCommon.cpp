// Reporting, text conversions, files, programs and the OpenSSL helpers of the walk-through.
#include "Demo.h"

#include "vort/MachineRoot.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

// POSIX leaves this declaration to the program; RunTool passes it on so that the tools inherit the
// environment.
extern char** environ;

namespace demo {

namespace {
// Plain counters without a lock: Ok and Fail are meant to be called from one thread at a time.
int g_passes = 0;
int g_failures = 0;
// The calls that use this ID pass its length, 16, as a number, so the two must change together.
// The ID enters the signed digest, and a signer and verifier that differ in it do not agree.
constexpr const char* kSm2DefaultId = "1234567812345678";
}  // namespace

void Section(const std::string& title) {
    std::printf("\n%s\n", title.c_str());
    // Flushed at once so that a later fork does not copy pending text and the line keeps its place
    // among other output.
    std::fflush(stdout);
}

bool Ok(const std::string& what) {
    ++g_passes;
    std::printf("  ok      %s\n", what.c_str());
    std::fflush(stdout);
    return true;
}

bool Fail(const std::string& what, unsigned long code, const std::string& text) {
    ++g_failures;
    // Code and text are joined by a comma when both are there: code 5 with "denied" prints "code
    // 0x00000005, denied" after the colon. Returning false lets a step write "return Fail(...)".
    std::string detail = code != 0 ? "code " + Code(code) : std::string();
    if (!text.empty()) detail += (detail.empty() ? "" : ", ") + text;
    std::printf("  FAILED  %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
    return false;
}

int Failures() { return g_failures; }
int Passes() { return g_passes; }

namespace {
// Goes through UTF-16, as the platform has no direct conversion between two code pages. Both
// halves call the function twice, first for the length and then for the data; a failure to size
// either half gives an empty string.
std::string Convert(UINT from, UINT to, const std::string& in) {
    // The API treats a length of zero as an error, so empty input is answered here.
    if (in.empty()) return {};
    int n = MultiByteToWideChar(from, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return {};
    // The units are 16 bits wide, whereas wchar_t has 32 bits on common POSIX systems; hence
    // u16string and the casts. The lengths are explicit, so no terminator is counted.
    std::u16string wide(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(from, 0, in.data(), static_cast<int>(in.size()), reinterpret_cast<LPWSTR>(wide.data()), n);
    int m = WideCharToMultiByte(to, 0, reinterpret_cast<LPCWSTR>(wide.data()), n, nullptr, 0, nullptr, nullptr);
    if (m <= 0) return {};
    std::string out(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(to, 0, reinterpret_cast<LPCWSTR>(wide.data()), n, out.data(), m, nullptr, nullptr);
    return out;
}
}  // namespace

std::string Utf8FromAnsi(const std::string& gbk) { return Convert(CP_ACP, CP_UTF8, gbk); }
std::string AnsiFromUtf8(const std::string& utf8) { return Convert(CP_UTF8, CP_ACP, utf8); }

std::string SystemText(DWORD code) {
    LPSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, which explains the
    // cast of &buffer and the LocalFree. IGNORE_INSERTS is needed because no arguments are
    // supplied for placeholders in the message.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) return {};
    std::string text(buffer, n);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Utf8FromAnsi(text);
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0xA5 gives "a5".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

std::string Code(unsigned long code) {
    char buf[24];
    // The mask matters where long has 64 bits: a negative driver result is sign-extended there,
    // and -1 would print sixteen digits instead of 0xFFFFFFFF.
    std::snprintf(buf, sizeof buf, "0x%08lX", code & 0xFFFFFFFFul);
    return buf;
}

// The folder is made and its mode set again on every call. Errors are not reported here; they show
// when a file inside it is opened.
std::string DemoDir() {
    std::string dir = vort::MachineRoot() + "/demo";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

std::string TracePath() { return DemoDir() + "/trace.txt"; }

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Waits for the tool to end. The program is not searched for in PATH, so argv[0] must be a path.
// An empty vector, a failed start and death by a signal all give -1.
int RunTool(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the call; posix_spawn takes them as non-const
    // but does not write through them. The list has to end with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string trace = TracePath();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, trace.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must come after the open above: descriptor 2 becomes a copy of 1, which by then is the trace
    // file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TraceStdout::TraceStdout() {
    // Text still buffered belongs to the real output and would otherwise end up in the trace file.
    std::fflush(stdout);
    int fd = ::open(TracePath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // On failure saved_ stays -1, the output is left as it was and the destructor does nothing.
    if (fd < 0) return;
    saved_ = ::dup(1);
    if (saved_ >= 0) ::dup2(fd, 1);
    ::close(fd);
}

TraceStdout::~TraceStdout() {
    if (saved_ < 0) return;
    // The mirror of the constructor's flush: what was written meanwhile must reach the trace file
    // before descriptor 1 is switched back.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
}

namespace {

// Signs a certificate; SM2 keys sign with SM3 and the default user ID.
bool SignCert(X509* cert, EVP_PKEY* key) {
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = mctx != nullptr && pctx != nullptr;
    if (ok && sm2) {
        // The ID has to be set before DigestSignInit, and the context attached to mctx, because
        // the SM2 digest begins with a value derived from the ID and the public key.
        ok = EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, 16) > 0;
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    }
    ok = ok && EVP_DigestSignInit(mctx, nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key) == 1 &&
         X509_sign_ctx(cert, mctx) > 0;
    // mctx does not own the attached pctx, so both are freed here, the user before the used; both
    // calls accept null.
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The issuer is passed because "keyid" is read from its certificate, while "hash" is computed from
// the subject's public key; that key must be set before this runs. X509_add_ext stores a copy, so
// the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
        X509_add_ext(cert, e, -1);
        X509_EXTENSION_free(e);
    }
}

// Leaves the issuer name, the extensions and the signature to the caller.
X509Ptr NewCert(const std::string& cn, long serial, EVP_PKEY* key) {
    X509Ptr x(X509_new());
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vort"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Starting an hour in the past keeps the certificate valid for a checker whose clock runs a
    // little behind.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365);
    X509_set_pubkey(x.get(), key);
    return x;
}

// Writes the certificate when one is given, otherwise the private key, which is stored
// unencrypted; the 0600 mode is set before any of it is written.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    ::fchmod(fileno(f), 0600);
    bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first so that the file is closed even after a failed write, and its result
    // counts because buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Any type other than "RSA" gives an SM2 key. Issuer and extensions have to be in place before
// SignCert, since the signature covers them.
bool MakeCa(const std::string& keyType, const std::string& cn, const std::string& dir, Ca& ca) {
    // The key size goes through variable arguments, where EVP_PKEY_Q_keygen reads a size_t; a
    // plain int would not match.
    ca.key.reset(keyType == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!ca.key) return false;
    ca.cert = NewCert(cn, 1, ca.key.get());
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    AddExtension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // IssueCert's "keyid" extension copies this identifier from the CA certificate.
    AddExtension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    if (!SignCert(ca.cert.get(), ca.key.get())) return false;
    const std::string base = dir + "/ca-" + keyType;
    ca.certPem = base + ".pem";
    ca.keyPem = base + ".key";
    return WritePem(ca.certPem, ca.cert.get(), nullptr) && WritePem(ca.keyPem, nullptr, ca.key.get());
}

Bytes IssueCert(Ca& ca, EVP_PKEY* subjectKey, const std::string& cn, long serial) {
    X509Ptr x = NewCert(cn, serial, subjectKey);
    X509_set_issuer_name(x.get(), X509_get_subject_name(ca.cert.get()));
    AddExtension(x.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
    AddExtension(x.get(), ca.cert.get(), NID_authority_key_identifier, "keyid");
    if (!SignCert(x.get(), ca.key.get())) return {};
    // The first call measures, the second writes. i2d_X509 moves p past the end, so a separate
    // pointer is used and der keeps its start.
    int n = i2d_X509(x.get(), nullptr);
    if (n <= 0) return {};
    Bytes der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    return der;
}

X509Ptr CertFromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    // Bytes that do not parse give a null pointer, which the caller has to check for.
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string SubjectText(X509* cert) {
    char buf[512] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

Bytes Sm2RsToDer(const Bytes& rs) {
    // Two big-endian numbers of 32 bytes each. The DER form varies in length, since a number with
    // its top bit set gets a zero byte in front: at most 72 bytes for the pair.
    if (rs.size() != 64) return {};
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    Bytes out;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Mirrors SignCert's set-up with the same ID, set before the init; a wrong signature and a failed
// set-up both give false.
bool Sm2Verify(EVP_PKEY* key, const Bytes& msg, const Bytes& derSig) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = mctx != nullptr && pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, 16) > 0;
    if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = ok && EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(mctx, derSig.data(), derSig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

Bytes Token::Sign(const Bytes& data, const std::string& what) {
    Bytes copy = data;
    BYTE rs[64] = {};
    ULONG len = sizeof rs;
    long rv;
    {
        // The redirection ends with this block, before Fail prints; otherwise the FAILED line
        // would land in the trace file.
        TraceStdout quiet;
        rv = api.Sign(copy.data(), static_cast<ULONG>(copy.size()), rs, &len);
    }
    if (rv != 0) {
        Fail(what, static_cast<unsigned long>(rv), std::string("last driver call ") + api.LastDriverCall());
        return {};
    }
    return Bytes(rs, rs + 64);
}

}  // namespace demo
