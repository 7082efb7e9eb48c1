// Shared pieces of the walk-through program (vortdemo): how a step reports, text conversions
// through the platform's code pages, OpenSSL helpers for the independent checks, and the software
// SKF token that the later steps sign with.
#pragma once

#include <windows.h>

#include "tokenapi/keyaccess/GM_KeyApi.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace demo {

using Bytes = std::vector<uint8_t>;

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Where the programs and libraries the walk-through installs were built.
struct Tools {
    std::string skfprov, skfsoft, vendorcsp;
};

// Output: a heading per step, one line per check. Fail prints FAILED with the code (when there is
// one: 0 means none) and the text, and counts the failure; both return whether the check passed.
void Section(const std::string& title);
bool Ok(const std::string& what);
bool Fail(const std::string& what, unsigned long code, const std::string& text = "");
int Failures();
int Passes();

// Text conversions through MultiByteToWideChar/WideCharToMultiByte (CP_ACP is GBK).
std::string Utf8FromAnsi(const std::string& gbk);
std::string AnsiFromUtf8(const std::string& utf8);
// The system text of an error code (FormatMessageA, CR LF cut), as UTF-8; empty when none.
std::string SystemText(DWORD code);
std::string Hex(const uint8_t* p, size_t n);
std::string Hex(const Bytes& b);
std::string Code(unsigned long code);  // "0x0A000024"

// Files and programs.
std::string DemoDir();        // <root>/demo, made when missing
std::string TracePath();      // where the console trace of wrappers and tools goes
bool WriteFileBytes(const std::string& path, const std::string& bytes);
// Runs a program with an argument vector (no shell), its output appended to the trace file;
// returns its exit status, or -1.
int RunTool(const std::vector<std::string>& argv);

// While it lives, what the process writes to stdout goes to the trace file: the key-access
// wrapper reports every driver call on the console, which would bury the walk-through's lines.
class TraceStdout {
public:
    TraceStdout();
    ~TraceStdout();
    TraceStdout(const TraceStdout&) = delete;
    TraceStdout& operator=(const TraceStdout&) = delete;

private:
    int saved_ = -1;
};

// OpenSSL: a self-signed CA ("SM2" with SM3, or "RSA" with SHA-256) written as PEM files.
struct Ca {
    Pkey key;
    X509Ptr cert;
    std::string certPem, keyPem;
};
bool MakeCa(const std::string& keyType, const std::string& cn, const std::string& dir, Ca& ca);
// A certificate for a public key, issued by ca (SHA-256; RSA CAs only).
Bytes IssueCert(Ca& ca, EVP_PKEY* subjectKey, const std::string& cn, long serial);
X509Ptr CertFromDer(const Bytes& der);
std::string SubjectText(X509* cert);  // OpenSSL's one-line form
// SM2 with SM3 and the default user ID "1234567812345678": r ‖ s (64 bytes) as DER and back.
Bytes Sm2RsToDer(const Bytes& rs);
bool Sm2Verify(EVP_PKEY* key, const Bytes& msg, const Bytes& derSig);

// The software SKF token opened through the key library's driver wrapper.
struct Token {
    GM_KeyApi api;
    Bytes signCert;
    bool open = false;
    // r ‖ s of the key's SM2 signature over SM3(Z ‖ data); empty on failure (reported).
    Bytes Sign(const Bytes& data, const std::string& what);
};

bool StepPlatform();
bool StepSkfToken(const Tools& tools, Token& token);
bool StepProviders(const Tools& tools);
bool StepSeal(Token& token);
bool StepSm3Sm4(Token& token);
// The installed suite's folder (scripts/run installs it into the machine root).
bool StepUpdateCopier(const std::string& installed);

// The page host and what it needs: the registration program, the registry tool and the web
// control library.
struct PagePrograms {
    std::string vortpage, regsvr32, reg, keyctl;
};
bool StepPage(const PagePrograms& programs, Token& token);
// The installed client started as its desktop entry starts it, with the software key present.
bool StepClient(const std::string& installed);

}  // namespace demo
