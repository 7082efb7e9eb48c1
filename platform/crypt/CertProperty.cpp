// Certificate context properties, the key link to a provider container, and name texts.
#include "CertCoding.h"
#include "CertInternal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vort::crypt::cert {

namespace certder = vort::crypt::certder;

namespace {

// Writes v low byte first, whatever the byte order of the machine: 0x01020304 becomes 04 03 02 01.
// GetU32 reads the same order back.
void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool GetU32(const Bytes& b, size_t& pos, uint32_t& v) {
    // pos is checked against the size first because the subtraction is unsigned and would wrap for
    // a pos past the end. On failure neither pos nor v is changed.
    if (pos > b.size() || b.size() - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[pos + i]) << (8 * i);
    pos += 4;
    return true;
}

// Stands in the length field for a null string, so that null and empty stay distinct after
// packing: null is FF FF FF FF, empty is a count of 0.
constexpr uint32_t kNoString = 0xFFFFFFFFu;

// Packs a null-terminated string as a character count and two bytes per character, low byte first,
// without the terminator. The text "ab" becomes 02 00 00 00 61 00 62 00.
void PutWide(Bytes& b, const WCHAR* w) {
    if (w == nullptr) {
        PutU32(b, kNoString);
        return;
    }
    uint32_t n = 0;
    while (w[n] != 0) ++n;
    PutU32(b, n);
    for (uint32_t i = 0; i < n; ++i) {
        b.push_back(static_cast<uint8_t>(w[i] & 0xFF));
        b.push_back(static_cast<uint8_t>(w[i] >> 8));
    }
}

// The parts of a packed key link, as views into the packed bytes.
struct KeyLinkParts {
    uint32_t provType = 0, flags = 0, keySpec = 0;
    // A length of kNoString means a null string, and then the matching position has no meaning.
    // Lengths count characters, positions count bytes from the start of the packed data.
    uint32_t containerLen = kNoString, provLen = kNoString;
    size_t containerPos = 0, provPos = 0;
    struct Param {
        uint32_t id, flags, len;
        size_t pos;
    };
    std::vector<Param> params;
};

// Reads what PutWide wrote, without copying: len receives the character count and at the offset of
// the first character. For a null string at is left alone and pos moves past the count only.
bool ParseWide(const Bytes& b, size_t& pos, uint32_t& len, size_t& at) {
    if (!GetU32(b, pos, len)) return false;
    if (len == kNoString) return true;
    // Comparing with half of the remaining bytes avoids doubling an unchecked len. With 7 bytes
    // left, 3 characters pass and 4 are refused.
    if (len > (b.size() - pos) / 2) return false;
    at = pos;
    pos += static_cast<size_t>(len) * 2;
    return true;
}

// Reads the fields in the exact order PackKeyProvInfo writes them, so the two must change
// together. More than 64 parameters are refused. On failure k may be partly filled, so callers use
// it only after true.
bool ParseKeyLink(const Bytes& b, KeyLinkParts& k) {
    size_t pos = 0;
    uint32_t n = 0;
    if (!GetU32(b, pos, k.provType) || !GetU32(b, pos, k.flags) || !GetU32(b, pos, k.keySpec) ||
        !ParseWide(b, pos, k.containerLen, k.containerPos) || !ParseWide(b, pos, k.provLen, k.provPos) ||
        !GetU32(b, pos, n) || n > 64)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        KeyLinkParts::Param p{};
        if (!GetU32(b, pos, p.id) || !GetU32(b, pos, p.flags) || !GetU32(b, pos, p.len) || p.len > b.size() - pos)
            return false;
        p.pos = pos;
        pos += p.len;
        k.params.push_back(p);
    }
    // Left-over bytes make the link invalid too. The shortest valid link, with two null strings
    // and no parameters, is six 4-byte numbers, 24 bytes.
    return pos == b.size();
}

