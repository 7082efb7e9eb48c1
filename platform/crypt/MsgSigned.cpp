// PKCS#7 signed messages (CryptMsg*): encoding with a provider-held key and decoding/verifying.
// Decoding also takes data messages, and enveloped messages as far as their type, version and
// inner content type (CryptDecryptMessage opens them).
//
// The message is built with our own DER code: the signature comes from the signer's provider
// (CryptSignHash, least significant byte first) and is turned to big-endian for the message, so
// that keys in vendor tokens sign as well as software keys. Verification uses OpenSSL with the
// public key of the signer's certificate. The encapsulated content is always an OCTET STRING (the
// CMS form that OpenSSL and time-stamp clients expect, also for inner types other than data).
//
// A detached message is decoded from its signature part first; the content that follows is hashed
// as it arrives and not kept, so that a large file passes in pieces.
#include "CertInternal.h"

#include "vort/crypt/DerPieces.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace certder = vort::crypt::certder;
using certder::Bytes;
using certder::Reader;
using certder::Tlv;
using certder::View;
using namespace vort::crypt::cert;

namespace {

constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* kOidContentType = "1.2.840.113549.1.9.3";
constexpr const char* kOidMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kOidRsa = "1.2.840.113549.1.1.1";

struct Attr {
    std::string oid;
    std::vector<Bytes> values;  // DER encodings
};

struct ParsedSigner {
    DWORD version = 0;
    Bytes issuer;       // DER Name (issuer and serial form)
    Bytes serialBe;     // INTEGER content
    Bytes keyId;        // subject key identifier form
    std::string hashOid;
    Bytes hashParams;
    std::string encOid;
    Bytes encParams;
    Bytes signature;    // as in the message (big-endian for RSA)
    bool hasAuth = false;
    Bytes authWhole;    // [0] element exactly as received
    std::vector<Attr> auth, unauth;
    Bytes whole;
};

struct Parsed {
    DWORD type = 0;
    DWORD version = 0;
    std::string innerOid;
    bool hasContent = false;
    Bytes der;  // the message read, in DER
    // Views into `der` (or, for a message being encoded, into its encoding).
    View content;
    View bare;  // SignedData encoding
    std::vector<Bytes> certs, crls;
    std::vector<ParsedSigner> signers;
};

struct SignerSpec {
    Bytes issuer;
    Bytes serialBe;
    std::string hashOid;
    Bytes hashParams;
    std::string keyOid;
    size_t keyBytes = 0;
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    std::vector<Attr> auth, unauth;
};

// The content of a detached message hashed as it arrives, with one of its signers' algorithms.
struct ContentDigest {
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
};

struct MsgImpl {
    ~MsgImpl() {
        for (HCRYPTHASH h : hashes)
            if (h != 0) CryptDestroyHash(h);
        for (ContentDigest& d : digests) EVP_MD_CTX_free(d.ctx);
    }
    bool encoding = false;
    DWORD flags = 0;
    DWORD type = 0;
    bool done = false;     // final update seen (for a detached decode: the message part)
    bool broken = false;   // a failed final update: the message cannot be used
    // encoding
    std::vector<SignerSpec> signers;
    std::vector<Bytes> certs, crls;
    std::string innerOid;
    Bytes input;
    Bytes encoded;
    std::vector<HCRYPTHASH> hashes;  // one per signer, fed by every update
    View encodedContent;             // the content inside `encoded` (empty when detached)
    // The SignerInfos just written are read back into `parsed` when a parameter is first asked
    // for: the SET of them in `encoded` from signerSetAt.
    bool signersPending = false;
    size_t signerSetAt = 0;
    // decoding
    Parsed parsed;
    // The signed content of a detached message is not kept: it is hashed as it comes, once per
    // digest algorithm of the signers. Only a signer that signs the content itself with a key
    // other than RSA (its signature takes more than the digest) has it kept in `detached`.
    std::vector<ContentDigest> digests;
    bool keepDetached = false;
    Bytes detached;
};

bool Fail(DWORD err) {
    SetLastError(err);
    return false;
}

Bytes AlgId(const std::string& oid, const Bytes& params, bool nullWhenEmpty) {
    Bytes c = certder::EncodeOid(oid.c_str());
    if (!params.empty())
        certder::Append(c, params);
    else if (nullWhenEmpty)
        certder::Append(c, Bytes{0x05, 0x00});
    return certder::Encode(certder::kSequence, c);
}

Bytes EncodeAttr(const Attr& a) {
    Bytes c = certder::EncodeOid(a.oid.c_str());
    certder::Append(c, certder::EncodeSetOf(a.values));
    return certder::Encode(certder::kSequence, c);
}

bool CopyAttrs(DWORD n, const CRYPT_ATTRIBUTE* rg, std::vector<Attr>& out) {
    if (n != 0 && rg == nullptr) return false;
    for (DWORD i = 0; i < n; ++i) {
        Attr a;
        Bytes probe;
        if (rg[i].pszObjId == nullptr || !certder::OidFromText(rg[i].pszObjId, probe)) return false;
        a.oid = rg[i].pszObjId;
        if (rg[i].cValue != 0 && rg[i].rgValue == nullptr) return false;
        for (DWORD k = 0; k < rg[i].cValue; ++k) {
            const CRYPT_ATTR_BLOB& v = rg[i].rgValue[k];
            if (v.cbData == 0 || v.pbData == nullptr) return false;
            a.values.emplace_back(v.pbData, v.pbData + v.cbData);
        }
        out.push_back(std::move(a));
    }
    return true;
}

// ---- Reading ---------------------------------------------------------------------------------

bool ParseAlg(const Tlv& t, std::string& oid, Bytes& params) {
    return t.tag == certder::kSequence && certder::ReadAlgorithm(t.content, oid, params);
}

bool ParseAttrs(View content, std::vector<Attr>& out) {
    Reader r(content);
    while (!r.AtEnd()) {
        Tlv a, oid, set;
        if (!r.Expect(certder::kSequence, a)) return false;
        Reader ar(a.content);
        Attr attr;
        if (!ar.Expect(certder::kOid, oid) || !certder::OidToText(oid.content, attr.oid) ||
            !ar.Expect(certder::kSet, set) || !ar.AtEnd())
            return false;
        Reader vr(set.content);
        while (!vr.AtEnd()) {
            Tlv v;
            if (!vr.Next(v)) return false;
            attr.values.push_back(v.whole.bytes());
        }
        out.push_back(std::move(attr));
    }
    return true;
}

bool ParseSigner(const Tlv& t, ParsedSigner& s) {
    if (t.tag != certder::kSequence) return false;
    s.whole = t.whole.bytes();
    Reader r(t.content);
    Tlv v, sid, alg, enc, sig;
    if (!r.Expect(certder::kInteger, v) || v.content.n != 1) return false;
    s.version = v.content.p[0];
    if (!r.Next(sid)) return false;
    if (sid.tag == certder::kSequence) {
        Reader ir(sid.content);
        Tlv issuer, serial;
        if (!ir.Expect(certder::kSequence, issuer) || !ir.Expect(certder::kInteger, serial) || !ir.AtEnd() ||
            serial.content.n == 0)
            return false;
        s.issuer = issuer.whole.bytes();
        s.serialBe = serial.content.bytes();
    } else if (sid.tag == 0x80) {
        s.keyId = sid.content.bytes();
    } else {
        return false;
    }
    if (!r.Next(alg) || !ParseAlg(alg, s.hashOid, s.hashParams)) return false;
    if (r.Peek(certder::kContext0)) {
        Tlv a;
        if (!r.Next(a) || !ParseAttrs(a.content, s.auth)) return false;
        s.hasAuth = true;
        s.authWhole = a.whole.bytes();
    }
    if (!r.Next(enc) || !ParseAlg(enc, s.encOid, s.encParams)) return false;
    if (!r.Expect(certder::kOctetString, sig) || sig.content.n == 0) return false;
    s.signature = sig.content.bytes();
    if (r.Peek(certder::kContext1)) {
        Tlv u;
        if (!r.Next(u) || !ParseAttrs(u.content, s.unauth)) return false;
    }
    return r.AtEnd();
}

// Parses a ContentInfo of type data, signedData or envelopedData; false with the last error set.
// Peers that stream write BER (indefinite lengths, the content in pieces): it is read as its DER
// form, which verifies alike.
bool ParseMessage(View ber, Parsed& p) {
    const DWORD bad = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    Bytes& msg = p.der;
    Tlv ci, oid, wrap, sd;
    if (ber.empty() || !certder::BerToDer(ber, msg) ||
        !certder::ReadSingle(View{msg.data(), msg.size()}, ci) || ci.tag != certder::kSequence)
        return Fail(bad);
    Reader cr(ci.content);
    std::string type;
    if (!cr.Expect(certder::kOid, oid) || !certder::OidToText(oid.content, type)) return Fail(bad);
    if (!cr.Expect(certder::kContext0, wrap) || !cr.AtEnd() || !certder::ReadSingle(wrap.content, sd))
        return Fail(bad);
    if (type == kOidData) {
        if (sd.tag != certder::kOctetString) return Fail(bad);
        p.type = CMSG_DATA;
        p.innerOid = kOidData;
        p.hasContent = true;
        p.content = sd.content;
        return true;
    }
    if (type == kOidEnvelopedData) {
        // Read for its type, version and inner content type; opening it is CryptDecryptMessage's.
        p.type = CMSG_ENVELOPED;
        return ReadEnvelopedData(sd, p.version, p.innerOid);
    }
    if (type != kOidSignedData) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    if (sd.tag != certder::kSequence) return Fail(bad);
    p.type = CMSG_SIGNED;
    p.bare = sd.whole;
    Reader r(sd.content);
    Tlv ver, algs, eci, signers;
    if (!r.Expect(certder::kInteger, ver) || ver.content.n != 1 || !r.Expect(certder::kSet, algs) ||
        !r.Expect(certder::kSequence, eci))
        return Fail(bad);
    p.version = ver.content.p[0];
    {
        Reader er(eci.content);
        Tlv io;
        if (!er.Expect(certder::kOid, io) || !certder::OidToText(io.content, p.innerOid)) return Fail(bad);
        if (!er.AtEnd()) {
            Tlv w, c;
            if (!er.Expect(certder::kContext0, w) || !er.AtEnd() || !certder::ReadSingle(w.content, c))
                return Fail(bad);
            p.hasContent = true;
            // An OCTET STRING carries the content; other encodings (older PKCS #7 form) carry
            // it as the value's contents.
            p.content = c.content;
        }
    }
    // The optional certificates [0] and CRLs [1]: the SEQUENCE elements of each are kept.
    auto takeSequences = [&r](uint8_t tag, std::vector<Bytes>& into) {
        Tlv cs;
        if (!r.Peek(tag)) return true;
        r.Next(cs);
        Reader c(cs.content);
        while (!c.AtEnd()) {
            Tlv one;
            if (!c.Next(one)) return false;
            if (one.tag == certder::kSequence) into.push_back(one.whole.bytes());
        }
        return true;
    };
    if (!takeSequences(certder::kContext0, p.certs) || !takeSequences(certder::kContext1, p.crls))
        return Fail(bad);
    if (!r.Expect(certder::kSet, signers) || !r.AtEnd()) return Fail(bad);
    Reader sr(signers.content);
    while (!sr.AtEnd()) {
        Tlv one;
        ParsedSigner s;
        if (!sr.Next(one) || !ParseSigner(one, s)) return Fail(bad);
        p.signers.push_back(std::move(s));
    }
    return true;
}

// ---- Building --------------------------------------------------------------------------------

// A hash of the signer's algorithm in the signer's provider.
bool ProviderHashStart(const SignerSpec& s, HCRYPTHASH& h) {
    ALG_ID alg = CertOIDToAlgId(s.hashOid.c_str());
    if (alg == 0) return Fail(static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));
    return CryptCreateHash(s.prov, alg, 0, 0, &h) != FALSE;
}

