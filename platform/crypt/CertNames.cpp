// Wide name texts, the object-identifier table, certificate digests, public-key lengths, the key
// usage text and the wide form of CryptAcquireContext.
// Display names and e-mail addresses are read with OpenSSL from the certificate's encoding and
// handed out as UTF-16 directly; X.500 texts come from the ANSI renderer of CertProperty.cpp.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>

#include "CertInternal.h"
#include "windows.h"
#include "wincrypt.h"

using namespace vort::crypt::cert;

namespace {

// Text in a code page (CP_ACP or CP_UTF8) as UTF-16.
std::u16string ToWide(UINT codePage, const std::string& s) {
    // A length of zero makes MultiByteToWideChar fail, so empty text returns first. Passing the
    // exact size rather than -1 keeps a terminator out of the count, and w then holds the
    // characters alone.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string w(static_cast<size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), reinterpret_cast<LPWSTR>(w.data()), n);
    return w;
}

DWORD CopyWide(const std::u16string& text, LPWSTR out, DWORD cch) {
    DWORD need = static_cast<DWORD>(text.size() + 1);
    // Without a buffer the result is the size needed, in characters and with the terminator; with
    // one, the text is cut to fit and the count written is returned. Test in a buffer of 3 becomes
    // Te plus the terminator, result 3, while empty text still counts 1.
    if (out == nullptr || cch == 0) return need;
    DWORD n = std::min<DWORD>(cch - 1, static_cast<DWORD>(text.size()));
    std::memcpy(out, text.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return n + 1;
}

std::string EntryText(X509_NAME* name, int nid) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n < 0) return {};
    std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return s;
}

