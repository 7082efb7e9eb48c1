// The seal objects: CSeal, a holder of one seal's name, picture and entity, and CSealArray, which
// reads the seals of a certificate from the seal server, the outside seal library or the key's
// seal files and hands them out one at a time into CSeal objects, by name through IDispatch.
//
// In source 40 (seal server, then the local source) the seals after the server's come from the
// lists of the local source that was actually read; a server that fails there counts as no seals.
#include <windows.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "FileLogger.h"
#include "KeyCtlTypeLib.h"
#include "KeyStoreHelpers.h"
#include "SealSources.h"

namespace keyctl {

namespace {

// The source number decides which lists GetSeal reads. 10, 20 and 30 each stand for one set of
// lists, while 40 stands for two and is resolved to one of the others for each index.
constexpr LONG kSourceNone = 0;
constexpr LONG kSourceLibrary = 10;
constexpr LONG kSourceFiles = 20;
constexpr LONG kSourceServer = 30;
constexpr LONG kSourceServerThenLocal = 40;

// The CSP whose RSA keys also keep seal files when the outside library has none.
constexpr const char* kOwnCsp = "ZGHD Cryptographic Service Provider v1.0 For VORT";

// An index below 0 or past the end gives the one shared empty string, so callers may ask for a
// position without knowing the list's length. The reference points into the list and holds only
// until the list changes.
const std::string& At(const std::vector<std::string>& list, LONG index) {
    static const std::string empty;
    return index >= 0 && static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)] : empty;
}

// Three independent texts, empty at first. CCSealArray fills the object by member name through
// IDispatch, so renaming setPic, setName or setSealEntity also means changing the names in Fill.
class CCSeal : public ScriptObject<CCSeal, ICSeal, IID_ICSeal> {
public:
    KEYCTL_OBJECT

    HRESULT STDMETHODCALLTYPE setPic(BSTR sPicBase64, LONG* result) override { return Set(sPicBase64, picture_, result); }
    HRESULT STDMETHODCALLTYPE setName(BSTR sName, LONG* result) override { return Set(sName, name_, result); }
    HRESULT STDMETHODCALLTYPE GetPic(BSTR* pVal) override { return PutText(picture_, pVal); }
    HRESULT STDMETHODCALLTYPE GetName(BSTR* pVal) override { return PutText(name_, pVal); }
    HRESULT STDMETHODCALLTYPE get_GetPicTest(BSTR* pVal) override { return PutText(picture_, pVal); }
    HRESULT STDMETHODCALLTYPE setSealEntity(BSTR input, LONG* pVal) override { return Set(input, entity_, pVal); }
    HRESULT STDMETHODCALLTYPE GetSealEntity(BSTR* pVal) override { return PutText(entity_, pVal); }

private:
    // A null text is refused before the field is touched, so the earlier value stays. COM callers
    // often pass a null BSTR for an empty string; here that gives kMissingArgument and does not
    // clear the field.
    static HRESULT Set(BSTR text, std::string& field, LONG* result) {
        if (result == nullptr) return E_POINTER;
        if (text == nullptr) return PutLong(kMissingArgument, result);
        field = Ansi(text);
        return PutLong(0, result);
    }

    std::string picture_;
    std::string name_;
    std::string entity_;
};

// The object keeps state between calls: ReadSeal or ReadWebSeal fills the lists and sets the
// source, and GetSeal then copies single seals out of them. SetSealOptions has to run before
// ReadSeal, because the address and the mode are looked at only during that read.
class CCSealArray : public ScriptObject<CCSealArray, ICSealArray, IID_ICSealArray> {
public:
    KEYCTL_OBJECT

