// The question before a change of the user's "ROOT" store, asked as a message box with Yes and No
// (No the default) through the dialog service: scripted in tests, cancelled in a headless run.
// Built into every module that uses the UI service, so that the question is installed in that
// module's own CryptoAPI layer; its texts are UTF-8 escapes because some modules compile their
// literals to GBK.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "vort/crypt/RootStoreConsent.h"
#include "vort/ui/UiService.h"

namespace {

constexpr const char* kCaptionAdd = "\xe5\xae\x89\xe5\x85\xa8\xe8\xad\xa6\xe5\x91\x8a";  // "安全警告"
constexpr const char* kCaptionDelete = "\xe6\xa0\xb9\xe8\xaf\x81\xe4\xb9\xa6\xe5\xad\x98\xe5\x82\xa8";  // "根证书存储"
constexpr const char* kAskAdd = "\xe6\x82\xa8\xe5\x8d\xb3\xe5\xb0\x86\xe5\xae\x89\xe8\xa3\x85\xe4\xb8\x80\xe4\xb8\xaa\xe6\xa0\xb9\xe8\xaf\x81\xe4\xb9\xa6\xe3\x80\x82\xe6\xad\xa4\xe8\xaf\x81\xe4\xb9\xa6\xe6\x89\x80\xe4\xbb\xa3\xe8\xa1\xa8\xe7\x9a\x84\xe8\xaf\x81\xe4\xb9\xa6\xe9\xa2\x81\xe5\x8f\x91\xe6\x9c\xba\xe6\x9e\x84\xe7\xad\xbe\xe5\x8f\x91\xe7\x9a\x84\xe4\xb8\x80\xe5\x88\x87\xe8\xaf\x81\xe4\xb9\xa6\xe9\x83\xbd\xe5\xb0\x86\xe8\xa2\xab\xe4\xbf\xa1\xe4\xbb\xbb\xe3\x80\x82\n\n";  // "您即将安装一个根证书。此证书所代表的证书颁发机构签发的一切证书都将被信任。\n\n"
constexpr const char* kAskAddEnd = "\n\n\xe6\x82\xa8\xe6\x83\xb3\xe5\xae\x89\xe8\xa3\x85\xe6\xad\xa4\xe8\xaf\x81\xe4\xb9\xa6\xe5\x90\x97?";  // "\n\n您想安装此证书吗?"
constexpr const char* kAskDelete = "\xe6\x82\xa8\xe6\x83\xb3\xe4\xbb\x8e\xe6\xa0\xb9\xe8\xaf\x81\xe4\xb9\xa6\xe5\xad\x98\xe5\x82\xa8\xe4\xb8\xad\xe5\x88\xa0\xe9\x99\xa4\xe4\xb8\x8b\xe5\x88\x97\xe8\xaf\x81\xe4\xb9\xa6\xe5\x90\x97?\n\n";  // "您想从根证书存储中删除下列证书吗?\n\n"
constexpr const char* kSubject = "\xe4\xbd\xbf\xe7\x94\xa8\xe8\x80\x85: ";  // "使用者: "
constexpr const char* kIssuer = "\n\xe9\xa2\x81\xe5\x8f\x91\xe8\x80\x85: ";  // "\n颁发者: "
constexpr const char* kThumbprint = "\n\xe6\x8c\x87\xe7\xba\xb9(sha1): ";  // "\n指纹(sha1): "

// Subject, issuer and SHA-1 thumbprint of the certificate, as the message shows them.
std::string Describe(PCCERT_CONTEXT c) {
    auto name = [&](DWORD flags) {
        char text[512] = {};
        CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text, sizeof text);
        return vort::ui::FromAnsi(text);
    };
    BYTE hash[20] = {};
    DWORD n = sizeof hash;
    std::string thumb;
    if (CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n)) {
        char hex[4];
        for (DWORD i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", hash[i]);
            thumb += hex;
        }
    }
    return std::string(kSubject) + name(0) + kIssuer + name(CERT_NAME_ISSUER_FLAG) + kThumbprint + thumb;
}

bool AskUser(PCCERT_CONTEXT certificate, bool add) {
    vort::ui::DialogRequest request;
    request.kind = vort::ui::kMessageBox;
    request.caption = add ? kCaptionAdd : kCaptionDelete;
    request.text = add ? std::string(kAskAdd) + Describe(certificate) + kAskAddEnd
                       : std::string(kAskDelete) + Describe(certificate);
    request.flags = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;
    request.fields["store"] = "ROOT";
    request.fields["change"] = add ? "add" : "delete";
    return vort::ui::UiService::Instance().Show(request).button == IDYES;
}

const bool g_installed = (vort::crypt::SetRootStoreConsent(AskUser), true);

}  // namespace
