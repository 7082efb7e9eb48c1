// The certificate selection dialog of the key library. The dialog's state (lists, rows, selection,
// enabled buttons) lives here; the UI service shows it and hands back what the user did, which
// the message handlers below then carry out in order.
#include "tokenapi/CDlg_SelectCert.h"

#include "tokenapi/keyaccess/GM_KeyApi.h"
#include "vort/ui/UiService.h"
#include "vort/win/Module.h"

#include <shellapi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A local date as yyyymmdd and as "%04d-%02d-%02d".
bool LocalDate(const FILETIME& ft, int* yyyymmdd, char* text, size_t size) {
    FILETIME local{};
    SYSTEMTIME st{};
    // On failure neither output is written, so the caller's text keeps what it held before.
    if (!FileTimeToLocalFileTime(&ft, &local) || !FileTimeToSystemTime(&local, &st)) return false;
    *yyyymmdd = st.wYear * 10000 + st.wMonth * 100 + st.wDay;
    // The fixed width matters: IsCurrent cuts year, month and day out at offsets 0, 5 and 8.
    snprintf(text, size, "%04d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
    return true;
}

// Compares whole days as numbers, 2024-03-05 becoming 20240305, so the time of day plays no part
// and both the first and the last day count as valid. Needs both dates in the full form LocalDate
// writes.
bool IsCurrent(const _tagCERT_OBJECT* r) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const int today = now.wYear * 10000 + now.wMonth * 100 + now.wDay;
    const int from = atoi(std::string(r->szNotBefore).substr(0, 4).c_str()) * 10000 +
                     atoi(std::string(r->szNotBefore).substr(5, 2).c_str()) * 100 +
                     atoi(std::string(r->szNotBefore).substr(8, 2).c_str());
    const int to = atoi(std::string(r->szNotAfter).substr(0, 4).c_str()) * 10000 +
                   atoi(std::string(r->szNotAfter).substr(5, 2).c_str()) * 100 +
                   atoi(std::string(r->szNotAfter).substr(8, 2).c_str());
    return from <= today && today <= to;
}

// A signing certificate: the digital-signature bit, or no key usage extension at all.
bool IsSignCert(PCCERT_CONTEXT ctx) {
    BYTE usage = 0;
    if (CertFindExtension(szOID_KEY_USAGE, ctx->pCertInfo->cExtension, ctx->pCertInfo->rgExtension) == nullptr)
        return true;
    // Only the first usage byte is fetched. For example, C0 has bit 80 set and passes, while 30,
    // key and data encipherment, does not.
    return CertGetIntendedKeyUsage(X509_ASN_ENCODING, ctx->pCertInfo, &usage, 1) && (usage & 0x80);
}

std::string Utf8(const char* gbk) { return vort::ui::FromAnsi(gbk); }

}  // namespace

// Copies all it needs into the record's fixed arrays, so the record stays usable after ctx is
// freed. Values longer than their array are cut, and lDerLen and lSNLen give the bytes actually
// copied.
void FillCertObject(_tagCERT_OBJECT* r, PCCERT_CONTEXT ctx, bool bWithDN) {
    const CERT_INFO* info = ctx->pCertInfo;
    const DWORD derLen = std::min<DWORD>(ctx->cbCertEncoded, sizeof r->pbDer);
    r->lDerLen = static_cast<int32_t>(derLen);
    memcpy(r->pbDer, ctx->pbCertEncoded, derLen);
    snprintf(r->szSignAlgo, sizeof r->szSignAlgo, "%s",
             info->SignatureAlgorithm.pszObjId != nullptr ? info->SignatureAlgorithm.pszObjId : "");
    const DWORD snLen = std::min<DWORD>(info->SerialNumber.cbData, sizeof r->pbSN);
    r->lSNLen = static_cast<int32_t>(snLen);
    memcpy(r->pbSN, info->SerialNumber.pbData, snLen);
    // Most significant byte first; the serial text has room for 63 bytes.
    std::string sn;
    // The serial number is stored with its lowest byte first, so the loop runs backwards: bytes 01
    // 02 0A give "0a0201". pbSN keeps the stored order.
    for (DWORD i = std::min<DWORD>(snLen, 63); i > 0; --i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", info->SerialNumber.pbData[i - 1]);
        sn += hex;
    }
    snprintf(r->szSN, sizeof r->szSN, "%s", sn.c_str());
    CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, r->szSubject, 256);
    CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, r->szIssuer, 512);
    int ymd = 0;
    LocalDate(info->NotBefore, &ymd, r->szNotBefore, sizeof r->szNotBefore);
    LocalDate(info->NotAfter, &ymd, r->szNotAfter, sizeof r->szNotAfter);
    // Without bWithDN the field szSubjectDN is left as it was.
    if (bWithDN)
        CertNameToStrA(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&info->Subject),
                       CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG, r->szSubjectDN,
                       sizeof r->szSubjectDN);
}