// Rounds up to a multiple of 8: 1 gives 8, 8 stays 8, 9 gives 16.
size_t Align(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Adds up exactly the pieces UnpackKeyProvInfo lays out: the structure, the parameter array, each
// parameter's data, then the strings. If one of the two changes alone, unpacking can write past a
// buffer of this size. A 5-byte parameter counts as 8 bytes, and a string of 3 characters as 4
// because of its terminator.
size_t FlatSize(const KeyLinkParts& k) {
    size_t n = Align(sizeof(CRYPT_KEY_PROV_INFO)) + Align(k.params.size() * sizeof(CRYPT_KEY_PROV_PARAM));
    for (const auto& p : k.params) n += Align(p.len);
    if (k.containerLen != kNoString) n += (static_cast<size_t>(k.containerLen) + 1) * sizeof(WCHAR);
    if (k.provLen != kNoString) n += (static_cast<size_t>(k.provLen) + 1) * sizeof(WCHAR);
    return n;
}

}  // namespace

// Flattens the caller's structure and all it points to into one self-contained byte string, the
// form in which the property is held in the element and written to the store file.
Bytes PackKeyProvInfo(const CRYPT_KEY_PROV_INFO& info) {
    Bytes b;
    PutU32(b, info.dwProvType);
    PutU32(b, info.dwFlags);
    PutU32(b, info.dwKeySpec);
    PutWide(b, info.pwszContainerName);
    PutWide(b, info.pwszProvName);
    // A null array counts as no parameters, whatever cProvParam says, and a parameter with null
    // data is packed with length 0.
    DWORD n = info.rgProvParam == nullptr ? 0 : info.cProvParam;
    PutU32(b, n);
    for (DWORD i = 0; i < n; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = info.rgProvParam[i];
        DWORD len = p.pbData == nullptr ? 0 : p.cbData;
        PutU32(b, p.dwParam);
        PutU32(b, p.dwFlags);
        PutU32(b, len);
        if (len != 0) b.insert(b.end(), p.pbData, p.pbData + len);
    }
    return b;
}

// Gives the buffer size UnpackKeyProvInfo needs for the same bytes. On false, size is not written.
bool UnpackKeyProvInfoSize(const Bytes& packed, DWORD* size) {
    KeyLinkParts k;
    if (!ParseKeyLink(packed, k)) return false;
    *size = static_cast<DWORD>(FlatSize(k));
    return true;
}

// Rebuilds the structure in one caller-supplied block, with its pointers leading into that same
// block. The block must therefore be aligned for the structure, outlive every use of it, and not
// be moved by a plain byte copy. With a malformed link or too small a size nothing is written.
bool UnpackKeyProvInfo(const Bytes& packed, void* out, DWORD size) {
    KeyLinkParts k;
    if (!ParseKeyLink(packed, k) || size < FlatSize(k)) return false;
    auto* base = static_cast<BYTE*>(out);
    // Clearing the block leaves rgProvParam null when there are no parameters and puts zeros in
    // the padding that callers receive.
    std::memset(base, 0, FlatSize(k));
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(base);
    size_t pos = Align(sizeof(CRYPT_KEY_PROV_INFO));
    info->dwProvType = k.provType;
    info->dwFlags = k.flags;
    info->dwKeySpec = k.keySpec;
    info->cProvParam = static_cast<DWORD>(k.params.size());
    if (!k.params.empty()) {
        info->rgProvParam = reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(base + pos);
        pos += Align(k.params.size() * sizeof(CRYPT_KEY_PROV_PARAM));
        for (size_t i = 0; i < k.params.size(); ++i) {
            CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
            p.dwParam = k.params[i].id;
            p.dwFlags = k.params[i].flags;
            p.cbData = k.params[i].len;
            p.pbData = base + pos;
            if (p.cbData != 0) std::memcpy(p.pbData, packed.data() + k.params[i].pos, p.cbData);
            // Advances by the rounded length, as FlatSize counts it, so each parameter's data
            // starts on a multiple of 8 from the base.
            pos += Align(p.cbData);
        }
    }
    // Each call takes the next free place by moving the shared pos. The strings come last because
    // they need only character alignment, so no padding is required between them.
    auto wide = [&](uint32_t len, size_t at) -> WCHAR* {
        if (len == kNoString) return nullptr;
        auto* w = reinterpret_cast<WCHAR*>(base + pos);
        for (uint32_t i = 0; i < len; ++i)
            w[i] = static_cast<WCHAR>(packed[at + 2 * i] | (packed[at + 2 * i + 1] << 8));
        w[len] = 0;
        pos += (static_cast<size_t>(len) + 1) * sizeof(WCHAR);
        return w;
    };
    info->pwszContainerName = wide(k.containerLen, k.containerPos);
    info->pwszProvName = wide(k.provLen, k.provPos);
    return true;
}

