// RecCtl.dll: the recording stand-in control (see RecCtl.h). One class answers every class
// identifier the library is registered under; its calls are logged before they run, so the log
// shows the order of calls even when one of them fails.
#include "RecCtl.h"

#include <wincrypt.h>

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vort/MachineRoot.h"
#include "vort/com/Server.h"

namespace recctl {

// The two identifiers differ only in the last digit of their first field. IID_IRecCtl goes both to
// the class template and to the type library entry below, and the two uses must stay equal.
inline constexpr GUID LIBID_RecCtlLib = {0x6C1F3A52, 0x8E4B, 0x4D27, {0x9A, 0x61, 0x3B, 0x0E, 0x72, 0xC4, 0x15, 0xD8}};
inline constexpr IID IID_IRecCtl = {0x6C1F3A53, 0x8E4B, 0x4D27, {0x9A, 0x61, 0x3B, 0x0E, 0x72, 0xC4, 0x15, 0xD8}};

}  // namespace recctl

// Every method the replaced controls offer, arguments as the caller's signature converted them.
struct IRecCtl : IDispatch {
    // Declaration order fixes the vtable slots after those of IDispatch, so inserting or moving a
    // method shifts the ones behind it. Results travel through the last pointer; CRecCtl returns
    // S_OK even when the operation itself did not succeed.
    virtual HRESULT STDMETHODCALLTYPE SetCspType(VARIANT uType, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCSPInfo(VARIANT keylength, VARIANT cspname, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSignedData(VARIANT data, BSTR* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreatePKCS10(VARIANT csp, VARIANT subject, VARIANT keyLength, VARIANT keySpec,
                                                   BSTR* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateTempPKCS10(BSTR* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE InstallDoubleCertEx(VARIANT a1, VARIANT a2, VARIANT a3, VARIANT a4, VARIANT a5,
                                                          VARIANT a6, VARIANT a7, VARIANT a8, VARIANT a9, VARIANT a10,
                                                          VARIANT a11, VARIANT a12, VARIANT a13, VARIANT a14,
                                                          VARIANT a15, VARIANT a16, VARIANT a17, VARIANT a18,
                                                          LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteCertificate(VARIANT sn, VARIANT del, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCSPName(VARIANT cspName, LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadAllContainer(LONG* ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteAllContainer(LONG* ret) = 0;
};

namespace {

using namespace vort::com;

// Converts UTF-16 to UTF-8 by the length given, so embedded zeros survive. A surrogate without its
// partner is encoded by itself as three bytes.
std::string Utf8(const char16_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600, which leaves as F0 9F 98 80.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Widens each char to one UTF-16 unit, so it fits ASCII text such as hex or Base64 and does not
// decode UTF-8. The methods below pass the new string to their caller, who has to free it.
BSTR Bstr(const std::string& ascii) {
    std::u16string w(ascii.begin(), ascii.end());
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
}

// Gives an argument as UTF-8 whatever its type. A null BSTR and a value that cannot be converted
// both become the empty text, so callers cannot tell them from a real empty string.
std::string Text(const VARIANT& v) {
    if (v.vt == VT_BSTR) return v.bstrVal == nullptr ? std::string() : Utf8(reinterpret_cast<const char16_t*>(v.bstrVal), SysStringLen(v.bstrVal));
    // The conversion goes into a separate variant, which leaves the caller's argument untouched
    // and lets VariantClear free the converted string on every path.
    VARIANT copy;
    VariantInit(&copy);
    std::string out;
    if (SUCCEEDED(VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BSTR)) && copy.bstrVal != nullptr)
        out = Utf8(reinterpret_cast<const char16_t*>(copy.bstrVal), SysStringLen(copy.bstrVal));
    VariantClear(&copy);
    return out;
}

// Integer variants are read directly; the rest go through their text, where strtol stops at the
// first character that is no digit. "2048" gives 2048, and text without a leading number gives 0.
long Number(const VARIANT& v) {
    switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: return v.lVal;
    case VT_UI4: return static_cast<long>(v.ulVal);
    default: return std::strtol(Text(v).c_str(), nullptr, 10);
    }
}

// Keeps the kind of an argument visible in the log: the integer 1024 appears bare, the string
// "1024" in quotes and an empty variant as nothing at all. Line breaks are written as \r and \n so
// that each call stays on one log line.
std::string Logged(const VARIANT& v) {
    switch (v.vt) {
    case VT_EMPTY: return "";
    case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: return std::to_string(Number(v));
    default: break;
    }
    std::string out = "\"";
    for (char c : Text(v)) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

std::string Folder() { return vort::MachineRoot() + "/recctl"; }

// Writes one line per call, for example SetCSPInfo(1024, "Name"). The methods call it before doing
// any work or looking at the script.
void Log(const char* name, std::initializer_list<const VARIANT*> args) {
    std::string line = std::string(name) + "(";
    bool first = true;
    for (const VARIANT* a : args) {
        if (!first) line += ", ";
        first = false;
        line += Logged(*a);
    }
    line += ")\n";
    // The folder is created on each call and the result ignored, since it normally exists already.
    // The stream is a temporary, so the line is flushed and the file closed before the method goes
    // on.
    CreateDirectoryA(Folder().c_str(), nullptr);
    std::ofstream(Folder() + "/calls.log", std::ios::app | std::ios::binary) << line;
}

// The scripted answer of a method, when the script names it.
bool Scripted(const std::string& name, std::string* answer) {
    // The script is read afresh on each query, so an edit takes effect at the next call. Without
    // the file no method counts as scripted.
    std::ifstream in(Folder() + "/script.ini", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        // The whole text before the first "=" must equal the name, and the first matching line
        // wins. Later "=" signs belong to the answer, so padded Base64 comes through intact.
        if (eq != std::string::npos && line.compare(0, eq, name) == 0) {
            *answer = line.substr(eq + 1);
            return true;
        }
    }
    return false;
}

// Holds a provider handle for one scope. A failed open leaves h_ at 0, which users have to check
// before going on.
class Prov {
public:
    Prov(const std::string& csp, const char* container, DWORD flags) {
        if (!CryptAcquireContextA(&h_, container, csp.c_str(), PROV_RSA_FULL, flags)) h_ = 0;
        std::string pin;
        // A "Pin" line in the script is handed to the provider as the signature PIN right after
        // opening, before any key is used.
        if (h_ != 0 && Scripted("Pin", &pin))
            CryptSetProvParam(h_, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0);
    }
    ~Prov() {
        if (h_ != 0) CryptReleaseContext(h_, 0);
    }
    HCRYPTPROV h_ = 0;
};

// Lists the CSP's key containers in the provider's order. The verify context opens the provider
// without naming a container; a CSP that cannot be opened gives an empty list.
std::vector<std::string> Containers(const std::string& csp) {
    std::vector<std::string> out;
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextA(&h, nullptr, csp.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return out;
    char name[1024];
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        // The call overwrites n with the length of the name, so the full buffer size has to be set
        // again each round. The loop ends at the first failure, which is also how the end of the
        // list is reported.
        DWORD n = sizeof name;
        if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &n, flags)) break;
        out.emplace_back(name);
    }
    CryptReleaseContext(h, 0);
    return out;
}

std::string Hex(const BYTE* p, size_t n) {
    static const char k[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += k[p[i] >> 4];
        out += k[p[i] & 15];
    }
    return out;
}

// A new signature key pair in a new container and its PKCS#10 request as one Base64 line.
std::string MakeRequest(const std::string& csp, const std::string& subject, DWORD bits, std::string* containerOut) {
    BYTE random[8];
    for (BYTE& b : random) b = static_cast<BYTE>(std::rand());
    const std::string container = "RecCtl-" + Hex(random, sizeof random);
    // CRYPT_NEWKEYSET creates the container and fails if the name is taken; the request is then
    // the empty text.
    Prov p(csp, container.c_str(), CRYPT_NEWKEYSET);
    if (p.h_ == 0) return "";
    HCRYPTKEY key = 0;
    // The key length sits in the upper 16 bits of the flags: 1024 becomes 0x04000000 and 2048
    // becomes 0x08000000. A length of 0 means 1024.
    if (!CryptGenKey(p.h_, AT_SIGNATURE, (bits == 0 ? 1024 : bits) << 16, &key)) return "";
    // Releases the handle only. The key pair stays in the container, where the export and signing
    // calls below reach it through AT_SIGNATURE.
    CryptDestroyKey(key);
    // The subject as the caller gave it, else (a name that is no X.500 string) as one CN.
    std::vector<BYTE> name;
    // Tries "CN=Test, O=Org" as it stands, while a plain "Test" fails to parse and succeeds in the
    // second round as CN="Test". If both forms fail, name stays empty.
    for (const std::string& s : {subject, "CN=\"" + subject + "\""}) {
        DWORD size = 0;
        const std::u16string wide(s.begin(), s.end());  // the subject is ASCII
        const auto* w = reinterpret_cast<LPCWSTR>(wide.c_str());
        // The encoding calls here run twice, first without a buffer to learn the size and then to
        // fill it.
        if (!CertStrToNameW(X509_ASN_ENCODING, w, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr) || size == 0)
            continue;
        name.resize(size);
        if (CertStrToNameW(X509_ASN_ENCODING, w, CERT_X500_NAME_STR, nullptr, name.data(), &size, nullptr)) {
            name.resize(size);
            break;
        }
        name.clear();
    }
    if (name.empty()) return "";
    DWORD infoSize = 0;
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    if (!CryptExportPublicKeyInfo(p.h_, AT_SIGNATURE, enc, nullptr, &infoSize) || infoSize == 0) return "";
    std::vector<BYTE> info(infoSize);
    if (!CryptExportPublicKeyInfo(p.h_, AT_SIGNATURE, enc, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()), &infoSize))
        return "";
    CERT_REQUEST_INFO request{};
    request.dwVersion = CERT_REQUEST_V1;
    request.Subject.cbData = static_cast<DWORD>(name.size());
    request.Subject.pbData = name.data();
    // Copies only the structure; its pointers still lead into info, so that buffer must live until
    // the request is signed.
    request.SubjectPublicKeyInfo = *reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data());
    CRYPT_ALGORITHM_IDENTIFIER algorithm{};
    algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA1RSA);
    DWORD derSize = 0;
    if (!CryptSignAndEncodeCertificate(p.h_, AT_SIGNATURE, enc, X509_CERT_REQUEST_TO_BE_SIGNED, &request, &algorithm,
                                       nullptr, nullptr, &derSize) || derSize == 0)
        return "";
    std::vector<BYTE> der(derSize);
    // Encodes the request and signs it with the container's own new key, which ties the public key
    // to its holder.
    if (!CryptSignAndEncodeCertificate(p.h_, AT_SIGNATURE, enc, X509_CERT_REQUEST_TO_BE_SIGNED, &request, &algorithm,
                                       nullptr, der.data(), &derSize))
        return "";
    DWORD textSize = 0;
    const DWORD form = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(der.data(), derSize, form, nullptr, &textSize)) return "";
    std::string text(textSize, '\0');
    if (!CryptBinaryToStringA(der.data(), derSize, form, text.data(), &textSize)) return "";
    // The measured size includes the terminating zero, which must not end up in the returned text.
    text.resize(std::strlen(text.c_str()));
    *containerOut = container;
    return text;
}

// Decodes Base64 to bytes. Empty or malformed text gives an empty vector, which AddToMy in turn
// refuses, so callers need no check between the two.
std::vector<BYTE> FromBase64(const std::string& text) {
    DWORD size = 0;
    if (text.empty() ||
        !CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr))
        return {};
    std::vector<BYTE> out(size);
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &size, nullptr,
                              nullptr))
        return {};
    out.resize(size);
    return out;
}

// Adds a certificate (DER) to "MY", linked to a container of the CSP when one is given.
bool AddToMy(const std::vector<BYTE>& der, const std::string& csp, const std::string& container) {
    if (der.empty()) return false;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return false;
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    bool ok = false;
    if (my != nullptr) {
        PCCERT_CONTEXT added = nullptr;
        // Replaces a certificate that is already in the store, so installing the same one twice
        // still succeeds. added refers to the store's own copy.
        ok = CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, &added);
        if (ok && !container.empty()) {
            // The link from certificate to private key is a property that names container and
            // provider. It is set on the store's copy because a property on cert would stay
            // outside the store. Both wide strings must live until the call returns.
            std::u16string c16(container.begin(), container.end()), p16(csp.begin(), csp.end());
            CRYPT_KEY_PROV_INFO info{};
            info.pwszContainerName = reinterpret_cast<LPWSTR>(c16.data());
            info.pwszProvName = reinterpret_cast<LPWSTR>(p16.data());
            info.dwProvType = PROV_RSA_FULL;
            info.dwKeySpec = AT_SIGNATURE;
            CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        }
        if (added != nullptr) CertFreeCertificateContext(added);
        CertCloseStore(my, 0);
    }
    CertFreeCertificateContext(cert);
    return ok;
}

