// vortbench: the suite's signing, messages, decoders, SM3/SM4 and SM2 through the software token,
// each beside OpenSSL on the same key and data in the same run, and the growth of a persistent
// "MY" store. `--quick` runs every case once (CI keeps the program working; it judges nothing).
//
//   vortbench [--quick] [--filter TEXT] [--store-sizes N,N,...]
#include "BenchHarness.h"

#include "cryptoClass/CryptMessage.h"
#include "keyctl/SM3.h"
#include "keyctl/SM4Cbc.h"
#include "sealcodec/C_QOR_CRL.h"
#include "sealcodec/C_QOR_Cert.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"
#include "tokenapi/keyaccess/SM4.h"

#include "SkfTestKit.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace vortbench;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

// Read by Run on every comparison and by main for the heading; main changes it only while parsing
// options, before any case starts.
Settings g_settings;
std::string g_filter;
// Options apply in the order given, so --store-sizes after --quick replaces the quick sizes 10 and
// 30, and --quick after --store-sizes replaces the list.
std::vector<int> g_storeSizes = {100, 1000, 10000};
// Counts failed results and failed store rows. The run goes on after a failure, and main turns a
// non-zero count into exit status 1.
int g_failures = 0;

// The match is a case-sensitive substring, and an empty filter lets everything through. For
// example, --filter SM4 selects the two CBC cases and the ECB case in GmCases.
bool Wanted(const std::string& name) { return g_filter.empty() || name.find(g_filter) != std::string::npos; }

// Set-up failures arrive here too, as a hand-made Result with zero figures and its last field
// true, so a case that could not start is printed and counted like one that failed while running.
void Report(const Result& r) {
    Print(r);
    if (r.failed) ++g_failures;
}

// The filter is tested before Compare, so an unselected case costs no measuring time, although its
// caller has already prepared the input. Cases over bulk data pass the input size in bytes; the
// others leave it at 0.
void Run(const std::string& name, const Op& suite, const Op& openssl, double bytes = 0) {
    if (Wanted(name)) Report(Compare(name, suite, openssl, g_settings, bytes));
}

// RAND_bytes takes its length as an int, so n must not exceed INT_MAX; callers ask for 32 bytes up
// to 1 MiB.
Bytes RandomBytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// d2i_X509 advances the pointer it is given, hence the local copy. The result is null when the DER
// does not parse; otherwise the caller owns it and must release it with X509_free.
X509* ParseX509(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// ---- RSA-2048 hash signing ---------------------------------------------------------------

void RsaCases(const vort::test::PkiEntity& signer) {
    // The container name must equal the one main passes to InstallInMy, which has to run first,
    // because both this function and MessageCases open the key by that name.
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, "bench-sign", nullptr, PROV_RSA_FULL, 0)) {
        Report({"RSA-2048 sign hash (CryptSignHashA)", 0, 0, 0, true});
        return;
    }
    // 32 bytes is the SHA-256 digest length. Both sides receive a ready digest, so the case
    // measures the private-key operation and not hashing.
    Bytes digest = RandomBytes(32);
    // An RSA-2048 signature takes 256 bytes, so this leaves room. Both sides write to the same
    // buffer, as neither result is read afterwards.
    BYTE sig[512];
    Run(
        "RSA-2048 sign hash (CryptSignHashA)",
        [&] {
            HCRYPTHASH h = 0;
            // CryptSignHashA reads this as the buffer's capacity and overwrites it with the
            // signature length, so it has to be set afresh on each call.
            DWORD n = sizeof sig;
            // HP_HASHVAL puts the digest into the hash object in place of hashed data; its length
            // follows from CALG_SHA_256. If creation fails, h stays 0 and the destroy below is
            // skipped.
            bool ok = CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h) && CryptSetHashParam(h, HP_HASHVAL, digest.data(), 0) &&
                      CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig, &n);
            if (h) CryptDestroyHash(h);
            return ok;
        },
        [&] {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signer.key.get(), nullptr);
            size_t n = sizeof sig;
            // PKCS#1 v1.5 padding together with the SHA-256 setting makes OpenSSL wrap the digest
            // in the same DigestInfo structure that CryptSignHashA signs; without them the two
            // sides would do different work.
            bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
                      EVP_PKEY_sign(ctx, sig, &n, digest.data(), digest.size()) > 0;
            EVP_PKEY_CTX_free(ctx);
            return ok;
        });
    CryptReleaseContext(prov, 0);
}