// Takes its own reference to each context, so the caller still has to free the ones passed in.
// Only the first 10 entries are looked at, and nulls are skipped without a gap: {a, null, b} gives
// two contexts in slots 0 and 1.
CDlg_SelectCert::CDlg_SelectCert(PCCERT_CONTEXT* pContexts, unsigned long hSession, int nCount, HWND)
    : m_hSession(hSession) {
    for (int i = 0; pContexts != nullptr && i < nCount && i < 10; ++i)
        if (pContexts[i] != nullptr) m_pContexts[m_nCount++] = CertDuplicateCertificateContext(pContexts[i]);
}

// The two lists own the records; the rows only point at them, so a record must not be deleted
// while a row can still be selected.
CDlg_SelectCert::~CDlg_SelectCert() {
    for (_tagCERT_OBJECT* r : m_SignList) delete r;
    for (_tagCERT_OBJECT* r : m_EncList) delete r;
    for (int i = 0; i < m_nCount; ++i) CertFreeCertificateContext(m_pContexts[i]);
}

// A certificate outside its validity gets no row but stays in the list its caller put it in. New
// rows go to the front, so the last one added is row 0, and row numbers do not match positions in
// m_SignList.
void CDlg_SelectCert::AddRow(const _tagCERT_OBJECT* r) {
    if (!IsCurrent(r)) return;
    m_Rows.insert(m_Rows.begin(), Row{r->szSubject, r->szIssuer, r->szNotBefore, r->szNotAfter, r});
}

// Sorts the contexts given to the constructor into signing and encryption records. Only signing
// records can become rows, and only when bShow is set.
long CDlg_SelectCert::RSA_InitListData(int bShow) {
    for (int i = 0; i < m_nCount && m_pContexts[i] != nullptr; ++i) {
        PCCERT_CONTEXT ctx = CertDuplicateCertificateContext(m_pContexts[i]);
        auto* r = new _tagCERT_OBJECT();
        if (IsSignCert(ctx)) {
            FillCertObject(r, ctx, true);
            m_SignList.push_back(r);
            if (bShow) AddRow(r);
            CertFreeCertificateContext(ctx);
            // By this point the record with the empty subject name is already in the list, so it
            // is kept and only the contexts after it are passed over.
            if (r->szSubjectDN[0] == 0) break;
        } else {
            FillCertObject(r, ctx, false);
            m_EncList.push_back(r);
            CertFreeCertificateContext(ctx);
        }
    }
    return 0;
}

// Returns null for empty or unparsable input and adds nothing then. Otherwise the record belongs
// to its list and the caller must not delete it.
const _tagCERT_OBJECT* CDlg_SelectCert::AddRecord(const BYTE* der, unsigned long len, bool bSign, bool bShow) {
    if (len == 0) return nullptr;
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, len);
    if (ctx == nullptr) return nullptr;
    auto* r = new _tagCERT_OBJECT();
    FillCertObject(r, ctx, true);
    CertFreeCertificateContext(ctx);
    (bSign ? m_SignList : m_EncList).push_back(r);
    if (bSign && bShow) AddRow(r);
    return r;
}

