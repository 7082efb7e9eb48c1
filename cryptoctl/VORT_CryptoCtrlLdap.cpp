// CVORT_CryptoCtrl: the three fetches from the authority's directory (a user certificate by
// serial number, the root certificate, the CRL). One directory client per fetch: connect,
// fetch, encode, disconnect.
//
// A failure is never recorded with code 0: where the client has no code of its own (an argument
// it did not take), the engine records -6002.
#include "VORT_CryptoCtrl.h"

#include <string>

#include "CryptoCtrlErrors.h"
#include "VORTLDAP.h"

using namespace cryptoctl;

namespace {

constexpr char kTxtConnectFailed[] = "连接LDAP服务器失败";
constexpr char kTxtCertQueryFailed[] = "从LDAP服务器查询证书失败";
constexpr char kTxtCrlQueryFailed[] = "从LDAP服务器查询CRL失败";

std::int32_t ClientCode(const CVORTLDAP& client) {
    const auto code = static_cast<std::int32_t>(client.getErrorCode());
    return code != 0 ? code : kParam;
}

}  // namespace

// The fetch the three members share: connect, fetch (what: 0 user certificate, 1 root, 2 CRL),
// encode, disconnect; the Base64 text in the result buffer, or null with the code recorded.
char* CVORT_CryptoCtrl::FetchFromLdap(int what, const char* serial, const char* host, std::uint32_t port,
                                      std::uint32_t* length) {
    ClearError();
    FreeTemp();
    if (length != nullptr) *length = 0;
    if (what == 0 && (serial == nullptr || serial[0] == 0)) return Fail(kParam, kTxtParam), nullptr;
    CVORTLDAP client;
    if (!client.Connect(host, port)) return Fail(ClientCode(client), kTxtConnectFailed), nullptr;
    std::uint32_t n = 0;
    std::int32_t type = 0, status = 0;
    unsigned char* der = what == 0   ? client.getCertificate(serial, &n, &type, &status, kLdapSearchSeconds)
                         : what == 1 ? client.getVortRootCert(&n, kLdapSearchSeconds)
                                     : client.getVortCRL(&n, kLdapSearchSeconds);
    if (der == nullptr || n == 0) {
        CVORTLDAP::FreeMem(der);
        const std::int32_t code = ClientCode(client);
        client.DisConnect();
        return Fail(code, what == 2 ? kTxtCrlQueryFailed : kTxtCertQueryFailed), nullptr;
    }
    if (what == 0) {
        CertType = type;
        CertStatus = status;
    }
    std::string text;
    const bool encoded = Base64Encode(der, n, text);
    CVORTLDAP::FreeMem(der);
    client.DisConnect();
    if (!encoded) return Fail(kBase64, kTxtBase64Failed), nullptr;
    // The CRL counts only once it loads as the current CRL (no signature check here: pages check
    // it with VerifyCRL).
    if (what == 2 && InitCRL(text.data(), static_cast<std::uint32_t>(text.size())) != 0) return nullptr;
    return SetResult(text.data(), text.size(), length);
}

char* CVORT_CryptoCtrl::ReadCertFromLdap(const char* serial, const char* host, std::uint32_t port,
                                         std::uint32_t* length) {
    return FetchFromLdap(0, serial, host, port, length);
}

char* CVORT_CryptoCtrl::ReadRootCertFromLdap(const char* host, std::uint32_t port, std::uint32_t* length) {
    return FetchFromLdap(1, nullptr, host, port, length);
}

char* CVORT_CryptoCtrl::ReadCRLFromLdap(const char* host, std::uint32_t port, std::uint32_t* length) {
    return FetchFromLdap(2, nullptr, host, port, length);
}
