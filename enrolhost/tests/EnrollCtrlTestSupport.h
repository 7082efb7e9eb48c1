// What the CSP facade's tests share: the fixture that issues certificates with the test CA for
// requests and for key pairs the test KMC made, and checks where "MY" certificates are bound.
#pragma once

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "EnrollTestSupport.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/QOREnrollCtrl.h"
#include "vort/crypt/ProviderRegistry.h"
#include "vort/crypt/SoftCsp.h"

namespace enrolhost::test {

inline const std::u16string kTemp = u"QOREnrollContainer3";
inline const std::u16string kSubject = u"CN=enrolled,O=Vort,C=CN";

// Where a "MY" certificate's key-provider property points.
struct Binding {
    bool found = false;
    std::u16string provider;
    std::u16string container;
    uint32_t keySpec = 0;
};

inline Binding BindingOf(const Bytes& der) {
    Binding b;
    PCCERT_CONTEXT c = FindInMy(SerialOf(der));
    if (!c) return b;
    CCertificate cert(c);
    CertFreeCertificateContext(c);
    b.found = true;
    const char16_t* provider = cert.GetKeyProviderName();
    const char16_t* container = cert.GetKeyContainerName();
    b.provider = provider ? provider : u"";
    b.container = container ? container : u"";
    b.keySpec = cert.GetKeySpec();
    return b;
}

inline size_t StoreCount(const char* name) {
    HCERTSTORE s = CertOpenSystemStoreA(0, name);
    size_t n = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c)) ++n;
    CertCloseStore(s, 0);
    return n;
}

// The DER RSAPublicKey that the KMC seals session keys to.
inline Bytes RsaPublicKeyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(key, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

class EnrollCtrlTest : public EnrollFixture {
protected:
    // The certificate the test CA issues for a request text.
    Bytes Issue(const std::u16string& request, const char* usage) {
        return vort::test::IssueForRequest(VerifiedRequest(request), usage, "enrolled").der;
    }
    std::u16string P7B(const Bytes& endEntity) { return TestKmc::P7B({pki.intermediate.der, endEntity, pki.root.der}); }

    // The certificate is in "MY", linked to a container of the provider whose key of that spec is
    // the certified one; returns the container.
    std::u16string ExpectBound(const Bytes& cert, const std::u16string& csp, uint32_t keySpec, const char* why) {
        Binding b = BindingOf(cert);
        EXPECT_TRUE(b.found) << why;
        EXPECT_EQ(b.provider, csp) << why;
        EXPECT_EQ(b.keySpec, keySpec) << why;
        auto held = ContainerPublicKey(csp, b.container, keySpec);
        EXPECT_NE(held, nullptr) << why;
        if (held) {
            EXPECT_EQ(EVP_PKEY_eq(held.get(), CertificatePublicKey(cert).get()), 1) << why;
        }
        return b.container;
    }
    // The container's exchange key opens what OpenSSL encrypted to the key pair.
    void ExpectOpens(const std::u16string& csp, const std::u16string& container, EVP_PKEY* key, const char* why) {
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(container.c_str()),
                                         reinterpret_cast<LPCWSTR>(csp.c_str()), PROV_RSA_FULL, 0))
            << why;
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k)) << why;
        const Bytes secret = {'e', 'n', 'r', 'o', 'l', 'l', 'e', 'd'};
        Bytes cipher = TestKmc::RsaEncrypt(key, secret);
        std::reverse(cipher.begin(), cipher.end());  // CryptoAPI order
        DWORD n = static_cast<DWORD>(cipher.size());
        EXPECT_TRUE(CryptDecrypt(k, 0, TRUE, 0, cipher.data(), &n)) << why << std::hex << GetLastError();
        EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + n), secret) << why;
        CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
    }
    std::shared_ptr<EVP_PKEY> TempKey() { return ContainerPublicKey(kEnhanced, kTemp, AT_KEYEXCHANGE); }
};

// The software CSPs' file of a container.
inline std::string SoftwareContainerFile(const std::u16string& container) {
    return vort::crypt::ProviderUserFolder("Microsoft Enhanced Cryptographic Provider v1.0") + "/" +
           vort::crypt::soft::ContainerFileName(enrolhost::AnsiText(container));
}

// A file that cannot be removed while this lives (the immutable attribute), such as a software
// container's; set() is false when the file system or the process's rights do not allow it.
class Undeletable {
public:
    explicit Undeletable(const std::string& path) : path_(path) { set_ = Flag(true); }
    ~Undeletable() {
        if (set_) Flag(false);
    }
    bool set() const { return set_; }

private:
    bool Flag(bool on) {
        int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }
    std::string path_;
    bool set_ = false;
};

}  // namespace enrolhost::test