    HRESULT STDMETHODCALLTYPE ReadSeal(BSTR cspName, BSTR certBody, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        if (cspName == nullptr || certBody == nullptr) return PutLong(kMissingArgument, result);
        const std::string csp = Ansi(cspName);
        const std::string cert = Ansi(certBody);
        CertFacts facts;
        ReadCertFacts(cert, facts);
        // Only type 2 goes straight to the seal files; every other value is handled as type 1 and
        // tries the outside library first.
        const LONG certType = facts.type == 2 ? 2 : 1;
        KEYCTL_LOG("SealArray-ReadSeal", " certbody = %s", cert.c_str());
        m_nSealCount = 0;
        m_strProvider.clear();
        localSource_ = kSourceNone;

        // With an address set, any mode other than the exact text "Local" asks the server. A mode
        // that was never set therefore means server and then local source.
        if (!m_strSealSvr.empty() && m_strReadSealMode != "Local") {
            m_nSealSource = kSourceServer;
            const long read = m_SealWeb.Read(m_strSealSvr, cert);
            if (m_strReadSealMode == "Web") {
                // In Web mode the read's return value is handed on unchanged, be it a number of
                // seals or a status, and no local source is tried.
                m_nSealCount = m_nWebSealCount = static_cast<LONG>(read);
                return PutLong(m_nSealCount, result);
            }
            // Both: a server that failed (its read gives a status, not its count) adds no seals
            // ahead of the local ones.
            m_nSealCount = m_nWebSealCount = read == m_SealWeb.count ? static_cast<LONG>(read) : 0;
            m_nSealSource = kSourceServerThenLocal;
        }
        const bool both = m_nSealSource == kSourceServerThenLocal;
        bool readFiles = certType == 2;
        if (certType == 1) {
            if (!both) m_nSealSource = kSourceLibrary;
            // Set whether or not a server was read, because in source 40 m_nSealSource no longer
            // tells the library from the files.
            localSource_ = kSourceLibrary;
            m_strProvider = "XSMR";
            const int found = m_SealXS.Read(csp);
            if (found > 0) m_nSealCount += found;
            // The files are the fallback only when the library reports exactly 0 seals and the CSP
            // name equals kOwnCsp in full. A negative result adds nothing and does not lead to the
            // files.
            readFiles = found == 0 && csp == kOwnCsp;
        }
        if (readFiles) {
            if (!both) m_nSealSource = kSourceFiles;
            localSource_ = kSourceFiles;
            if (m_SM2Seal.Read(csp, cert) == 0) m_nSealCount += static_cast<LONG>(m_SM2Seal.FileCount());
        }
        return PutLong(m_nSealCount, result);
    }

    HRESULT STDMETHODCALLTYPE SealProvider(BSTR* result) override { return PutText(m_strProvider, result); }

    HRESULT STDMETHODCALLTYPE GetUserName(BSTR* result) override {
        // The unit text belongs to the outside library's read, so it is given in source 10 only;
        // source 40 gives an empty text even when its local part came from the library.
        return PutText(m_nSealSource == kSourceLibrary ? m_SealXS.keyUnit : std::string(), result);
    }

    HRESULT STDMETHODCALLTYPE GetSealCount(LONG* result) override { return PutLong(m_nSealCount, result); }

    // Hands a seal over through the caller's own object. The result is 0 even for a null object or
    // an index without a seal, so callers have to keep to the count from the read.
    HRESULT STDMETHODCALLTYPE GetSeal(LONG nIndex, IDispatch* iSeal, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        if (iSeal != nullptr) {
            LONG source = m_nSealSource;
            LONG index = nIndex;
            if (source == kSourceServerThenLocal) {
                // The server's seals take the first indexes. With 2 server seals and 3 local ones,
                // index 1 is server entry 1, and index 4 becomes local entry 4 - 2 = 2.
                if (index < m_nWebSealCount) {
                    source = kSourceServer;
                } else {
                    source = localSource_;
                    index -= m_nWebSealCount;
                }
            }
            if (index < 0) index = -1;  // every list gives an empty text
            switch (source) {
            case kSourceLibrary:
                Fill(iSeal, At(m_SealXS.names, index), At(m_SealXS.exported, index), nullptr);
                break;
            case kSourceFiles:
                // Only the seal files have an entity list. The other sources pass null, so
                // setSealEntity is not called at all for them.
                Fill(iSeal, At(m_SM2Seal.names, index), At(m_SM2Seal.pictures, index), &At(m_SM2Seal.entities, index));
                break;
            case kSourceServer:
                Fill(iSeal, At(m_SealWeb.names, index), At(m_SealWeb.pictures, index), nullptr);
                break;
            default:
                break;
            }
        }
        return PutLong(0, result);
    }