std::string AltEmail(X509* x, bool issuer) {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(x, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
    std::string out;
    // The extension may be absent, which gives null, so the loop tests names first; it stops at
    // the first non-empty address, and GENERAL_NAMES_free accepts null.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_EMAIL)
            out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.rfc822Name)),
                       static_cast<size_t>(ASN1_STRING_length(g->d.rfc822Name)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

struct OidEntry {
    const char* oid;
    const char16_t* name;
    DWORD group;
    ALG_ID algid;
};
// CryptFindOIDInfo returns the first match, so the order counts: CALG_MD5 searched with group 0
// finds the md5 row rather than md5RSA. Rows whose algorithm is 0 can be found by OID or name
// only.
const OidEntry kOids[] = {
    {"1.2.840.113549.2.5", u"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5},
    {"1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1},
    {"2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256},
    {"1.2.840.113549.3.4", u"rc4", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_RC4},
    {"1.2.840.113549.3.7", u"3des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_3DES},
    {"1.3.14.3.2.7", u"des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_DES},
    {"1.2.840.113549.1.1.1", u"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX},
    {"1.2.840.113549.1.1.4", u"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_MD5},
    {"1.2.840.113549.1.1.5", u"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1},
    {"1.2.840.113549.1.1.11", u"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256},
    {"1.2.840.113549.1.1.12", u"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, 0x800d},
    {"1.2.840.113549.1.1.13", u"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, 0x800e},
    {"2.5.4.3", u"CN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0},
    {"2.5.4.6", u"C", CRYPT_RDN_ATTR_OID_GROUP_ID, 0},
    {"2.5.4.10", u"O", CRYPT_RDN_ATTR_OID_GROUP_ID, 0},
    {"2.5.4.11", u"OU", CRYPT_RDN_ATTR_OID_GROUP_ID, 0},
    {"2.5.29.15", u"Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0},
    {"2.5.29.31", u"CRL Distribution Points", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0},
};

}  // namespace

// Zero is returned only for a name that does not decode, with the last error set; a null pName
// gives an empty text and so a result of 1.
DWORD WINAPI CertNameToStrW(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
    std::string text;
    DWORD err = 0;
    if (pName != nullptr && !NameToString(pName->pbData, pName->cbData, dwStrType, text, &err)) {
        SetLastError(err);
        return 0;
    }
    return CopyWide(ToWide(CP_ACP, text), psz, csz);
}

// No error is reported from here: a null context, a certificate OpenSSL cannot parse, an unhandled
// dwType or a missing name all give empty text and, without a buffer, the result 1.
DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void*, LPWSTR pszNameString,
                                DWORD cchNameString) {
    std::u16string text;
    if (pCertContext != nullptr && pCertContext->pbCertEncoded != nullptr) {
        // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and the
        // context's own field stays as it is.
        const unsigned char* p = pCertContext->pbCertEncoded;
        std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, pCertContext->cbCertEncoded), X509_free);
        if (x) {
            bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
            // Both getters return a name that x still owns, so it must not be freed and is used
            // only while x lives.
            X509_NAME* name = issuer ? X509_get_issuer_name(x.get()) : X509_get_subject_name(x.get());
            std::string s;
            if (dwType == CERT_NAME_EMAIL_TYPE) {
                s = AltEmail(x.get(), issuer);
                if (s.empty()) s = EntryText(name, NID_pkcs9_emailAddress);
            } else if (dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE || dwType == CERT_NAME_FRIENDLY_DISPLAY_TYPE) {
                // Tries common name, organizational unit, organization, alternative-name e-mail
                // and e-mail attribute in turn and keeps the first that is not empty: a subject
                // with only C=FI and OU=Sales shows Sales. The last resort is the name's first
                // entry, whatever its type.
                for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName})
                    if (s.empty()) s = EntryText(name, nid);
                if (s.empty()) s = AltEmail(x.get(), issuer);
                if (s.empty()) s = EntryText(name, NID_pkcs9_emailAddress);
                if (s.empty() && X509_NAME_entry_count(name) > 0) {
                    unsigned char* utf8 = nullptr;
                    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
                    if (n >= 0) s.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
                    OPENSSL_free(utf8);
                }
            }
            text = ToWide(CP_UTF8, s);
        }
    }
    return CopyWide(text, pszNameString, cchNameString);
}

PCCRYPT_OID_INFO WINAPI CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) {
    static CRYPT_OID_INFO table[sizeof kOids / sizeof kOids[0]];
    // The initializer of a local static runs once even if several threads arrive together, so the
    // table is complete before the first search. Entries stay valid for the life of the process,
    // and the caller must not free the pointer returned.
    static const bool built = [] {
        for (size_t i = 0; i < sizeof kOids / sizeof kOids[0]; ++i) {
            table[i].cbSize = sizeof(CRYPT_OID_INFO);
            table[i].pszOID = kOids[i].oid;
            table[i].pwszName = reinterpret_cast<LPCWSTR>(kOids[i].name);
            table[i].dwGroupId = kOids[i].group;
            table[i].Algid = kOids[i].algid;
        }
        return true;
    }();
    (void)built;
    if (pvKey == nullptr) return nullptr;
    for (const CRYPT_OID_INFO& e : table) {
        if (dwGroupId != 0 && e.dwGroupId != dwGroupId) continue;
        bool match = false;
        // dwKeyType decides what pvKey points to: OID text, a UTF-16 name or an ALG_ID. Any other
        // type matches nothing, and the search ends in null.
        if (dwKeyType == CRYPT_OID_INFO_OID_KEY)
            match = std::strcmp(static_cast<const char*>(pvKey), e.pszOID) == 0;
        else if (dwKeyType == CRYPT_OID_INFO_NAME_KEY)
            match = std::u16string(reinterpret_cast<const char16_t*>(pvKey)) ==
                    reinterpret_cast<const char16_t*>(e.pwszName);
        else if (dwKeyType == CRYPT_OID_INFO_ALGID_KEY)
            match = e.Algid != 0 && *static_cast<const ALG_ID*>(pvKey) == e.Algid;
        if (match) return &e;
    }
    return nullptr;
}

BOOL WINAPI CryptHashCertificate(HCRYPTPROV_LEGACY, ALG_ID Algid, DWORD, const BYTE* pbEncoded, DWORD cbEncoded,
                                 BYTE* pbComputedHash, DWORD* pcbComputedHash) {
    const EVP_MD* md = Algid == CALG_MD5 ? EVP_md5() : Algid == CALG_SHA1 ? EVP_sha1()
                     : Algid == CALG_SHA_256 ? EVP_sha256() : nullptr;
    if (md == nullptr) {
        SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
        return FALSE;
    }
    if (pcbComputedHash == nullptr || (pbEncoded == nullptr && cbEncoded != 0)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // A null buffer only asks for the size, and one that is too small gets the needed size with
    // ERROR_MORE_DATA, so the caller can allocate and call again. SHA-1 needs 20 bytes, SHA-256
    // needs 32.
    DWORD size = static_cast<DWORD>(EVP_MD_get_size(md));
    if (pbComputedHash == nullptr) {
        *pcbComputedHash = size;
        return TRUE;
    }
    if (*pcbComputedHash < size) {
        *pcbComputedHash = size;
        SetLastError(static_cast<DWORD>(ERROR_MORE_DATA));
        return FALSE;
    }
    unsigned int n = 0;
    if (!EVP_Digest(pbEncoded, cbEncoded, pbComputedHash, &n, md, nullptr)) {
        SetLastError(static_cast<DWORD>(NTE_FAIL));
        return FALSE;
    }
    *pcbComputedHash = n;
    return TRUE;
}

DWORD WINAPI CertGetPublicKeyLength(DWORD, PCERT_PUBLIC_KEY_INFO pPublicKey) {
    if (pPublicKey == nullptr || pPublicKey->Algorithm.pszObjId == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return 0;
    }
    std::string oid = pPublicKey->Algorithm.pszObjId;
    // SM2 keys named by the SM2 algorithm identifier itself lie on the one 256-bit SM2 curve.
    if (oid.rfind("1.2.156.10197.1.301", 0) == 0) return 256;
    // Rebuild the SubjectPublicKeyInfo from its parts and let OpenSSL read it.
    auto derLen = [](std::string& out, size_t n) {
        if (n < 0x80) {
            out += static_cast<char>(n);
        } else {
            std::string b;
            // Puts the lowest byte down first and the higher ones in front of it: 270 gives 0E,
            // then 01 0E, written after 82.
            for (; n; n >>= 8) b.insert(b.begin(), static_cast<char>(n & 0xFF));
            out += static_cast<char>(0x80 | b.size());
            out += b;
        }
    };
    auto tlv = [&](uint8_t tag, const std::string& content) {
        std::string out(1, static_cast<char>(tag));
        derLen(out, content.size());
        return out + content;
    };
    std::string oidDer;
    {
        ASN1_OBJECT* o = OBJ_txt2obj(oid.c_str(), 1);
        if (o == nullptr) {
            SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
            return 0;
        }
        // The first call only measures; the second writes the complete OID element, tag and length
        // included, and advances p. That is why oidDer is not passed through tlv below.
        int n = i2d_ASN1_OBJECT(o, nullptr);
        oidDer.resize(static_cast<size_t>(n > 0 ? n : 0));
        unsigned char* p = reinterpret_cast<unsigned char*>(oidDer.data());
        i2d_ASN1_OBJECT(o, &p);
        ASN1_OBJECT_free(o);
    }
    std::string params(reinterpret_cast<const char*>(pPublicKey->Algorithm.Parameters.pbData),
                       pPublicKey->Algorithm.Parameters.cbData);
    // A BIT STRING's content starts with the number of unused bits in its last byte, which
    // CERT_PUBLIC_KEY_INFO keeps apart from the key bytes.
    std::string bits(1, static_cast<char>(pPublicKey->PublicKey.cUnusedBits));
    bits.append(reinterpret_cast<const char*>(pPublicKey->PublicKey.pbData), pPublicKey->PublicKey.cbData);
    std::string spki = tlv(0x30, tlv(0x30, oidDer + params) + tlv(0x03, bits));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    if (key == nullptr) {
        SetLastError(static_cast<DWORD>(NTE_BAD_KEY));
        return 0;
    }
    // The size of the key itself, not of its encoding: an RSA key with a 2048-bit modulus gives
    // 2048 though PublicKey holds some 270 bytes.
    int n = EVP_PKEY_get_bits(key);
    EVP_PKEY_free(key);
    return n > 0 ? static_cast<DWORD>(n) : 0;
}

BOOL WINAPI CryptFormatObject(DWORD, DWORD, DWORD dwFormatStrType, void*, LPCSTR lpszStructType, const BYTE* pbEncoded,
                              DWORD cbEncoded, void* pbFormat, DWORD* pcbFormat) {
    if (pcbFormat == nullptr || (pbEncoded == nullptr && cbEncoded != 0)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    char hex[4];
    std::string text;
    // Structure types can also be small integers cast to a pointer, which strcmp must not follow,
    // so the range is tested before the comparison.
    bool keyUsage = lpszStructType != nullptr && reinterpret_cast<uintptr_t>(lpszStructType) > 0xFFFF &&
                    std::strcmp(lpszStructType, "2.5.29.15") == 0;
    if (keyUsage) {
        // BIT STRING: tag, length, unused bits, then up to two bytes of usage bits.
        if (cbEncoded < 3 || pbEncoded[0] != 0x03 || pbEncoded[1] != cbEncoded - 2 || pbEncoded[1] > 3 ||
            pbEncoded[2] > 7) {
            SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
            return FALSE;
        }
        // Traced on 03 02 05 A0: the length 2 equals 4 - 2, first is A0 and second stays 0. The
        // bits 80 and 20 are set, so the text is Digital Signature, Key Encipherment (a0).
        BYTE first = cbEncoded > 3 ? pbEncoded[3] : 0;
        BYTE second = cbEncoded > 4 ? pbEncoded[4] : 0;
        static const std::pair<BYTE, const char*> kBits[] = {
            {0x80, "Digital Signature"}, {0x40, "Non-Repudiation"}, {0x20, "Key Encipherment"},
            {0x10, "Data Encipherment"}, {0x08, "Key Agreement"},   {0x04, "Certificate Signing"},
            {0x02, "Off-line CRL Signing, CRL Signing"},           {0x01, "Encipher Only"}};
        const char* sep = (dwFormatStrType & CRYPT_FORMAT_STR_MULTI_LINE) ? "\r\n" : ", ";
        for (const auto& [bit, name] : kBits)
            if (first & bit) text += (text.empty() ? "" : sep) + std::string(name);
        if (second & 0x80) text += (text.empty() ? "" : sep) + std::string("Decipher Only");
        if (text.empty()) text = "Information Not Available";
        std::snprintf(hex, sizeof hex, "%02x", first);
        text += std::string(" (") + hex;
        if (cbEncoded > 4) {
            std::snprintf(hex, sizeof hex, "%02x", second);
            text += std::string(" ") + hex;
        }
        text += ")";
        if (dwFormatStrType & CRYPT_FORMAT_STR_MULTI_LINE) text += "\r\n";
    } else {
        // Other types are not interpreted: the two bytes 05 00 become the text 05 00.
        for (DWORD i = 0; i < cbEncoded; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", pbEncoded[i]);
            text += (i ? " " : "") + std::string(hex);
        }
    }
    // The text is pure ASCII, so widening each char by itself gives correct UTF-16. Sizes from
    // here on are in bytes and include the terminator, which c_str() supplies to the copy: the
    // text 05 00 has 5 characters and needs 12 bytes.
    std::u16string wide(text.begin(), text.end());
    DWORD need = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    if (pbFormat == nullptr) {
        *pcbFormat = need;
        return TRUE;
    }
    if (*pcbFormat < need) {
        *pcbFormat = need;
        SetLastError(static_cast<DWORD>(ERROR_MORE_DATA));
        return FALSE;
    }
    std::memcpy(pbFormat, wide.c_str(), need);
    *pcbFormat = need;
    return TRUE;
}

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags) {
    // A null name must reach CryptAcquireContextA as null rather than as an empty string, so the
    // incoming pointers are tested again below. The two strings have to live until that call
    // returns.
    std::string container = szContainer ? WideToAnsi(szContainer) : std::string();
    std::string provider = szProvider ? WideToAnsi(szProvider) : std::string();
    return CryptAcquireContextA(phProv, szContainer ? container.c_str() : nullptr,
                                szProvider ? provider.c_str() : nullptr, dwProvType, dwFlags);
}