// ---- PKCS#7 -------------------------------------------------------------------------------

bool CmsSign(X509* cert, EVP_PKEY* key, const Bytes& data, Bytes* out) {
    // The memory BIO reads straight from data without copying it, so data must outlive the BIO.
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    // CMS_BINARY keeps the content from being rewritten with CRLF line ends, and CMS_NOSMIMECAP
    // leaves out the S/MIME capabilities attribute. As CMS_DETACHED is not set, the content is
    // embedded in the message.
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
    bool ok = false;
    if (cms) {
        unsigned char* der = nullptr;
        int n = i2d_CMS_ContentInfo(cms, &der);
        // A failed encoding leaves der null, which OPENSSL_free accepts. The bytes are copied only
        // if the caller passes out; the benchmark cases pass null because they need just the time.
        ok = n > 0;
        if (ok && out) out->assign(der, der + n);
        OPENSSL_free(der);
    }
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return ok;
}

// The signer's certificate is taken from the message itself, since no other certificates are
// supplied. The flag skips checking its chain, but the digest and signature are still verified. An
// empty or unparsable message gives a null cms and the result false.
bool CmsVerify(const Bytes& msg) {
    const unsigned char* p = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    BIO* out = BIO_new(BIO_s_mem());
    bool ok = cms && out && CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return ok;
}