// Looks in order at the explicit key-spec property, the key link and the cached provider; 0 means
// that no key is known. A link that parses decides the answer even when a provider is cached. The
// element is read without locking here, so the caller has to hold Lock().
DWORD KeySpecOf(const CertElement* e) {
    auto it = e->props.find(CERT_KEY_SPEC_PROP_ID);
    // The size test guarantees that GetU32 succeeds, which is why its result is not looked at. A
    // value of another size is passed over and the key link is tried next.
    if (it != e->props.end() && it->second.size() == 4) {
        size_t pos = 0;
        uint32_t v = 0;
        GetU32(it->second, pos, v);
        return v;
    }
    it = e->props.find(CERT_KEY_PROV_INFO_PROP_ID);
    if (it != e->props.end()) {
        KeyLinkParts k;
        if (ParseKeyLink(it->second, k)) return k.keySpec;
    }
    if (e->cachedProv != 0) return e->cachedKeySpec;
    return 0;
}

namespace {

struct X500Key {
    const char* oid;
    const char* key;
};
// Attribute types that CERT_X500_NAME_STR writes by short key. The match is on the dotted text of
// the OID; a type not listed comes out as "OID." and its number, such as OID.1.2.3=value.
const X500Key kX500Keys[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.13", "Description"},
    {"2.5.4.17", "PostalCode"},
    {"2.5.4.20", "Phone"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"1.2.840.113549.1.9.1", "E"},
    {"0.9.2342.19200300.100.1.25", "DC"},
};

// Value of a directory string in the ANSI code page; any other value as "#" and the hexadecimal
// text of its encoding.
std::string ValueText(const certder::Tlv& v) {
    DWORD type = 0, err = 0;
    Bytes value;
    // A value that cannot be decoded is no error for the name: err stays local and the value falls
    // through to the hexadecimal form.
    if (DecodeRdnValue(v, type, value, &err) && IsRdnTextType(type))
        return RdnValueToAnsi(type, value.data(), value.size());
    std::string s = "#";
    char buf[3];
    // Covers the whole element with its tag and length, not just the content. The bytes 02 01 05
    // would give #020105.
    for (size_t i = 0; i < v.whole.n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", v.whole.p[i]);
        s += buf;
    }
    return s;
}

std::string Quote(const std::string& v) {
    // The empty test comes first because front() and back() need at least one character. An empty
    // value is written as a pair of quotes.
    bool need = v.empty() || v.front() == ' ' || v.back() == ' ' ||
                v.find_first_of(",+=\"\n<>#;") != std::string::npos;
    if (!need) return v;
    std::string out = "\"";
    for (char c : v) {
        // A quote inside the value is doubled, so a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Turns an encoded name into text, one piece per RDN, joined at the end. The low 16 bits of
// strType choose the form and the higher bits are flags. Since out is filled only after the whole
// name has been read, it is empty on failure. err may be null.
bool NameToString(const BYTE* der, DWORD len, DWORD strType, std::string& out, DWORD* err) {
    out.clear();
    DWORD ignored = 0;
    if (err == nullptr) err = &ignored;
    certder::Tlv name;
    if (!ReadWhole(der, len, certder::kSequence, name, err)) return false;
    *err = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);  // what any failure below means
    const DWORD form = strType & 0xFFFF;
    std::string sep = ", ";
    if (strType & CERT_NAME_STR_SEMICOLON_FLAG) sep = "; ";
    // Tested after the semicolon flag, so CRLF wins when both are given.
    if (strType & CERT_NAME_STR_CRLF_FLAG) sep = "\r\n";
    const bool quote = form == CERT_X500_NAME_STR && !(strType & CERT_NAME_STR_NO_QUOTING_FLAG);
    std::vector<std::string> rdns;
    certder::Reader r(name.content);
    while (!r.AtEnd()) {
        certder::Tlv rdn;
        if (!r.Expect(certder::kSet, rdn)) return false;
        certder::Reader ar(rdn.content);
        std::string text;
        while (!ar.AtEnd()) {
            certder::Tlv atv, oid, value;
            if (!ar.Expect(certder::kSequence, atv)) return false;
            certder::Reader vr(atv.content);
            std::string oidText;
            if (!vr.Expect(certder::kOid, oid) || !certder::OidToText(oid.content, oidText) || !vr.Next(value) ||
                !vr.AtEnd())
                return false;
            if (!text.empty()) text += (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? " " : " + ";
            std::string v = ValueText(value);
            // The simple form writes values only, with no type and no quoting. LowerNames uses
            // this form for substring searches, so a search never sees the attribute types.
            if (form == CERT_SIMPLE_NAME_STR) {
                text += v;
                continue;
            }
            const char* key = nullptr;
            if (form == CERT_X500_NAME_STR)
                for (const X500Key& k : kX500Keys)
                    if (oidText == k.oid) key = k.key;
            text += key != nullptr ? std::string(key) : (form == CERT_X500_NAME_STR ? "OID." : "") + oidText;
            text += "=";
            text += quote ? Quote(v) : v;
        }
        rdns.push_back(text);
    }
    // Reverses the order of the RDNs; attributes joined within one RDN keep their order.
    if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    for (size_t i = 0; i < rdns.size(); ++i) {
        if (i != 0) out += sep;
        out += rdns[i];
    }
    return true;
}

}  // namespace vort::crypt::cert

using namespace vort::crypt::cert;

namespace {

// The size protocol shared by the property getters: a null buffer asks for the size and succeeds,
// while a short one fails with ERROR_MORE_DATA. Both store the needed size: for a 20-byte hash and
// a 16-byte buffer, *pcbData becomes 20 and nothing is copied. pcbData must not be null.
BOOL CopyOut(const BYTE* data, DWORD size, void* pvData, DWORD* pcbData) {
    if (pvData == nullptr) {
        *pcbData = size;
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = size;
        SetLastError(static_cast<DWORD>(ERROR_MORE_DATA));
        return FALSE;
    }
    if (size != 0) std::memcpy(pvData, data, size);
    *pcbData = size;
    return TRUE;
}

}  // namespace

// Answers from three sources: values computed from the encoding, the provider cached in the
// element, and the stored property map. A case that finds nothing breaks out of the switch to the
// common CRYPT_E_NOT_FOUND.
BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                              DWORD* pcbData) {
    if (pCertContext == nullptr || pcbData == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Held until the value is copied out, because the cases read the element's own storage. The
    // mutex has to be recursive: Matches calls this function while CertFindCertificateInStore
    // already holds it.
    std::lock_guard<std::recursive_mutex> g(Lock());
    CertElement* e = ElementOf(pCertContext);
    switch (dwPropId) {
    case CERT_SHA1_HASH_PROP_ID: {
        const Bytes& h = ElementSha1(e);
        return CopyOut(h.data(), static_cast<DWORD>(h.size()), pvData, pcbData);
    }
    case CERT_MD5_HASH_PROP_ID: {
        BYTE h[16];
        unsigned int n = 0;
        // The MD5 hash is computed anew on each request, whereas ElementSha1 keeps its result in
        // the element.
        EVP_Digest(e->der.data(), e->der.size(), h, &n, EVP_md5(), nullptr);
        return CopyOut(h, 16, pvData, pcbData);
    }
    case CERT_KEY_SPEC_PROP_ID: {
        DWORD spec = KeySpecOf(e);
        if (spec == 0) break;
        return CopyOut(reinterpret_cast<const BYTE*>(&spec), sizeof spec, pvData, pcbData);
    }
    // The handle is copied out without adding a reference, so the element's ownership of it does
    // not change.
    case CERT_KEY_PROV_HANDLE_PROP_ID: {
        if (e->cachedProv == 0) break;
        HCRYPTPROV h = e->cachedProv;
        return CopyOut(reinterpret_cast<const BYTE*>(&h), sizeof h, pvData, pcbData);
    }
    case CERT_KEY_CONTEXT_PROP_ID: {
        if (e->cachedProv == 0) break;
        CERT_KEY_CONTEXT k{sizeof(CERT_KEY_CONTEXT), e->cachedProv, e->cachedKeySpec};
        return CopyOut(reinterpret_cast<const BYTE*>(&k), sizeof k, pvData, pcbData);
    }
    // CopyOut cannot serve here. The structure's pointers must lead into the caller's buffer, so
    // it is unpacked there directly; a copy from a temporary block would point back into that
    // block.
    case CERT_KEY_PROV_INFO_PROP_ID: {
        auto it = e->props.find(dwPropId);
        if (it == e->props.end()) break;
        DWORD size = 0;
        if (!UnpackKeyProvInfoSize(it->second, &size)) {
            SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
            return FALSE;
        }
        if (pvData == nullptr) {
            *pcbData = size;
            return TRUE;
        }
        if (*pcbData < size) {
            *pcbData = size;
            SetLastError(static_cast<DWORD>(ERROR_MORE_DATA));
            return FALSE;
        }
        UnpackKeyProvInfo(it->second, pvData, size);
        *pcbData = size;
        return TRUE;
    }
    default: {
        auto it = e->props.find(dwPropId);
        if (it == e->props.end()) break;
        return CopyOut(it->second.data(), static_cast<DWORD>(it->second.size()), pvData, pcbData);
    }
    }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
}

// Sets a property, or removes it when pvData is null. The type behind pvData depends on the id: a
// handle, a CERT_KEY_CONTEXT, a CRYPT_KEY_PROV_INFO, a DWORD, and for all other ids a
// CRYPT_DATA_BLOB.
BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                              const void* pvData) {
    if (pCertContext == nullptr || dwPropId == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> g(Lock());
    CertElement* e = ElementOf(pCertContext);
    // The value before, put back when the store cannot be saved.
    const auto old = e->props.find(dwPropId);
    const bool had = old != e->props.end();
    // A copy, not a reference, since the switch below overwrites or erases the entry.
    const Bytes before = had ? old->second : Bytes();
    switch (dwPropId) {
    case CERT_KEY_PROV_HANDLE_PROP_ID:
    case CERT_KEY_CONTEXT_PROP_ID: {
        // The context takes over the provider handle and releases it when it goes away.
        if (e->cachedProv != 0 && e->releaseCachedProv) CryptReleaseContext(e->cachedProv, 0);
        e->cachedProv = 0;
        // Cleared before KeySpecOf runs below, which may fall back on this field; otherwise the
        // new handle could inherit the key spec of the previous one.
        e->cachedKeySpec = 0;
        if (pvData != nullptr) {
            if (dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID) {
                e->cachedProv = *static_cast<const HCRYPTPROV*>(pvData);
                e->cachedKeySpec = KeySpecOf(e);
            } else {
                const auto* k = static_cast<const CERT_KEY_CONTEXT*>(pvData);
                e->cachedProv = k->hCryptProv;
                e->cachedKeySpec = k->dwKeySpec;
            }
            e->releaseCachedProv = (dwFlags & CERT_STORE_NO_CRYPT_RELEASE_FLAG) == 0;
        }
        // Returns before the save step: a provider handle has meaning only in this process, and
        // IsPersistentProp keeps it out of the store file as well.
        return TRUE;
    }
    case CERT_SHA1_HASH_PROP_ID:
    case CERT_MD5_HASH_PROP_ID:
        // Computed from the encoding on demand; a value set by a caller is not kept.
        return TRUE;
    case CERT_KEY_PROV_INFO_PROP_ID:
        if (pvData == nullptr)
            e->props.erase(dwPropId);
        else
            e->props[dwPropId] = PackKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
        break;
    case CERT_KEY_SPEC_PROP_ID:
        if (pvData == nullptr) {
            e->props.erase(dwPropId);
        } else {
            DWORD v = *static_cast<const DWORD*>(pvData);
            e->props[dwPropId] = Bytes(reinterpret_cast<const BYTE*>(&v), reinterpret_cast<const BYTE*>(&v) + 4);
        }
        break;
    default:
        if (pvData == nullptr) {
            e->props.erase(dwPropId);
        } else {
            const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
            if (blob->cbData != 0 && blob->pbData == nullptr) {
                SetLastError(static_cast<DWORD>(E_INVALIDARG));
                return FALSE;
            }
            e->props[dwPropId] = blob->cbData == 0 ? Bytes() : Bytes(blob->pbData, blob->pbData + blob->cbData);
        }
        break;
    }
    // The map is changed first because SaveChange writes the element as it now stands. Elements
    // outside a store have nothing to save. On failure the old entry returns, and the error code
    // set by SaveChange is the one the caller sees.
    if (e->inStore && !SaveChange(e->store, StoreChange::Update, e)) {
        if (had)
            e->props[dwPropId] = before;
        else
            e->props.erase(dwPropId);
        return FALSE;
    }
    return TRUE;
}

// Stateless enumeration: it returns the smallest id above dwPropId, and 0 at the end. The caller
// starts with 0 and passes back each id it receives, so properties may change between calls.
DWORD WINAPI CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId) {
    if (pCertContext == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> g(Lock());
    CertElement* e = ElementOf(pCertContext);
    std::vector<DWORD> ids;
    for (const auto& [id, v] : e->props) ids.push_back(id);
    ids.push_back(CERT_SHA1_HASH_PROP_ID);
    ids.push_back(CERT_MD5_HASH_PROP_ID);
    if (KeySpecOf(e) != 0) ids.push_back(CERT_KEY_SPEC_PROP_ID);
    if (e->cachedProv != 0) ids.push_back(CERT_KEY_CONTEXT_PROP_ID);
    std::sort(ids.begin(), ids.end());
    // Removes doubles, which arise when an id is both stored and added here, such as an explicit
    // key spec. With ids 2, 3, 4, 6 and 11, passing 4 returns 6 and passing 11 returns 0.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (DWORD id : ids)
        if (id > dwPropId) return id;
    return 0;
}

// A name that does not decode fails with its CRYPT_E_ASN1_* code and leaves the buffer as it was.
DWORD WINAPI CertNameToStrA(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz) {
    std::string text;
    DWORD err = 0;
    if (pName != nullptr && !NameToString(pName->pbData, pName->cbData, dwStrType, text, &err)) {
        SetLastError(err);
        return 0;
    }
    // Sizes include the terminator. A null pName gives empty text and so a size of 1.
    DWORD need = static_cast<DWORD>(text.size() + 1);
    if (psz == nullptr || csz == 0) return need;
    // Text that does not fit is cut, and still terminated. For CN=Test and csz 5 the buffer gets
    // CN=T and the result is 5, while a size query returns 8.
    DWORD n = std::min<DWORD>(csz - 1, static_cast<DWORD>(text.size()));
    std::memcpy(psz, text.data(), n);
    psz[n] = 0;
    return n + 1;
}

namespace {

// The container's key under keySpec has the certificate's public key: the two public-key blobs
// agree past their header (whose algorithm may differ between exchange and signature keys).
// Keys that cannot be compared this way (no RSA public-key blob on either side) are accepted.
bool KeyMatchesCertificate(HCRYPTPROV prov, DWORD keySpec, PCCERT_CONTEXT cert) {
    const CRYPT_BIT_BLOB& bits = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    DWORD certSize = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData, 0,
                           nullptr, &certSize))
        return true;
    Bytes certBlob(certSize);
    if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData, 0,
                           certBlob.data(), &certSize))
        return true;
    HCRYPTKEY key = 0;
    // Having no key under keySpec counts as a mismatch, unlike a failed export below, which only
    // means that the keys cannot be compared.
    if (!CryptGetUserKey(prov, keySpec, &key)) return false;
    DWORD keySize = 0;
    Bytes keyBlob;
    bool exported = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &keySize) != FALSE;
    if (exported) {
        keyBlob.resize(keySize);
        exported = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, keyBlob.data(), &keySize) != FALSE;
    }
    // Done before the export result is examined, so the key handle is released on both outcomes.
    CryptDestroyKey(key);
    if (!exported) return true;
    constexpr size_t kHeader = 8;  // BLOBHEADER
    return keySize == certSize && keySize > kHeader &&
           std::memcmp(keyBlob.data() + kHeader, certBlob.data() + kHeader, keySize - kHeader) == 0;
}

}  // namespace

