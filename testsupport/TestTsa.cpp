/*
 * Issues time-stamping certificates under the test PKI, builds requests and signed replies, and
 * serves the replies over HTTP with a selectable defect. A request body reaches Handle, which
 * stores it, picks a reply body by mode, then picks a content type and a framing. Respond signs
 * with OpenSSL's responder; RespondAs takes such a reply and signs its content again for
 * certificates that the responder refuses. The certificates are made once and shared by the static
 * helpers and each server instance. The stored request is guarded by a mutex and the mode is
 * atomic, since tests use them while the server runs.
 */
#include "testsupport/TestTsa.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace vort::test {

namespace {

// The deleter is EVP_PKEY_free, so copies of a PkiEntity share one key, freed with the last copy.
std::shared_ptr<EVP_PKEY> NewKey() {
    EVP_PKEY* k = EVP_RSA_gen(1024);
    if (k == nullptr) throw std::runtime_error("RSA key generation failed");
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// A null issuer stands for a self-signed certificate, which is then its own issuer in the context.
// The context lets values such as "hash" and "keyid:always" read keys and identifiers from the two
// certificates. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// i2d_X509 allocates the buffer; a negative length gives an empty vector.
std::vector<uint8_t> Der(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    std::vector<uint8_t> out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// The caller frees the result, which is null when the bytes do not parse. d2i_X509 moves the
// pointer it is given, hence the local p.
X509* Parse(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Issues a certificate; a null issuer makes a self-signed CA. An end certificate carries the
// critical extended key usage timeStamping unless timeStamping is false.
PkiEntity Issue(const std::string& label, const char* cn, long fromDays, long toDays, bool ca,
                const PkiEntity* issuer, bool timeStamping = true) {
    PkiEntity e;
    e.label = label;
    e.bits = 1024;
    e.key = NewKey();
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    // Serials differ within a process, starting at 0x7501, because issuer and serial together
    // identify a signer in a token. The counter has no lock; Issue runs only inside the one-time
    // initialisation in TsaCertificates::Get.
    static long serial = 0x7500;
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vort Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_subject_name(x, name);
    X509* issuerCert = issuer ? Parse(issuer->der) : nullptr;
    X509_set_issuer_name(x, issuerCert ? X509_get_subject_name(issuerCert) : name);
    X509_NAME_free(name);
    // Both ends are day offsets from now: -400 and -30 give a period of 370 days that ended 30
    // days ago.
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400L);
    X509_set_pubkey(x, e.key.get());
    // "hash" digests the subject's public key, so the key must already be set. "keyid:always"
    // copies the issuer's subject key identifier and fails when the issuer has none.
    AddExt(x, issuerCert, NID_subject_key_identifier, "hash");
    if (issuerCert) AddExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        AddExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // OpenSSL accepts a time-stamping signer only if its key usage stays within these two bits
        // and its extended key usage is critical and names timeStamping alone.
        AddExt(x, issuerCert, NID_key_usage, "critical,digitalSignature,nonRepudiation");
        if (timeStamping) AddExt(x, issuerCert, NID_ext_key_usage, "critical,timeStamping");
    }
    EVP_PKEY* signKey = issuer ? issuer->key.get() : e.key.get();
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(x, signKey, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
    e.der = Der(x);
    e.subjectUtf8 = std::string("O=Vort Test, CN=") + cn;
    X509_free(x);
    X509_free(issuerCert);
    return e;
}

std::vector<uint8_t> ToBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Hand-made TimeStampResp of a rejection in the narrow form the system writes:
// SEQUENCE { SEQUENCE { INTEGER 2, UTF8String statusString..., BIT STRING of one byte } }.
std::vector<uint8_t> Rejection() {
    // The lengths are counted by hand: 3 + 5 + 3 bytes make the inner 0x0B, and its two header
    // bytes bring the outer one to 0x0D. Changing the text means changing three enclosing lengths
    // as well as its own.
    return {0x30, 0x0D, 0x30, 0x0B, 0x02, 0x01, 0x02, 0x30, 0x03, 0x0C, 0x01, 'x', 0x03, 0x01, 0x80};
}

// The reply with its PKIStatus replaced (the token stays as it was signed).
std::vector<uint8_t> WithStatus(const std::vector<uint8_t>& reply, long status) {
    std::vector<uint8_t> out;
    const unsigned char* p = reply.data();
    TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size()));
    if (resp == nullptr) return out;
    // The status lies outside the signed token, so replacing it needs no new signature. If setting
    // or encoding fails, the result stays empty.
    if (TS_STATUS_INFO_set_status(TS_RESP_get_status_info(resp), static_cast<int>(status))) {
        unsigned char* der = nullptr;
        const int n = i2d_TS_RESP(resp, &der);
        if (n > 0) out.assign(der, der + n);
        OPENSSL_free(der);
    }
    TS_RESP_free(resp);
    return out;
}

}  // namespace

