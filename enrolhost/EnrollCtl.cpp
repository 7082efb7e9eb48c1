// The methods of MR_Enroll: each writes its own debug line and forwards to the MR_EnrollNew it
// embeds, dropping the length and serial-number parameters and supplying the values that only
// MR_EnrollNew takes. A 16-bit result keeps the low 16 bits of the code that comes back (0xFFFF
// when a non-zero code has none), with S_FALSE when it is not 0.
#include "enrolhost/EnrollCtl.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "enrolhost/EnrollResults.h"
#include "vort/win/Resource.h"

using namespace enrolhost;
using QORIPC::CDebugLog;

namespace {

// Goes into each debug line as the source name. MR_Enroll and the embedded MR_EnrollNew are
// separate objects, so this and the function name show which methods were entered through
// MR_Enroll.
const char* const kSource = "QOREnroll";
// Joins two adjacent string literals at compile time, so name has to be a literal; a const char*
// variable would not compile here.
#define ENROLL_FN(name) "CQOREnroll::" name

// Forwards a method with a 32-bit code result and gives its 16-bit form.
template <class Call>
HRESULT Short(SHORT* result, Call&& call) {
    // The check comes before the call, so a null result pointer means the forwarded operation does
    // not run at all. The methods write their entry line before they get here, so such a call
    // still leaves its line in the log.
    if (!result) return E_POINTER;
    // Starts at 0 because a forwarded method may return success without writing a code.
    // MRSetCertTime depends on this to report 0.
    ULONG code = 0;
    // Only failure matters in this HRESULT. Which success code came back is dropped, and the one
    // returned to the caller is worked out again from the 16-bit result.
    const HRESULT hr = call(&code);
    // A failure goes back unchanged and *result is not written, so callers must check the HRESULT
    // before they read the result.
    if (FAILED(hr)) return hr;
    *result = ShortResult(code);
    // Example: code 0x80090016 is stored as 0x0016, which is 22, and the caller gets S_FALSE. Code
    // 0x00010000 has no low bits, so it is stored as 0xFFFF, which reads as -1 in a SHORT, again
    // with S_FALSE. Code 0 gives 0 and S_OK. Both S_FALSE and S_OK pass SUCCEEDED, so a caller
    // that tests only that does not notice a non-zero code.
    return *result ? S_FALSE : S_OK;
}

// The product version of the library's own version block as "%d.%d.%d.%d"; empty without one.
std::string OwnProductVersion() {
    // Takes the path from the module object rather than from the running process, so the version
    // read is the library's and not that of the program that loaded it.
    const std::string path = vort::com::Module::Instance().FileName();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    // A size of 0 means the file has no readable version resource. The empty string stands for
    // that case and for the failures below.
    if (!size) return {};
    std::vector<char> block(size);
    // The block must be loaded at the full size reported above, since the query below hands out
    // pointers into it.
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The path "\\" selects the root of the block, the fixed-size structure that holds the binary
    // version numbers. info ends up pointing into block, so it is valid only while block lives.
    // The length test keeps the fields from being read out of a shorter value.
    if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO))
        return {};
    // Four 16-bit numbers need at most 5 digits each, so the longest text is 23 characters plus
    // the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(info->dwProductVersionMS >> 16),
                  static_cast<int>(info->dwProductVersionMS & 0xFFFF), static_cast<int>(info->dwProductVersionLS >> 16),
                  static_cast<int>(info->dwProductVersionLS & 0xFFFF));
    return text;
}

}  // namespace

// Usable only inside members, or lambdas that capture this, because it names m_pLog. Being a macro
// and not a function, it makes __LINE__ the line of the calling method. Both text and name are
// passed on as given, and name must be a literal for ENROLL_FN.
#define ENTRY_LINE(text, name) m_pLog->Write(text, nullptr, kSource, ENROLL_FN(name), __LINE__)

// The log must exist before any method runs, since ENTRY_LINE dereferences m_pLog without a check.
CQOREnroll::CQOREnroll() : m_pLog(std::make_unique<CDebugLog>("enrolhost.log")) {}