// Returns the cached provider if there is one, else opens the container named by the key link,
// applies its parameters, optionally compares the key, and caches the handle on request.
// *pfCallerFreeProv tells the caller whether releasing the handle is its task.
BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void*, HCRYPTPROV* phCryptProv,
                                              DWORD* pdwKeySpec, BOOL* pfCallerFreeProv) {
    if (pCert == nullptr || phCryptProv == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::unique_lock<std::recursive_mutex> g(Lock());
    CertElement* e = ElementOf(pCert);
    // The flag bypasses the cache only when a key link is stored; without one the cached provider
    // is still used.
    if (e->cachedProv != 0 && !(dwFlags & CRYPT_ACQUIRE_USE_PROV_INFO_FLAG && e->props.count(CERT_KEY_PROV_INFO_PROP_ID))) {
        *phCryptProv = e->cachedProv;
        if (pdwKeySpec != nullptr) *pdwKeySpec = e->cachedKeySpec;
        if (pfCallerFreeProv != nullptr) *pfCallerFreeProv = FALSE;
        return TRUE;
    }
    auto it = e->props.find(CERT_KEY_PROV_INFO_PROP_ID);
    DWORD size = 0;
    if (it == e->props.end() || !UnpackKeyProvInfoSize(it->second, &size)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));
        return FALSE;
    }
    // Whole 8-byte words give the alignment the structure needs: a size of 50 takes 7 words. The
    // block is local, so info stays valid after the lock is dropped and the property may change
    // meanwhile.
    std::vector<uint64_t> buf((size + 7) / 8);
    UnpackKeyProvInfo(it->second, buf.data(), size);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    std::string container = WideToAnsi(info->pwszContainerName);
    std::string prov = WideToAnsi(info->pwszProvName);
    // Only these two flags of the link reach the provider. The caching flag tested below is a
    // request to this function, not to CryptAcquireContextA.
    DWORD acquireFlags = info->dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
    if (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) acquireFlags |= CRYPT_SILENT;
    bool cache = (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) || (info->dwFlags & CERT_SET_KEY_CONTEXT_PROP_ID);
    DWORD keySpec = info->dwKeySpec;
    // The provider may be a plug-in that asks for a PIN: do not hold the store lock meanwhile.
    g.unlock();
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextA(&h, info->pwszContainerName != nullptr ? container.c_str() : nullptr,
                              prov.empty() ? nullptr : prov.c_str(), info->dwProvType, acquireFlags))
        return FALSE;
    for (DWORD i = 0; i < info->cProvParam; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
        if (!CryptSetProvParam(h, p.dwParam, p.pbData, p.dwFlags)) {
            // The error is saved first because releasing the context may overwrite it.
            DWORD err = GetLastError();
            CryptReleaseContext(h, 0);
            SetLastError(err);
            return FALSE;
        }
    }
    if ((dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) && !KeyMatchesCertificate(h, keySpec, pCert)) {
        CryptReleaseContext(h, 0);
        SetLastError(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
        return FALSE;
    }
    if (cache) {
        // The cache fields are shared, so the lock is taken again before they are touched;
        // unique_lock gives it back on return.
        g.lock();
        if (e->cachedProv != 0 && e->releaseCachedProv) CryptReleaseContext(e->cachedProv, 0);
        e->cachedProv = h;
        e->cachedKeySpec = keySpec;
        // From here on the element owns the handle, and the caller is told FALSE below so that it
        // is not released twice.
        e->releaseCachedProv = true;
    }
    *phCryptProv = h;
    if (pdwKeySpec != nullptr) *pdwKeySpec = keySpec;
    if (pfCallerFreeProv != nullptr) *pfCallerFreeProv = cache ? FALSE : TRUE;
    return TRUE;
}