// The static's initialiser runs once, even with concurrent callers; if it throws, the next call
// tries again. untrustedRoot has to be issued before untrustedTsa, which is signed with its key.
const TsaCertificates& TsaCertificates::Get() {
    static const TsaCertificates certs = [] {
        const TestPki& pki = TestPki::Get();
        TsaCertificates c;
        c.tsa = Issue("tsa", "Vort Test TSA", -1, 365, false, &pki.intermediate);
        c.expiredTsa = Issue("tsa-expired", "Vort Expired TSA", -400, -30, false, &pki.intermediate);
        c.untrustedRoot = Issue("untrusted-root", "Vort Untrusted Root", -1, 365, true, nullptr);
        c.untrustedTsa = Issue("tsa-untrusted", "Vort Untrusted TSA", -1, 365, false, &c.untrustedRoot);
        c.noUsageTsa = Issue("tsa-nousage", "Vort Signer Without Usage", -1, 365, false, &pki.intermediate, false);
        return c;
    }();
    return certs;
}

TestTsa::TestTsa() : server_([this](const ScriptedRequest& r, ScriptedHttpServer::Conn& c) { Handle(r, c); }) {}

// server_ is declared first and so destroyed last, after the mutex and the stored request that its
// handler uses. Stopping here comes before any member is destroyed.
TestTsa::~TestTsa() { Stop(); }

// Makes the certificates, and with them the test PKI, before serving, so that no client waits for
// key generation within its own timeout.
bool TestTsa::Start() {
    TsaCertificates::Get();
    return server_.Start();
}

void TestTsa::Stop() { server_.Stop(); }

std::vector<uint8_t> TestTsa::LastRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

// The DER header is fixed because a SHA-1 digest always has 20 bytes: the imprint holds 9 + 2 + 20
// = 31 (0x1F) bytes, and the whole request 3 + 33 + 3 = 39 (0x27). A digest of another size would
// need other lengths.
std::vector<uint8_t> TestTsa::RequestFor(const std::string& data) {
    unsigned char md[20];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    std::vector<uint8_t> req = {0x30, 0x27, 0x02, 0x01, 0x01, 0x30, 0x1F, 0x30, 0x07, 0x06, 0x05,
                                0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x04, 0x14};
    req.insert(req.end(), md, md + 20);
    req.insert(req.end(), {0x01, 0x01, 0xFF});
    return req;
}

// The digest's length is not checked. The algorithm carries an explicit NULL parameter, unlike the
// one in RequestFor. The TS setters copy what they are given, so all three objects are freed here
// whether or not the chain of calls succeeded.
std::vector<uint8_t> TestTsa::RequestForSm3(const std::vector<uint8_t>& digest) {
    std::vector<uint8_t> out;
    TS_REQ* req = TS_REQ_new();
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* alg = X509_ALGOR_new();
    if (req && imprint && alg && X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sm3), V_ASN1_NULL, nullptr) &&
        TS_MSG_IMPRINT_set_algo(imprint, alg) &&
        TS_MSG_IMPRINT_set_msg(imprint, const_cast<unsigned char*>(digest.data()), static_cast<int>(digest.size())) &&
        TS_REQ_set_version(req, 1) && TS_REQ_set_msg_imprint(req, imprint) && TS_REQ_set_cert_req(req, 1)) {
        unsigned char* der = nullptr;
        int n = i2d_TS_REQ(req, &der);
        if (n > 0) out.assign(der, der + n);
        OPENSSL_free(der);
    }
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_free(imprint);
    TS_REQ_free(req);
    return out;
}