void MessageCases(const vort::test::PkiEntity& signer, PCCERT_CONTEXT myCert) {
    X509* x = ParseX509(signer.der);
    char sha256[] = szOID_NIST_sha256;
    char data[] = szOID_RSA_data;
    FILETIME when = {};
    GetSystemTimeAsFileTime(&when);

    {
        // As the product's callers sign: no context is held on the key container between calls
        // (CCryptMessage acquires one per call), so only the process's kept keys help.
        Bytes content = RandomBytes(1024);
        Run(
            "PKCS#7 sign 1 KiB (CCryptMessage, no context held)",
            [&] {
                CCryptMessage m;
                return m.SignMessage(content.data(), content.size(), myCert, 1, sha256, data, &when, 0) != 0;
            },
            [&] { return CmsSign(x, signer.key.get(), content, nullptr); }, 1024.0);
    }

    // Opened only after the case above, which must run with no context held. From here it stays
    // open for both sizes, and the CryptMsg* case also signs through it.
    HCRYPTPROV prov = 0;
    CryptAcquireContextA(&prov, "bench-sign", nullptr, PROV_RSA_FULL, 0);

    for (size_t size : {size_t(1024), size_t(1) << 20}) {
        std::string label = size == 1024 ? "1 KiB" : "1 MiB";
        Bytes content = RandomBytes(size);
        Bytes suiteMsg;
        Run(
            "PKCS#7 sign " + label + " (CCryptMessage)",
            [&] {
                // The message is copied out because m ends with the lambda. Each repetition
                // overwrites suiteMsg, so the last signed message is what both sides verify
                // further down.
                CCryptMessage m;
                if (!m.SignMessage(content.data(), content.size(), myCert, 1, sha256, data, &when, 0)) return false;
                suiteMsg.assign(m.m_pbData, m.m_pbData + m.m_dwDataLen);
                return true;
            },
            [&] { return CmsSign(x, signer.key.get(), content, nullptr); }, static_cast<double>(size));

        Run(
            "PKCS#7 sign " + label + " (CryptMsg*)",
            [&] {
                // The API structures are zeroed so that optional fields count as absent, and each
                // cbSize tells the API which layout it is given. info only points to si and cert,
                // so both must stay alive while the message is opened.
                CMSG_SIGNER_ENCODE_INFO si = {};
                si.cbSize = sizeof si;
                si.pCertInfo = myCert->pCertInfo;
                si.hCryptProv = prov;
                si.dwKeySpec = AT_SIGNATURE;
                si.HashAlgorithm.pszObjId = sha256;
                // Placing the signer's certificate in the message lets a receiver find the
                // verification key without a separate certificate.
                CERT_BLOB cert = {myCert->cbCertEncoded, myCert->pbCertEncoded};
                CMSG_SIGNED_ENCODE_INFO info = {};
                info.cbSize = sizeof info;
                info.cSigners = 1;
                info.rgSigners = &si;
                info.cCertEncoded = 1;
                info.rgCertEncoded = &cert;
                HCRYPTMSG msg = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &info,
                                                     nullptr, nullptr);
                if (!msg) return false;
                // The usual two-step fetch: with a null buffer the call reports only the size,
                // then the second call fills a buffer of that size. TRUE in CryptMsgUpdate marks
                // the last piece, without which the finished message is not available.
                DWORD n = 0;
                bool ok = CryptMsgUpdate(msg, content.data(), static_cast<DWORD>(content.size()), TRUE) &&
                          CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n);
                Bytes out(n);
                ok = ok && CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, out.data(), &n);
                CryptMsgClose(msg);
                return ok;
            },
            [&] { return CmsSign(x, signer.key.get(), content, nullptr); }, static_cast<double>(size));

        // The filter may have skipped the signing case, for instance with --filter verify. The
        // message is then signed here, outside the timing, so that the verify case still has its
        // input.
        if (suiteMsg.empty()) {
            CCryptMessage m;
            if (m.SignMessage(content.data(), content.size(), myCert, 1, sha256, data, &when, 0))
                suiteMsg.assign(m.m_pbData, m.m_pbData + m.m_dwDataLen);
        }
        Run(
            "PKCS#7 verify " + label + " (CCryptMessage)",
            [&] {
                CCryptMessage m;
                // If that signing failed as well, the case fails here instead of passing an empty
                // buffer to the verifier.
                return suiteMsg.size() > 0 &&
                       m.VerifySignedMessage(suiteMsg.data(), suiteMsg.size(), nullptr, nullptr) == 1;
            },
            [&] { return CmsVerify(suiteMsg); }, static_cast<double>(size));
    }
    if (prov) CryptReleaseContext(prov, 0);
    X509_free(x);
}

// ---- decoders -----------------------------------------------------------------------------

bool SealDecodeCert(const Bytes& der) {
    C_QOR_Cert cert;
    if (cert.Decode(static_cast<long>(der.size()), const_cast<unsigned char*>(der.data())) != 0) return false;
    // The first Decode splits the outer structure and hands back the inner certificate information
    // as encoded bytes. Decoding those as well brings the work closer to d2i_X509, which parses
    // the whole certificate in one call.
    buffer_struct* tbs = cert.GetCertInfo();
    C_QOR_CertInfo info;
    return tbs && info.Decode(tbs->len, tbs->data) == 0;
}

bool D2iCert(const Bytes& der) {
    X509* x = ParseX509(der);
    X509_free(x);
    return x != nullptr;
}