// Hash of data in the signer's provider.
bool ProviderHash(const SignerSpec& s, const Bytes& data, HCRYPTHASH& h) {
    if (!ProviderHashStart(s, h)) return false;
    if (!CryptHashData(h, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()), 0)) {
        DWORD err = GetLastError();
        CryptDestroyHash(h);
        return Fail(err);
    }
    return true;
}

bool SignHash(const SignerSpec& s, HCRYPTHASH h, Bytes& sig) {
    // One call with room for the largest RSA signature; a provider that needs more says so and
    // is asked again with its size.
    constexpr DWORD kRoom = 16384 / 8;
    DWORD n = kRoom;
    sig.assign(n, 0);
    if (!CryptSignHashA(h, s.keySpec, nullptr, 0, sig.data(), &n)) {
        if (GetLastError() != static_cast<DWORD>(ERROR_MORE_DATA) || n <= kRoom) return false;
        sig.assign(n, 0);
        if (!CryptSignHashA(h, s.keySpec, nullptr, 0, sig.data(), &n)) return false;
    }
    sig.resize(n);
    // The provider gives the signature least significant byte first; messages carry it big-endian.
    if (s.keyOid == kOidRsa) std::reverse(sig.begin(), sig.end());
    return true;
}

// Builds one SignerInfo from the signer's hash of the content (which it destroys).
bool BuildSignerInfo(const SignerSpec& s, const std::string& innerOid, HCRYPTHASH h, Bytes& out) {
    bool withAttrs = !s.auth.empty() || innerOid != kOidData;
    Bytes authField;
    Bytes sig;
    if (withAttrs) {
        DWORD n = 0;
        Bytes digest;
        bool ok = CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0) != FALSE;
        if (ok) {
            digest.resize(n);
            ok = CryptGetHashParam(h, HP_HASHVAL, digest.data(), &n, 0) != FALSE;
        }
        DWORD err = GetLastError();
        CryptDestroyHash(h);
        if (!ok) return Fail(err);
        std::vector<Bytes> attrs;
        bool haveType = false, haveDigest = false;
        for (const Attr& a : s.auth) {
            haveType |= a.oid == kOidContentType;
            haveDigest |= a.oid == kOidMessageDigest;
            attrs.push_back(EncodeAttr(a));
        }
        if (!haveType) attrs.push_back(EncodeAttr(Attr{kOidContentType, {certder::EncodeOid(innerOid.c_str())}}));
        if (!haveDigest) attrs.push_back(EncodeAttr(Attr{kOidMessageDigest, {certder::Encode(certder::kOctetString, digest)}}));
        Bytes set = certder::EncodeSetOf(attrs);
        if (!ProviderHash(s, set, h)) return false;
        ok = SignHash(s, h, sig);
        err = GetLastError();
        CryptDestroyHash(h);
        if (!ok) return Fail(err);
        authField = set;
        authField[0] = certder::kContext0;
    } else {
        bool ok = SignHash(s, h, sig);
        DWORD err = GetLastError();
        CryptDestroyHash(h);
        if (!ok) return Fail(err);
    }
    Bytes c = certder::Encode(certder::kInteger, Bytes{1});
    Bytes ias = s.issuer;
    certder::Append(ias, certder::Encode(certder::kInteger, s.serialBe));
    certder::Append(c, certder::Encode(certder::kSequence, ias));
    certder::Append(c, AlgId(s.hashOid, s.hashParams, true));
    certder::Append(c, authField);
    certder::Append(c, AlgId(s.keyOid, {}, s.keyOid == kOidRsa));
    certder::Append(c, certder::Encode(certder::kOctetString, sig));
    if (!s.unauth.empty()) {
        std::vector<Bytes> attrs;
        for (const Attr& a : s.unauth) attrs.push_back(EncodeAttr(a));
        certder::Append(c, certder::EncodeSetOf(attrs, certder::kContext1));
    }
    out = certder::Encode(certder::kSequence, c);
    return true;
}

