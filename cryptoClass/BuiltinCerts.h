// The DER encodings of the built-in certificates, embedded at build time (stand-ins made with
// OpenSSL, or a deployment's own files named by the CMake option VORT_BUILTIN_CERT_DIR).
#pragma once

namespace vort::builtin {

struct BuiltinCert {
    const unsigned char* data;
    unsigned long length;
};

extern const BuiltinCert VortPublicRootCert;
extern const BuiltinCert VortPublicRootCert_2004_2029;
extern const BuiltinCert VortNorsignPublicRootCert;
extern const BuiltinCert VortTestPublicRootCert;
extern const BuiltinCert ChinaPublicCert;
extern const BuiltinCert VortKMCPublicCert;

}  // namespace vort::builtin