// Both certificate cases use D2iCert on the same bytes as their OpenSSL side, so their ratios can
// be compared with each other.
void DecoderCases(const vort::test::PkiEntity& cert, const Bytes& crl) {
    Run("certificate decode (sealcodec)", [&] { return SealDecodeCert(cert.der); }, [&] { return D2iCert(cert.der); });
    Run(
        "certificate decode (CertCreateCertificateContext)",
        [&] {
            PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                            static_cast<DWORD>(cert.der.size()));
            if (!c) return false;
            CertFreeCertificateContext(c);
            return true;
        },
        [&] { return D2iCert(cert.der); });
    Run(
        "CRL of 10,000 entries decode (sealcodec)",
        [&] {
            C_QOR_CRL c;
            if (c.Decode(static_cast<long>(crl.size()), const_cast<unsigned char*>(crl.data())) != 0) return false;
            // As with certificates, the revoked entries sit in the inner list, so stopping after
            // the outer Decode would leave the 10,000 entries out of the measurement.
            buffer_struct* tbs = c.GetCRLCertListInfo();
            C_QOR_TBSCertList list;
            return tbs && list.Decode(tbs->len, tbs->data) == 0;
        },
        [&] {
            const unsigned char* p = crl.data();
            X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl.size()));
            X509_CRL_free(c);
            return c != nullptr;
        });
}

// A CRL listing 10,000 revoked serials, made by `openssl ca -gencrl` from an index written here.
Bytes MakeCrl(const vort::test::TestPki& pki, const fs::path& dir) {
    fs::create_directories(dir);
    // Must come before the openssl command below, which reads root.pem and root.key from this
    // directory.
    pki.WriteFiles(dir, pki.root);
    {
        // The enclosing block closes the index and configuration streams before openssl starts;
        // otherwise their last buffered lines might not be on disk yet.
        std::ofstream idx(dir / "index.txt");
        char serial[32];
        for (int i = 1; i <= 10000; ++i) {
            // Eight digits keep the serial at an even number of hex digits, which openssl demands
            // of its index. For i = 1 this gives 00010001, and for i = 10000 it gives 00012710.
            snprintf(serial, sizeof serial, "%08X", 0x10000 + i);
            // The index format is tab-separated: R for revoked, expiry, revocation time with
            // reason, serial, file name and subject.
            idx << "R\t351231000000Z\t250101000000Z,keyCompromise\t" << serial << "\tunknown\t/CN=Holder " << i << "\n";
        }
        std::ofstream(dir / "index.txt.attr") << "unique_subject = no\n";
        std::ofstream(dir / "crlnumber") << "1000\n";
        std::ofstream cfg(dir / "ca.cnf");
        cfg << "[ ca ]\ndefault_ca = bench\n[ bench ]\ndatabase = " << (dir / "index.txt").string()
            << "\ncrlnumber = " << (dir / "crlnumber").string()
            << "\ndefault_md = sha256\ndefault_crl_days = 30\ncrl_extensions = crl_ext\n"
               "[ crl_ext ]\nauthorityKeyIdentifier = keyid:always\n";
    }
    std::string out = (dir / "crl.der").string();
    int rc = vort::test::RunProgram({"openssl", "ca", "-gencrl", "-batch", "-config", (dir / "ca.cnf").string(),
                                     "-cert", (dir / "root.pem").string(), "-keyfile", (dir / "root.key").string(),
                                     "-out", (dir / "crl.pem").string()});
    // An empty result means failure to the caller; main stops the program on it. The second
    // command is needed because -gencrl writes PEM while the decoders take DER.
    if (rc != 0) return {};
    rc = vort::test::RunProgram({"openssl", "crl", "-in", (dir / "crl.pem").string(), "-outform", "DER", "-out", out});
    if (rc != 0) return {};
    std::string bytes = vort::test::ReadFileBytes(out);
    return Bytes(bytes.begin(), bytes.end());
}

// ---- SM3 and SM4 --------------------------------------------------------------------------