using vort::crypt::der::PutHeader;
using vort::crypt::der::Wrapped;

bool OneElement(const Bytes& b, int tag = -1) {
    Tlv t;
    return certder::ReadSingle(View{b.data(), b.size()}, t) && (tag < 0 || t.tag == tag);
}

// Whether the SignerInfos BuildSignerInfo makes of these signers are sure to be read back by
// ParseSigner: the issuer one SEQUENCE, the hash parameters none or one element, every value of
// every attribute one element (the OIDs were checked when the signers were read).
bool SignersReadBack(const std::vector<SignerSpec>& signers) {
    for (const SignerSpec& s : signers) {
        if (!OneElement(s.issuer, certder::kSequence) || s.serialBe.empty()) return false;
        if (!s.hashParams.empty() && !OneElement(s.hashParams)) return false;
        for (const std::vector<Attr>* list : {&s.auth, &s.unauth})
            for (const Attr& a : *list)
                for (const Bytes& v : a.values)
                    if (!OneElement(v)) return false;
    }
    return true;
}

// The message is written once into a buffer of its final size: the lengths of the nested
// elements around the content are computed first, then every part is appended in order.
bool BuildMessage(MsgImpl* m, View content) {
    const bool detached = (m->flags & CMSG_DETACHED_FLAG) != 0;
    const bool bare = (m->flags & CMSG_BARE_CONTENT_FLAG) != 0;
    Bytes dataOid = certder::EncodeOid(kOidData), signedOid = certder::EncodeOid(kOidSignedData);
    if (m->type == CMSG_DATA) {
        size_t body = Wrapped(content.n);
        m->encoded.clear();
        m->encoded.reserve(bare ? body : Wrapped(dataOid.size() + Wrapped(body)));
        if (!bare) {
            PutHeader(m->encoded, certder::kSequence, dataOid.size() + Wrapped(body));
            certder::Append(m->encoded, dataOid);
            PutHeader(m->encoded, certder::kContext0, body);
        }
        PutHeader(m->encoded, certder::kOctetString, content.n);
        m->encoded.insert(m->encoded.end(), content.p, content.p + content.n);
        return true;
    }
    std::vector<Bytes> digestAlgs, signerInfos;
    for (size_t i = 0; i < m->signers.size(); ++i) {
        const SignerSpec& s = m->signers[i];
        Bytes alg = AlgId(s.hashOid, s.hashParams, true);
        if (std::find(digestAlgs.begin(), digestAlgs.end(), alg) == digestAlgs.end()) digestAlgs.push_back(alg);
        Bytes si;
        HCRYPTHASH h = m->hashes[i];
        m->hashes[i] = 0;
        if (!BuildSignerInfo(s, m->innerOid, h, si)) return false;
        signerInfos.push_back(si);
    }
    Bytes version = certder::Encode(certder::kInteger, Bytes{static_cast<uint8_t>(m->innerOid == kOidData ? 1 : 3)});
    Bytes algSet = certder::EncodeSetOf(digestAlgs);
    Bytes innerOid = certder::EncodeOid(m->innerOid.c_str());
    Bytes certSet = m->certs.empty() ? Bytes() : certder::EncodeSetOf(m->certs, certder::kContext0);
    Bytes crlSet = m->crls.empty() ? Bytes() : certder::EncodeSetOf(m->crls, certder::kContext1);
    Bytes signerSet = certder::EncodeSetOf(signerInfos);

    // Length pass.
    size_t octet = Wrapped(content.n);
    size_t eci = innerOid.size() + (detached ? 0 : Wrapped(octet));
    size_t sd = version.size() + algSet.size() + Wrapped(eci) + certSet.size() + crlSet.size() + signerSet.size();
    size_t ci = signedOid.size() + Wrapped(Wrapped(sd));
    // Writing pass.
    Bytes& out = m->encoded;
    out.clear();
    out.reserve(bare ? Wrapped(sd) : Wrapped(ci));
    if (!bare) {
        PutHeader(out, certder::kSequence, ci);
        certder::Append(out, signedOid);
        PutHeader(out, certder::kContext0, Wrapped(sd));
    }
    size_t bareAt = out.size();
    PutHeader(out, certder::kSequence, sd);
    certder::Append(out, version);
    certder::Append(out, algSet);
    PutHeader(out, certder::kSequence, eci);
    certder::Append(out, innerOid);
    size_t contentAt = 0;
    if (!detached) {
        PutHeader(out, certder::kContext0, octet);
        PutHeader(out, certder::kOctetString, content.n);
        contentAt = out.size();
        out.insert(out.end(), content.p, content.p + content.n);
    }
    certder::Append(out, certSet);
    certder::Append(out, crlSet);
    certder::Append(out, signerSet);
    m->encodedContent = detached ? View{} : View{out.data() + contentAt, content.n};

    // The parameters of an encoded message come from the parts just written; only the small
    // sets are read back, for the order DER gives their elements. SignerInfos built from parts
    // that each read as one element are sure to read back: that waits until a parameter is asked
    // for (most callers take only the message). Other parts are read back now, so that a part
    // that does not fails the update, as it did.
    const bool readsBack = SignersReadBack(m->signers);
    Parsed& p = m->parsed;
    p = Parsed();
    p.type = CMSG_SIGNED;
    p.bare = View{out.data() + bareAt, out.size() - bareAt};
    p.version = version.back();
    p.innerOid = m->innerOid;
    p.hasContent = !detached;
    auto readSet = [](const Bytes& set, auto&& take) {
        Tlv whole;
        if (set.empty()) return true;
        if (!certder::ReadSingle(View{set.data(), set.size()}, whole)) return false;
        Reader r(whole.content);
        while (!r.AtEnd()) {
            Tlv one;
            if (!r.Next(one) || !take(one)) return false;
        }
        return true;
    };
    bool ok = readSet(certSet, [&](const Tlv& t) {
                  if (t.tag == certder::kSequence) p.certs.push_back(t.whole.bytes());
                  return true;
              }) &&
              readSet(crlSet, [&](const Tlv& t) {
                  if (t.tag == certder::kSequence) p.crls.push_back(t.whole.bytes());
                  return true;
              }) &&
              (readsBack || readSet(signerSet, [&](const Tlv& t) {
                  ParsedSigner s;
                  if (!ParseSigner(t, s)) return false;
                  p.signers.push_back(std::move(s));
                  return true;
              }));
    if (!ok) return Fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    m->signersPending = readsBack;
    m->signerSetAt = out.size() - signerSet.size();
    return true;
}

