// KeyManager: the authority's certificates of the user's "MY" store, listed in a table of at most
// 20 entries, chosen in the selection dialog, by index, by subject name or by serial number, and
// handed with their CSP name to the page's KeyStore, CSealArray or Cert object. The object keeps
// texts only; the objects it talks to are called by name through IDispatch.
#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "FileLogger.h"
#include "KeyCtlTypeLib.h"
#include "KeyStoreHelpers.h"
#include "ModuleSettings.h"
#include "SelectDlg.h"

namespace keyctl {

namespace {

// Copies matching certificates from the user's store into a table, then hands an entry's texts to
// an object that the caller supplies. EnumKeyStore has to run first, since the other calls see
// only the entries it counted. An entry is reached by its index or through a stored selection,
// which is set by the dialog or by a search on subject or serial number. Results travel in the out
// value: a refused request puts a status there and returns S_FALSE, while S_OK means that the call
// was carried out, not that the called object reported success.
constexpr LONG kNoMatch = 1;
// This and the next two codes are positive as a LONG, so they can't be mistaken for a failing
// HRESULT, which is negative and can arrive in the same out value.
constexpr LONG kNothingSelected = 0x10000001;
constexpr LONG kDialogCancelled = 0x10000002;
constexpr LONG kIndexOutOfRange = 0x10000003;
constexpr int kTableSize = 20;
// Looked for as a substring of the issuer's X.500 text, so a longer common name that begins with
// it matches too.
constexpr const char* kAuthorityMarker = "CN=VORT";
constexpr size_t kRowFieldChars = 1999;  // a text field of a dialog row holds 2,000 with its terminator

struct CertEntry {
    std::string cert;  // Base64 of the DER
    LONG certKind = 0;  // 1 signing, 2 encryption
    // Empty when the certificate has no provider information attached.
    std::string cspName;
};

// CertNameToStrA counts the terminator, so a result of 1 means an empty name. A name longer than
// the buffer is cut to 511 characters.
std::string X500Text(PCERT_NAME_BLOB name) {
    char text[512] = {};
    DWORD n = CertNameToStrA(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text, sizeof text);
    return n > 1 ? std::string(text) : std::string();
}

// The key identifier of the authority key identifier extension: its value less the SEQUENCE
// header and the header of the identifier field, as Base64; empty without the extension.
std::string AuthorityKeyIdText(PCERT_INFO info) {
    PCERT_EXTENSION ext = CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER2, info->cExtension, info->rgExtension);
    // Four bytes are two headers of a tag and a one-byte length each. A 24-byte value 30 16 80 14
    // followed by 20 bytes leaves those 20 for encoding. Everything after the fourth byte goes
    // into the text, so the configured identifiers have to be written in the same form to compare
    // equal.
    if (ext == nullptr || ext->Value.cbData <= 4) return {};
    std::string text;
    EncodeBase64Text(ext->Value.pbData + 4, static_cast<long>(ext->Value.cbData - 4), text);
    return text;
}

// Asks for the size first, then reads the property. The structure's string pointers lead into the
// same buffer, so the buffer must live until the name has been converted.
std::string ProviderName(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return {};
    auto* info = reinterpret_cast<PCRYPT_KEY_PROV_INFO>(buffer.data());
    if (info->pwszProvName == nullptr) return {};
    // With -1 as the input length, the count includes the terminator: "ABC" gives 4, the string is
    // made 4 long for the conversion and then cut to 3.
    int n = WideCharToMultiByte(CP_ACP, 0, info->pwszProvName, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string name(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, info->pwszProvName, -1, name.data(), n, nullptr, nullptr);
    name.resize(static_cast<size_t>(n - 1));
    return name;
}

// The VARIANT returned owns its BSTR, so whoever ends up with it has to clear it. Pass does so
// itself when it has no object to call.
VARIANT TextArg(const std::string& text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = vort::com::BstrFromAnsi(text.c_str());
    return v;
}

// The status of a call into a page's object: its result value, or a failing call's HRESULT.
LONG StatusOf(HRESULT hr, VARIANT& result) {
    LONG status = hr;
    if (SUCCEEDED(hr)) {
        // A result of another type is converted where possible, so the text "5" becomes 5; one
        // that can't be converted counts as 0, the same as success. The result is cleared on both
        // paths, and the caller must not use it afterwards.
        status = result.vt == VT_I4 ? result.lVal : 0;
        if (result.vt != VT_I4 && SUCCEEDED(VariantChangeType(&result, &result, 0, VT_I4))) status = result.lVal;
    }
    VariantClear(&result);
    return status;
}

// A Cert object of this library, created by its class ID and given one certificate.
class CertReader {
public:
    // Failure doesn't throw: if the object can't be created or refuses the certificate, Set()
    // stays false. COM must already be initialised on the calling thread.
    explicit CertReader(const std::string& certBase64) {
        if (FAILED(CoCreateInstance(CLSID_Cert, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                    reinterpret_cast<void**>(&cert_))))
            cert_ = nullptr;
        if (cert_ == nullptr) return;
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = CallByName(cert_, u"SetCert", DISPATCH_METHOD, {TextArg(certBase64)}, &result);
        // Both tests are needed, the status for what the object answered and hr for whether the
        // call got through.
        set_ = StatusOf(hr, result) == 0 && SUCCEEDED(hr);
    }
    ~CertReader() {
        if (cert_ != nullptr) cert_->Release();
    }
    // A copy would hold the same pointer without a reference of its own and release it a second
    // time.
    CertReader(const CertReader&) = delete;
    CertReader& operator=(const CertReader&) = delete;

    bool Set() const { return set_; }
    // A property as wide text; numbers are turned into text.
    std::u16string Text(const char16_t* name) const {
        VARIANT v;
        VariantInit(&v);
        std::u16string text;
        if (cert_ != nullptr && SUCCEEDED(CallByName(cert_, name, DISPATCH_PROPERTYGET, {}, &v)) &&
            SUCCEEDED(VariantChangeType(&v, &v, 0, VT_BSTR)) && v.bstrVal != nullptr)
            text = v.bstrVal;
        VariantClear(&v);
        return text;
    }
    std::string Ansi(const char16_t* name) const {
        std::u16string wide = Text(name);
        BSTR b = SysAllocString(wide.c_str());
        std::string text = b != nullptr ? vort::com::AnsiFromBstr(b) : std::string();
        SysFreeString(b);
        return text;
    }
    // A property that is missing, empty or not numeric reads as 0.
    LONG Number(const char16_t* name) const { return std::strtol(Ansi(name).c_str(), nullptr, 10); }

private:
    IDispatch* cert_ = nullptr;
    bool set_ = false;
};

class CKeyManager : public ScriptObject<CKeyManager, IKeyManager, IID_IKeyManager>, public SelectDlgOwner {
public:
    KEYCTL_OBJECT

    CKeyManager() : table_(kTableSize) {}

    // Returns S_FALSE whatever was found; the outcome is to be read from GetCertCount.
    HRESULT STDMETHODCALLTYPE EnumKeyStore() override {
        Enumerate();
        return S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE GetCertCount(LONG* certCount) override { return PutLong(count_, certCount); }

    // An index outside the table gives an empty text with S_FALSE, unless PutText itself fails.
    HRESULT STDMETHODCALLTYPE GetCert(LONG nIndex, BSTR* certBase64) override {
        if (!InTable(nIndex)) {
            HRESULT hr = PutText("", certBase64);
            return FAILED(hr) ? hr : S_FALSE;
        }
        return PutText(table_[static_cast<size_t>(nIndex)].cert, certBase64);
    }

    HRESULT STDMETHODCALLTYPE GetDlgSelId(LONG* result) override {
        if (result == nullptr) return E_POINTER;
        if (!Selected()) return Status(kNothingSelected, result);
        return PutLong(selected_, result);
    }

    // Passes the certificate alone, without the CSP name that the Init calls add.
    HRESULT STDMETHODCALLTYPE GetSelectedCert(IDispatch* vi, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        if (!Selected()) return Status(kNothingSelected, result);
        return Pass(vi, u"SetCert", {TextArg(Entry(selected_).cert)}, result);
    }

    HRESULT STDMETHODCALLTYPE ShowCertsDlg(LONG lAlg, LONG SigEnc, LONG* OKorCancel) override {
        if (OKorCancel == nullptr) return E_POINTER;
        // The filters are stored before BuildRows, which copies them into the row set, and they
        // are kept so that a refresh from the open dialog uses the same ones.
        alg_ = lAlg;
        sigEnc_ = SigEnc;
        KEYCTL_LOG("KeyManager-ShowCertsDlg-Start", "alg=%d sigenc =%d", static_cast<int>(lAlg), static_cast<int>(SigEnc));
        KEYCTL_LOG("KeyManager-ShowCertsDlg-m_nCertArrayCount", "m_nCertArrayCount=%d ", static_cast<int>(count_));
        // The rows come from the table as it stands; the store is not read again unless the dialog
        // asks for a refresh.
        BuildRows();
        SelectDlg dialog;
        dialog.SetOwner(this);
        // The dialog is given the addresses of members, so the rows have to stay in this object
        // while it is open. RefreshCerts refills the same row set.
        dialog.SetCertRows(&rows_, &dlgMark_);
        dialog.SetHideCerts(hidden_);
        const int answer = dialog.DoModal();
        // The hidden list serves one showing, whether it ends in OK or cancel. HideCertInDialog
        // has to be called again before the next one. Cancelling leaves the earlier selection in
        // place.
        hidden_.clear();
        if (answer != IDOK) {
            KEYCTL_LOG("KeyManager-ShowCertsDlg-Start", "证书不存在\t用户点击取消按键");
            return Status(kDialogCancelled, OKorCancel);
        }
        // The number is used as a table index from here on, so it has to mean a position in the
        // unfiltered table.
        selected_ = dialog.GetSelectedIndex();
        KEYCTL_LOG("KeyManager-ShowCertsDlg-Start", "selected = %d", static_cast<int>(selected_));
        // OK without a certificate (no row could be chosen) reports that nothing is selected.
        if (selected_ == -1) return Status(kNothingSelected, OKorCancel);
        return PutLong(0, OKorCancel);
    }

    // Working by index leaves the stored selection untouched, here and in InitSealArrByIndex.
    HRESULT STDMETHODCALLTYPE InitKeyStoreByIndex(LONG nIndex, IDispatch* vi, LONG* result) override {
        return ByIndex(nIndex, vi, u"Init", result);
    }
    HRESULT STDMETHODCALLTYPE InitSealArrByIndex(LONG nIndex, IDispatch* vi, LONG* result) override {
        return ByIndex(nIndex, vi, u"ReadSeal", result);
    }

    HRESULT STDMETHODCALLTYPE InitKeyStore(IDispatch* para1, LONG* result) override {
        return BySelection(para1, u"Init", {}, result);
    }
    HRESULT STDMETHODCALLTYPE InitSealStore(IDispatch* para1, LONG* result) override {
        return BySelection(para1, u"ReadSeal", {}, result);
    }
    HRESULT STDMETHODCALLTYPE InitWebSealStore(BSTR szWebUrl, IDispatch* pWebSealDispatch, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        if (szWebUrl == nullptr) return PutLong(kMissingArgument, result);
        // The URL follows the CSP name and the certificate as the third text.
        return BySelection(pWebSealDispatch, u"ReadWebSeal", {vort::com::AnsiFromBstr(szWebUrl)}, result);
    }

    // Texts add up over several calls until a dialog has been shown. A null is ignored and still
    // returns S_OK.
    HRESULT STDMETHODCALLTYPE HideCertInDialog(BSTR szCertBody) override {
        if (szCertBody != nullptr) hidden_.push_back(vort::com::AnsiFromBstr(szCertBody));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE InitClientByDN(BSTR cert_dn, BSTR, LONG sigOrenc, IDispatch* ketstore, LONG* ret) override {
        if (ret == nullptr) return E_POINTER;
        if (cert_dn == nullptr) return PutLong(kMissingArgument, ret);
        const std::string dn = vort::com::AnsiFromBstr(cert_dn);
        // Usage is compared first, so the subject is fetched only for entries of the wanted kind.
        // The subject must match exactly, including case and spacing. The unnamed second parameter
        // is not used.
        return InitFirstMatch(ketstore, ret, [&](const CertReader& cert) {
            return cert.Number(u"CertUsage") == sigOrenc && cert.Ansi(u"CertSubject") == dn;
        });
    }

    HRESULT STDMETHODCALLTYPE InitClientCertBySN(BSTR cert_sn, BSTR, IDispatch* ketstore, LONG* ret) override {
        if (ret == nullptr) return E_POINTER;
        if (cert_sn == nullptr) return PutLong(kMissingArgument, ret);
        const std::u16string sn = cert_sn;
        // Compared as wide text without any normalising, so "0A" and "0a" are different serial
        // numbers.
        return InitFirstMatch(ketstore, ret, [&](const CertReader& cert) { return cert.Text(u"CertSN") == sn; });
    }

    HRESULT STDMETHODCALLTYPE Test(BSTR* output) override { return PutText("KeyManager", output); }

    // The dialog's refresh: the table again, and new rows with the kept filters.
    void RefreshCerts(SelectDlg& dialog) override {
        Enumerate();
        BuildRows();
        dialog.SetCertRows(&rows_, &dlgMark_);
    }

private:
    // The bound is count_ and not the table's size, because slots beyond count_ can still hold
    // texts of an earlier enumeration.
    bool InTable(LONG index) const { return index >= 0 && index < count_; }
    bool Selected() const { return selected_ >= 0 && count_ > 0; }
    const CertEntry& Entry(LONG index) const { return table_[static_cast<size_t>(index)]; }

    // Writes through out without a test, so each caller has to reject a null pointer first.
    static HRESULT Status(LONG status, LONG* out) {
        *out = status;
        return S_FALSE;
    }

    // Calls a page's object by name and passes its result value through.
    static HRESULT Pass(IDispatch* object, const char16_t* name, std::vector<VARIANT> args, LONG* result) {
        if (object == nullptr) {
            // The arguments were built before this test, so their strings would leak if they were
            // not cleared here. The missing object is reported in the value, with the S_OK of
            // PutLong.
            for (VARIANT& v : args) VariantClear(&v);
            return PutLong(kMissingArgument, result);
        }
        // The extra reference keeps the object alive through the call, even if the called code
        // lets go of the last other one.
        object->AddRef();
        VARIANT out;
        VariantInit(&out);
        HRESULT hr = CallByName(object, name, DISPATCH_METHOD, std::move(args), &out);
        object->Release();
        *result = StatusOf(hr, out);
        // Only the call itself decides between S_OK and S_FALSE; a non-zero status from the object
        // still comes back with S_OK.
        return SUCCEEDED(hr) ? S_OK : S_FALSE;
    }

    // Init or ReadSeal of an object with an entry's CSP name and certificate, then any further texts.
    static HRESULT PassEntry(IDispatch* object, const char16_t* name, const CertEntry& entry,
                             const std::vector<std::string>& more, LONG* result) {
        std::vector<VARIANT> args = {TextArg(entry.cspName), TextArg(entry.cert)};
        for (const std::string& text : more) args.push_back(TextArg(text));
        return Pass(object, name, std::move(args), result);
    }

    HRESULT ByIndex(LONG index, IDispatch* object, const char16_t* name, LONG* result) {
        if (result == nullptr) return E_POINTER;
        if (!InTable(index)) return Status(kIndexOutOfRange, result);
        return PassEntry(object, name, Entry(index), {}, result);
    }

    HRESULT BySelection(IDispatch* object, const char16_t* name, const std::vector<std::string>& more, LONG* result) {
        if (result == nullptr) return E_POINTER;
        if (!Selected()) return Status(kNothingSelected, result);
        return PassEntry(object, name, Entry(selected_), more, result);
    }

    // The first entry, in table order, that matches becomes the selection and opens ketstore.
    template <class Match>
    HRESULT InitFirstMatch(IDispatch* ketstore, LONG* ret, Match matches) {
        for (LONG i = 0; i < count_; ++i) {
            CertReader cert(Entry(i).cert);
            // An entry that the Cert object refuses is skipped and does not end the search.
            if (!cert.Set() || !matches(cert)) continue;
            // The selection is set before the object is called and stays set even if its Init
            // fails. When no entry matches, the earlier selection is kept.
            selected_ = i;
            return PassEntry(ketstore, u"Init", Entry(i), {}, ret);
        }
        return Status(kNoMatch, ret);
    }

    void Enumerate() {
        // Resetting the count first means that a store that can't be opened leaves an empty table,
        // and the check at the end then drops the selection.
        count_ = 0;
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        if (my != nullptr) {
            KEYCTL_LOG("KeyManager-EnumKeyStore-Start", "%s", "");
            const std::vector<std::string>& keyIds = AuthorityKeyIds();
            PCCERT_CONTEXT c = nullptr;
            // Each call frees the context passed in, which is why the loop can use continue
            // without freeing anything. Leaving it early would need a CertFreeCertificateContext
            // for c.
            while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) {
                PCERT_INFO info = c->pCertInfo;
                const std::string issuer = X500Text(&info->Issuer);
                if (issuer.find(kAuthorityMarker) == std::string::npos) continue;
                const std::string keyId = AuthorityKeyIdText(info);
                bool configured = false;
                for (const std::string& id : keyIds) configured = configured || id == keyId;
                // Equal issuer and subject texts mark a self-issued certificate, such as the
                // authority's own root, which is left out.
                if (!configured || issuer == X500Text(&info->Subject)) continue;
                BYTE usage = 0;
                CertGetIntendedKeyUsage(X509_ASN_ENCODING, info, &usage, 1);
                // The digital signature bit alone decides: usage 0xC0 gives 1 and 0x30 gives 2.
                // Without a key usage extension the byte stays 0, so the certificate counts as
                // kind 2.
                const LONG kind = (usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0 ? 1 : 2;
                // Certificates beyond the table's size are dropped, but the loop runs to its end
                // so that the enumeration releases the last context.
                if (count_ >= kTableSize) continue;
                CertEntry& entry = table_[static_cast<size_t>(count_)];
                entry.cspName = ProviderName(c);
                if (kind == 1)
                    KEYCTL_LOG("KeyManager-EnumKeyStore-SignCert", "cspName = %s", entry.cspName.c_str());
                else
                    KEYCTL_LOG("KeyManager-EnumKeyStore-EncCert", "cspName = %s", entry.cspName.c_str());
                EncodeBase64Text(c->pbCertEncoded, static_cast<long>(c->cbCertEncoded), entry.cert);
                entry.certKind = kind;
                // Counted only once the entry is filled, so the index used above is the first free
                // slot.
                ++count_;
            }
            CertCloseStore(my, 0);
        }
        // A selection that the shorter table no longer holds would open an old entry's leftovers.
        if (selected_ >= count_) selected_ = -1;
    }

    void BuildRows() {
        rows_.lAlg = alg_;
        rows_.sigEnc = sigEnc_;
        rows_.rows.clear();
        for (LONG i = 0; i < count_; ++i) {
            const CertEntry& entry = Entry(i);
            // Set() is not consulted, so an entry adds its row even if its certificate could not
            // be read. This keeps row i in step with table entry i.
            CertReader cert(entry.cert);
            CertRow row;
            row.certType = cert.Number(u"CertType");
            row.issuerSubject = cert.Ansi(u"CertIssuerSubject").substr(0, kRowFieldChars);
            row.validFrom = cert.Ansi(u"CertNotBefore").substr(0, kRowFieldChars);
            row.validTo = cert.Ansi(u"CertNotAfter").substr(0, kRowFieldChars);
            row.commonName = cert.Ansi(u"CertCN").substr(0, kRowFieldChars);
            row.certKind = entry.certKind;
            // The row may hold a shortened certificate; the whole text remains in the table, and
            // that is what the Init calls pass on.
            row.cert = entry.cert.substr(0, kRowFieldChars);
            rows_.rows.push_back(std::move(row));
        }
    }

    LONG count_ = 0;
    // -1 means that nothing is selected; otherwise an index into table_.
    LONG selected_ = -1;
    // Holds kTableSize slots from construction on and is never resized; the first count_ of them
    // are valid.
    std::vector<CertEntry> table_;
    LONG alg_ = 0;
    LONG sigEnc_ = 0;
    std::vector<std::string> hidden_;
    // Handed to the dialog by address and kept here, so its value lasts from one showing to the
    // next.
    LONG dlgMark_ = 0;
    CertRowSet rows_;
};

}  // namespace

HRESULT CreateKeyManager(IUnknown* outer, REFIID riid, void** ppv) { return CKeyManager::Create(outer, riid, ppv); }

}  // namespace keyctl
