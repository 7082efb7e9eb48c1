/*
 * Runs keyctl's selection dialog modally over three made-up rows, inside a COM call that returns
 * once the dialog is closed. A static object registers the class while the library loads, so the
 * table is filled before the exported entry points can be used.
 */
#include "SelectDlgProbe.h"

#include <new>

#include "SelectDlg.h"
#include "vort/com/Server.h"

namespace {

using keyctl_test::ISelectDlgProbe;

keyctl::CertRow Row(const char* cn, LONG kind, const char* cert) {
    keyctl::CertRow r;
    r.commonName = cn;
    r.issuerSubject = std::string("CN=") + cn;
    r.validFrom = "2024-01-01";
    r.validTo = "2026-01-01";
    r.certType = 1;
    r.certKind = kind;
    r.cert = cert;
    return r;
}

class Probe : public vort::com::ObjectBase, public ISelectDlgProbe {
public:
    VORT_COM_UNKNOWN
    void* FindInterface(REFIID riid) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, keyctl_test::IID_ISelectDlgProbe))
            return static_cast<ISelectDlgProbe*>(this);
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE Choose(LONG* result, LONG* selection, LONG* tableIndex) override {
        if (result == nullptr || selection == nullptr || tableIndex == nullptr) return E_POINTER;
        keyctl::CertRowSet rows;
        rows.lAlg = 1;
        rows.sigEnc = 1;
        rows.rows = {Row("enc", 2, "AAAA"), Row("first", 1, "MIIBBBBB"), Row("second", 1, "MIICCCCC")};
        keyctl::SelectDlg dialog;
        // The dialog gets pointers to rows and to the caller's selection. rows is declared before
        // dialog and so outlives it.
        dialog.SetCertRows(&rows, selection);
        *result = dialog.DoModal();
        *tableIndex = dialog.GetSelectedIndex();
        return S_OK;
    }
};

HRESULT CreateProbe(IUnknown* outer, REFIID riid, void** ppv) {
    return vort::com::ObjectBase::Create<Probe>(outer, riid, ppv);
}

struct Startup {
    // The constructor does the registering, so g_startup must stay although nothing refers to it.
    Startup() { vort::com::Module::Instance().Init({{keyctl_test::CLSID_SelectDlgProbe, &CreateProbe, 0, {}}}, nullptr); }
} g_startup;

}  // namespace

VORT_COM_SERVER_EXPORTS