// Reads back the SignerInfos of an encoded message (BuildMessage left them pending).
bool ReadPendingSigners(MsgImpl* m) {
    Tlv whole;
    View set{m->encoded.data() + m->signerSetAt, m->encoded.size() - m->signerSetAt};
    std::vector<ParsedSigner> signers;
    bool ok = certder::ReadSingle(set, whole);
    for (Reader r(whole.content); ok && !r.AtEnd();) {
        Tlv one;
        ParsedSigner s;
        ok = r.Next(one) && ParseSigner(one, s);
        if (ok) signers.push_back(std::move(s));
    }
    if (!ok) return Fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    m->parsed.signers = std::move(signers);
    m->signersPending = false;
    return true;
}

bool ReadSignedInfo(const CMSG_SIGNED_ENCODE_INFO* info, MsgImpl* m) {
    if (info == nullptr || info->cbSize < sizeof(CMSG_SIGNED_ENCODE_INFO)) return false;
    if (info->cSigners != 0 && info->rgSigners == nullptr) return false;
    for (DWORD i = 0; i < info->cSigners; ++i) {
        const CMSG_SIGNER_ENCODE_INFO& in = info->rgSigners[i];
        if (in.cbSize < sizeof(CMSG_SIGNER_ENCODE_INFO) || in.pCertInfo == nullptr || in.HashAlgorithm.pszObjId == nullptr)
            return false;
        const CERT_INFO& ci = *in.pCertInfo;
        if (ci.Issuer.cbData == 0 || ci.Issuer.pbData == nullptr || ci.SerialNumber.cbData == 0 ||
            ci.SerialNumber.pbData == nullptr)
            return false;
        SignerSpec s;
        s.issuer.assign(ci.Issuer.pbData, ci.Issuer.pbData + ci.Issuer.cbData);
        s.serialBe.assign(ci.SerialNumber.pbData, ci.SerialNumber.pbData + ci.SerialNumber.cbData);
        std::reverse(s.serialBe.begin(), s.serialBe.end());
        s.hashOid = in.HashAlgorithm.pszObjId;
        Bytes probe;
        if (!certder::OidFromText(s.hashOid.c_str(), probe)) return false;
        if (in.HashAlgorithm.Parameters.cbData != 0 && in.HashAlgorithm.Parameters.pbData != nullptr)
            s.hashParams.assign(in.HashAlgorithm.Parameters.pbData,
                                in.HashAlgorithm.Parameters.pbData + in.HashAlgorithm.Parameters.cbData);
        s.keyOid = ci.SubjectPublicKeyInfo.Algorithm.pszObjId != nullptr ? ci.SubjectPublicKeyInfo.Algorithm.pszObjId
                                                                          : kOidRsa;
        s.keyBytes = ci.SubjectPublicKeyInfo.PublicKey.cbData;
        s.prov = in.hCryptProv;
        s.keySpec = in.dwKeySpec;
        if (!CopyAttrs(in.cAuthAttr, in.rgAuthAttr, s.auth) || !CopyAttrs(in.cUnauthAttr, in.rgUnauthAttr, s.unauth))
            return false;
        m->signers.push_back(std::move(s));
    }
    if (info->cCertEncoded != 0 && info->rgCertEncoded == nullptr) return false;
    for (DWORD i = 0; i < info->cCertEncoded; ++i) {
        const CERT_BLOB& b = info->rgCertEncoded[i];
        if (b.cbData == 0 || b.pbData == nullptr) return false;
        m->certs.emplace_back(b.pbData, b.pbData + b.cbData);
    }
    if (info->cCrlEncoded != 0 && info->rgCrlEncoded == nullptr) return false;
    for (DWORD i = 0; i < info->cCrlEncoded; ++i) {
        const CRL_BLOB& b = info->rgCrlEncoded[i];
        if (b.cbData == 0 || b.pbData == nullptr) return false;
        m->crls.emplace_back(b.pbData, b.pbData + b.cbData);
    }
    return true;
}

