// Certificate stores: memory stores and the current user's persistent system stores ("MY", "ROOT",
// "CA", "AddressBook" or any other name), enumeration, searches, adding and deleting.
//
// A system store is one file per name under <machine root>/users/<user>/SystemCertificates/; it
// keeps the certificates in the order they were added, with their persistent properties, and is
// rewritten (temporary file, then rename) after every change. All handles of one system store
// within a process share one open store.
#include "CertInternal.h"

#include <vort/MachineRoot.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vort::crypt::cert {

namespace {

std::map<std::string, StoreImpl*>& OpenSystemStores() {
    static std::map<std::string, StoreImpl*> m;
    return m;
}

std::string UpperName(const char* name) {
    std::string s(name);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Store names come from callers: the file name keeps letters, digits, '-' and '_' and writes
// every other byte as %XX, so no name can reach outside the stores folder.
std::string FileNameOf(const std::string& upper) {
    std::string out;
    for (unsigned char c : upper) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out + ".store";
}

fs::path StoresFolder() {
    std::string user = "user";
    if (const passwd* pw = getpwuid(getuid())) user = pw->pw_name;
    return fs::path(vort::MachineRoot()) / "users" / user / "SystemCertificates";
}

void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool GetU32(const Bytes& b, size_t& pos, uint32_t& v) {
    if (b.size() - pos < 4 || pos > b.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[pos + i]) << (8 * i);
    pos += 4;
    return true;
}

const char kMagic[4] = {'V', 'C', 'S', 'T'};

bool IsPersistentProp(DWORD id) {
    return id != CERT_KEY_PROV_HANDLE_PROP_ID && id != CERT_KEY_CONTEXT_PROP_ID && id != CERT_SHA1_HASH_PROP_ID &&
           id != CERT_MD5_HASH_PROP_ID;
}

// Reads a store file; false when it exists but is damaged.
bool LoadStore(const fs::path& file, StoreImpl* s) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return true;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    if (b.size() < 12 || std::memcmp(b.data(), kMagic, 4) != 0) return false;
    pos = 4;
    uint32_t version = 0, count = 0;
    if (!GetU32(b, pos, version) || version != 1 || !GetU32(b, pos, count)) return false;
    std::vector<CertElement*> loaded;
    auto fail = [&loaded]() {
        for (CertElement* e : loaded) DestroyElement(e);
        return false;
    };
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = 0, nprops = 0;
        if (!GetU32(b, pos, len) || len > b.size() - pos) return fail();
        CertElement* e = NewElement(b.data() + pos, len);
        if (e == nullptr) return fail();
        loaded.push_back(e);
        pos += len;
        if (!GetU32(b, pos, nprops)) return fail();
        for (uint32_t k = 0; k < nprops; ++k) {
            uint32_t id = 0, plen = 0;
            if (!GetU32(b, pos, id) || !GetU32(b, pos, plen) || plen > b.size() - pos) return fail();
            e->props[id] = Bytes(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + plen));
            pos += plen;
        }
    }
    if (pos != b.size()) return fail();
    for (CertElement* e : loaded) {
        e->store = s;
        e->inStore = true;
        s->certs.push_back(e);
    }
    return true;
}

}  // namespace

void DestroyStore(StoreImpl* s) {
    if (!s->file.empty()) {
        auto& open = OpenSystemStores();
        auto it = open.find(s->file);
        if (it != open.end() && it->second == s) open.erase(it);
    }
    for (CertElement* e : s->certs) {
        e->inStore = false;
        if (e->refs == 0) DestroyElement(e);
    }
    delete s;
}

bool SaveStore(StoreImpl* s) {
    if (s->file.empty()) return true;
    Bytes b(kMagic, kMagic + 4);
    PutU32(b, 1);
    PutU32(b, static_cast<uint32_t>(s->certs.size()));
    for (const CertElement* e : s->certs) {
        PutU32(b, static_cast<uint32_t>(e->der.size()));
        b.insert(b.end(), e->der.begin(), e->der.end());
        uint32_t n = 0;
        for (const auto& [id, v] : e->props)
            if (IsPersistentProp(id)) ++n;
        PutU32(b, n);
        for (const auto& [id, v] : e->props) {
            if (!IsPersistentProp(id)) continue;
            PutU32(b, id);
            PutU32(b, static_cast<uint32_t>(v.size()));
            b.insert(b.end(), v.begin(), v.end());
        }
    }
    const fs::path file = s->file;
    const fs::path dir = file.parent_path();
    std::error_code ec;
    // A folder that cannot be made shows when the file is written.
    fs::create_directories(dir, ec);
    chmod(dir.c_str(), 0700);
    return vort::WriteFileWhole(file.string(), std::string(b.begin(), b.end()), 0600);
}

}  // namespace vort::crypt::cert

