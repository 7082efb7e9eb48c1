/*
 * Puts certificate bytes into m_CertData, either from arrays built into the library or from a
 * file, and can also write a file's bytes out as C array text. Callers run one loader, check that
 * it returned 0, and then read the bytes from m_CertData. The built-in loaders report a failure
 * only through their return value; m_nErrorCode is set when a file cannot be read or written.
 */
#include "cryptoClass/stdCertCoding.h"

#include "cryptoClass/BuiltinCerts.h"
#include "cryptoClass/stdFileStream.h"

#include <cstdio>
#include <cstdlib>
#include <string>

stdCertCoding::stdCertCoding() : m_dwOutLen(0), m_pOut(nullptr), m_nErrorCode(0) {}

// The temporary block is not shared: the copy starts with a null pointer, otherwise both
// destructors would free the same memory.
stdCertCoding::stdCertCoding(const stdCertCoding& other)
    : m_CertData(other.m_CertData), m_dwOutLen(0), m_pOut(nullptr), m_nErrorCode(other.m_nErrorCode) {}

stdCertCoding& stdCertCoding::operator=(const stdCertCoding& other) {
    if (this != &other) {
        FreeTemp();
        m_CertData = other.m_CertData;
        m_nErrorCode = other.m_nErrorCode;
    }
    return *this;
}

stdCertCoding::~stdCertCoding() { FreeTemp(); }

unsigned long stdCertCoding::GetErrorCode() { return m_nErrorCode; }

// m_pOut must come from malloc or calloc, as free releases it. Resetting the pointer makes a
// second call harmless.
void stdCertCoding::FreeTemp() {
    free(m_pOut);
    m_pOut = nullptr;
    m_dwOutLen = 0;
}

namespace {
long Load(stdBufferData& buffer, const vort::builtin::BuiltinCert& cert) {
    return buffer.SetData(cert.data, static_cast<std::uint32_t>(cert.length), 0);
}
}  // namespace

long stdCertCoding::VortPublicRootCert() { return Load(m_CertData, vort::builtin::VortPublicRootCert); }
long stdCertCoding::VortPublicRootCert_2004_2029() {
    return Load(m_CertData, vort::builtin::VortPublicRootCert_2004_2029);
}
long stdCertCoding::VortNorsignPublicRootCert() { return Load(m_CertData, vort::builtin::VortNorsignPublicRootCert); }
long stdCertCoding::VortTestPublicRootCert() { return Load(m_CertData, vort::builtin::VortTestPublicRootCert); }
long stdCertCoding::ChinaPublicCert() { return Load(m_CertData, vort::builtin::ChinaPublicCert); }
long stdCertCoding::VortKMCPublicCert() { return Load(m_CertData, vort::builtin::VortKMCPublicCert); }

long stdCertCoding::PublicRootCert(char* path) {
    stdFileStream file;
    unsigned length = 0;
    char* data = file.ReadFileData(&length, path, 0, 0);
    if (data == nullptr || length == 0) {
        m_nErrorCode = static_cast<std::uint32_t>(file.GetErrorCode());
        return static_cast<long>(static_cast<std::int32_t>(m_nErrorCode));
    }
    return m_CertData.SetData(reinterpret_cast<unsigned char*>(data), length, 0);
}

// Loads the input into m_CertData as a side effect, then formats it from there. Two bytes 30 82
// become "{0x30,0x82,}", with a comma after the last byte as well, which a C initialiser accepts.
long stdCertCoding::ChangeCertCodeFormat(char* inPath, char* outPath) {
    stdFileStream file;
    unsigned length = 0;
    char* data = file.ReadFileData(&length, inPath, 0, 0);
    if (data == nullptr || length == 0) {
        m_nErrorCode = static_cast<std::uint32_t>(file.GetErrorCode());
        return static_cast<long>(static_cast<std::int32_t>(m_nErrorCode));
    }
    m_CertData.SetData(reinterpret_cast<unsigned char*>(data), length, 0);
    const unsigned char* bytes = m_CertData.GetData();
    std::string text = "{";
    for (unsigned i = 0; i < length; ++i) {
        // Starts a new row before bytes 26, 52 and so on; 30 bytes give rows of 26 and 4. The test
        // i > 0 prevents an empty first row.
        if (i > 0 && i % 26 == 0) text += "},\r\n{";
        char item[8];
        snprintf(item, sizeof item, "0x%02X,", bytes[i]);
        text += item;
    }
    text += "}";
    stdFileStream out;
    if (out.WriteFileData(outPath, text.data(), static_cast<int>(text.size()), 0) != 0) {
        m_nErrorCode = static_cast<std::uint32_t>(out.GetErrorCode());
        return static_cast<long>(static_cast<std::int32_t>(m_nErrorCode));
    }
    return 0;
}
