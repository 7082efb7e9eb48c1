// The recording stand-in control (RecCtl.dll): a scriptable class that answers whatever class
// identifier it is registered under, so a test puts it in place of an outside control.
//
// Every call is appended to "<machine root>/recctl/calls.log" as one line
//     Name(arg, arg, ...)
// texts in double quotes (UTF-8, CR and LF written as \r and \n), numbers bare.
//
// Answers come from "<machine root>/recctl/script.ini", lines "<Method>=<answer>": a method named
// there returns that answer (a text or a number, as the method returns) instead of doing its work.
// "Pin=<digits>" is the PIN the control presents to the CSP before it signs or makes a key.
//
// Without a scripted answer the methods work over the CSP that SetCSPInfo (key control) or
// SetCSPName (container control) named: GetSignedData signs with the signature key of the CSP's
// first container and returns the signature as hex; CreatePKCS10 makes a key pair in a new
// container and returns a PKCS#10 request (Base64, one line); CreateTempPKCS10 makes a second one;
// InstallDoubleCertEx puts the signing certificate it can read (Base64 DER) into "MY", linked to
// the container of the last CreatePKCS10, and the encryption certificate beside it, returning 0,
// or 1 when the signing certificate cannot be read; DeleteCertificate removes the certificate of
// "MY" with that serial (upper-case hex, most significant byte first); LoadAllContainer lists
// the CSP's containers and DeleteAllContainer deletes those listed.
#pragma once

#include <windows.h>

#include <string>

namespace recctl {

// The class identifiers of the outside controls that tests replace.
inline constexpr char kKeyControlClsid[] = "{BA24A8E0-6074-427E-9657-98794FDD8E15}";
inline constexpr char kContainerControlClsid[] = "{EC61D5B3-8D53-4854-A589-F8FC607A62A6}";

// Registers the library (absolute path) for the current user under a class identifier text
// ("{...}"); true when the registry took it.
inline bool RegisterRecordingControl(const std::string& clsid, const std::string& library) {
    HKEY key = nullptr;
    const std::string path = "Software\\Classes\\CLSID\\" + clsid + "\\InprocServer32";
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                             static_cast<DWORD>(library.size() + 1)) == ERROR_SUCCESS;
    const char model[] = "Apartment";
    ok = ok && RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model) ==
                   ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace recctl
