// What the environment page's tests share: an installation in the working folder with the
// publisher's certificate, a loopback update server that signs its lists as the publisher (named
// as SERVICE2 of data\network.ini), the client's files and list, a key with its Driver.ini record,
// the enrollment controls' registration, the root-certificate library's stand-in in the system
// directory, and the recording page that logs every statement the widget evaluates.
#pragma once

#include <windows.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <memory>
#include <string>
#include <vector>

#include "keyclient/EnvIns.h"
#include "keyclient/check/KeyDriverTable.h"
#include "keyclient/tests/KeyclientTestUtil.h"
#include "testsupport/CmsSign.h"
#include "testsupport/TestPki.h"
#include "testsupport/UpdateServer.h"
#include "vort/MachineRoot.h"

namespace keyclient_test {

inline std::string Md5Hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// One entry of a list.
inline std::string ListEntry(const std::string& name, const std::string& path, const std::string& hash,
                             const std::string& action = "1", const std::string& urlPath = "") {
    return "<File><NAME>" + name + "</NAME><PATH>" + path + "</PATH><URLPATH>" + urlPath + "</URLPATH><HASH>" + hash +
           "</HASH><ACTION>" + action + "</ACTION></File>";
}

inline const vort::test::PkiEntity& PublisherEntity() { return vort::test::TestPki::Get().sign; }

inline std::string SignAs(const std::string& bytes, const vort::test::PkiEntity& who) {
    return vort::test::SignDetachedDer(bytes, who.der, who.key.get());
}

// A port on which nothing listens.
inline int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class EnvTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        const auto& pub = PublisherEntity();
        vort::test::WriteFileBytes(app_ / "data/publisher.cer", std::string(pub.der.begin(), pub.der.end()));
        site_ = root() / "site";
        fs::create_directories(site_);
        server_ = std::make_unique<vort::test::UpdateServer>(site_);
        server_->SignListsWith(pub.der, pub.key);
        ASSERT_TRUE(server_->Start());
        const std::string url = server_->Url("/");
        port_ = std::stoi(url.substr(url.rfind(':') + 1));
        Network(true);
        WriteDevices("");
        loadDriverTable();
    }

    // Data\NetWork.ini: the update server as SERVICE2; down: one service that refuses. (The folder
    // is "data" throughout: Windows names "Data" and "data" as one folder, and so does the
    // platform once one of them exists.)
    void Network(bool up) {
        std::string ini = "[SERVICE2]\r\nURL=127.0.0.1\r\nPORT=" + std::to_string(port_) + "\r\n";
        if (!up)
            ini += "[NETWORK]\r\nSERVICECOUNT=1\r\n[SERVICE1]\r\nNAME=gw\r\nURL=127.0.0.1\r\nPORT=" +
                   std::to_string(ClosedPort()) + "\r\nTIMEOUT=300\r\n";
        vort::test::WriteFileBytes(app_ / "data/NetWork.ini", ini);
    }

    void PutSite(const std::string& relative, const std::string& bytes) {
        vort::test::WriteFileBytes(site_ / relative, bytes);
    }
    // A file on the server with its signature by the publisher beside it.
    void PutSigned(const std::string& relative, const std::string& bytes) {
        PutSite(relative, bytes);
        PutSite(relative + ".p7s", SignAs(bytes, PublisherEntity()));
    }

    // The installed client file a.dll and the server's list naming it.
    void ClientFiles() {
        vort::test::WriteFileBytes(app_ / "a.dll", "aaa");
        PutSite("keyclient/keyclientFileList.xml", "<Files count=\"1\">" + ListEntry("a.dll", "", Md5Hex("aaa")) + "</Files>");
    }

    // A key of CSP "CSP A" with setup program setupName; its CSP registered when installed.
    void Key(bool present, bool installed, const std::string& setupName = "vortsetup.exe") {
        vort::test::WriteFileBytes(app_ / "data/Driver.ini",
                                   "[DRIVERCOUNT]\r\nDRIVERCOUNT=1\r\n[DRIVER1]\r\nID=1\r\nNAME=KeyA\r\nPROVIDER=CSP A\r\n"
                                   "PROPERTY=vid_096e&pid_0702\r\nVERSION=1.2.3.4\r\nSETUPNAME=" +
                                       setupName + "\r\n");
        loadDriverTable();
        WriteDevices(present ? "USB\\VID_096E&PID_0702&REV_0100 USB\\VID_096E&PID_0702\n" : "USB\\VID_1677&PID_0001\n");
        const char* provider = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\CSP A";
        if (installed)
            SetDefault(HKEY_LOCAL_MACHINE, provider, "");
        else
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, provider);
    }

    void Controls(bool registered) {
        if (!registered) return;
        SetDefault(HKEY_CLASSES_ROOT, "enrolhost.MR_Enroll.1\\CLSID", "{5E82C3F3-8E20-467B-9374-119C25D9227F}");
        SetDefault(HKEY_CLASSES_ROOT, "enrolhost.MR_ECCEnroll.1\\CLSID", "{44D73280-DA0F-4078-8F8B-B0D0C57A4A5B}");
    }

    // The local control list names a registered control whose library differs from the listed MD5.
    void OutdatedControl() {
        const std::string clsid = "{11111111-2222-3333-4444-555555555555}";
        vort::test::WriteFileBytes(app_ / "Driver/Ctl.dll", "not the listed library");
        SetDefault(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" + clsid + "\\InprocServer32",
                   (app_ / "Driver/Ctl.dll").string());
        vort::test::WriteFileBytes(app_ / "keyclientActiveConfig.xml",
                                   "<Config><File><NAME>Ctl.dll</NAME><CLSID>" + clsid + "</CLSID><MD5>" +
                                       Md5Hex("the listed library") + "</MD5></File></Config>");
    }

    // "VORTRootCerts.dll" in the system directory; good: its check passes.
    void Root(bool good) {
        char sys[MAX_PATH] = {};
        GetSystemDirectoryA(sys, sizeof sys);
        const fs::path lib = fs::path(vort::MapPath(sys)) / "VORTRootCerts.dll";
        fs::create_directories(lib.parent_path());
        if (!fs::exists(lib)) fs::copy_file(VORT_ROOTCERTS_STANDIN, lib);
        vort::test::WriteFileBytes(root() / "devices/VORTRootCerts.txt", good ? "check=0\n" : "check=3\n");
    }

    static void SetDefault(HKEY root, const std::string& key, const std::string& value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
        RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>(value.size() + 1));
        RegCloseKey(h);
    }

    // The recording page in place of the environment page.
    void UseRecordingPage() {
        fs::copy_file(fs::path(VORT_SOURCE_DIR) / "keyclient/tests/data/EnvInsRecording.html",
                      app_ / "Res/ClientInfoWeb/EnvIns.html", fs::copy_options::overwrite_existing);
    }

    static bool PageReady(EnvIns& env) {
        return env.pageLoaded() && env.webView()->page()->mainFrame()->evaluateJavaScript("typeof recorded").toString() == "object";
    }

    // The statements recorded since the last call, rebuilt as the widget wrote them (texts between
    // quotes as they arrived).
    static std::vector<std::string> Recorded(EnvIns& env) {
        QWebFrame* frame = env.webView()->page()->mainFrame();
        const QString json = frame->evaluateJavaScript("JSON.stringify(recorded)").toString();
        frame->evaluateJavaScript("recorded.length = 0;");
        std::vector<std::string> out;
        for (const QJsonValue& call : QJsonDocument::fromJson(json.toUtf8()).array()) {
            const QJsonArray a = call.toArray();
            std::string s = a[0].toString().toStdString() + "(";
            for (int i = 1; i < a.size(); ++i) {
                if (i > 1) s += ",";
                s += a[i].isString() ? "\"" + a[i].toString().toStdString() + "\"" : std::to_string(a[i].toInt());
            }
            out.push_back(s + ");");
        }
        return out;
    }

    fs::path site_;
    std::unique_ptr<vort::test::UpdateServer> server_;
    int port_ = 0;
};

}  // namespace keyclient_test
