/*
 * Keeps the address, port and timeout of a server in an ini file in the system directory and lets
 * the user edit them. CSocketConfig starts with default values, replaces them in Load and writes
 * them back in Save, each time through a CIniFileConfig of its own. CDlg_ServerConf fills its
 * members from that file, shows them through the UI service and repeats the dialog until OnOK
 * accepts the input or the user leaves it. Only accepted input reaches the members and the file.
 */
#include "tokenapi/CDlg_ServerConf.h"

#include "tokenapi/CIniFileConfig.h"
#include "vort/ui/UiService.h"
#include "vort/win/Module.h"
#include "vort/win/User.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr const char* kSection = "SVR_CONFIG";

std::string Utf8(const char* gbk) { return vort::ui::FromAnsi(gbk); }

// The dialog class library's validation of an integer edit: a whole decimal number within the
// range, else its standard message and the dialog stays open.
bool IntegerInRange(const std::string& text, long lo, long hi, int* value) {
    // strtol leaves end at the first character it can't use, so "80a" stops at "a" and is no
    // integer. Empty text leaves *end at 0 as well and needs its own test. A number too large for
    // long is returned as the limit of long and then fails the range test.
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    const bool isInt = !text.empty() && end != nullptr && *end == 0;
    if (isInt && v >= lo && v <= hi) {
        *value = static_cast<int>(v);
        return true;
    }
    char msg[128];
    if (!isInt)
        snprintf(msg, sizeof msg, "%s", "请输入一个整数。");
    else
        snprintf(msg, sizeof msg, "请输入一个介于 %ld 和 %ld 之间的整数。", lo, hi);
    MessageBoxA(nullptr, msg, nullptr, MB_OK | MB_ICONEXCLAMATION);
    return false;
}

}  // namespace

CSocketConfig::CSocketConfig() {
    // Zeroed, so the directory is an empty string if the call writes nothing.
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    m_csSysDir = dir;
}

CSocketConfig::~CSocketConfig() {
    m_nPort = 0;
    m_nTimeout = 0;
    m_csSysDir.clear();
    m_csIPAddr.clear();
}

std::string CSocketConfig::FilePath() const {
    char path[MAX_PATH + 32];
    // The extra 32 bytes hold the separator, the 17 characters of the file name and the
    // terminating zero.
    snprintf(path, sizeof path, "%s\\%s", m_csSysDir.c_str(), "server_config.ini");
    std::string p = path;
    // The system directory is a plain path here: the separator of the file name becomes "/".
    p[m_csSysDir.size()] = '/';
    return p;
}

// True only for a file that is present and parses. An empty file fails in the parser and so counts
// as missing.
bool CSocketConfig::Exists() {
    struct stat st {};
    if (stat(FilePath().c_str(), &st) != 0) return false;
    CIniFileConfig ini;
    return ini.IsValidFile(FilePath().c_str());
}

// Leaves a valid file alone and turns any other into an empty one, which is valid only after Save.
void CSocketConfig::Create() {
    CIniFileConfig ini;
    if (!ini.IsValidFile(FilePath().c_str())) ini.Create(FilePath().c_str());
}

// Stops at the first key not found, so that value and the later ones keep what they had, at first
// the defaults. The found text belongs to ini and is therefore copied or converted at once.
void CSocketConfig::Load() {
    CIniFileConfig ini;
    if (ini.Load(FilePath().c_str()) != 0) return;
    if (ini.GetValue(kSection, "SVR_IPADDR") != 0) return;
    m_csIPAddr = ini.GetFoundValue();
    if (ini.GetValue(kSection, "SVR_PORT") != 0) return;
    m_nPort = atoi(ini.GetFoundValue());
    if (ini.GetValue(kSection, "SVR_TIMEOUT") != 0) return;
    m_nTimeout = atoi(ini.GetFoundValue());
}

void CSocketConfig::Save() {
    CIniFileConfig ini;
    // AddKey refuses a key whose section is missing, so the section comes first. As ini starts
    // empty, the saved file holds this section alone.
    ini.AddSection(kSection);
    char num[32];
    ini.AddKey(kSection, "SVR_IPADDR", m_csIPAddr.c_str());
    snprintf(num, sizeof num, "%ld", static_cast<long>(m_nPort));
    ini.AddKey(kSection, "SVR_PORT", num);
    snprintf(num, sizeof num, "%ld", static_cast<long>(m_nTimeout));
    ini.AddKey(kSection, "SVR_TIMEOUT", num);
    ini.Save(FilePath().c_str());
}

CDlg_ServerConf::CDlg_ServerConf(HWND) {}

void CDlg_ServerConf::OnInitDialog() {
    CSocketConfig cfg;
    if (!cfg.Exists()) {
        cfg.Create();
        cfg.Save();
    }
    cfg.Load();
    m_nPort = cfg.GetPort();
    m_nTimeout = cfg.GetTimeout();
    // The address control holds four numbers of 8 bits each.
    int part[4] = {};
    const std::string ip = cfg.GetIPAddr();
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = ip.find('.', from);
        part[i] = atoi(ip.substr(from, dot == std::string::npos ? std::string::npos : dot - from).c_str()) & 0xff;
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d.%d", part[0], part[1], part[2], part[3]);
    m_csIPAddr = text;
}

// Checks the port, then the timeout; the first failure shows its message and returns before a
// member or the file changes.
bool CDlg_ServerConf::OnOK(const std::string& ip, const std::string& port, const std::string& timeout) {
    int p = 0, t = 0;
    if (!IntegerInRange(port, 1024, 65535, &p)) return false;
    if (!IntegerInRange(timeout, 20, 600, &t)) return false;
    unsigned a[4] = {};
    // sscanf stops at the first mismatch and the remaining parts stay 0, so "192.168.x.1" becomes
    // 192.168.0.0.
    sscanf(ip.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d.%d", a[0] & 0xff, a[1] & 0xff, a[2] & 0xff, a[3] & 0xff);
    m_nPort = p;
    m_nTimeout = t;
    m_csIPAddr = text;
    CSocketConfig cfg;
    cfg.SetIPAddr(text);
    cfg.SetPort(p);
    cfg.SetTimeout(t);
    cfg.Save();
    return true;
}

int CDlg_ServerConf::DoModal() {
    static std::once_flag once;
    std::call_once(once, RegisterServerConfQtHandler);
    OnInitDialog();
    // These hold the text as typed, so a refused entry is shown again for correction instead of
    // the last saved value.
    std::string ip = m_csIPAddr, port = std::to_string(m_nPort), timeout = std::to_string(m_nTimeout);
    for (;;) {
        vort::ui::DialogRequest req;
        req.kind = kServerConf;
        req.caption = Utf8("验章服务器配置");
        req.fields["resource"] = "5001";
        req.fields["ipLabel"] = Utf8("服务器IP地址：");
        req.fields["portLabel"] = Utf8("服务器监听端口：");
        req.fields["timeoutLabel"] = Utf8("会话超时时间（秒）：");
        req.fields["ok"] = Utf8("确定");
        req.fields["cancel"] = Utf8("取消");
        req.fields["ip"] = ip;
        req.fields["port"] = port;
        req.fields["timeout"] = timeout;
        const vort::ui::DialogAnswer ans = vort::ui::UiService::Instance().Show(req);
        if (ans.button != IDOK) return IDCANCEL;
        // An answer with fewer texts leaves the previous three in place, and they are checked
        // again.
        if (ans.texts.size() >= 3) {
            ip = ans.texts[0];
            port = ans.texts[1];
            timeout = ans.texts[2];
        }
        if (OnOK(ip, port, timeout)) return IDOK;
    }
}