// ---- Output of parameters ---------------------------------------------------------------------

// Builds a self-contained structure in one buffer: pointers are kept as offsets and turned into
// addresses in the caller's buffer.
class Flat {
public:
    size_t Reserve(size_t n) {
        size_t off = (buf_.size() + 7) & ~static_cast<size_t>(7);
        buf_.resize(off + n, 0);
        return off;
    }
    size_t Add(const void* p, size_t n) {
        size_t off = Reserve(n);
        if (n != 0) std::memcpy(buf_.data() + off, p, n);
        return off;
    }
    void Dword(size_t at, DWORD v) { std::memcpy(buf_.data() + at, &v, sizeof v); }
    void Pointer(size_t at, size_t target) { fix_.emplace_back(at, target); }
    void Blob(size_t at, const Bytes& data) {
        Dword(at + offsetof(CRYPT_DATA_BLOB, cbData), static_cast<DWORD>(data.size()));
        if (!data.empty()) Pointer(at + offsetof(CRYPT_DATA_BLOB, pbData), Add(data.data(), data.size()));
    }
    void Str(size_t at, const std::string& s) { Pointer(at, Add(s.c_str(), s.size() + 1)); }
    void Alg(size_t at, const std::string& oid, const Bytes& params) {
        Str(at + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), oid);
        Blob(at + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), params);
    }
    void Attrs(size_t at, const std::vector<Attr>& attrs) {
        Dword(at + offsetof(CRYPT_ATTRIBUTES, cAttr), static_cast<DWORD>(attrs.size()));
        if (attrs.empty()) return;
        size_t arr = Reserve(attrs.size() * sizeof(CRYPT_ATTRIBUTE));
        Pointer(at + offsetof(CRYPT_ATTRIBUTES, rgAttr), arr);
        for (size_t i = 0; i < attrs.size(); ++i) {
            size_t a = arr + i * sizeof(CRYPT_ATTRIBUTE);
            Str(a + offsetof(CRYPT_ATTRIBUTE, pszObjId), attrs[i].oid);
            Dword(a + offsetof(CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(attrs[i].values.size()));
            if (attrs[i].values.empty()) continue;
            size_t vals = Reserve(attrs[i].values.size() * sizeof(CRYPT_ATTR_BLOB));
            Pointer(a + offsetof(CRYPT_ATTRIBUTE, rgValue), vals);
            for (size_t k = 0; k < attrs[i].values.size(); ++k) Blob(vals + k * sizeof(CRYPT_ATTR_BLOB), attrs[i].values[k]);
        }
    }
    BOOL Out(void* pv, DWORD* pcb) {
        DWORD size = static_cast<DWORD>(buf_.size());
        if (pv == nullptr) {
            *pcb = size;
            return TRUE;
        }
        if (*pcb < size) {
            *pcb = size;
            SetLastError(static_cast<DWORD>(ERROR_MORE_DATA));
            return FALSE;
        }
        auto* base = static_cast<BYTE*>(pv);
        std::memcpy(base, buf_.data(), size);
        for (const auto& [at, target] : fix_) {
            BYTE* p = base + target;
            std::memcpy(base + at, &p, sizeof p);
        }
        *pcb = size;
        return TRUE;
    }

private:
    Bytes buf_;
    std::vector<std::pair<size_t, size_t>> fix_;
};

// Bytes by the two-call idiom, copied straight from where they are kept.
BOOL OutBytes(View b, void* pv, DWORD* pcb) {
    DWORD size = static_cast<DWORD>(b.n);
    if (pv != nullptr && *pcb < size) {
        *pcb = size;
        SetLastError(static_cast<DWORD>(ERROR_MORE_DATA));
        return FALSE;
    }
    if (pv != nullptr && size != 0) std::memcpy(pv, b.p, size);
    *pcb = size;
    return TRUE;
}
BOOL OutBytes(const Bytes& b, void* pv, DWORD* pcb) { return OutBytes(View{b.data(), b.size()}, pv, pcb); }

BOOL OutDword(DWORD v, void* pv, DWORD* pcb) {
    Flat f;
    f.Add(&v, sizeof v);
    return f.Out(pv, pcb);
}

Bytes SerialLsb(const Bytes& be) { return Bytes(be.rbegin(), be.rend()); }

// ---- Verification ------------------------------------------------------------------------------

const EVP_MD* DigestOf(const std::string& oid) {
    ASN1_OBJECT* o = OBJ_txt2obj(oid.c_str(), 1);
    if (o == nullptr) return nullptr;
    const EVP_MD* md = EVP_get_digestbyobj(o);
    ASN1_OBJECT_free(o);
    return md;
}

// Signature algorithms of RSA keys in PKCS #1 v1.5 form: over the content itself, such a signature
// is checked from the content's digest alone.
bool SignsDigestWithRsa(const std::string& encOid) {
    static const char* const kOids[] = {kOidRsa,
                                        "1.2.840.113549.1.1.4",
                                        "1.2.840.113549.1.1.5",
                                        "1.2.840.113549.1.1.11",
                                        "1.2.840.113549.1.1.12",
                                        "1.2.840.113549.1.1.13",
                                        "1.2.840.113549.1.1.14"};
    return std::any_of(std::begin(kOids), std::end(kOids), [&](const char* o) { return encOid == o; });
}

// The signed content as verification sees it: the bytes, or (a detached message being decoded)
// the digests taken as it arrived, with the bytes only where they were kept.
struct SignedContent {
    View bytes;
    bool whole = true;
    const std::vector<ContentDigest>* digests = nullptr;
};

