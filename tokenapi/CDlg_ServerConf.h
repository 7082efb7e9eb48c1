// The seal verification server's settings: server_config.ini in the system directory (section
// "SVR_CONFIG") through CSocketConfig, and the modal dialog (resource 5001, "验章服务器配置")
// that shows and saves them, shown through the UI service as the dialog kind kServerConf.
#pragma once

#include <windows.h>

#include <string>

class CSocketConfig {
public:
    CSocketConfig();
    virtual ~CSocketConfig();

    bool Exists();
    void Create();
    void Load();
    void Save();
    void SetIPAddr(const char* pszIP) { m_csIPAddr = pszIP != nullptr ? pszIP : ""; }
    const char* GetIPAddr() const { return m_csIPAddr.c_str(); }
    void SetPort(int32_t nPort) { m_nPort = nPort; }
    int32_t GetPort() const { return m_nPort; }
    void SetTimeout(int32_t nTimeout) { m_nTimeout = nTimeout; }
    int32_t GetTimeout() const { return m_nTimeout; }

private:
    std::string FilePath() const;
    int32_t m_nPort = 3369;
    int32_t m_nTimeout = 30;
    std::string m_csSysDir;
    std::string m_csIPAddr = "127.0.0.1";
};

// The dialog kind. Request: caption = title; fields "ip", "port", "timeout" (the values shown),
// "resource", the labels "ipLabel", "portLabel", "timeoutLabel", "ok" and "cancel". Answer: IDOK
// with texts ip, port, timeout as entered, or IDCANCEL.
inline constexpr const char* kServerConf = "ServerConf";

class CDlg_ServerConf {
public:
    enum { IDD = 5001 };
    explicit CDlg_ServerConf(HWND hParent = nullptr);
    int DoModal();

    int m_nPort = 0;
    int m_nTimeout = 0;
    std::string m_csIPAddr;

private:
    void OnInitDialog();
    bool OnOK(const std::string& ip, const std::string& port, const std::string& timeout);
};

// Registers the Qt widgets form of the dialog with the UI service (done by DoModal).
void RegisterServerConfQtHandler();