    // Reads the server alone, whatever mode is set; cspName is only checked for null. The address
    // is kept, so a later ReadSeal asks this server too unless the mode is "Local".
    HRESULT STDMETHODCALLTYPE ReadWebSeal(BSTR cspName, BSTR certBody, BSTR szWebUrl, LONG* result) override {
        if (result == nullptr) return E_POINTER;
        if (cspName == nullptr || certBody == nullptr || szWebUrl == nullptr)
            return PutLong(kMissingArgument, result);
        const std::string cert = Ansi(certBody);
        KEYCTL_LOG("SealArray-ReadSeal", " certbody = %s", cert.c_str());
        m_strSealSvr = Ansi(szWebUrl);
        if (m_strSealSvr.empty()) {
            PutLong(0, result);
            return S_FALSE;
        }
        m_nSealSource = kSourceServer;
        m_nSealCount = static_cast<LONG>(m_SealWeb.Read(m_strSealSvr, cert));
        return PutLong(m_nSealCount, result);
    }

    // A member that is absent or not a string leaves its setting as it was, so the two options can
    // be given in separate calls. Text that does not parse gives 1 with S_FALSE and changes
    // nothing.
    HRESULT STDMETHODCALLTYPE SetSealOptions(BSTR strOptions, LONG* ret) override {
        if (ret == nullptr) return E_POINTER;
        const std::string text = Ansi(strOptions);
        cJSON* options = cJSON_Parse(text.c_str());
        if (options == nullptr) {
            PutLong(1, ret);
            return S_FALSE;
        }
        if (const char* server = cJSON_GetStringValue(cJSON_GetObjectItem(options, "sealsvr"))) m_strSealSvr = server;
        if (const char* mode = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(options, "ReadSealMode")))
            m_strReadSealMode = mode;
        // The server and mode pointers lead into this tree, so both texts must be copied into the
        // members before it is freed.
        cJSON_Delete(options);
        return PutLong(0, ret);
    }

private:
    // setName, setPic and (for seal files) setSealEntity on the page's seal object; their results
    // are not looked at.
    static void Fill(IDispatch* seal, const std::string& name, const std::string& picture, const std::string* entity) {
        CallWithText(seal, u"setName", name);
        CallWithText(seal, u"setPic", picture);
        if (entity != nullptr) CallWithText(seal, u"setSealEntity", *entity);
    }
    static void CallWithText(IDispatch* object, const char16_t* member, const std::string& text) {
        VARIANT out;
        // Initialised before the call so that VariantClear has a valid VARIANT to clear even if
        // the call fails without writing to it.
        VariantInit(&out);
        CallByName(object, member, DISPATCH_METHOD, {TextVariant(text)}, &out);
        VariantClear(&out);
    }

    LONG m_nSealSource = kSourceNone;
    std::string m_strProvider;
    LONG m_nSealCount = 0;
    // The split point of source 40: indexes below it belong to the server, and GetSeal subtracts
    // it from the rest.
    LONG m_nWebSealCount = 0;
    std::string m_strSealSvr;
    // Empty until SetSealOptions gives a mode. ReadSeal tells only "Web" and "Local" apart; any
    // other text means both.
    std::string m_strReadSealMode;
    SealXS m_SealXS;
    SM2Seal m_SM2Seal;
    SealWeb m_SealWeb;
    LONG localSource_ = kSourceNone;  // in source 40, the local source that was read
};

}  // namespace

HRESULT CreateSealArray(IUnknown* outer, REFIID riid, void** ppv) { return CCSealArray::Create(outer, riid, ppv); }
HRESULT CreateSeal(IUnknown* outer, REFIID riid, void** ppv) { return CCSeal::Create(outer, riid, ppv); }

}  // namespace keyctl