void GmCases() {
    // 1 MiB is exactly 65,536 blocks of 16 bytes, which the unpadded ECB case relies on.
    Bytes data = RandomBytes(1 << 20);
    unsigned char md[32];
    Run(
        "SM3 1 MiB (SM3Init/Update/Final)",
        [&] {
            sm3_context c;
            SM3Init(&c);
            SM3Update(&c, data.data(), data.size());
            SM3Final(&c, md);
            return true;
        },
        [&] { return EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sm3(), nullptr) == 1; },
        static_cast<double>(data.size()));

    unsigned char key[16], iv[16];
    RAND_bytes(key, 16);
    RAND_bytes(iv, 16);
    // CBC padding adds a whole block when the input already fills its last one, so 1,048,576 bytes
    // become 1,048,592.
    Bytes out(data.size() + 16);
    sm4_context enc;
    SM4SetEncryptKey(&enc, key);
    // Shared by the CBC and ECB encryption cases. Padding is switched off for ECB so that OpenSSL,
    // too, produces exactly as many bytes as it reads.
    auto evpCipher = [&](const EVP_CIPHER* cipher, bool pad) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        bool ok = ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    };
    Run(
        "SM4-CBC encrypt 1 MiB (SM4CbcPad)",
        [&] {
            // Passed in as the room available in out and set again for each call, because the
            // function receives its address and may change it.
            long n = static_cast<long>(out.size());
            return SM4CbcPad(enc.sk, 1, iv, data.data(), static_cast<long>(data.size()), out.data(), &n) == SM4CBC_OK;
        },
        [&] { return evpCipher(EVP_sm4_cbc(), true); }, static_cast<double>(data.size()));
    // Decryption uses the SM4 round keys in reverse order, so it needs a key schedule separate
    // from enc.
    sm4_context dec;
    SM4SetDecryptKey(&dec, key);
    Bytes cipher(data.size() + 16);
    long cipherLen = static_cast<long>(cipher.size());
    // Made once, untimed, and then decrypted by both sides. Since EVP_DecryptFinal_ex checks the
    // padding, the OpenSSL side fails if this ciphertext does not end in a valid padding block.
    SM4CbcPad(enc.sk, 1, iv, data.data(), static_cast<long>(data.size()), cipher.data(), &cipherLen);
    Run(
        "SM4-CBC decrypt 1 MiB (SM4CbcPad)",
        [&] {
            long n = static_cast<long>(out.size());
            return SM4CbcPad(dec.sk, 0, iv, cipher.data(), cipherLen, out.data(), &n) == SM4CBC_OK;
        },
        [&] {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            int n = 0, m = 0;
            bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv) == 1 &&
                      EVP_DecryptUpdate(ctx, out.data(), &n, cipher.data(), static_cast<int>(cipherLen)) == 1 &&
                      EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
            EVP_CIPHER_CTX_free(ctx);
            return ok;
        },
        static_cast<double>(data.size()));
    Run(
        "SM4-ECB encrypt 1 MiB (SM4CryptECB)",
        [&] {
            // No status is taken from this call, so the suite side of this case reports success
            // each time.
            SM4CryptECB(&enc, 1, static_cast<long>(data.size()), data.data(), out.data());
            return true;
        },
        [&] { return evpCipher(EVP_sm4_ecb(), false); }, static_cast<double>(data.size()));
}

// ---- SM2 through the software SKF token ---------------------------------------------------