// bDialog: the fill of the shown dialog, which stops at a failed export; the silent fill goes on
// and reports the encryption certificate's export.
long CDlg_SelectCert::SM2_Fill(bool bShow, bool bDialog) {
    if (m_pSKFApi == nullptr) return GMKEY_NOT_OPEN;
    long rv = m_pSKFApi->OpenKey();
    if (rv != 0) return rv;
    std::vector<BYTE> der(4096);
    // Kind 1, the signing certificate, comes first, then kind 0, the encryption certificate.
    for (int kind = 1; kind >= 0; --kind) {
        ULONG len = 0;
        // The first call has no buffer and only asks for the length. The buffer grows if that
        // exceeds 4096 bytes, and len is then set to the full buffer size because the second call
        // reads it as the room available.
        rv = m_pSKFApi->ExportCertificate(kind, nullptr, &len);
        if (rv == 0 && len > der.size()) der.resize(len);
        if (rv == 0) {
            std::fill(der.begin(), der.end(), 0);
            len = static_cast<ULONG>(der.size());
            rv = m_pSKFApi->ExportCertificate(kind, der.data(), &len);
        }
        if (rv != 0) {
            // The container is closed after a failure in either mode. In the silent fill rv is
            // overwritten by the next kind, so a failed signing export followed by a good
            // encryption export returns 0.
            m_pSKFApi->CloseContainer();
            if (bDialog) return rv;
            continue;
        }
        AddRecord(der.data(), len, kind == 1, bShow);
    }
    return rv;
}

long CDlg_SelectCert::SM2_InitListData(bool bShow) { return SM2_Fill(bShow, false); }

// Before any click this is the first signing record, even one that has no row because it is out of
// date; that lets a silent fill be used without showing the dialog. After a click only the chosen
// row counts, and a click beside the rows gives null.
const _tagCERT_OBJECT* CDlg_SelectCert::Selected() const {
    if (!m_bClicked) return m_SignList.empty() ? nullptr : m_SignList.front();
    if (m_nSelect < 0 || m_nSelect >= static_cast<int>(m_Rows.size())) return nullptr;
    return m_Rows[m_nSelect].record;
}

// A row number outside the list becomes -1 and switches both buttons off. m_bClicked stays set, so
// Selected no longer falls back to the first record.
void CDlg_SelectCert::OnClickList(int nRow) {
    m_bOkEnabled = m_bViewEnabled = false;
    m_bClicked = true;
    m_nSelect = nRow >= 0 && nRow < static_cast<int>(m_Rows.size()) ? nRow : -1;
    if (m_nSelect >= 0) m_bOkEnabled = m_bViewEnabled = true;
}

void CDlg_SelectCert::OnDblClickList(int nRow) { OnClickList(nRow); }

bool CDlg_SelectCert::OnOK() { return m_nSelect >= 0; }

// The viewer's file is private to the user (created exclusively, 0600) and unique, so no other
// user can read or replace it in the temporary folder.
void CDlg_SelectCert::OnViewCert() {
    const _tagCERT_OBJECT* r = Selected();
    if (r == nullptr) return;
    char dir[512] = {};
    GetTempPathA(sizeof dir, dir);
    char path[600];
    snprintf(path, sizeof path, "%stempviewXXXXXX.cer", dir);
    // The 4 is the length of ".cer", which must stay behind the six characters that are replaced.
    // The pattern has no separator of its own because the temporary path ends with one.
    const int fd = mkstemps(path, 4);
    if (fd < 0) return;
    fchmod(fd, 0600);
    // A short write counts as a failure, so the viewer is not started on half a certificate.
    const bool written = write(fd, r->pbDer, static_cast<size_t>(r->lDerLen)) == r->lDerLen;
    close(fd);
    if (!written) return;
    HMODULE shell = LoadLibraryA("shell32.dll");
    auto exec = shell ? reinterpret_cast<PFNSHELLEXECUTEEXA>(GetProcAddress(shell, "ShellExecuteExA")) : nullptr;
    if (exec != nullptr) {
        SHELLEXECUTEINFOA sei{};
        sei.cbSize = sizeof sei;
        sei.lpVerb = "open";
        sei.lpFile = path;
        sei.nShow = 1;  // SW_SHOWNORMAL
        // Must run before FreeLibrary, since the function pointer comes from that library.
        exec(&sei);
    }
    if (shell) FreeLibrary(shell);
}

