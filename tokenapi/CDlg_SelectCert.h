// The key library's modal dialog (resource 5000, "选择签名证书") in which Login lets the user
// choose the signing certificate: the authority's certificates of "MY" for an RSA key, the key's
// own signing and encryption certificates for an SM2 key. Shown through the UI service as the
// dialog kind kSelectSignCert; the same object fills its lists without showing anything when the
// login option is off.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

class GM_KeyApi;

// The certificate record the dialog fills and Login reads; a plain fixed-size structure.
struct _tagCERT_OBJECT {
    int32_t lDerLen;
    int32_t lSNLen;
    BYTE pbDer[4096];
    char szSignAlgo[128];
    char szSN[128];
    char szSubject[256];
    char szIssuer[1024];
    char szNotBefore[64];
    char szNotAfter[64];
    BYTE pbSN[64];
    char szSubjectDN[4100];
};

// The dialog kind. Request: caption = title; items = the rows top first, each "subject\tissuer\t
// valid from\tvalid to"; fields "selection" (the selected row, -1 none), "okEnabled" and
// "viewEnabled" ("1" or "0"). Answer: texts are the user's actions in order, each "click <row>",
// "dblclick <row>" (row -1 for the empty part of the list) or "view"; then the button: IDOK
// presses "确定", IDCANCEL closes, any other value shows the dialog again (after a "view").
inline constexpr const char* kSelectSignCert = "SelectSignCert";

class CDlg_SelectCert {
public:
    enum { IDD = 5000 };
    CDlg_SelectCert(PCCERT_CONTEXT* pContexts, unsigned long hSession, int nCount, HWND hParent = nullptr);
    ~CDlg_SelectCert();
    CDlg_SelectCert(const CDlg_SelectCert&) = delete;
    CDlg_SelectCert& operator=(const CDlg_SelectCert&) = delete;

    void SetSKFApi(GM_KeyApi* pApi) { m_pSKFApi = pApi; }
    int SetKeyType(int nType) {
        m_nKeyType = nType;
        return 0;
    }
    long SM2_InitListData(bool bShow);
    long RSA_InitListData(int bShow);
    int DoModal();
    void GetSignCertObject(_tagCERT_OBJECT* pRecord);
    void GetEncCertObject(const char* pszIgnored, _tagCERT_OBJECT* pRecord);

    // The handlers of the dialog's messages.
    void OnClickList(int nRow);
    void OnDblClickList(int nRow);
    void OnViewCert();
    bool OnOK();

    bool m_bOkEnabled = true;
    bool m_bViewEnabled = false;

private:
    struct Row {
        std::string subject, issuer, from, to;
        const _tagCERT_OBJECT* record;
    };
    long SM2_Fill(bool bShow, bool bDialog);
    const _tagCERT_OBJECT* AddRecord(const BYTE* pbDer, unsigned long ulLen, bool bSign, bool bShow);
    void AddRow(const _tagCERT_OBJECT* pRecord);
    const _tagCERT_OBJECT* Selected() const;

    PCCERT_CONTEXT m_pContexts[10] = {};
    int m_nCount = 0;
    std::vector<_tagCERT_OBJECT*> m_SignList;
    std::vector<_tagCERT_OBJECT*> m_EncList;
    std::vector<Row> m_Rows;  // top first
    int m_nSelect = 0;
    bool m_bClicked = false;
    int m_nKeyType = 1;
    GM_KeyApi* m_pSKFApi = nullptr;
    unsigned long m_hSession = 0;
};

// Fills a record from a certificate context (all fields; the subject DN only when bWithDN).
void FillCertObject(_tagCERT_OBJECT* pRecord, PCCERT_CONTEXT pContext, bool bWithDN);
// Registers the Qt widgets form of the dialog with the UI service (done by DoModal).
void RegisterSelectCertQtHandler();