std::vector<uint8_t> TestTsa::Respond(const std::vector<uint8_t>& request, const PkiEntity& signer, bool tsaName) {
    std::vector<uint8_t> out;
    const TestPki& pki = TestPki::Get();
    TS_RESP_CTX* ctx = TS_RESP_CTX_new();
    X509* cert = Parse(signer.der);
    X509* inter = Parse(pki.intermediate.der);
    STACK_OF(X509)* chain = sk_X509_new_null();
    // Tokens normally carry the intermediate so that a client can build the path to the test root;
    // the untrusted signer was not issued by it and goes without. The choice hangs on the label
    // set in TsaCertificates::Get. A pushed certificate belongs to the stack and is freed with it.
    if (signer.label != "tsa-untrusted") sk_X509_push(chain, inter); else X509_free(inter);
    ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.3029.54.11940.54", 1);
    // The BIO reads the request's memory in place, so request must outlive it.
    BIO* in = BIO_new_mem_buf(request.data(), static_cast<int>(request.size()));
    // Setting the signer certificate fails for one without the time-stamping usage, and the result
    // is then empty. The context takes its own references or copies, so the locals are freed
    // below.
    if (ctx && cert && TS_RESP_CTX_set_signer_cert(ctx, cert) && TS_RESP_CTX_set_signer_key(ctx, signer.key.get()) &&
        TS_RESP_CTX_set_certs(ctx, chain) && TS_RESP_CTX_set_def_policy(ctx, policy) &&
        TS_RESP_CTX_add_md(ctx, EVP_sha1()) && TS_RESP_CTX_add_md(ctx, EVP_sha256()) &&
        TS_RESP_CTX_add_md(ctx, EVP_md5()) && TS_RESP_CTX_add_md(ctx, EVP_sm3())) {
        if (tsaName) TS_RESP_CTX_add_flags(ctx, TS_TSA_NAME);
        // For a request it cannot accept, such as one with a digest not added above, OpenSSL still
        // returns a response, with a rejection status. A non-empty result is therefore not proof
        // of a granted token.
        TS_RESP* resp = TS_RESP_create_response(ctx, in);
        if (resp) {
            unsigned char* p = nullptr;
            int n = i2d_TS_RESP(resp, &p);
            if (n > 0) out.assign(p, p + n);
            OPENSSL_free(p);
            TS_RESP_free(resp);
        }
    }
    BIO_free(in);
    ASN1_OBJECT_free(policy);
    sk_X509_pop_free(chain, X509_free);
    X509_free(cert);
    TS_RESP_CTX_free(ctx);
    return out;
}

std::vector<uint8_t> TestTsa::RespondAs(const std::vector<uint8_t>& request, const PkiEntity& signer) {
    // OpenSSL's responder signs only with a time-stamping certificate; the granted reply of the
    // test authority gets its token signed anew over the same TSTInfo with CMS.
    std::vector<uint8_t> good = Respond(request, TsaCertificates::Get().tsa);
    std::vector<uint8_t> out;
    const unsigned char* p = good.data();
    TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(good.size()));
    if (resp == nullptr) return out;
    unsigned char* tst = nullptr;
    // Without a TSTInfo the length is not positive, content stays null and the function returns an
    // empty vector.
    int tstLen = i2d_TS_TST_INFO(TS_RESP_get_tst_info(resp), &tst);
    X509* cert = Parse(signer.der);
    X509* inter = Parse(TestPki::Get().intermediate.der);
    BIO* content = tstLen > 0 ? BIO_new_mem_buf(tst, tstLen) : nullptr;
    // CMS_PARTIAL postpones the signature until CMS_final, because the content type is a signed
    // attribute and must be changed to TSTInfo first. CMS_BINARY keeps the DER content from being
    // altered by line-ending conversion.
    CMS_ContentInfo* cms = content && cert ? CMS_sign(cert, signer.key.get(), nullptr, content,
                                                      CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP)
                                           : nullptr;
    PKCS7* token = nullptr;
    if (cms && CMS_set1_eContentType(cms, OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) && CMS_add1_cert(cms, inter) &&
        CMS_final(cms, content, nullptr, CMS_BINARY)) {
        unsigned char* der = nullptr;
        int n = i2d_CMS_ContentInfo(cms, &der);
        const unsigned char* q = der;
        // TS_RESP holds its token as a PKCS7 object, so the CMS structure is encoded and read back
        // as one. q moves during parsing while der keeps the address to free.
        if (n > 0) token = d2i_PKCS7(nullptr, &q, n);
        OPENSSL_free(der);
    }
    if (token != nullptr) {
        // The response takes over both arguments and frees its old token and TSTInfo. Hence the
        // TSTInfo is duplicated first, and token is not freed here.
        TS_RESP_set_tst_info(resp, token, TS_TST_INFO_dup(TS_RESP_get_tst_info(resp)));
        unsigned char* der = nullptr;
        int n = i2d_TS_RESP(resp, &der);
        if (n > 0) out.assign(der, der + n);
        OPENSSL_free(der);
    }
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    X509_free(inter);
    X509_free(cert);
    OPENSSL_free(tst);
    TS_RESP_free(resp);
    return out;
}