bool DigestOfContent(const SignedContent& content, const EVP_MD* md, unsigned char* digest, unsigned int* dlen) {
    const ContentDigest* d = nullptr;
    if (content.digests != nullptr)
        for (const ContentDigest& one : *content.digests)
            if (one.md == md) d = &one;
    if (d == nullptr) return content.whole && EVP_Digest(content.bytes.p, content.bytes.n, digest, dlen, md, nullptr);
    // A copy is finished: the running digest stays open for content that may follow.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_MD_CTX_copy_ex(ctx, d->ctx) == 1 && EVP_DigestFinal_ex(ctx, digest, dlen) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A signature over the content itself checked from its digest (RSA, PKCS #1 v1.5).
bool VerifyRsaDigest(EVP_PKEY* key, const EVP_MD* md, const unsigned char* digest, unsigned int dlen,
                     const Bytes& signature) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
              EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, dlen) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

bool VerifySigner(const Parsed& p, const SignedContent& content, const ParsedSigner& s, CertElement* cert) {
    const EVP_MD* md = DigestOf(s.hashOid);
    if (md == nullptr) return Fail(static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (!DigestOfContent(content, md, digest, &dlen)) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    if (s.hasAuth) {
        const Attr* md_attr = nullptr;
        const Attr* ct_attr = nullptr;
        for (const Attr& a : s.auth) {
            if (a.oid == kOidMessageDigest) md_attr = &a;
            if (a.oid == kOidContentType) ct_attr = &a;
        }
        if (md_attr == nullptr || md_attr->values.size() != 1) return Fail(static_cast<DWORD>(CRYPT_E_AUTH_ATTR_MISSING));
        Tlv v;
        const Bytes& mv = md_attr->values[0];
        if (!certder::ReadSingle(View{mv.data(), mv.size()}, v) || v.tag != certder::kOctetString ||
            v.content.n != dlen || std::memcmp(v.content.p, digest, dlen) != 0)
            return Fail(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
        if (ct_attr != nullptr) {
            Bytes want = certder::EncodeOid(p.innerOid.c_str());
            if (ct_attr->values.size() != 1 || ct_attr->values[0] != want)
                return Fail(static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE));
        }
    }
    const Bytes& der = cert->der;
    EVP_PKEY* key = KeptPublicKey(der.data() + cert->dec.spkiOff, cert->dec.spkiLen);
    if (key == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1;
    if (ok && s.hasAuth) {
        // The attributes are signed as a SET OF: the received bytes with the SET tag.
        const unsigned char set = certder::kSet;
        const Bytes& attrs = s.authWhole;
        ok = !attrs.empty() && EVP_DigestVerifyUpdate(ctx, &set, 1) == 1 &&
             EVP_DigestVerifyUpdate(ctx, attrs.data() + 1, attrs.size() - 1) == 1 &&
             EVP_DigestVerifyFinal(ctx, s.signature.data(), s.signature.size()) == 1;
    } else if (ok && content.whole) {
        ok = EVP_DigestVerify(ctx, s.signature.data(), s.signature.size(), content.bytes.p, content.bytes.n) == 1;
    } else if (ok) {
        ok = VerifyRsaDigest(key, md, digest, dlen, s.signature);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) return Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    return true;
}

PCCERT_CONTEXT FindSignerCert(HCERTSTORE store, const ParsedSigner& s) {
    if (!s.keyId.empty()) {
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
        id.KeyId.cbData = static_cast<DWORD>(s.keyId.size());
        id.KeyId.pbData = const_cast<BYTE*>(s.keyId.data());
        return CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_CERT_ID, &id,
                                          nullptr);
    }
    Bytes serial = SerialLsb(s.serialBe);
    CERT_INFO want{};
    want.Issuer.cbData = static_cast<DWORD>(s.issuer.size());
    want.Issuer.pbData = const_cast<BYTE*>(s.issuer.data());
    want.SerialNumber.cbData = static_cast<DWORD>(serial.size());
    want.SerialNumber.pbData = serial.data();
    return CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &want,
                                      nullptr);
}

HCERTSTORE StoreOfCerts(const std::vector<Bytes>& certs) {
    HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const Bytes& c : certs) {
        if (!CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, c.data(), static_cast<DWORD>(c.size()),
                                              CERT_STORE_ADD_ALWAYS, nullptr)) {
            DWORD err = GetLastError();
            CertCloseStore(st, 0);
            SetLastError(err);
            return nullptr;
        }
    }
    return st;
}

MsgImpl* MsgOf(HCRYPTMSG h) { return static_cast<MsgImpl*>(h); }

// A detached message, once its signature part is read: one running digest per digest algorithm
// of its signers (an unknown one is refused at verification, as for an attached message).
bool StartContentDigests(MsgImpl* m) {
    for (const ParsedSigner& s : m->parsed.signers) {
        if (!s.hasAuth && !SignsDigestWithRsa(s.encOid)) m->keepDetached = true;
        const EVP_MD* md = DigestOf(s.hashOid);
        if (md == nullptr || std::any_of(m->digests.begin(), m->digests.end(),
                                         [md](const ContentDigest& d) { return d.md == md; }))
            continue;
        ContentDigest d{md, EVP_MD_CTX_new()};
        if (d.ctx == nullptr || EVP_DigestInit_ex(d.ctx, md, nullptr) != 1) {
            EVP_MD_CTX_free(d.ctx);
            return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        }
        m->digests.push_back(d);
    }
    return true;
}

bool Ready(MsgImpl* m) {
    if (m == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (m->broken) return Fail(static_cast<DWORD>(CRYPT_E_MSG_ERROR));
    if (!m->done) return Fail(static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
    return true;
}

// Ready, with the signers of an encoded message read back.
bool ReadyWithSigners(MsgImpl* m) { return Ready(m) && (!m->signersPending || ReadPendingSigners(m)); }

}  // namespace

DWORD WINAPI CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                            const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID, DWORD cbData) {
    MsgImpl m;
    m.flags = dwFlags;
    if (dwMsgType == CMSG_DATA) return cbData + 32;
    if (dwMsgType != CMSG_SIGNED) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
        return 0;
    }
    if (!ReadSignedInfo(static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo), &m)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return 0;
    }
    // An upper bound: every part with generous room for tags and lengths.
    size_t n = 64 + (pszInnerContentObjID != nullptr ? std::strlen(pszInnerContentObjID) : 0);
    if (!(dwFlags & CMSG_DETACHED_FLAG)) n += cbData + 16;
    for (const Bytes& c : m.certs) n += c.size() + 8;
    for (const Bytes& c : m.crls) n += c.size() + 8;
    for (const SignerSpec& s : m.signers) {
        n += 128 + s.issuer.size() + s.serialBe.size() + s.hashOid.size() + s.hashParams.size() + 2 * s.keyBytes + 600;
        for (const std::vector<Attr>* list : {&s.auth, &s.unauth})
            for (const Attr& a : *list) {
                n += 16 + a.oid.size();
                for (const Bytes& v : a.values) n += v.size() + 8;
            }
    }
    return static_cast<DWORD>(n);
}

