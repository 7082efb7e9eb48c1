// The key work of the annual inspection: what the tool checks for itself through CryptoAPI (the
// key's certificate in "MY", its CSP's version and containers, its public key) and the calls into
// the hosted controls: the key control, the container control and isoupdate's VuruR.
#pragma once

#include <QString>
#include <QVariant>

#include <memory>
#include <string>
#include <vector>

#include "annualcheck/RemoteOp.h"

namespace vort::com {
class ControlHost;
}

namespace annualcheck {

inline constexpr char kKeyControlClsid[] = "{BA24A8E0-6074-427E-9657-98794FDD8E15}";
inline constexpr char kContainerControlClsid[] = "{EC61D5B3-8D53-4854-A589-F8FC607A62A6}";
inline constexpr char kVuruRClsid[] = "{8388E2AB-0E58-4C0C-A75E-8B6BC8A3A880}";
inline constexpr char kDefaultCsp[] = "ZGHD Cryptographic Service Provider v1.0 For VORT";
inline constexpr char kSignedDataChallenge[] = "12345678";
// The request subject; the local time follows its last component without a separator.
inline constexpr char kRequestSubject[] =
    "CN=VORT,OU=vort,OU=@vort,OU=!ddd,O=Kestra disital Certificate Authority,L=Dornholt,ST=Kestra,C=CN";

// The process-wide current CSP name: set by the key check, read by the key operations.
std::string& CurrentCspName();

// The hosts made for the key operations; they live until the owner is destroyed.
class ControlHosts {
public:
    ControlHosts();
    ~ControlHosts();
    // A new host bound to the class (empty when the class is not registered).
    vort::com::ControlHost& Make(const char* clsid);

private:
    std::vector<std::unique_ptr<vort::com::ControlHost>> hosts_;
};

// Logs "UpdateUSBKeyISO..." and has a new VuruR rewrite the key's CD-ROM image.
void UpdateKeyImage(ControlHosts& hosts);
// The current CSP's signature public key as upper-case hex (at most 140 bytes); empty on failure.
std::string ExportKeyPublicKeyHex();
// The serial (upper-case hex, most significant byte first) of the first authority RSA signing
// certificate in "MY" whose key is on a key (not a Microsoft CSP) and signs through a new key
// control; the current CSP name becomes its key's CSP. Empty when none; storeOpened false when
// "MY" could not be opened.
std::string FindKeyCertSerial(ControlHosts& hosts, bool* storeOpened);
// The first container of the CSP; every container is written to the standard output.
std::string FirstContainerName(const std::string& csp);
// The key CSP's "Version" from the machine registry compared as dotted numbers with 1.0.7.0.
bool CheckCspVersion();
// Compares two dotted version texts number by number (missing parts are 0): <0, 0, >0.
int CompareDottedVersions(const std::string& a, const std::string& b);

// The key self-test: SetCspType(1), SetCSPInfo(1024, csp), GetSignedData("12345678"). The result
// text: empty when the control answered nothing (a class that is not registered answers nothing).
QString KeySelfTest(vort::com::ControlHost& key, const std::string& csp);
// SetCSPName(current CSP), LoadAllContainer(), DeleteAllContainer().
void ResetContainers(vort::com::ControlHost& containers);
// The request subject for the current local time.
std::string RequestSubject();
// CreatePKCS10(csp, subject, 1024, 2); the request text, empty on failure.
QString CreateFirstRequest(vort::com::ControlHost& key, const std::string& csp, const std::string& subject);
QString CreateSecondRequest(vort::com::ControlHost& key);
// InstallDoubleCertEx with the 18 values; 0 only when the control answered 0 (an unanswered call,
// as from a class that is not registered, is a failure, -1).
int InstallCertificatePair(vort::com::ControlHost& key, const std::string& csp, const DownloadApply& d);
// The certificate deletion by serial.
void DeleteOldCertificate(vort::com::ControlHost& key, const std::string& serial);

}  // namespace annualcheck