void Sm2Cases(const fs::path& root) {
    using namespace skfsoft::testkit;
    const std::string name = "SM2 sign (SKF_ECCSignData)";
    // Tested before anything is set up, so a run that filters out SM2 neither loads the driver nor
    // provisions a token.
    if (!Wanted("SM2")) return;
    static Driver drv(DriverPath());
    auto ca = MakeCa(root / "sm2ca");
    // The device, application and container names given here are the ones opened below and must
    // stay in step with them.
    Holder h = Provision(root / "skfsoft", ca, "benchkey", "B0001", "APP", "C1");
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cont = nullptr;
    uint32_t left = 0;
    // The order matters: each handle is obtained from the one before, and the PIN must be verified
    // before the container's private key can sign. The || chain stops at the first failure, so no
    // later call gets a handle that was not opened.
    if (!drv.lib || h.signDer.empty() || drv.SKF_ConnectDev("benchkey", &dev) != SAR_OK ||
        drv.SKF_OpenApplication(dev, "APP", &app) != SAR_OK ||
        drv.SKF_VerifyPIN(app, USER_TYPE, "12345678", &left) != SAR_OK ||
        drv.SKF_OpenContainer(app, "C1", &cont) != SAR_OK) {
        Report({name, 0, 0, 0, true});
        return;
    }
    // Both interfaces sign a ready 32-byte value, so random bytes can take the place of an SM3
    // digest and no hashing is timed.
    Bytes e = RandomBytes(32);
    ECCSIGNATUREBLOB sig = {};
    // OpenSSL signs with a key of its own: the token does not let its private key out.
    EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // The DER form of two 32-byte integers takes at most 72 bytes: 2 for the sequence header and
    // twice 2 + 33, the 33rd byte being a leading zero.
    unsigned char der[128];
    Run(
        name, [&] { return drv.SKF_ECCSignData(cont, e.data(), 32, &sig) == SAR_OK; },
        [&] {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
            size_t n = sizeof der;
            bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, der, &n, e.data(), e.size()) > 0;
            EVP_PKEY_CTX_free(ctx);
            return ok;
        });

    // Verification of the token's signature with the certificate's key on both sides.
    drv.SKF_ECCSignData(cont, e.data(), 32, &sig);
    ECCPUBLICKEYBLOB pub = {};
    uint32_t pubLen = sizeof pub;
    X509* x = ParseX509(h.signDer);
    // This key is borrowed from x, so it must not be freed itself, and x has to live until the
    // verify case is done.
    EVP_PKEY* certKey = x ? X509_get0_pubkey(x) : nullptr;
    ECDSA_SIG* es = ECDSA_SIG_new();
    // The token's r and s fields are 64 bytes wide with the 32-byte value right-aligned, hence the
    // offset of 32. ECDSA_SIG_set0 takes over both numbers, and ECDSA_SIG_free later releases
    // them.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* sigDer = nullptr;
    int sigDerLen = i2d_ECDSA_SIG(es, &sigDer);
    // The argument 1 asks for the public key of the signing pair, matching the signing certificate
    // that certKey comes from.
    if (drv.SKF_ExportPublicKey(cont, 1, reinterpret_cast<uint8_t*>(&pub), &pubLen) != SAR_OK || !certKey ||
        sigDerLen <= 0) {
        Report({"SM2 verify (SKF_ECCVerify)", 0, 0, 0, true});
    } else {
        Run(
            "SM2 verify (SKF_ECCVerify)", [&] { return drv.SKF_ECCVerify(dev, &pub, e.data(), 32, &sig) == SAR_OK; },
            [&] {
                EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(certKey, nullptr);
                bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
                          EVP_PKEY_verify(ctx, sigDer, static_cast<size_t>(sigDerLen), e.data(), e.size()) == 1;
                EVP_PKEY_CTX_free(ctx);
                return ok;
            });
    }
    OPENSSL_free(sigDer);
    ECDSA_SIG_free(es);
    X509_free(x);
    EVP_PKEY_free(own);
    // Closed in the reverse order of opening, with the login state cleared while the application
    // handle is still valid.
    drv.SKF_CloseContainer(cont);
    drv.SKF_ClearSecureState(app);
    drv.SKF_CloseApplication(app);
    drv.SKF_DisConnectDev(dev);
}

// ---- store growth -------------------------------------------------------------------------

// n certificates with distinct serials and subjects "CN=Bench Holder <i>", signed with one P-256
// key (the store never checks signatures; a fast key keeps the set-up short).
std::vector<Bytes> MakeCertificates(int n) {
    std::vector<Bytes> out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    for (int i = 0; i < n; ++i) {
        X509* x = X509_new();
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 0x100000 + i);
        X509_NAME* name = X509_NAME_new();
        std::string cn = "Bench Holder " + std::to_string(i);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vort Bench"), -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_subject_name(x, name);
        // Issuer and subject are the same name, making each certificate self-signed with the
        // shared key.
        X509_set_issuer_name(x, name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
        X509_set_pubkey(x, key);
        // Signing comes last because the signature covers every field set above.
        X509_sign(x, key, EVP_sha256());
        unsigned char* der = nullptr;
        int len = i2d_X509(x, &der);
        out.emplace_back(der, der + len);
        OPENSSL_free(der);
        X509_NAME_free(name);
        X509_free(x);
    }
    EVP_PKEY_free(key);
    return out;
}

