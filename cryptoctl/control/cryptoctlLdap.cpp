// CcryptoctlCtrl: the directory methods (a user certificate by serial number, the authority's
// root certificate and CRL from its LDAP directory), the certificate type and status that the
// last user certificate brought, and their texts. The page's server and port are used only when
// it gives both; otherwise the authority's directory server, a machine setting.
#include "cryptoctlCtrl.h"

#include <cstring>
#include <string>

#include "CryptoCtrlErrors.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"

using namespace cryptoctl;

namespace {

// One row of a lookup table. The text points to a string literal, so rows own nothing and need no
// cleanup.
struct CodeText {
    long code;
    const char* text;
};

// The codes have gaps (105, 119 to 126), so the table is searched by value and not indexed. A
// row's place has no effect as long as its code is unique.
constexpr CodeText kCertTypes[] = {
    {4, "基本CA单证书"},
    {5, "基本CA双证书"},
    {102, "个人身份证书"},
    {103, "个人代码签名证书"},
    {104, "单位身份证书"},
    {106, "个人电子商务证书"},
    {107, "单位电子商务证书"},
    {108, "设备证书"},
    {109, "CRL验证个人身份证书"},
    {110, "Kestra个人身份证书"},
    {111, "Kestra个人代码签名证书"},
    {112, "Kestra个人电子商务证书"},
    {113, "KestraCRL验证个人身份证书"},
    {114, "Kestra单位身份证书"},
    {115, "Kestra单位代码签名证书"},
    {116, "Kestra单位电子商务证书"},
    {117, "Kestra设备证书"},
    {118, "单位代码签名证书"},
    {127, "国家根CA测试"},
};

constexpr CodeText kCertStatuses[] = {
    {3, "新申请(证书未下载)"},
    {5, "证书使用中"},
    {6, "证书注销"},
};

// Finds the row by linear search, with the table's size deduced from the array, so a new row needs
// no count changed. An unlisted code gives a null result and sets no error code.
template <std::size_t N>
BSTR TableText(const CodeText (&table)[N], long code) {
    for (const CodeText& row : table)
        if (row.code == code) return CcryptoctlCtrl::MakeResultString(row.text, static_cast<long>(std::strlen(row.text)));
    return nullptr;
}

// The registry value as text, or "" when absent or not text.
std::string RegistryText(const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
    // One byte is held back from the size passed in, so the zeroed buffer always ends in a zero. A
    // value over 511 bytes makes the query fail and reads as "".
    char value[512] = {};
    DWORD type = 0, size = sizeof value - 1;
    std::string text;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        text.assign(value, size);
        // The size returned counts a terminator stored with the value: "ldap" may come back as 5
        // bytes and is cut to 4 here. Left in, the zero would make an empty value look non-empty
        // to LdapServerSetting.
        text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    }
    RegCloseKey(key);
    return text;
}

}  // namespace

std::string cryptoctl::LdapServerSetting() {
    const std::string host = RegistryText("SOFTWARE\\Vort\\cryptoctl", "LdapServer");
    return host.empty() ? kDefaultLdapServer : host;
}

std::uint32_t cryptoctl::LdapDefaultPort() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return kDefaultLdapPort;
    DWORD port = 0, type = 0, size = sizeof port;
    // The type is checked as well as the size because the text "389" with its terminator also
    // fills four bytes and would be read as a number. A value of 0 or 70000 falls back to the
    // default port.
    const bool seam = RegQueryValueExA(key, "LdapPort", nullptr, &type, reinterpret_cast<BYTE*>(&port), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_DWORD && size == sizeof port && port > 0 && port <= 65535;
    RegCloseKey(key);
    return seam ? port : kDefaultLdapPort;
}

namespace {

// The server and port a directory method uses.
struct Server {
    std::string host;
    std::uint32_t port;
};

// Host and port are taken as a pair: a page that gives a host with port 0 gets both from the
// settings, never its own host with the default port.
Server ServerFor(LPCSTR page, long port) {
    if (page != nullptr && page[0] != 0 && port > 0) return {page, static_cast<std::uint32_t>(port)};
    return {LdapServerSetting(), LdapDefaultPort()};
}

}  // namespace

// The fetch is a pointer to an engine method, called on m_pCrypto, so the engine check must come
// first. Both methods passed here share one signature.
BSTR CcryptoctlCtrl::DirectoryText(CaFetch fetch, LPCSTR server, long port) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    const Server s = ServerFor(server, port);
    std::uint32_t length = 0;
    const char* text = (m_pCrypto->*fetch)(s.host.c_str(), s.port, &length);
    return TextResult(text, length);
}

BSTR CcryptoctlCtrl::ReadCRLFromLdap(LPCSTR szLDAPServerAddress, long dwPort) {
    return DirectoryText(&CVORT_CryptoCtrl::ReadCRLFromLdap, szLDAPServerAddress, dwPort);
}

BSTR CcryptoctlCtrl::ReadRootCertFromLdap(LPCSTR szLDAPServerAddress, long dwPort) {
    return DirectoryText(&CVORT_CryptoCtrl::ReadRootCertFromLdap, szLDAPServerAddress, dwPort);
}

// Takes a serial number as well, so it can't go through DirectoryText and repeats its steps. A
// missing engine is reported before an empty serial number.
BSTR CcryptoctlCtrl::ReadCertFromLdap(LPCSTR szCertSerialNumber, LPCSTR szLDAPServerAddress, long dwPort) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (szCertSerialNumber == nullptr || szCertSerialNumber[0] == 0) return Fail(kParam, kTxtParam), nullptr;
    const Server s = ServerFor(szLDAPServerAddress, dwPort);
    std::uint32_t length = 0;
    const char* text = m_pCrypto->ReadCertFromLdap(szCertSerialNumber, s.host.c_str(), s.port, &length);
    return TextResult(text, length);
}

// Without an engine the error code itself is the return value, so a caller must tell it apart from
// a type.
long CcryptoctlCtrl::ReturnCertType() {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->CertType;
}

long CcryptoctlCtrl::ReturnCertStatus() {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->CertStatus;
}

// Looks up the code the caller passes, not the engine's CertType, so it needs no engine and leaves
// the last error as it was. Type and status codes overlap: 5 is in both tables with different
// texts.
BSTR CcryptoctlCtrl::ReturnCertTypeStr(long CertType) { return TableText(kCertTypes, CertType); }

BSTR CcryptoctlCtrl::ReturnCertStatusStr(long CertStatus) { return TableText(kCertStatuses, CertStatus); }