// The body of a destructor runs before the members are destroyed, so the log is gone before
// m_enrollNew is torn down, whatever order the members are declared in.
CQOREnroll::~CQOREnroll() { m_pLog.reset(); }

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetTempPublickey(BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取临时公钥", "MRGetTempPublickey");
        // Methods with a text result do not go through Short. pVal is handed on as it came, and
        // the HRESULT returns as MR_EnrollNew gave it, including a success code other than S_OK.
        return m_enrollNew.MRGetTempPublickey(pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetCSPInfo(SHORT keylength, BSTR cspname, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("设置CSP信息", "MRSetCSPInfo");
        // The usual shape for a 16-bit result: the lambda receives Short's local 32-bit code, and
        // pVal is written only by Short after the call has succeeded.
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRSetCSPInfo(keylength, cspname, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetKMCCert(BSTR encryptedSessionKey, BSTR encryptedPrivateKey, BSTR p7Cert,
                                                  SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装KMC产生证书", "MRSetKMCCert");
        return Short(pVal, [&](ULONG* code) {
            // The fixed 1 fills the calgrsa argument. MRSetKMCCertSt makes the same call with the
            // caller's own value, so the two methods do the same when calgrsa is 1.
            return m_enrollNew.MRSetKMCCert(encryptedSessionKey, encryptedPrivateKey, p7Cert, 1, code);
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetSignedData(BSTR randomData, BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("签名数据", "MRGetSignedData");
        return m_enrollNew.MRGetSignedData(randomData, pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRDelKMCCert(BSTR cspname, BSTR containerName, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("删除KMC产生证书", "MRDelKMCCert");
        // Deletes by container name, not by serial number as MRDelKMCCertSt does. MRDelContainer
        // reaches the same method but hands out the full 32-bit code.
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRDeleteKeyContainerName(cspname, containerName, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetCSPName(BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取CSP名", "MRGetCSPName");
        return m_enrollNew.MRGetCSPName(pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetContainerName(BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取密钥容器名", "MRGetContainerName");
        return m_enrollNew.MRGetContainerName(pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetKMCCertSt(BSTR encryptedSessionKey, BSTR encryptedPrivateKey, BSTR p7Cert,
                                                    SHORT calgrsa, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装KMC证书St", "MRSetKMCCertSt");
        return Short(pVal, [&](ULONG* code) {
            return m_enrollNew.MRSetKMCCert(encryptedSessionKey, encryptedPrivateKey, p7Cert, calgrsa, code);
        });
    });
}

// The CSP name is accepted for the interface's sake and has no effect; the serial number alone is
// passed on to pick the certificate.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRDelKMCCertSt(BSTR /*cspname*/, BSTR certSN, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("删除KMC证书St", "MRDelKMCCertSt");
        // del is fixed at 0 here. MRDeleteCertificate forwards to the same method and lets the
        // caller choose it.
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRDeleteCertificate(certSN, 0, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetDoubleCerts(BSTR signKey, BSTR signP7b, BSTR encryptKey, BSTR encryptP7b,
                                                      SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装双证书", "MRSetDoubleCerts");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRSetDoubleCert(signKey, signP7b, encryptKey, encryptP7b, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetDoubleCerts2(BSTR signKey, BSTR signP7b, BSTR encryptSessionKey,
                                                       BSTR encryptKey, BSTR encryptP7b, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装双证书2", "MRSetDoubleCerts2");
        return Short(pVal, [&](ULONG* code) {
            // The key, session key and P7B arguments are all BSTRs, so two of them swapped would
            // still compile. The order has to be checked against MR_EnrollNew by hand.
            return m_enrollNew.MRSetDoubleCert2(signKey, signP7b, encryptSessionKey, encryptKey, encryptP7b, code);
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreatePKCS10(BSTR cspname, BSTR subject, SHORT keylength, SHORT keySpec,
                                                    BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("申请P10", "MRCreatePKCS10");
        return m_enrollNew.MRCreatePKCS10(cspname, subject, keylength, keySpec, pVal);
    });
}

// p7bLength is ignored and the whole p7b BSTR goes on, so a length that does not match the text
// changes nothing. The length parameters of the other methods are dropped in the same way, except
// the first pair's in the two double-certificate installs.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRInstallSignCert(BSTR cspname, BSTR p7b, LONG /*p7bLength*/, SHORT keySpec,
                                                       SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装签名证书", "MRInstallSignCert");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRInstallSignCert(cspname, p7b, keySpec, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreateSignPfx(BSTR p7b, LONG /*p7bLength*/, BSTR password, SHORT keySpec,
                                                     BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("签名证书PFX", "MRCreateSignPfx");
        return m_enrollNew.MRCreateSignPfx(p7b, password, keySpec, pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreateTempPKCS10(BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取临时P10", "MRCreateTempPKCS10");
        return m_enrollNew.MRCreateTempPKCS10(pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRInstallEncCert(BSTR cspname, SHORT keylength, BSTR encryptedSessionKey,
                                                      LONG /*sessionKeyLen*/, BSTR sessionKeyType,
                                                      BSTR encryptedPrivateKey, LONG /*priKeyLen*/, BSTR p7b,
                                                      LONG /*p7bLength*/, SHORT keySpec, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装加密证书", "MRInstallEncCert");
        return Short(pVal, [&](ULONG* code) {
            // With the three lengths removed, sessionKeyType directly follows the session key and
            // comes before the private key. MRInstallEncCertEx makes an identical call, so a
            // change to the arguments here belongs there too.
            return m_enrollNew.MRInstallEncCert(cspname, keylength, encryptedSessionKey, sessionKeyType,
                                                encryptedPrivateKey, p7b, keySpec, code);
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreateEncPfx(SHORT keylength, BSTR encryptedSessionKey, LONG /*sessionKeyLength*/,
                                                    BSTR sessionKeyType, BSTR encryptedPrivateKey,
                                                    LONG /*priKeyLength*/, BSTR p7b, LONG /*p7bLength*/, BSTR password,
                                                    SHORT keySpec, BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取加密证书PFX", "MRCreateEncPfx");
        // Gives its result as text, so there is no 16-bit code to shorten. MRCreateEncPfxEx
        // forwards the same seven inputs in the same order.
        return m_enrollNew.MRCreateEncPfx(keylength, encryptedSessionKey, sessionKeyType, encryptedPrivateKey, p7b,
                                          password, keySpec, pVal);
    });
}

// cspname and keySpec do not reach MR_EnrollNew. The lookup gets only the subject and the serial
// number.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRFindPKCS10(BSTR /*cspname*/, BSTR subject, BSTR certSN, SHORT /*keySpec*/,
                                                  BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("查找证书获取P10", "MRFindPKCS10");
        return m_enrollNew.MRFindPKCS10(subject, certSN, pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRUpdateSignCert(BSTR cspname, BSTR certSN, BSTR p7b, LONG /*p7bLength*/,
                                                      SHORT keySpec, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("更新签名证书", "MRUpdateSignCert");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRUpdateSignCert(cspname, certSN, p7b, keySpec, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRcertpurge(BSTR /*certSN*/, SHORT* pVal) {
    // Tested before Guarded, so a null pVal returns without an entry line, unlike in the methods
    // that leave this check to Short.
    if (!pVal) return E_POINTER;
    return Guarded([&] {
        ENTRY_LINE("删除证书", "MRcertpurge");
        *pVal = 0;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreateDoulbePKCS10(BSTR cspname, BSTR subject, SHORT keylength,
                                                          SHORT prikeyCount, BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("申请双证书P10", "MRCreateDoulbePKCS10");
        return m_enrollNew.MRCreateDoulbePKCS10(cspname, subject, keylength, prikeyCount, pVal);
    });
}

namespace {

// The first key pair's texts count only when their lengths say there is one: a length of 0 means
// the signing key pair was made here, whatever text came with it.
BSTR WhenLength(long length, BSTR text) { return length ? text : nullptr; }

}  // namespace

HRESULT STDMETHODCALLTYPE CQOREnroll::MRInstallDoubleCert(BSTR cspname, SHORT keylength, BSTR sessionKeyType,
                                                         BSTR encryptSessionKey1, LONG sessionKeyLength1,
                                                         BSTR encryptPriKey1, LONG priKeyLength1, BSTR p7b1,
                                                         LONG /*p7bLength1*/, BSTR encryptSessionKey2,
                                                         LONG /*sessionKeyLength2*/, BSTR encryptPriKey2,
                                                         LONG /*priKeyLength2*/, BSTR p7b2, LONG /*p7bLength2*/,
                                                         SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装双证书", "MRInstallDoubleCert");
        return Short(pVal, [&](ULONG* code) {
            // The two lengths of the first pair are tested separately and only for being zero;
            // their size is not compared with the text. With sessionKeyLength1 = 0 and
            // priKeyLength1 = 0 both key texts go on as null, while p7b1 is still passed. The
            // second pair's texts are passed whatever their lengths say. The 1 near the end is the
            // value that MRInstallDoubleCertEx takes from its oneContainer parameter.
            return m_enrollNew.MRInstallDoubleCert(cspname, keylength, sessionKeyType,
                                                   WhenLength(sessionKeyLength1, encryptSessionKey1),
                                                   WhenLength(priKeyLength1, encryptPriKey1), p7b1, encryptSessionKey2,
                                                   encryptPriKey2, p7b2, 1, code);
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRDeleteCertificate(BSTR certSN, SHORT del, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("删除证书", "MRDeleteCertificate");
        // del goes through unchanged; MRDelKMCCertSt is this same call with del = 0.
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRDeleteCertificate(certSN, del, code); });
    });
}

// The parameter holds the root certificate's DN.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetRootCertDN(BSTR certSN, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("设置根证书DN", "MRSetRootCertDN");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRSetRootCertDN(certSN, code); });
    });
}

// pszCSPName is not used: the request is made from the old certificate and the subject alone.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreateP10FromCert(BSTR pszOldCert, BSTR /*pszCSPName*/, BSTR pszSubject,
                                                         BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("由证书申请P10", "MRCreateP10FromCert");
        return m_enrollNew.MRCreateP10FromCert(pszOldCert, pszSubject, pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRUpdateCert(BSTR pszOldCert, BSTR pszCSPName, BSTR pszNewP7b, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("更新证书", "MRUpdateCert");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRUpdateCert(pszOldCert, pszCSPName, pszNewP7b, code); });
    });
}

// Differs from MRCreateEncPfx only in its parameter list and the function name in its log line.
// p7bSN is dropped along with the lengths, so it does not influence which certificate in p7b is
// used.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreateEncPfxEx(SHORT sKeyLength, BSTR bstrEncryptedSessionKey,
                                                      LONG /*sSessionKeyLength*/, BSTR bstrSessionKeyType,
                                                      BSTR bstrEncryptedPrivateKey, LONG /*sPriKeyLength*/, BSTR p7b,
                                                      LONG /*p7bLength*/, BSTR /*p7bSN*/, BSTR password, SHORT keySpec,
                                                      BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取加密证书PFX", "MRCreateEncPfxEx");
        return m_enrollNew.MRCreateEncPfx(sKeyLength, bstrEncryptedSessionKey, bstrSessionKeyType, bstrEncryptedPrivateKey,
                                          p7b, password, keySpec, pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreateSignPfxEx(BSTR p7b, LONG /*p7bLength*/, BSTR /*p7bSN*/, BSTR password,
                                                       SHORT keySpec, BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取签名证书PFX", "MRCreateSignPfxEx");
        // The same call as in MRCreateSignPfx; p7bSN has no effect on the result.
        return m_enrollNew.MRCreateSignPfx(p7b, password, keySpec, pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRInstallSignCertEx(BSTR cspname, BSTR p7b, LONG /*p7bLength*/, BSTR /*p7bSN*/,
                                                         SHORT keySpec, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装签名证书", "MRInstallSignCertEx");
        // The same call as in MRInstallSignCert, so both methods give the same codes for the same
        // cspname, p7b and keySpec.
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRInstallSignCert(cspname, p7b, keySpec, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRUpdateSignCertEx(BSTR cspname, BSTR sn, BSTR p7b, LONG /*p7bLength*/,
                                                        BSTR /*p7bSN*/, SHORT keySpec, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("更新签名证书", "MRUpdateSignCertEx");
        // Here sn is the serial number that goes on, in the place where MRUpdateSignCert passes
        // certSN. The other one, p7bSN, is dropped.
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRUpdateSignCert(cspname, sn, p7b, keySpec, code); });
    });
}

// The lengths are SHORT here and LONG in MRInstallEncCert. As neither method reads them, the
// narrower type does not limit how long the key or P7B texts may be.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRInstallEncCertEx(BSTR cspname, SHORT keylength, BSTR encryptedSessionKey,
                                                        SHORT /*sessionKeyLen*/, BSTR sessionKeyType,
                                                        BSTR encryptedPrivateKey, SHORT /*priKeyLen*/, BSTR p7b,
                                                        SHORT /*p7bLength*/, BSTR /*p7bSN*/, SHORT keySpec, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装加密证书", "MRInstallEncCertEx");
        return Short(pVal, [&](ULONG* code) {
            return m_enrollNew.MRInstallEncCert(cspname, keylength, encryptedSessionKey, sessionKeyType,
                                                encryptedPrivateKey, p7b, keySpec, code);
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRInstallDoubleCertEx(BSTR cspname, SHORT keylength, BSTR sessionKeyType,
                                                           BSTR encryptSessionKey1, SHORT sessionKeyLength1,
                                                           BSTR encryptPriKey1, SHORT priKeyLength1, BSTR p7b1,
                                                           SHORT /*p7bLength1*/, BSTR /*p7b1SN*/, BSTR encryptSessionKey2,
                                                           SHORT /*sessionKeyLength2*/, BSTR encryptPriKey2,
                                                           SHORT /*priKeyLength2*/, BSTR p7b2, SHORT /*p7bLength2*/,
                                                           BSTR /*p7b2SN*/, LONG oneContainer, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("安装双证书", "MRInstallDoubleCertEx");
        return Short(pVal, [&](ULONG* code) {
            // The SHORT lengths widen to long for WhenLength, and zero stays zero, so the rule for
            // the first pair is the same as in MRInstallDoubleCert. Only the low 16 bits of
            // oneContainer go on: 1 stays 1, and -1 arrives as 65535. Passing 1 makes this the
            // same request as MRInstallDoubleCert.
            return m_enrollNew.MRInstallDoubleCert(cspname, keylength, sessionKeyType,
                                                   WhenLength(sessionKeyLength1, encryptSessionKey1),
                                                   WhenLength(priKeyLength1, encryptPriKey1), p7b1, encryptSessionKey2,
                                                   encryptPriKey2, p7b2, static_cast<USHORT>(oneContainer), code);
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRDecryptKey(BSTR bstrCSPName, BSTR bstrKeyContainerName, BSTR bstrKey, BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("解密密钥", "MRDecryptKey");
        return m_enrollNew.MRDecryptKey(bstrCSPName, bstrKeyContainerName, bstrKey, pVal);
    });
}

// Takes one encrypted private key and no session key, unlike the other double-certificate
// installs. The two serial numbers are dropped, and sContainerCount is forwarded unchanged.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRInstallDoubleCertRA(BSTR bstrCSPName, BSTR bstrKeyContainerName, SHORT sKeyLength,
                                                           BSTR bstrSignCertP7B, BSTR bstrEncryptPriKey,
                                                           BSTR bstrEncryptCertP7B, SHORT sContainerCount,
                                                           BSTR /*bstrSignCertSN*/, BSTR /*bstrEncryptCertSN*/,
                                                           SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("RA安装双证书", "MRInstallDoubleCertRA");
        return Short(pVal, [&](ULONG* code) {
            return m_enrollNew.MRInstallDoubleCertRA(bstrCSPName, bstrKeyContainerName, sKeyLength, bstrSignCertP7B,
                                                     bstrEncryptPriKey, bstrEncryptCertP7B, sContainerCount, code);
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRUpdateCertEx(BSTR bstrOldCert, BSTR bstrCSPName, BSTR bstrNewP7B, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("更新证书", "MRUpdateCertEx");
        // Calls this class's own MRUpdateCert rather than m_enrollNew, so one call writes two
        // entry lines, first MRUpdateCertEx and then MRUpdateCert. Short has already run in the
        // inner call, so its result and HRESULT are returned as they are; shortening again is not
        // needed.
        return MRUpdateCert(bstrOldCert, bstrCSPName, bstrNewP7B, pVal);
    });
}

// The CSP name is dropped here as in MRCreateP10FromCert, but the key length and key spec are
// taken from the caller and passed on.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRCreateP10FromSignCert(BSTR bstrOldCert, BSTR /*bstrCSPName*/,
                                                             BSTR bstrNewCertSubject, SHORT sKeyLength, SHORT sKeySpec,
                                                             BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("由签名证书申请P10", "MRCreateP10FromSignCert");
        return m_enrollNew.MRCreateP10FromSignCert(bstrOldCert, bstrNewCertSubject, sKeyLength, sKeySpec, pVal);
    });
}

// Going by the text it logs, bstrCertSN names the certificate to keep, and the others on the key
// are the ones deleted. Passing the serial number of an unwanted certificate would therefore have
// the opposite effect.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRDeleteUSBCert(BSTR bstrCSPName, BSTR bstrCertSN, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("删除USBKey中的所有证书（输入的证书除外）", "MRDeleteUSBCert");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRDeleteUSBCert(bstrCSPName, bstrCertSN, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetP11FileName(BSTR bstrP11FileName, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("设置USBKey使用的P11库的文件名", "MRSetP11FileName");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRSetP11FileName(bstrP11FileName, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRUnLockUSBKey(SHORT slotID, BSTR bstrAdminPIN, BSTR bstrNewUserPIN, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("USBKey解锁", "MRUnLockUSBKey");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRUnLockUSBKey(slotID, bstrAdminPIN, bstrNewUserPIN, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetUSBKeyPIN(SHORT slotID, BSTR bstrOldPIN, BSTR bstrNewPIN, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("修改USBKey的PIN码", "MRSetUSBKeyPIN");
        // The fixed 1 is what separates this from MRSetUSBKeySOPIN, which makes the same call with
        // 0. Swapping the two values would change the wrong PIN.
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRSetUSBKeyPIN(slotID, bstrOldPIN, bstrNewPIN, 1, code); });
    });
}

// The result is the device count, so the HRESULT is S_FALSE whenever keys are present.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetUSBKeyDevCount(SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取所有的USBKEY设备", "MRGetUSBKeyDevCount");
        // The count takes the place of the code in Short. Two devices give *pVal = 2 with S_FALSE,
        // and no devices give 0 with S_OK, so S_FALSE must not be read as an error here.
        return Short(pVal, [&](ULONG* count) {
            const HRESULT hr = m_enrollNew.MRGetUSBKeyDevCount(count);
            return FAILED(hr) ? hr : S_OK;
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetUSBKeyDevInfo(BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取所有的USBKEY设备信息", "MRGetUSBKeyDevInfo");
        return m_enrollNew.MRGetUSBKeyDevInfo(pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetUSBKeySOPIN(SHORT slotID, BSTR bstrOldPIN, BSTR bstrNewPIN, SHORT* pVal) {
    return Guarded([&] {
        // The text is the same as the one MRSetUSBKeyPIN logs; only the function name tells the
        // two apart in the log.
        ENTRY_LINE("修改USBKey的PIN码", "MRSetUSBKeySOPIN");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRSetUSBKeyPIN(slotID, bstrOldPIN, bstrNewPIN, 0, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetUSBKeyID(SHORT slotID, BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取USBKeyID", "MRGetUSBKeyID");
        return m_enrollNew.MRGetUSBKeyID(slotID, pVal);
    });
}

// MR_EnrollNew's method writes no result, so the result is 0.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetCertTime(BSTR bstrStartTime, BSTR bstrEndTime, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("设置证书时间", "MRSetCertTime");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRSetCertTime(bstrStartTime, bstrEndTime, code); });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetContainerName(BSTR bName, SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("设置容器名称", "MRSetContainerName");
        return Short(pVal, [&](ULONG* code) { return m_enrollNew.MRSetContainerName(bName, code); });
    });
}

// The result is the CSP count, so the HRESULT is S_FALSE whenever it is not 0.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetCSPCount(SHORT* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取csp数目", "MRGetCSPCount");
        return Short(pVal, [&](ULONG* count) {
            // MR_EnrollNew gives this count as a SHORT while Short expects a ULONG, hence the
            // local. Widening it through USHORT avoids sign extension: -1 would become 65535, not
            // 4294967295.
            SHORT n = 0;
            // The count is copied before hr is tested, which does no harm: on failure Short
            // returns without reading it.
            const HRESULT hr = m_enrollNew.MRGetCSPCount(&n);
            *count = static_cast<USHORT>(n);
            return FAILED(hr) ? hr : S_OK;
        });
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetCSPNameex(SHORT uIndex, BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("获取csp名称", "MRGetCSPNameex");
        return m_enrollNew.MRGetCSPNameex(uIndex, pVal);
    });
}

// Nothing is forwarded: the result stays as passed.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetKeyLen(SHORT /*uIndex*/, BSTR* /*pVal*/) { return S_OK; }

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetCspType(SHORT uType) {
    return Guarded([&] {
        ENTRY_LINE("设置csp类型", "MRSetCspType");
        // There is no result parameter, so the HRESULT is the only report the caller gets and it
        // is returned unaltered.
        return m_enrollNew.MRSetCspType(uType);
    });
}

// This and the next few one-line forwards run outside Guarded and write no entry line, so the
// calls cannot be seen in this class's debug log. Reading or clearing the log message acts on what
// MR_EnrollNew holds, not on m_pLog.
HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetLogMsg(BSTR* pVal) { return m_enrollNew.MRGetLogMsg(pVal); }

HRESULT STDMETHODCALLTYPE CQOREnroll::MRClearLogMsg() { return m_enrollNew.MRClearLogMsg(); }

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetCSPNameBySN(BSTR sn, BSTR* pVal) { return m_enrollNew.MRGetCSPNameBySN(sn, pVal); }

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetContainerNameBySN(BSTR sn, BSTR* pVal) {
    return m_enrollNew.MRGetContainerNameBySN(sn, pVal);
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRExportCert(LONG CertType, BSTR* pVal) { return m_enrollNew.MRExportCert(CertType, pVal); }

HRESULT STDMETHODCALLTYPE CQOREnroll::MRDelContainer(BSTR bstrCSPName, BSTR containerName, ULONG* pVal) {
    // pVal takes the full 32-bit code, so nothing is cut off as it is in MRDelKMCCert. For code
    // 0x80090016 with a success HRESULT, the caller here reads that whole value, while
    // MRDelKMCCert would give 22.
    const HRESULT hr = m_enrollNew.MRDeleteKeyContainerName(bstrCSPName, containerName, pVal);
    // Every success code becomes S_OK, so S_FALSE does not reach the caller. A non-zero code shows
    // only in *pVal, which has to be read even when the HRESULT is S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetPrivateKeyExportable(ULONG isExportable) {
    const HRESULT hr = m_enrollNew.MRSetPrivateKeyExportable(isExportable);
    // With no result parameter, the folded HRESULT tells the caller only whether the call failed.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRDelContainerNotHaveCert(BSTR bstrCSPName, ULONG* pVal) {
    // The 32-bit code is written straight into the caller's pVal, by the same pattern as
    // MRDelContainer.
    const HRESULT hr = m_enrollNew.MRDelContainerNotHaveCert(bstrCSPName, pVal);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetSignedCert(BSTR* pVal) {
    return Guarded([&] {
        ENTRY_LINE("签名数据qqq", "MRGetSignedCert");
        ENTRY_LINE("签名数据", "MRGetSignedCert");
        return m_enrollNew.MRGetSignedCert(pVal);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRDeleteContainerByCSP(BSTR cspname, SHORT* pVal) {
    // MR_EnrollNew already has a SHORT result for this method, so pVal goes to it directly and
    // Short is not involved. The non-zero result with S_FALSE that Short would give does not
    // apply: success is S_OK whatever the result is.
    const HRESULT hr = m_enrollNew.MRDeleteContainerByCSP(cspname, pVal);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRSetPassWord(BSTR cspname, BSTR pin, SHORT* pVal) {
    // Handled like MRDeleteContainerByCSP: the caller has to look at *pVal, as the HRESULT tells
    // only failure from success.
    const HRESULT hr = m_enrollNew.MRSetPassWord(cspname, pin, pVal);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT STDMETHODCALLTYPE CQOREnroll::MRGetVersion(BSTR* pVal) {
    // Comes first, so a null pVal neither reads the version block nor writes a log line.
    if (!pVal) return E_POINTER;
    return Guarded([&] {
        // Answered from the library file itself without asking m_enrollNew. The file is read again
        // on each call, as nothing is cached.
        const std::string version = OwnProductVersion();
        char line[128];
        // The value printed after "pin:" is the version text, not a PIN. At 23 characters at most
        // it fits the buffer along with the label.
        std::snprintf(line, sizeof line, "获取版本 pin:%s", version.c_str());
        m_pLog->Write(line, nullptr, kSource, ENROLL_FN("MRGetVersion"), __LINE__);
        // Copying char by char into UTF-16 is correct only because the text holds nothing but
        // ASCII digits and dots; other text would need a real conversion. Without a version block,
        // an empty string is passed on as the result.
        return PutResultText(std::u16string(version.begin(), version.end()), pVal);
    });
}