// f() stands before ok in the && so that it runs even when an earlier step has failed. Once false,
// ok stays false. Each step is timed over a single run, since filling the store, for one, cannot
// be repeated on the same store.
double Seconds(const std::function<bool()>& f, bool& ok) {
    auto start = std::chrono::steady_clock::now();
    ok = f() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct StoreRow {
    int n = 0;
    double fill = 0, open = 0, findSubject = 0, findHash = 0, enumerate = 0;
    bool ok = true;
};

// Needs n of at least 1 and at least n entries in certs, because the searches target certs[n - 1].
StoreRow StoreRowFor(const std::vector<Bytes>& certs, int n) {
    StoreRow row;
    row.n = n;
    // A root for each row makes its store start empty. CERT_STORE_ADD_NEW refuses duplicates and
    // the enumeration expects exactly n, so certificates left from another size would fail the
    // row.
    vort::test::ScopedMachineRoot root;
    row.fill = Seconds(
        [&] {
            // The filling step opens and closes a handle of its own, so the next step measures
            // opening a store that already holds the n certificates. The close is part of the fill
            // time.
            HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
            if (!s) return false;
            bool ok = true;
            for (int i = 0; i < n && ok; ++i)
                ok = CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, certs[i].data(),
                                                      static_cast<DWORD>(certs[i].size()), CERT_STORE_ADD_NEW, nullptr);
            CertCloseStore(s, 0);
            return ok;
        },
        row.ok);
    HCERTSTORE s = nullptr;
    row.open = Seconds([&] { return (s = CertOpenSystemStoreA(0, "MY")) != nullptr; }, row.ok);
    if (!s) {
        row.ok = false;
        return row;
    }
    // The last certificate added: a search that walks everything finds it last.
    std::string subject = "Bench Holder " + std::to_string(n - 1);
    row.findSubject = Seconds(
        [&] {
            // Each call frees the context passed in as the previous one, so the first match is
            // kept by duplicating it. The loop ends with c null, leaving only found to release.
            PCCERT_CONTEXT c = nullptr, found = nullptr;
            // Subject text matches are substrings: "Holder 1" also finds "Holder 10"; walk them all.
            while ((c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, subject.c_str(),
                                                   c)) != nullptr)
                if (!found) found = CertDuplicateCertificateContext(c);
            if (found) CertFreeCertificateContext(found);
            return found != nullptr;
        },
        row.ok);
    unsigned char sha1[20];
    // CERT_FIND_SHA1_HASH compares the SHA-1 of the whole encoded certificate, so the same digest
    // is computed here, before the timing starts.
    EVP_Digest(certs[n - 1].data(), certs[n - 1].size(), sha1, nullptr, EVP_sha1(), nullptr);
    CRYPT_HASH_BLOB hash = {20, sha1};
    row.findHash = Seconds(
        [&] {
            PCCERT_CONTEXT c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
            if (c) CertFreeCertificateContext(c);
            return c != nullptr;
        },
        row.ok);
    row.enumerate = Seconds(
        [&] {
            // CertEnumCertificatesInStore also frees the previous context, so nothing is left over
            // after the loop. Comparing with n confirms that every certificate added was
            // persisted.
            int count = 0;
            PCCERT_CONTEXT c = nullptr;
            while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) ++count;
            return count == n;
        },
        row.ok);
    CertCloseStore(s, 0);
    return row;
}