// Fills the rows, then shows the dialog again and again until it is closed. Each answer carries a
// list of user actions that are replayed in order, and the resulting selection and button states
// go into the next request.
int CDlg_SelectCert::DoModal() {
    static std::once_flag once;
    // The handler is registered once for the process, however many dialogs are opened.
    std::call_once(once, RegisterSelectCertQtHandler);
    m_Rows.clear();
    if (m_nKeyType == 0) {
        RSA_InitListData(1);
    } else if (SM2_Fill(true, true) != 0 && m_SignList.empty()) {
        // The list stays as far as the fill got.
    }
    m_bOkEnabled = true;
    m_bViewEnabled = false;
    for (;;) {
        vort::ui::DialogRequest req;
        req.kind = kSelectSignCert;
        req.caption = Utf8("选择签名证书");
        req.fields["resource"] = "5000";
        req.fields["columns"] = Utf8("证书名称\t颁发者名称\t证书生效时间\t证书截止日期");
        req.fields["ok"] = Utf8("确定");
        req.fields["view"] = Utf8("查看证书");
        req.fields["cancel"] = Utf8("取消");
        // Sends -1 until the first click, so no row appears selected although Selected would
        // already return a record.
        req.fields["selection"] = std::to_string(m_bClicked ? m_nSelect : -1);
        req.fields["okEnabled"] = m_bOkEnabled ? "1" : "0";
        req.fields["viewEnabled"] = m_bViewEnabled ? "1" : "0";
        // The fields are joined by tabs in the order of the column titles above. The dates are
        // plain digits and dashes and need no conversion.
        for (const Row& row : m_Rows)
            req.items.push_back(Utf8(row.subject.c_str()) + "\t" + Utf8(row.issuer.c_str()) + "\t" + row.from + "\t" +
                                row.to);
        const vort::ui::DialogAnswer ans = vort::ui::UiService::Instance().Show(req);
        bool closeOk = false;
        for (const std::string& action : ans.texts) {
            int row = -1;
            // "dblclick 2" does not match this pattern, because it does not begin with "click",
            // and so reaches the next branch.
            if (sscanf(action.c_str(), "click %d", &row) == 1) {
                OnClickList(row);
            } else if (sscanf(action.c_str(), "dblclick %d", &row) == 1) {
                OnDblClickList(row);
                // A double click closes the dialog only when it hit a row. The actions after it
                // are then dropped, and IDOK is returned before the answer's button is looked at.
                if (m_nSelect >= 0) closeOk = true;
            } else if (action == "view" && m_bViewEnabled) {
                OnViewCert();
            }
            if (closeOk) break;
        }
        if (closeOk) return IDOK;
        if (ans.button == IDCANCEL) return IDCANCEL;
        // OK also needs a selected row, so an enabled button without one leads to the dialog being
        // shown again.
        if (ans.button == IDOK && m_bOkEnabled && OnOK()) return IDOK;
    }
}

// Leaves pRecord untouched when nothing is selected, so the caller should clear it first. The
// record is copied byte by byte and must therefore remain plain data.
void CDlg_SelectCert::GetSignCertObject(_tagCERT_OBJECT* pRecord) {
    const _tagCERT_OBJECT* r = Selected();
    if (r != nullptr && pRecord != nullptr) memcpy(pRecord, r, sizeof *pRecord);
}

void CDlg_SelectCert::GetEncCertObject(const char*, _tagCERT_OBJECT* pRecord) {
    // Takes the first encryption record in the order of the fill, whichever signing row was
    // chosen.
    if (!m_EncList.empty() && pRecord != nullptr) memcpy(pRecord, m_EncList.front(), sizeof *pRecord);
}
