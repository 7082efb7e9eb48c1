// What the engine's tests share: a fresh machine root per test with the authority's test root in
// the user's "ROOT" store, certificates of the authority's test CA put into "MY" with or without
// their keys, the serial-number text of a certificate as OpenSSL reads it, and scripted answers
// of the selection dialog that choose a listed certificate by its serial number.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VORT_CryptoCtrl.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace cryptoctl_test {

using vort::test::AuthorityCa;
using vort::test::PkiEntity;

// Serial number as upper-case hex of the DER INTEGER's content (a leading zero byte kept), the
// form the certificate texts of the suite use.
inline std::string SerialText(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return std::string();
    unsigned char* enc = nullptr;
    const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &enc);
    std::string text;
    // Skip the tag and the (short) length of the INTEGER.
    for (int i = 2; i < n; ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", enc[i]);
        text += hex;
    }
    OPENSSL_free(enc);
    X509_free(x);
    return text;
}

inline bool SameCert(const CERT_CONTEXT* c, const PkiEntity& e) {
    return c != nullptr && c->cbCertEncoded == e.der.size() &&
           std::equal(e.der.begin(), e.der.end(), c->pbCertEncoded);
}

inline std::vector<uint8_t> DerOf(const CERT_CONTEXT* c) {
    return c == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
}

// A certificate context the test owns.
struct CertFree {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

inline CertPtr Context(const PkiEntity& e) {
    return CertPtr(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, e.der.data(),
                                                static_cast<DWORD>(e.der.size())));
}

// Text of a UTF-8 literal (the test sources keep their other literals in the system code page).
inline std::string U8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

class EngineTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override { ASSERT_TRUE(vort::test::AddToRootStore(Ca().root.der)); }

    static const AuthorityCa& Ca() { return AuthorityCa::Get(); }

    // Puts the certificate into "MY" with its key in a container of its own.
    static void Install(const PkiEntity& e, DWORD keySpec = AT_SIGNATURE) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(e, ("ctl-" + e.label).c_str(), keySpec);
        ASSERT_NE(c, nullptr) << e.label << " " << GetLastError();
        CertFreeCertificateContext(c);
    }
    static void InstallWithoutKey(const PkiEntity& e) {
        PCCERT_CONTEXT c = vort::test::AddToMyWithoutKey(e);
        ASSERT_NE(c, nullptr) << e.label;
        CertFreeCertificateContext(c);
    }

    std::string ErrorText() const {
        const char* m = engine().GetErrorRecord()->GetLastErrorMessage();
        return m != nullptr ? m : "";
    }
    std::int32_t ErrorCode() const { return static_cast<std::int32_t>(engine().GetErrorRecord()->GetLastErrorCode()); }

    CVORT_CryptoCtrl& engine() const {
        if (!engine_) engine_ = std::make_unique<CVORT_CryptoCtrl>();
        return *engine_;
    }

private:
    mutable std::unique_ptr<CVORT_CryptoCtrl> engine_;
};

// Answers a selection dialog by choosing the listed certificate with that serial number (none
// listed: cancelled), and keeps the listed items.
inline vort::ui::Responder ChooseSerial(const std::string& serial, std::vector<std::string>* listed = nullptr) {
    return [serial, listed](const vort::ui::DialogRequest& r) {
        if (listed != nullptr) *listed = r.items;
        for (size_t i = 0; i < r.items.size(); ++i)
            if (r.items[i].size() >= serial.size() && r.items[i].compare(r.items[i].size() - serial.size(), serial.size(), serial) == 0)
                return vort::ui::DialogAnswer::Choice(static_cast<int>(i));
        return vort::ui::DialogAnswer::Cancelled();
    };
}

}  // namespace cryptoctl_test