void StoreTable() {
    if (!Wanted("store") || g_storeSizes.empty()) return;
    // Only the largest set is generated; smaller rows use its first n certificates. With sizes 100
    // and 1000, the first row takes entries 0 to 99.
    int most = *std::max_element(g_storeSizes.begin(), g_storeSizes.end());
    std::vector<Bytes> certs = MakeCertificates(most);
    printf("\npersistent \"MY\" store: seconds per step\n");
    printf("%8s %12s %12s %14s %12s %12s\n", "certs", "fill 1-by-1", "open", "find subject", "find SHA-1",
           "enumerate");
    std::vector<StoreRow> rows;
    for (int n : g_storeSizes) {
        StoreRow r = StoreRowFor(certs, n);
        if (!r.ok) ++g_failures;
        printf("%8d %12.4f %12.6f %14.6f %12.6f %12.6f%s\n", r.n, r.fill, r.open, r.findSubject, r.findHash,
               r.enumerate, r.ok ? "" : "  FAILED");
        // Large sizes can take long, so each row is pushed out as soon as it has been measured.
        fflush(stdout);
        rows.push_back(r);
    }
    if (rows.size() >= 2) {
        const StoreRow& a = rows[rows.size() - 2];
        const StoreRow& b = rows.back();
        double scale = std::log(static_cast<double>(b.n) / a.n);
        // With time growing as n to the power k, this yields k from the last two rows. Going from
        // 1,000 to 10,000 certificates, 0.5 s becoming 5 s gives 1.00 (linear) and 0.5 s becoming
        // 50 s gives 2.00 (quadratic). A time of zero gives 0.00.
        auto exp = [&](double x, double y) { return (x > 0 && y > 0) ? std::log(y / x) / scale : 0.0; };
        printf("%8s %12.2f %12.2f %14.2f %12.2f %12.2f   (exponent of growth, %d to %d)\n", "exp", exp(a.fill, b.fill),
               exp(a.open, b.open), exp(a.findSubject, b.findSubject), exp(a.findHash, b.findHash),
               exp(a.enumerate, b.enumerate), a.n, b.n);
    }
}

// Empty parts and values below 1 are dropped, so "100,,0,1000" gives 100 and 1000. If nothing
// remains, StoreTable prints no table.
std::vector<int> ParseSizes(const std::string& s) {
    std::vector<int> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t comma = s.find(',', pos);
        std::string part = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!part.empty() && std::stoi(part) > 0) out.push_back(std::stoi(part));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            g_settings.blocks = 1;
            g_settings.blockSeconds = 0;
            g_storeSizes = {10, 30};
        } else if (a == "--filter" && i + 1 < argc) {
            // The ++i consumes the value. An option given last without its value fails the i + 1 <
            // argc test and ends in the usage message with status 2.
            g_filter = argv[++i];
        } else if (a == "--store-sizes" && i + 1 < argc) {
            g_storeSizes = ParseSizes(argv[++i]);
        } else {
            fprintf(stderr, "usage: vortbench [--quick] [--filter TEXT] [--store-sizes N,N,...]\n");
            return 2;
        }
    }
    // Must exist before the first certificate or key call, so that the "MY" store and key
    // containers used by the cases belong to this temporary root.
    vort::test::ScopedMachineRoot root;
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    PCCERT_CONTEXT myCert = vort::test::InstallInMy(pki.sign, "bench-sign");
    if (!myCert) {
        fprintf(stderr, "vortbench: the signing key could not be installed (error 0x%08X)\n",
                static_cast<unsigned>(GetLastError()));
        return 1;
    }
    Bytes crl = MakeCrl(pki, root.path() / "crl");
    if (crl.empty()) {
        fprintf(stderr, "vortbench: openssl ca -gencrl failed\n");
        return 1;
    }
    printf("rates are medians of %d alternating blocks of %.2f s per side; ratio = suite / OpenSSL\n",
           g_settings.blocks, g_settings.blockSeconds);
    PrintHeader();
    RsaCases(pki.sign);
    MessageCases(pki.sign, myCert);
    DecoderCases(pki.sign, crl);
    GmCases();
    Sm2Cases(root.path());
    CertFreeCertificateContext(myCert);
    StoreTable();
    return g_failures ? 1 : 0;
}
