// The key-certificate choice of the SKF handler's SelectCert: dialog 205 over the handler's list.
#include "enrolhost/skf/SKF_HandlerImp.h"
#include "enrolhost/skf/SKF_HandlerInternal.h"
#include "enrolhost/skf/SelectCertDlg.h"

#include <cstring>

int skfh::RunSelectCertDialog(const std::u16string& rootDN, uint16_t kind, std::vector<SKFCertEntry>& list,
                              int32_t sel[3], enrolhost::CCertificate& chosen) {
    CSelectCertDlg dlg;
    dlg.m_strRootDN = rootDN;
    dlg.m_nCertKind = kind;
    dlg.m_pCertList = &list;
    const int result = dlg.DoModal();
    // Any answer but IDOK leaves sel and chosen as the caller passed them.
    if (result != IDOK) return result;
    memcpy(sel, dlg.m_nSelIndex, sizeof dlg.m_nSelIndex);
    // dlg ends with this function, so its certificate is handed over here. Without a context
    // chosen is emptied, so that no earlier certificate stays in it.
    if (dlg.m_Cert.GetContext())
        chosen.Attach(dlg.m_Cert.GetContext());
    else
        chosen.Free();
    return IDOK;
}