HCRYPTMSG WINAPI CryptMsgOpenToEncode(DWORD, DWORD dwFlags, DWORD dwMsgType, const void* pvMsgEncodeInfo,
                                      LPSTR pszInnerContentObjID, PCMSG_STREAM_INFO pStreamInfo) {
    if (pStreamInfo != nullptr) {
        SetLastError(static_cast<DWORD>(E_NOTIMPL));
        return nullptr;
    }
    if (dwMsgType != CMSG_SIGNED && dwMsgType != CMSG_DATA) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
        return nullptr;
    }
    auto m = std::make_unique<MsgImpl>();
    m->encoding = true;
    m->flags = dwFlags;
    m->type = dwMsgType;
    m->innerOid = pszInnerContentObjID != nullptr && *pszInnerContentObjID != 0 ? pszInnerContentObjID : kOidData;
    Bytes probe;
    if (!certder::OidFromText(m->innerOid.c_str(), probe)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_OID_FORMAT));
        return nullptr;
    }
    if (dwMsgType == CMSG_SIGNED &&
        !ReadSignedInfo(static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo), m.get())) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return m.release();
}

HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV_LEGACY, PCERT_INFO,
                                      PCMSG_STREAM_INFO pStreamInfo) {
    if (pStreamInfo != nullptr) {
        SetLastError(static_cast<DWORD>(E_NOTIMPL));
        return nullptr;
    }
    auto* m = new MsgImpl();
    m->flags = dwFlags;
    m->type = dwMsgType;
    return m;
}