// State carries over between calls. SetCSPInfo, SetCSPName and CreatePKCS10 choose the CSP;
// CreatePKCS10 also leaves the subject for CreateTempPKCS10 and the container for
// InstallDoubleCertEx; LoadAllContainer fills the list that DeleteAllContainer empties. A call out
// of order works with whatever these fields hold at that moment.
class CRecCtl : public ScriptableObject<CRecCtl, IRecCtl, recctl::IID_IRecCtl> {
public:
    VORT_COM_UNKNOWN

    HRESULT STDMETHODCALLTYPE SetCspType(VARIANT uType, LONG* ret) override {
        Log("SetCspType", {&uType});
        *ret = ScriptedNumber("SetCspType", 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCSPInfo(VARIANT keylength, VARIANT cspname, LONG* ret) override {
        Log("SetCSPInfo", {&keylength, &cspname});
        // The settings are stored even when the script decides the returned number.
        csp_ = Text(cspname);
        bits_ = static_cast<DWORD>(Number(keylength));
        *ret = ScriptedNumber("SetCSPInfo", 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSignedData(VARIANT data, BSTR* ret) override {
        Log("GetSignedData", {&data});
        std::string answer;
        // A scripted answer, even an empty one, replaces the signature and no key is touched.
        if (!Scripted("GetSignedData", &answer)) answer = Sign(Text(data));
        *ret = Bstr(answer);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreatePKCS10(VARIANT csp, VARIANT subject, VARIANT keyLength, VARIANT keySpec,
                                           BSTR* ret) override {
        Log("CreatePKCS10", {&csp, &subject, &keyLength, &keySpec});
        std::string answer;
        // With a scripted answer no key is made and CSP, subject and container keep their earlier
        // values. MakeRequest writes container_ only on success, so a failed request also leaves
        // the previous container in place.
        if (!Scripted("CreatePKCS10", &answer)) {
            csp_ = Text(csp);
            subject_ = Text(subject);
            answer = MakeRequest(csp_, subject_, static_cast<DWORD>(Number(keyLength)), &container_);
        }
        *ret = Bstr(answer);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateTempPKCS10(BSTR* ret) override {
        Log("CreateTempPKCS10", {});
        std::string answer, container;
        // The second key pair gets its own container, whose name stays local. container_ must go
        // on naming the signature container from CreatePKCS10, because InstallDoubleCertEx links
        // the signing certificate to it.
        if (!Scripted("CreateTempPKCS10", &answer)) answer = MakeRequest(csp_, subject_, bits_, &container);
        *ret = Bstr(answer);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InstallDoubleCertEx(VARIANT a1, VARIANT a2, VARIANT a3, VARIANT a4, VARIANT a5,
                                                  VARIANT a6, VARIANT a7, VARIANT a8, VARIANT a9, VARIANT a10,
                                                  VARIANT a11, VARIANT a12, VARIANT a13, VARIANT a14, VARIANT a15,
                                                  VARIANT a16, VARIANT a17, VARIANT a18, LONG* ret) override {
        Log("InstallDoubleCertEx",
            {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9, &a10, &a11, &a12, &a13, &a14, &a15, &a16, &a17, &a18});
        // a1 is used as the CSP name and a8 as the Base64 signing certificate. If container_ is
        // empty, the certificate is added without a key link.
        const bool signInstalled = AddToMy(FromBase64(Text(a8)), Text(a1), container_);
        // The second certificate, a15, is tried only after the first was stored. It gets no key
        // link and its result does not affect the answer. A scripted number changes just the
        // returned value, not what was installed.
        if (signInstalled) AddToMy(FromBase64(Text(a15)), "", "");
        *ret = ScriptedNumber("InstallDoubleCertEx", signInstalled ? 0 : 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteCertificate(VARIANT sn, VARIANT del, LONG* ret) override {
        // The second argument is only logged; the serial number alone decides what is deleted.
        Log("DeleteCertificate", {&sn, &del});
        *ret = DeleteBySerial(Text(sn)) ? 0 : 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCSPName(VARIANT cspName, LONG* ret) override {
        Log("SetCSPName", {&cspName});
        csp_ = Text(cspName);
        *ret = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LoadAllContainer(LONG* ret) override {
        Log("LoadAllContainer", {});
        // Takes a snapshot of the names in the current CSP; the returned value is their count.
        loaded_ = Containers(csp_);
        *ret = static_cast<LONG>(loaded_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteAllContainer(LONG* ret) override {
        Log("DeleteAllContainer", {});
        LONG deleted = 0;
        // Works on the names from the last LoadAllContainer, so containers created since then are
        // spared and without that call nothing is deleted. The names are looked up in the current
        // csp_, which should therefore be the same as when they were loaded.
        for (const std::string& c : loaded_) {
            HCRYPTPROV h = 0;
            // With CRYPT_DELETEKEYSET the call removes the container and yields no usable handle,
            // so there is none to release. Failures are simply not counted.
            if (CryptAcquireContextA(&h, c.c_str(), csp_.c_str(), PROV_RSA_FULL, CRYPT_DELETEKEYSET)) ++deleted;
        }
        loaded_.clear();
        *ret = deleted;
        return S_OK;
    }

private:
    // Returns the script's number for the method, or the given default without such a line. A
    // scripted answer that is no number gives 0.
    static LONG ScriptedNumber(const char* name, LONG otherwise) {
        std::string answer;
        return Scripted(name, &answer) ? static_cast<LONG>(std::strtol(answer.c_str(), nullptr, 10)) : otherwise;
    }

    // SHA-1 signature of the data with the signature key of the CSP's first container, as hex.
    std::string Sign(const std::string& data) const {
        const std::vector<std::string> names = Containers(csp_);
        if (names.empty()) return "";
        // CRYPT_SILENT makes the provider fail instead of showing a dialog, so a needed PIN has to
        // come from the script. Any failure in this method gives the empty text.
        Prov p(csp_, names.front().c_str(), CRYPT_SILENT);
        if (p.h_ == 0) return "";
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(p.h_, CALG_SHA1, 0, 0, &hash)) return "";
        std::string out;
        // 1024 bytes hold a signature of up to 8192 bits. The hex shows the bytes in the order
        // CryptoAPI delivers them, least significant first.
        BYTE sig[1024];
        DWORD n = sizeof sig;
        if (CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
            CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &n))
            out = Hex(sig, n);
        CryptDestroyHash(hash);
        return out;
    }

    // Deletes the first certificate in "MY" whose serial number equals the text exactly:
    // upper-case hex, two digits a byte, leading zeros included. An empty serial matches no
    // certificate.
    static bool DeleteBySerial(const std::string& serial) {
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        if (my == nullptr) return false;
        bool deleted = false;
        PCCERT_CONTEXT c = nullptr;
        // Each step frees the context passed in, so a loop that runs to the end leaves none to
        // release.
        while (!deleted && (c = CertEnumCertificatesInStore(my, c)) != nullptr) {
            const CRYPT_INTEGER_BLOB& sn = c->pCertInfo->SerialNumber;
            // CryptoAPI stores the serial number with the least significant byte first: the bytes
            // 34 12 are turned round and compared as "1234".
            std::vector<BYTE> msbFirst(sn.pbData, sn.pbData + sn.cbData);
            std::reverse(msbFirst.begin(), msbFirst.end());
            if (!serial.empty() && Hex(msbFirst.data(), msbFirst.size()) == serial) {
                // Deleting frees the context it is given, even on failure, so it gets a duplicate.
                // c itself does not go back to the enumeration and is freed separately.
                deleted = CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
                CertFreeCertificateContext(c);
                break;
            }
        }
        CertCloseStore(my, 0);
        return deleted;
    }

    std::string csp_, subject_, container_;
    DWORD bits_ = 1024;
    std::vector<std::string> loaded_;
};

// Describes the interface for the type library, in the same order as the declarations in IRecCtl;
// the two lists have to be changed together. InstallDoubleCertEx is the one method with arguments
// whose parameter names are not given.
InterfaceInfo RecCtlInterface() {
    using I = IRecCtl;
    return {"IRecCtl",
            recctl::IID_IRecCtl,
            true,
            {
                Func<&I::SetCspType>("SetCspType", 1, {{"uType"}}),
                Func<&I::SetCSPInfo>("SetCSPInfo", 2, {{"keylength"}, {"cspname"}}),
                Func<&I::GetSignedData>("GetSignedData", 3, {{"data"}}),
                Func<&I::CreatePKCS10>("CreatePKCS10", 4, {{"csp"}, {"subject"}, {"keyLength"}, {"keySpec"}}),
                Func<&I::CreateTempPKCS10>("CreateTempPKCS10", 5),
                Func<&I::InstallDoubleCertEx>("InstallDoubleCertEx", 6),
                Func<&I::DeleteCertificate>("DeleteCertificate", 7, {{"sn"}, {"del"}}),
                Func<&I::SetCSPName>("SetCSPName", 8, {{"cspName"}}),
                Func<&I::LoadAllContainer>("LoadAllContainer", 9),
                Func<&I::DeleteAllContainer>("DeleteAllContainer", 10),
            }};
}

const TypeLibInfo& RecCtlTypeLib() {
    // Built at the first call and kept as a static, so the address that Startup passes on stays
    // valid while the library is loaded.
    static const TypeLibInfo lib = [] {
        TypeLibInfo l;
        l.name = "RecCtlLib";
        l.libid = recctl::LIBID_RecCtlLib;
        l.major = 1;
        l.minor = 0;
        l.lcid = 0;
        l.interfaces = {RecCtlInterface()};
        return l;
    }();
    return lib;
}

// The class object of every class identifier the library is asked for.
struct Factory : IClassFactory {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    // The factory is a static object that is never deleted. References to it count as locks on the
    // module instead, so a client that holds the factory counts towards keeping the library
    // loaded.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(Module::Instance().Lock()); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(Module::Instance().Unlock()); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return ObjectBase::Create<CRecCtl>(outer, riid, ppv, Aggregation::Never);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) Module::Instance().Lock();
        else Module::Instance().Unlock();
        return S_OK;
    }
} g_factory;

struct Startup {
    // Runs while the library is being loaded, so the type library is registered with the module
    // before a client can ask for the factory.
    Startup() { Module::Instance().Init({}, &RecCtlTypeLib()); }
} g_startup;

}  // namespace

// The class identifier is ignored, which lets one factory stand in for all the registered classes.
// The reference that QueryInterface adds belongs to the caller.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID riid, void** ppv) {
    return g_factory.QueryInterface(riid, ppv);
}
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return Module::Instance().CanUnloadNow();
}