using namespace vort::crypt::cert;
namespace certder = vort::crypt::certder;

HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                                DWORD dwFlags, const void* pvPara) {
    const uintptr_t kind = reinterpret_cast<uintptr_t>(lpszStoreProvider);
    bool memory = kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY) ||
                  (kind > 0xFFFF && std::strcmp(lpszStoreProvider, sz_CERT_STORE_PROV_MEMORY) == 0);
    bool systemA = kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_A);
    if (memory) {
        std::lock_guard<std::recursive_mutex> g(Lock());
        auto* s = new StoreImpl();
        s->refs = 1;
        return s;
    }
    if (kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W) && pvPara != nullptr) {
        std::string name = WideToAnsi(static_cast<const WCHAR*>(pvPara));
        return CertOpenSystemStoreA(hCryptProv, name.c_str());
    }
    if (systemA) {
        if ((dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK) != 0 &&
            (dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK) != CERT_SYSTEM_STORE_CURRENT_USER) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        return CertOpenSystemStoreA(hCryptProv, static_cast<LPCSTR>(pvPara));
    }
    SetLastError(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return nullptr;
}

HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR szSubsystemProtocol) {
    if (szSubsystemProtocol == nullptr || *szSubsystemProtocol == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::string name = vort::crypt::cert::UpperName(szSubsystemProtocol);
    // Open stores are shared by their file, so a store of another machine root is another store.
    const fs::path file = vort::crypt::cert::StoresFolder() / vort::crypt::cert::FileNameOf(name);
    std::lock_guard<std::recursive_mutex> g(Lock());
    auto& open = vort::crypt::cert::OpenSystemStores();
    auto it = open.find(file.string());
    if (it != open.end()) {
        ++it->second->refs;
        return it->second;
    }
    auto* s = new StoreImpl();
    s->systemName = name;
    s->file = file.string();
    if (!vort::crypt::cert::LoadStore(file, s)) {
        delete s;
        SetLastError(static_cast<DWORD>(CRYPT_E_FILE_ERROR));
        return nullptr;
    }
    s->refs = 1;
    open[s->file] = s;
    return s;
}

HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore) {
    if (hCertStore == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> g(Lock());
    ++static_cast<StoreImpl*>(hCertStore)->refs;
    return hCertStore;
}

BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    if (hCertStore == nullptr) return TRUE;
    std::lock_guard<std::recursive_mutex> g(Lock());
    auto* s = static_cast<StoreImpl*>(hCertStore);
    if (--s->refs == 0) {
        DestroyStore(s);
        return TRUE;
    }
    if (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) {
        // Contexts of the store are still in use; the store stays until the last one is freed.
        SetLastError(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
        return FALSE;
    }
    return TRUE;
}

namespace {

// Position after which an enumeration continues: the index of prev + 1.
bool NextIndex(StoreImpl* s, PCCERT_CONTEXT prev, size_t& index) {
    if (prev == nullptr) {
        index = 0;
        return true;
    }
    CertElement* p = ElementOf(prev);
    if (p->store != s) return false;
    if (!p->inStore) {
        index = p->removedAt;
        return true;
    }
    for (size_t i = 0; i < s->certs.size(); ++i) {
        if (s->certs[i] == p) {
            index = i + 1;
            return true;
        }
    }
    return false;
}

bool ContainsNoCase(const std::string& hay, const char* needle) {
    std::string h = hay, n = needle;
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find(n) != std::string::npos;
}

// Subject key identifier: the property if set, else the extension's value.
bool KeyIdOf(const CertElement* e, Bytes& out) {
    auto it = e->props.find(CERT_KEY_IDENTIFIER_PROP_ID);
    if (it != e->props.end()) {
        out = it->second;
        return true;
    }
    const DecodedCert& d = e->dec;
    for (size_t i = 0; i < d.extOids.size(); ++i) {
        if (d.extOids[i] == "2.5.29.14") {
            certder::Tlv t;
            if (!certder::ReadSingle(certder::View{d.extValues[i].data(), d.extValues[i].size()}, t) ||
                t.tag != certder::kOctetString)
                return false;
            out = t.content.bytes();
            return true;
        }
    }
    return false;
}

bool BlobEquals(const CRYPT_DATA_BLOB* b, const Bytes& v) {
    return b != nullptr && b->cbData == v.size() && (v.empty() || std::memcmp(b->pbData, v.data(), v.size()) == 0);
}

// Whether an element matches a search; *bad is set for an unknown find type.
bool Matches(CertElement* e, DWORD type, const void* para, bool* bad) {
    const CERT_INFO& info = e->dec.info;
    switch (type) {
    case CERT_FIND_ANY:
        return true;
    case CERT_FIND_SHA1_HASH:
        return BlobEquals(static_cast<const CRYPT_HASH_BLOB*>(para), Sha1Of(e->der));
    case CERT_FIND_MD5_HASH: {
        DWORD n = 16;
        Bytes h(16);
        CertGetCertificateContextProperty(&e->ctx, CERT_MD5_HASH_PROP_ID, h.data(), &n);
        return BlobEquals(static_cast<const CRYPT_HASH_BLOB*>(para), h);
    }
    case CERT_FIND_SUBJECT_NAME:
        return CertCompareCertificateName(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&info.Subject),
                                          static_cast<PCERT_NAME_BLOB>(const_cast<void*>(para)));
    case CERT_FIND_ISSUER_NAME:
        return CertCompareCertificateName(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&info.Issuer),
                                          static_cast<PCERT_NAME_BLOB>(const_cast<void*>(para)));
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A: {
        const char* needle = static_cast<const char*>(para);
        if (needle == nullptr) return false;
        const CERT_NAME_BLOB& n = type == CERT_FIND_SUBJECT_STR_A ? info.Subject : info.Issuer;
        std::string text;
        if (!NameToString(n.pbData, n.cbData, CERT_SIMPLE_NAME_STR, text)) return false;
        return ContainsNoCase(text, needle);
    }
    case CERT_FIND_EXISTING: {
        PCCERT_CONTEXT other = static_cast<PCCERT_CONTEXT>(para);
        return other != nullptr && other->cbCertEncoded == e->der.size() &&
               std::memcmp(other->pbCertEncoded, e->der.data(), e->der.size()) == 0;
    }
    case CERT_FIND_SUBJECT_CERT:
        return para != nullptr && CertCompareCertificate(X509_ASN_ENCODING, const_cast<PCERT_INFO>(&info),
                                                         static_cast<PCERT_INFO>(const_cast<void*>(para)));
    case CERT_FIND_ISSUER_OF: {
        PCCERT_CONTEXT subject = static_cast<PCCERT_CONTEXT>(para);
        return subject != nullptr &&
               CertCompareCertificateName(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&info.Subject),
                                          &subject->pCertInfo->Issuer);
    }
    case CERT_FIND_CERT_ID: {
        const CERT_ID* id = static_cast<const CERT_ID*>(para);
        if (id == nullptr) return false;
        if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
            CERT_INFO want{};
            want.Issuer = id->IssuerSerialNumber.Issuer;
            want.SerialNumber = id->IssuerSerialNumber.SerialNumber;
            return CertCompareCertificate(X509_ASN_ENCODING, const_cast<PCERT_INFO>(&info), &want);
        }
        if (id->dwIdChoice == CERT_ID_SHA1_HASH) return BlobEquals(&id->HashId, Sha1Of(e->der));
        if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
            Bytes kid;
            return KeyIdOf(e, kid) && BlobEquals(&id->KeyId, kid);
        }
        *bad = true;
        return false;
    }
    case CERT_FIND_PROPERTY: {
        const DWORD* id = static_cast<const DWORD*>(para);
        if (id == nullptr) return false;
        DWORD n = 0;
        return CertGetCertificateContextProperty(&e->ctx, *id, nullptr, &n) != FALSE;
    }
    case CERT_FIND_KEY_SPEC: {
        const DWORD* spec = static_cast<const DWORD*>(para);
        return spec != nullptr && KeySpecOf(e) == *spec;
    }
    case CERT_FIND_PUBLIC_KEY: {
        const CERT_PUBLIC_KEY_INFO* k = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
        if (k == nullptr || k->Algorithm.pszObjId == nullptr) return false;
        const CERT_PUBLIC_KEY_INFO& mine = info.SubjectPublicKeyInfo;
        return std::strcmp(k->Algorithm.pszObjId, mine.Algorithm.pszObjId) == 0 &&
               k->PublicKey.cbData == mine.PublicKey.cbData &&
               std::memcmp(k->PublicKey.pbData, mine.PublicKey.pbData, mine.PublicKey.cbData) == 0;
    }
    default:
        *bad = true;
        return false;
    }
}

