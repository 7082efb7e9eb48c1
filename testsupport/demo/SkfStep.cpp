// Step 2: a software SKF token made with the provisioning tool, installed under a vendor's driver
// file name, found and opened by the key library's driver wrapper, signing checked by OpenSSL.
#include "Demo.h"

#include "vort/MachineRoot.h"
#include "vort/device/PresentDevices.h"
#include "vort/ui/UiService.h"

#include <cstring>

namespace demo {

namespace {

constexpr const char* kDriverFile = "SKF_APP_VORT.dll";
constexpr const char* kUserPin = "12345678";
constexpr const char* kDevice = "key1";
constexpr const char* kApp = "VORTAPP";
constexpr const char* kContainer = "C1";

// Puts the tool's own path in front, so callers pass only what follows it, and turns a nonzero
// exit status into a printed failure. The arguments come by value because the list is changed
// here.
bool Prov(const Tools& tools, std::vector<std::string> args, const std::string& what) {
    args.insert(args.begin(), tools.skfprov);
    int status = RunTool(args);
    if (status != 0) return Fail(what, static_cast<unsigned long>(status), "skfprov's output is in " + TracePath());
    return true;
}

// skfprov takes PINs from its environment, never from its arguments.
bool ProvWithPins(const Tools& tools, std::vector<std::string> args, const std::string& what) {
    // The PINs stand in this process's environment only around the one run. The result is held in
    // ok so that both are removed after a failed run as well as a good one.
    setenv("SKFPROV_ADMIN_PIN", "88888888", 1);
    setenv("SKFPROV_USER_PIN", kUserPin, 1);
    bool ok = Prov(tools, std::move(args), what);
    unsetenv("SKFPROV_ADMIN_PIN");
    unsetenv("SKFPROV_USER_PIN");
    return ok;
}

}  // namespace

// Each stage needs the one before it, so the first failure ends the step. token.signCert is filled
// midway, but token.open becomes true only at the very end; a caller must go by the result or by
// open, not by the certificate.
bool StepSkfToken(const Tools& tools, Token& token) {
    Section("2. Software SKF token (SM2) through the driver wrapper GM_KeyApi");
    Ca ca;
    // The web control lists the certificates of the authority's CAs, whose names begin "CN=VORT".
    if (!MakeCa("SM2", "VORT Demo SM2 CA", DemoDir(), ca)) return Fail("SM2 CA made with OpenSSL", 0);
    Ok("SM2 CA made with OpenSSL: " + SubjectText(ca.cert.get()));

    const std::string tokens = vort::MachineRoot() + "/skfsoft";
    const std::string signPem = DemoDir() + "/sign.pem", encPem = DemoDir() + "/enc.pem";
    // The || chain keeps the order the objects nest in: device, then application on it, then
    // container in that. A failed command stops the chain, and only the last two commands are
    // given PINs.
    if (!Prov(tools, {"--dir", tokens, "device", "add", kDevice, "--serial", "VORTDEMO0001", "--order", "1"},
              "skfprov device add") ||
        !ProvWithPins(tools, {"--dir", tokens, "app", "add", kDevice, kApp, "--user-retries", "6"},
                      "skfprov app add") ||
        !ProvWithPins(tools, {"--dir", tokens, "container", "add", kDevice, kApp, kContainer, "--ca-cert", ca.certPem, "--ca-key", ca.keyPem, "--cn", "Vort Demo Signer", "--sign-cert-out",
                      signPem, "--enc-cert-out", encPem},
              "skfprov container add"))
        return false;
    Ok(std::string("skfprov made device ") + kDevice + " (serial VORTDEMO0001), application " + kApp +
       " (user PIN, 6 tries), container " + kContainer + " with SM2 signing and encryption keys and certificates");

    // The driver and Driver.ini both go into this folder, and the SM2 entry below names the driver
    // by file name alone.
    char sys[MAX_PATH] = {};
    GetSystemDirectoryA(sys, sizeof sys);
    if (!Prov(tools, {"install", tools.skfsoft, sys, kDriverFile}, "skfprov install")) return false;
    // The key library finds a key's driver through Driver.ini and the hardware IDs of the present
    // devices; here the device list is the simulated one under the machine root.
    const std::string ini = std::string(sys) + "/Driver.ini";
    // The && chain stops at the first failed write, so the GetLastError below belongs to that
    // write. PROPERTY carries the same vendor and product IDs as the simulated device line, lower
    // case here and upper case there.
    bool iniOk = WritePrivateProfileStringA("DRIVERCOUNT", "DRIVERCOUNT", "1", ini.c_str()) &&
                 WritePrivateProfileStringA("DRIVER1", "ID", "1", ini.c_str()) &&
                 WritePrivateProfileStringA("DRIVER1", "NAME", "Vort demo key", ini.c_str()) &&
                 WritePrivateProfileStringA("DRIVER1", "PROVIDER", "Vort", ini.c_str()) &&
                 WritePrivateProfileStringA("DRIVER1", "PROPERTY", "vid_1677&pid_0001", ini.c_str()) &&
                 WritePrivateProfileStringA("DRIVER1", "SETUPNAME", "setup.exe", ini.c_str()) &&
                 WritePrivateProfileStringA("DRIVER1", "SM2", kDriverFile, ini.c_str());
    if (!iniOk) return Fail("Driver.ini written", GetLastError());
    if (!WriteFileBytes(vort::device::SimulatedDeviceListPath(), "USB\\VID_1677&PID_0001&REV_0100 USB\\VID_1677&PID_0001\n"))
        return Fail("simulated device list written", 0);
    Ok(std::string("driver installed as ") + sys + "/" + kDriverFile +
       ", listed in Driver.ini for the present device USB\\VID_1677&PID_0001");

    // Comes after Driver.ini and the device list are written, since finding the driver depends on
    // both. The PIN is set before Init_ex, which opens the key with it.
    GM_KeyApi::LoadDriverInfo();
    token.api.SetPin(kUserPin);
    long rv;
    {
        // The braces limit TraceStdout to the driver call, so the result lines further down are
        // printed outside it. The same pattern surrounds the other wrapper calls.
        TraceStdout quiet;
        rv = token.api.Init_ex(nullptr, nullptr);
    }
    if (rv != 0)
        return Fail("GM_KeyApi::Init_ex", static_cast<unsigned long>(rv),
                    std::string("last driver call ") + token.api.LastDriverCall());
    std::string serial;
    {
        TraceStdout quiet;
        serial = token.api.GetKeySerial();
    }
    Ok("GM_KeyApi found the key, loaded " + token.api.m_csLoaddllname + " and opened it with the user PIN: device " +
       token.api.m_szDevName + ", serial " + serial + ", application " + token.api.m_szAppName + ", container " +
       token.api.m_szContainerName);

    Bytes cert(4096);
    // certLen goes in as the room in the buffer and comes back as the certificate's length, to
    // which the buffer is then cut. The 1 asks for the signing certificate.
    ULONG certLen = static_cast<ULONG>(cert.size());
    {
        TraceStdout quiet;
        rv = token.api.ExportCertificate(1, cert.data(), &certLen);
    }
    if (rv != 0) return Fail("GM_KeyApi::ExportCertificate", static_cast<unsigned long>(rv));
    cert.resize(certLen);
    // Parsed before it is stored, so token.signCert never receives bytes from this step that
    // OpenSSL cannot read.
    X509Ptr x = CertFromDer(cert);
    if (!x) return Fail("signing certificate read from the key does not parse", 0);
    token.signCert = cert;
    Ok("signing certificate read from the key (" + std::to_string(certLen) + " bytes): " + SubjectText(x.get()));

    const std::string text = "Vort walk-through: signed on the software SKF token";
    const Bytes msg(text.begin(), text.end());
    Bytes rs = token.Sign(msg, "GM_KeyApi::Sign");
    if (rs.empty()) return false;
    // The key still belongs to x: it must not be freed here and is valid only as long as x lives.
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    // The key returns the bare r || s pair, while OpenSSL expects a DER sequence of two integers,
    // hence the conversion.
    if (!Sm2Verify(pub, msg, Sm2RsToDer(rs))) return Fail("OpenSSL does not verify the key's SM2 signature", 0);
    Bytes changed = msg;
    // Flips one bit and keeps the length: the final "n" (0x6E) becomes "o" (0x6F). Without this
    // second check, a verifier that accepts everything would pass.
    changed.back() ^= 1;
    if (Sm2Verify(pub, changed, Sm2RsToDer(rs))) return Fail("OpenSSL verified a changed message", 0);
    Ok("SM2 signature over SM3(Z || \"" + text + "\") made on the key: r || s = " + Hex(rs).substr(0, 16) +
       "...; OpenSSL verifies it with the certificate's key and refuses a changed message");

    // A wrong PIN: the driver's code, and the box the wrapper shows (answered by the script).
    token.api.Logout();
    // Replaces the PIN kept in the wrapper; it is set after the logout, so the login below has to
    // present it afresh.
    token.api.SetPin("00000000");
    {
        // This scope must outlast the login, because the boxes it recorded are read from it
        // afterwards. The inner block ends earlier, so only the login itself is traced.
        vort::ui::ScriptedUiScope ui;
        {
            TraceStdout quiet;
            rv = token.api.Login("", USER_TYPE);
        }
        std::vector<vort::ui::DialogRequest> shown = ui.Shown();
        if (rv != static_cast<long>(SAR_PIN_INCORRECT))
            return Fail("a wrong PIN was not refused as SAR_PIN_INCORRECT", static_cast<unsigned long>(rv));
        // The return code alone decides the check; the box's text is just quoted, with a
        // placeholder when none was shown.
        Ok("a wrong PIN is refused: code " + Code(static_cast<unsigned long>(rv)) + " (SAR_PIN_INCORRECT); the wrapper shows \"" +
           (shown.empty() ? std::string("(no box)") : shown[0].text) + "\"");
    }
    token.api.Logout();
    // Puts the right PIN back and logs in again, so the steps that follow receive a key that is
    // open and not one left after a refused login.
    token.api.SetPin(kUserPin);
    {
        TraceStdout quiet;
        rv = token.api.Login("", USER_TYPE);
    }
    if (rv != 0) return Fail("GM_KeyApi::Login with the right PIN", static_cast<unsigned long>(rv));
    Ok("the right PIN opens the key again (" + std::to_string(token.api.m_lPinRetry) + " tries left)");
    token.open = true;
    return true;
}

}  // namespace demo