BOOL WINAPI CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    MsgImpl* m = MsgOf(hCryptMsg);
    if (m == nullptr || (cbData != 0 && pbData == nullptr)) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (m->broken) return Fail(static_cast<DWORD>(CRYPT_E_MSG_ERROR));
    if (!m->encoding && m->done && (m->flags & CMSG_DETACHED_FLAG)) {
        // After the signature message, a detached message takes the signed content: hashed as it
        // comes, kept only for a signer that needs the bytes.
        for (ContentDigest& d : m->digests)
            if (cbData != 0 && EVP_DigestUpdate(d.ctx, pbData, cbData) != 1) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        if (m->keepDetached) m->detached.insert(m->detached.end(), pbData, pbData + cbData);
        return TRUE;
    }
    if (m->done) return Fail(static_cast<DWORD>(CRYPT_E_MSG_ERROR));
    bool ok = true;
    if (m->encoding && m->type == CMSG_SIGNED) {
        // Each signer hashes the caller's bytes as they come.
        m->hashes.resize(m->signers.size(), 0);
        for (size_t i = 0; i < m->signers.size() && ok; ++i) {
            ok = (m->hashes[i] != 0 || ProviderHashStart(m->signers[i], m->hashes[i])) &&
                 (cbData == 0 || CryptHashData(m->hashes[i], pbData, cbData, 0));
        }
    }
    // The content is kept only where the message carries it and more of it is to come.
    bool keep = !(m->encoding && m->type == CMSG_SIGNED && (m->flags & CMSG_DETACHED_FLAG));
    View last{pbData, cbData};
    if (ok && keep && (!fFinal || !m->input.empty())) {
        m->input.insert(m->input.end(), pbData, pbData + cbData);
        last = View{m->input.data(), m->input.size()};
    }
    if (ok && !fFinal) return TRUE;
    m->done = true;
    if (ok && m->encoding) {
        ok = BuildMessage(m, keep ? last : View{});
        m->input.clear();
        m->input.shrink_to_fit();
    } else if (ok) {
        Parsed p;
        ok = ParseMessage(m->input.empty() ? last : View{m->input.data(), m->input.size()}, p);
        m->input.clear();  // the parse keeps the message (in DER)
        m->input.shrink_to_fit();
        if (ok && m->type != 0 && m->type != p.type) ok = Fail(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
        if (ok) m->parsed = std::move(p);
        if (ok && (m->flags & CMSG_DETACHED_FLAG)) ok = StartContentDigests(m);
    }
    if (!ok) {
        DWORD err = GetLastError();
        m->broken = true;
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
    MsgImpl* m = MsgOf(hCryptMsg);
    if (pcbData == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (m != nullptr && dwParamType == CMSG_TYPE_PARAM && !m->broken && (m->done || m->encoding))
        return OutDword(m->encoding ? m->type : m->parsed.type, pvData, pcbData);
    // Only the content needs no signer read back.
    const bool contentOnly = dwParamType == CMSG_CONTENT_PARAM || dwParamType == CMSG_BARE_CONTENT_PARAM;
    if (!(contentOnly ? Ready(m) : ReadyWithSigners(m))) return FALSE;
    const Parsed& p = m->parsed;
    // A decoded envelope answers for its type, version and inner content type only.
    if (!m->encoding && p.type == CMSG_ENVELOPED && dwParamType != CMSG_INNER_CONTENT_TYPE_PARAM &&
        dwParamType != CMSG_VERSION_PARAM)
        return Fail(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    auto signer = [&](const ParsedSigner*& s) {
        if (dwIndex >= p.signers.size()) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
        s = &p.signers[dwIndex];
        return true;
    };
    const ParsedSigner* s = nullptr;
    switch (dwParamType) {
    case CMSG_CONTENT_PARAM:
        if (m->encoding) return OutBytes(m->encoded, pvData, pcbData);
        return OutBytes(p.content, pvData, pcbData);
    case CMSG_BARE_CONTENT_PARAM:
        if (p.type != CMSG_SIGNED) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
        return OutBytes(p.bare, pvData, pcbData);
    case CMSG_INNER_CONTENT_TYPE_PARAM: {
        Bytes b(p.innerOid.begin(), p.innerOid.end());
        b.push_back(0);
        return OutBytes(b, pvData, pcbData);
    }
    case CMSG_VERSION_PARAM:
        return OutDword(p.version, pvData, pcbData);
    case CMSG_SIGNER_COUNT_PARAM:
        return OutDword(static_cast<DWORD>(p.signers.size()), pvData, pcbData);
    case CMSG_CERT_COUNT_PARAM:
        return OutDword(static_cast<DWORD>(p.certs.size()), pvData, pcbData);
    case CMSG_CRL_COUNT_PARAM:
        return OutDword(static_cast<DWORD>(p.crls.size()), pvData, pcbData);
    case CMSG_CERT_PARAM:
        if (dwIndex >= p.certs.size()) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
        return OutBytes(p.certs[dwIndex], pvData, pcbData);
    case CMSG_CRL_PARAM:
        if (dwIndex >= p.crls.size()) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
        return OutBytes(p.crls[dwIndex], pvData, pcbData);
    case CMSG_ENCODED_SIGNER:
        if (!signer(s)) return FALSE;
        return OutBytes(s->whole, pvData, pcbData);
    case CMSG_SIGNER_INFO_PARAM: {
        if (!signer(s)) return FALSE;
        Flat f;
        size_t at = f.Reserve(sizeof(CMSG_SIGNER_INFO));
        f.Dword(at + offsetof(CMSG_SIGNER_INFO, dwVersion), s->version);
        f.Blob(at + offsetof(CMSG_SIGNER_INFO, Issuer), s->issuer);
        f.Blob(at + offsetof(CMSG_SIGNER_INFO, SerialNumber), SerialLsb(s->serialBe));
        f.Alg(at + offsetof(CMSG_SIGNER_INFO, HashAlgorithm), s->hashOid, s->hashParams);
        f.Alg(at + offsetof(CMSG_SIGNER_INFO, HashEncryptionAlgorithm), s->encOid, s->encParams);
        f.Blob(at + offsetof(CMSG_SIGNER_INFO, EncryptedHash), s->signature);
        f.Attrs(at + offsetof(CMSG_SIGNER_INFO, AuthAttrs), s->auth);
        f.Attrs(at + offsetof(CMSG_SIGNER_INFO, UnauthAttrs), s->unauth);
        return f.Out(pvData, pcbData);
    }
    case CMSG_SIGNER_CERT_INFO_PARAM: {
        if (!signer(s)) return FALSE;
        Flat f;
        size_t at = f.Reserve(sizeof(CERT_INFO));
        f.Blob(at + offsetof(CERT_INFO, Issuer), s->issuer);
        f.Blob(at + offsetof(CERT_INFO, SerialNumber), SerialLsb(s->serialBe));
        return f.Out(pvData, pcbData);
    }
    case CMSG_SIGNER_HASH_ALGORITHM_PARAM: {
        if (!signer(s)) return FALSE;
        Flat f;
        size_t at = f.Reserve(sizeof(CRYPT_ALGORITHM_IDENTIFIER));
        f.Alg(at, s->hashOid, s->hashParams);
        return f.Out(pvData, pcbData);
    }
    case CMSG_SIGNER_AUTH_ATTR_PARAM:
    case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
        if (!signer(s)) return FALSE;
        const std::vector<Attr>& attrs = dwParamType == CMSG_SIGNER_AUTH_ATTR_PARAM ? s->auth : s->unauth;
        if (attrs.empty()) return Fail(static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING));
        Flat f;
        size_t at = f.Reserve(sizeof(CRYPT_ATTRIBUTES));
        f.Attrs(at, attrs);
        return f.Out(pvData, pcbData);
    }
    default:
        return Fail(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    }
}

BOOL WINAPI CryptMsgGetAndVerifySigner(HCRYPTMSG hCryptMsg, DWORD cSignerStore, HCERTSTORE* rghSignerStore,
                                       DWORD dwFlags, PCCERT_CONTEXT* ppSigner, DWORD* pdwSignerIndex) {
    if (ppSigner != nullptr) *ppSigner = nullptr;
    MsgImpl* m = MsgOf(hCryptMsg);
    if (!ReadyWithSigners(m)) return FALSE;
    const Parsed& p = m->parsed;
    if (p.type != CMSG_SIGNED) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    if (cSignerStore != 0 && rghSignerStore == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    std::vector<HCERTSTORE> stores(rghSignerStore, rghSignerStore + cSignerStore);
    HCERTSTORE own = nullptr;
    if (!(dwFlags & CMSG_TRUSTED_SIGNER_FLAG)) {
        own = StoreOfCerts(p.certs);
        if (own == nullptr) return FALSE;
        stores.push_back(own);
    }
    SignedContent content;
    if (!m->encoding && (m->flags & CMSG_DETACHED_FLAG)) {
        content.bytes = View{m->detached.data(), m->detached.size()};
        content.whole = m->keepDetached;
        content.digests = &m->digests;
    } else {
        content.bytes = (m->flags & CMSG_DETACHED_FLAG) ? View{} : m->encoding ? m->encodedContent : p.content;
    }
    size_t first = 0, last = p.signers.size();
    if (dwFlags & CMSG_USE_SIGNER_INDEX_FLAG) {
        if (pdwSignerIndex == nullptr || *pdwSignerIndex >= p.signers.size()) {
            if (own != nullptr) CertCloseStore(own, 0);
            return Fail(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
        }
        first = *pdwSignerIndex;
        last = first + 1;
    }
    DWORD err = static_cast<DWORD>(CRYPT_E_NO_TRUSTED_SIGNER);
    BOOL result = FALSE;
    for (size_t i = first; i < last && !result; ++i) {
        for (HCERTSTORE st : stores) {
            PCCERT_CONTEXT c = FindSignerCert(st, p.signers[i]);
            if (c == nullptr) continue;
            if (!(dwFlags & CMSG_SIGNER_ONLY_FLAG) && !VerifySigner(p, content, p.signers[i], ElementOf(c))) {
                err = GetLastError();
                CertFreeCertificateContext(c);
                break;
            }
            if (ppSigner != nullptr)
                *ppSigner = c;
            else
                CertFreeCertificateContext(c);
            if (pdwSignerIndex != nullptr) *pdwSignerIndex = static_cast<DWORD>(i);
            result = TRUE;
            break;
        }
    }
    if (own != nullptr) CertCloseStore(own, 0);
    if (!result) SetLastError(err);
    return result;
}

BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg) {
    delete MsgOf(hCryptMsg);
    return TRUE;
}

HCERTSTORE WINAPI CryptGetMessageCertificates(DWORD, HCRYPTPROV_LEGACY, DWORD, const BYTE* pbSignedBlob,
                                              DWORD cbSignedBlob) {
    if (pbSignedBlob == nullptr || cbSignedBlob == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    Parsed p;
    if (!ParseMessage(View{pbSignedBlob, cbSignedBlob}, p)) return nullptr;
    return StoreOfCerts(p.certs);
}