CertElement* FindSame(StoreImpl* s, const Bytes& der, size_t* index) {
    for (size_t i = 0; i < s->certs.size(); ++i) {
        if (s->certs[i]->der == der) {
            *index = i;
            return s->certs[i];
        }
    }
    return nullptr;
}

// NotBefore of a FILETIME as one number.
uint64_t Ft(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

}  // namespace

PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    return CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr,
                                      pPrevCertContext);
}

PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                                 const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    std::lock_guard<std::recursive_mutex> g(Lock());
    auto* s = static_cast<StoreImpl*>(hCertStore);
    if (s == nullptr) {
        if (pPrevCertContext != nullptr) Release(pPrevCertContext);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    size_t i = 0;
    bool ok = NextIndex(s, pPrevCertContext, i);
    // Hold the store while the previous context is let go.
    ++s->refs;
    if (pPrevCertContext != nullptr) Release(pPrevCertContext);
    PCCERT_CONTEXT found = nullptr;
    DWORD err = static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    if (!ok) {
        err = static_cast<DWORD>(E_INVALIDARG);
    } else {
        bool bad = false;
        for (; i < s->certs.size(); ++i) {
            if (Matches(s->certs[i], dwFindType, pvFindPara, &bad)) {
                found = HandOut(s->certs[i]);
                break;
            }
            if (bad) {
                err = static_cast<DWORD>(E_INVALIDARG);
                break;
            }
        }
    }
    if (--s->refs == 0) DestroyStore(s);
    if (found == nullptr) SetLastError(err);
    return found;
}

BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                             DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
    if (hCertStore == nullptr || pCertContext == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> g(Lock());
    auto* s = static_cast<StoreImpl*>(hCertStore);
    CertElement* src = ElementOf(pCertContext);
    size_t at = 0;
    CertElement* same = dwAddDisposition == CERT_STORE_ADD_ALWAYS ? nullptr : FindSame(s, src->der, &at);
    if (same != nullptr) {
        switch (dwAddDisposition) {
        case CERT_STORE_ADD_NEW:
            SetLastError(static_cast<DWORD>(CRYPT_E_EXISTS));
            return FALSE;
        case CERT_STORE_ADD_USE_EXISTING:
            if (same != src) {
                const std::map<DWORD, Bytes> before = same->props;
                for (const auto& [id, v] : src->props) same->props.emplace(id, v);
                if (!SaveStore(s)) {
                    same->props = before;
                    return FALSE;
                }
            }
            if (ppStoreContext != nullptr) *ppStoreContext = HandOut(same);
            return TRUE;
        case CERT_STORE_ADD_NEWER:
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
            if (Ft(same->dec.info.NotBefore) >= Ft(src->dec.info.NotBefore)) {
                SetLastError(static_cast<DWORD>(CRYPT_E_EXISTS));
                return FALSE;
            }
            break;
        default:
            break;
        }
    }
    if (same == src) {
        // Replacing a certificate by itself changes nothing.
        if (ppStoreContext != nullptr) *ppStoreContext = HandOut(same);
        return TRUE;
    }
    CertElement* e = NewElement(src->der.data(), static_cast<DWORD>(src->der.size()));
    if (e == nullptr) return FALSE;
    for (const auto& [id, v] : src->props)
        if (id != CERT_KEY_PROV_HANDLE_PROP_ID && id != CERT_KEY_CONTEXT_PROP_ID) e->props[id] = v;
    e->store = s;
    e->inStore = true;
    if (same != nullptr) {
        bool inherit = dwAddDisposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
                       dwAddDisposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
        if (inherit)
            for (const auto& [id, v] : same->props) e->props.emplace(id, v);
        // The replacement takes the old one's place, so the store order stays as it was.
        s->certs[at] = e;
    } else {
        s->certs.push_back(e);
    }
    if (!SaveStore(s)) {
        // The store stays as it is on disk.
        if (same != nullptr)
            s->certs[at] = same;
        else
            s->certs.pop_back();
        const DWORD err = GetLastError();
        DestroyElement(e);
        SetLastError(err);
        return FALSE;
    }
    if (same != nullptr) {
        same->inStore = false;
        same->removedAt = at + 1;
        if (same->refs == 0) DestroyElement(same);
    }
    if (ppStoreContext != nullptr) *ppStoreContext = HandOut(e);
    return TRUE;
}

BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                             const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                             DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
    if (ppCertContext != nullptr) *ppCertContext = nullptr;
    PCCERT_CONTEXT c = CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    if (c == nullptr) return FALSE;
    BOOL ok = CertAddCertificateContextToStore(hCertStore, c, dwAddDisposition, ppCertContext);
    DWORD err = GetLastError();
    CertFreeCertificateContext(c);
    if (!ok) SetLastError(err);
    return ok;
}

BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> g(Lock());
    CertElement* e = ElementOf(pCertContext);
    StoreImpl* s = e->store;
    bool saved = true;
    if (e->inStore) {
        for (size_t i = 0; i < s->certs.size(); ++i) {
            if (s->certs[i] == e) {
                s->certs.erase(s->certs.begin() + static_cast<long>(i));
                e->removedAt = i;
                break;
            }
        }
        e->inStore = false;
        saved = SaveStore(s);
        if (!saved) {
            // The certificate stays where it was, as on disk.
            s->certs.insert(s->certs.begin() + static_cast<long>(e->removedAt), e);
            e->inStore = true;
        }
    }
    // The context passed in is always freed.
    const DWORD err = GetLastError();
    Release(pCertContext);
    if (!saved) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