std::vector<uint8_t> TestTsa::TokenOf(const std::vector<uint8_t>& response) {
    std::vector<uint8_t> out;
    const unsigned char* p = response.data();
    TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size()));
    if (resp == nullptr) return out;
    // The token still belongs to resp and must not be freed separately; it is null in a rejection.
    PKCS7* token = TS_RESP_get_token(resp);
    if (token) {
        unsigned char* q = nullptr;
        int n = i2d_PKCS7(token, &q);
        if (n > 0) out.assign(q, q + n);
        OPENSSL_free(q);
    }
    TS_RESP_free(resp);
    return out;
}

// The first switch chooses what is sent, the second how it is framed; a mode normally departs from
// a plain granted reply in just one of them or in the content type.
void TestTsa::Handle(const ScriptedRequest& req, ScriptedHttpServer::Conn& conn) {
    {
        // The lock covers only the copy, so LastRequest does not wait while a reply stalls.
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = req.body;
    }
    const TsaCertificates& certs = TsaCertificates::Get();
    // Read once, so that a SetMode during the reply cannot combine one mode's body with another's
    // framing.
    Mode mode = mode_;
    std::vector<uint8_t> body;
    switch (mode) {
    case Mode::Rejection: body = Rejection(); break;
    case Mode::OtherData: body = Respond(RequestFor("some other data"), certs.tsa); break;
    case Mode::UntrustedSigner: body = Respond(req.body, certs.untrustedTsa); break;
    case Mode::ExpiredSigner: body = Respond(req.body, certs.expiredTsa); break;
    case Mode::NoUsageSigner: body = RespondAs(req.body, certs.noUsageTsa); break;
    case Mode::NotDer: body = ToBytes("this is not a time-stamp reply"); break;
    case Mode::GrantedWithMods: body = WithStatus(Respond(req.body, certs.tsa), TS_STATUS_GRANTED_WITH_MODS); break;
    // The modes that only change framing or content type start from a correct granted reply.
    default: body = Respond(req.body, certs.tsa); break;
    }
    std::string type = "application/timestamp-reply";
    if (mode == Mode::WrongContentType) type = "application/octet-stream";
    if (mode == Mode::ContentTypeCase) type = " Application/TimeStamp-Reply ";
    if (mode == Mode::ContentTypeParams) type = "application/timestamp-reply; charset=binary";
    // In ContentTypeCase the type brings its own leading space, so the separator is left out.
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type:" + std::string(mode == Mode::ContentTypeCase ? "" : " ") + type +
                       "\r\n";
    // Writes one chunk with its size in hexadecimal, 65536 as "10000", and stops at the first
    // failed write. n must not be 0, since an empty chunk ends the body.
    auto chunk = [&](const uint8_t* p, size_t n) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", n);
        return conn.Write(size) && conn.Write(p, n) && conn.Write("\r\n");
    };
    switch (mode) {
    case Mode::Chunked: {
        // Chunked coding belongs to HTTP/1.1, so these modes write their own header instead of the
        // HTTP/1.0 one in head.
        conn.Write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        // An odd size leaves the extra byte to the second chunk: 1001 splits into 500 and 501.
        size_t half = body.size() / 2;
        chunk(body.data(), half);
        chunk(body.data() + half, body.size() - half);
        conn.Write("0\r\n\r\n");
        break;
    }
    case Mode::OversizedChunked: {
        conn.Write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        std::vector<uint8_t> filler(64 * 1024, 0x30);
        // Up to 32 chunks of 64 KiB, 2097152 bytes of filler in place of the reply; the loop ends
        // early once a write fails.
        for (int i = 0; i < 32; ++i)
            if (!chunk(filler.data(), filler.size())) break;
        conn.Write("0\r\n\r\n");
        break;
    }
    case Mode::NoContentLength:
        conn.Write(head + "\r\n");
        conn.Write(body);
        break;
    case Mode::Oversized:
        // Announces 64 * 1024 * 1024 bytes, though only the ordinary reply follows.
        conn.Write(head + "Content-Length: 67108864\r\n\r\n");
        conn.Write(body);
        break;
    case Mode::ShortBody:
        conn.Write(head + "Content-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n");
        conn.Write(body);
        break;
    case Mode::StallHeaders:
        conn.Pause(120000);
        break;
    case Mode::StallBody:
        conn.Write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        // The header gives the full size but half is sent: of 1001 bytes, 500 arrive before the
        // pause.
        conn.Write(body.data(), body.size() / 2);
        conn.Pause(120000);
        break;
    default:
        conn.Write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        conn.Write(body);
        break;
    }
}

}  // namespace vort::test
