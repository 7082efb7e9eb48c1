// Key containers and certificate stores changed by several processes at once: no change is
// lost, and a reader never sees a file short or empty.
#include <windows.h>
#include <wincrypt.h>

#include "CryptTestUtil.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/Processes.h"
#include "vort/crypt/ProviderRegistry.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <openssl/ec.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using namespace crypttest;

// In a child: 0 when both key slots of the container are there with the expected keys.
int SlotsPresent(const Bytes& sigPub, const Bytes& kxPub, bool needSig, bool needKx) {
    HCRYPTPROV p = 0;
    if (!CryptAcquireContextA(&p, "shared", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) return 5;
    int rc = 0;
    struct Want {
        DWORD spec;
        const Bytes& pub;
        bool need;
    } wants[] = {{AT_SIGNATURE, sigPub, needSig}, {AT_KEYEXCHANGE, kxPub, needKx}};
    for (const Want& w : wants) {
        if (!w.need) continue;
        HCRYPTKEY k = 0;
        if (!CryptGetUserKey(p, w.spec, &k)) {
            rc = 6;
            break;
        }
        DWORD n = 0;
        Bytes blob;
        if (CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &n)) {
            blob.resize(n);
            CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &n);
        }
        CryptDestroyKey(k);
        if (Bytes(blob.begin() + 8, blob.end()) != Bytes(w.pub.begin() + 8, w.pub.end())) {
            rc = 7;
            break;
        }
    }
    CryptReleaseContext(p, 0);
    return rc;
}

class ProcessTest : public vort::test::MachineRootTest {};

// n small certificates made by OpenSSL (one P-256 key, serials 1..n, subjects "cert <i>").
std::vector<Bytes> MakeCerts(int n, int first = 1) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    std::vector<Bytes> out;
    for (int i = first; i < first + n; ++i) {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), i);
        X509_NAME* name = X509_get_subject_name(x);
        std::string cn = "cert " + std::to_string(i);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        unsigned char* der = nullptr;
        int len = i2d_X509(x, &der);
        out.emplace_back(der, der + len);
        OPENSSL_free(der);
        X509_free(x);
    }
    EVP_PKEY_free(key);
    return out;
}

std::vector<Bytes> StoreDer(const char* name) {
    std::vector<Bytes> out;
    HCERTSTORE st = CertOpenSystemStoreA(0, name);
    if (st == nullptr) return {Bytes{0xEE}};
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(st, c)) != nullptr)
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    CertCloseStore(st, 0);
    return out;
}

bool AddTo(HCERTSTORE st, const Bytes& der, DWORD disposition = CERT_STORE_ADD_NEW) {
    return CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            disposition, nullptr) != FALSE;
}

bool DeleteFrom(HCERTSTORE st, const Bytes& der) {
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(st, c)) != nullptr)
        if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der)
            return CertDeleteCertificateFromStore(c) != FALSE;
    return false;
}

std::filesystem::path StoreFile(const std::filesystem::path& root, const std::string& upperName) {
    for (const auto& f : std::filesystem::recursive_directory_iterator(root))
        if (f.path().filename() == upperName + ".store") return f.path();
    return {};
}

TEST_F(ProcessTest, ContainerWritesFromEightProcessesAreNeverLostOrTorn) {
    Pkey sigKey = GenerateRsa(1024), kxKey = GenerateRsa(1024);
    const Bytes sigBlob = ExpectedBlob(sigKey.get(), PRIVATEKEYBLOB, CALG_RSA_SIGN);
    const Bytes kxBlob = ExpectedBlob(kxKey.get(), PRIVATEKEYBLOB, CALG_RSA_KEYX);
    const Bytes sigPub = ExpectedBlob(sigKey.get(), PUBLICKEYBLOB, CALG_RSA_SIGN);
    const Bytes kxPub = ExpectedBlob(kxKey.get(), PUBLICKEYBLOB, CALG_RSA_KEYX);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "shared", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(h, 0);

    // Half the writers store the signature key, half the exchange key, 100 times each; a slot
    // once written is never dropped by a writer of the other one. One more child reads.
    constexpr int kWriters = 8, kRounds = 100;
    std::vector<int> codes = vort::test::RunInChildren(kWriters + 1, [&](int i) {
        if (i == kWriters) {
            bool sawSig = false, sawKx = false;
            for (int n = 0; n < 300; ++n) {
                HCRYPTPROV p = 0;
                if (!CryptAcquireContextA(&p, "shared", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) return 4;
                HCRYPTKEY k = 0;
                if (CryptGetUserKey(p, AT_SIGNATURE, &k)) {
                    sawSig = true;
                    CryptDestroyKey(k);
                } else if (sawSig) {
                    return 6;
                }
                if (CryptGetUserKey(p, AT_KEYEXCHANGE, &k)) {
                    sawKx = true;
                    CryptDestroyKey(k);
                } else if (sawKx) {
                    return 6;
                }
                CryptReleaseContext(p, 0);
            }
            return 0;
        }
        const bool sig = i % 2 == 0;
        const Bytes& blob = sig ? sigBlob : kxBlob;
        for (int round = 0; round < kRounds; ++round) {
            HCRYPTPROV p = 0;
            if (!CryptAcquireContextA(&p, "shared", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) return 4;
            HCRYPTKEY k = 0;
            bool ok = CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k);
            if (ok) CryptDestroyKey(k);
            CryptReleaseContext(p, 0);
            if (!ok) return 3;
            // What this writer stored is there, whatever the others did meanwhile.
            if (int rc = SlotsPresent(sigPub, kxPub, sig, !sig)) return rc;
        }
        return 0;
    });
    EXPECT_EQ(std::vector<int>(kWriters + 1, 0), codes);
    EXPECT_EQ(0, SlotsPresent(sigPub, kxPub, true, true));
    for (const auto& e : std::filesystem::directory_iterator(vort::crypt::ProviderUserFolder(MS_ENHANCED_PROV_A)))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
}

TEST_F(ProcessTest, OfEightProgramsMakingOneContainerOneSucceeds) {
    std::vector<int> codes = vort::test::RunInChildren(8, [](int) {
        HCRYPTPROV p = 0;
        if (CryptAcquireContextA(&p, "race", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            CryptReleaseContext(p, 0);
            return 0;
        }
        return GetLastError() == static_cast<DWORD>(NTE_EXISTS) ? 1 : 9;
    });
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), 0));
    EXPECT_EQ(7, std::count(codes.begin(), codes.end(), 1));
}

TEST_F(ProcessTest, TwoProgramsAddingToMyKeepEachOthersCertificates) {
    const std::vector<Bytes> certs = MakeCerts(200);
    // Both open "MY" before either writes, as two programs started together.
    std::vector<int> codes = vort::test::RunInChildren(2, [&](int i) {
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        if (my == nullptr) return 4;
        for (int k = 0; k < 100; ++k)
            if (!AddTo(my, certs[static_cast<size_t>(2 * k + i)])) return 3;
        CertCloseStore(my, 0);
        return 0;
    });
    ASSERT_EQ(std::vector<int>(2, 0), codes);
    std::vector<Bytes> got = StoreDer("MY");
    EXPECT_EQ(200u, got.size());
    EXPECT_EQ(std::set<Bytes>(certs.begin(), certs.end()), std::set<Bytes>(got.begin(), got.end()));
}

TEST_F(ProcessTest, ADeleteInOneProgramIsKeptWhenAnotherWritesAfterwards) {
    const std::vector<Bytes> certs = MakeCerts(4);
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_TRUE(AddTo(my, certs[0]));
    ASSERT_TRUE(AddTo(my, certs[1]));
    // Another program deletes the first while this one has the store open.
    ASSERT_EQ(std::vector<int>{0}, vort::test::RunInChildren(1, [&](int) {
                  HCERTSTORE other = CertOpenSystemStoreA(0, "MY");
                  bool ok = DeleteFrom(other, certs[0]) && AddTo(other, certs[2]);
                  CertCloseStore(other, 0);
                  return ok ? 0 : 3;
              }));
    // This program's view is as it read it; its own writes merge with the file: a new
    // certificate, and a property on the one deleted meanwhile, which does not bring it back.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(my, nullptr);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(certs[0], Bytes(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded));
    std::string text = "kept?";
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(text.data())};
    EXPECT_TRUE(CertSetCertificateContextProperty(first, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    CertFreeCertificateContext(first);
    ASSERT_TRUE(AddTo(my, certs[3]));
    CertCloseStore(my, 0);
    EXPECT_EQ((std::vector<Bytes>{certs[1], certs[2], certs[3]}), StoreDer("MY"));
}

// The store file cut at any byte (a crash while appending) opens with every change written
// before the cut; the next change cuts off the torn record and carries on.
TEST_F(ProcessTest, AStoreFileCutAnywhereKeepsTheChangesBeforeTheCut) {
    const std::vector<Bytes> certs = MakeCerts(5);
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    std::vector<uint64_t> ends;                // file size after each change
    std::vector<std::vector<Bytes>> states;    // the store after each change
    std::string text = "name";
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(text.data())};
    auto note = [&]() {
        ends.push_back(std::filesystem::file_size(StoreFile(root(), "MY")));
        std::vector<Bytes> now;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(my, c)) != nullptr)
            now.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        states.push_back(now);
    };
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(AddTo(my, certs[static_cast<size_t>(i)]));
        note();
    }
    ASSERT_TRUE(DeleteFrom(my, certs[1]));
    note();
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr);
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    CertFreeCertificateContext(c);
    note();
    CertCloseStore(my, 0);
    const std::filesystem::path file = StoreFile(root(), "MY");
    std::string whole;
    {
        std::ifstream in(file, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(ends.back(), whole.size());
    auto put = [&](size_t n) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(whole.data(), static_cast<std::streamsize>(n));
    };
    for (size_t cut = 32; cut <= whole.size(); ++cut) {  // from the whole header on
        size_t k = 0;
        while (k < ends.size() && ends[k] <= cut) ++k;
        put(cut);
        const std::vector<Bytes> expect = k == 0 ? std::vector<Bytes>{} : states[k - 1];
        ASSERT_EQ(expect, StoreDer("MY")) << "cut at " << cut;
        // Inside a record and at a boundary: the next change follows the last whole record.
        if (cut == ends[2] + 7 || cut == ends[3]) {
            HCERTSTORE again = CertOpenSystemStoreA(0, "MY");
            ASSERT_TRUE(AddTo(again, certs[4]));
            CertCloseStore(again, 0);
            std::vector<Bytes> more = expect;
            more.push_back(certs[4]);
            EXPECT_EQ(more, StoreDer("MY")) << "cut at " << cut;
        }
    }
    // Whole again: the property written last is there.
    put(whole.size());
    my = CertOpenSystemStoreA(0, "MY");
    c = CertEnumCertificatesInStore(my, nullptr);
    ASSERT_NE(nullptr, c);
    char name[16] = {};
    DWORD n = sizeof name;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, name, &n));
    EXPECT_EQ(text, std::string(name, n));
    CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
}

// Another program compacts the file between two changes of this one: the file is new (another
// inode) and at least as long as the one this program knew, with other records before its end.
// The next change reads it afresh, and both programs' certificates stay.
TEST_F(ProcessTest, AFileCompactedByAnotherProgramBetweenTwoChangesIsReadAfresh) {
    const std::vector<Bytes> certs = MakeCerts(6);
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_TRUE(AddTo(my, certs[0]));
    ASSERT_TRUE(AddTo(my, certs[1]));
    ASSERT_TRUE(DeleteFrom(my, certs[1]));  // dead records that a compaction drops
    const std::filesystem::path file = StoreFile(root(), "MY");
    struct stat known {};
    ASSERT_EQ(0, ::stat(file.c_str(), &known));
    ASSERT_EQ(std::vector<int>{0}, vort::test::RunInChildren(1, [&](int) {
                  HCERTSTORE other = CertOpenSystemStoreA(0, "MY");
                  if (other == nullptr || !AddTo(other, certs[2]) || !AddTo(other, certs[3])) return 3;
                  // Churn until the dead records are compacted once.
                  for (int round = 0; round < 200; ++round) {
                      if (!AddTo(other, certs[4]) || !DeleteFrom(other, certs[4])) return 4;
                      struct stat now {};
                      if (::stat(file.c_str(), &now) != 0) return 5;
                      if (now.st_ino != known.st_ino) {
                          CertCloseStore(other, 0);
                          return 0;
                      }
                  }
                  return 6;
              }));
    struct stat compacted {};
    ASSERT_EQ(0, ::stat(file.c_str(), &compacted));
    ASSERT_NE(known.st_ino, compacted.st_ino);
    ASSERT_GE(compacted.st_size, known.st_size);

    EXPECT_TRUE(AddTo(my, certs[5])) << std::hex << GetLastError();
    CertCloseStore(my, 0);
    EXPECT_EQ((std::vector<Bytes>{certs[0], certs[2], certs[3], certs[5]}), StoreDer("MY"));
}

// The file id in a store file's header (bytes 16 to 31 of the current layout).
std::string FileIdOf(const std::filesystem::path& file) { return vort::test::ReadFileBytes(file).substr(16, 16); }

uint32_t VersionOf(const std::filesystem::path& file) {
    const std::string b = vort::test::ReadFileBytes(file);
    if (b.size() < 8) return 0;
    return static_cast<uint8_t>(b[4]) | (static_cast<uint8_t>(b[5]) << 8) | (static_cast<uint8_t>(b[6]) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b[7])) << 24);
}

// What a file system may do by itself, made certain: the file at `file` takes the inode of
// `held` (a second link kept to the file a handle read), with the contents the file has now.
void GiveBackInode(const std::filesystem::path& file, const std::filesystem::path& held) {
    vort::test::WriteFileBytes(held, vort::test::ReadFileBytes(file));
    std::filesystem::rename(held, file);
}

// A child that changes "MY" until its file has been compacted (rewritten under a new file id):
// it adds `keep` and churns `churn`. 0 when done.
int AddAndCompact(const std::filesystem::path& file, const std::vector<Bytes>& keep, const Bytes& churn) {
    const std::string before = FileIdOf(file);
    HCERTSTORE st = CertOpenSystemStoreA(0, "MY");
    if (st == nullptr) return 3;
    for (const Bytes& der : keep)
        if (!AddTo(st, der)) return 4;
    for (int round = 0; round < 200; ++round) {
        if (!AddTo(st, churn) || !DeleteFrom(st, churn)) return 5;
        if (FileIdOf(file) != before) {
            CertCloseStore(st, 0);
            return 0;
        }
    }
    return 6;
}

// Two programs compact the store one after the other while this one holds it open, idle; the
// file then has the inode this program read (as when the file system gives a freed inode number
// to the second new file) and is longer than the end this program knows, with other records
// before that end. Only the file id tells it is another file: the next change reads it afresh,
// and every certificate is there exactly once.
TEST_F(ProcessTest, AnIdleHandleTellsAFileOfTheSameInodeByItsId) {
    const std::vector<Bytes> certs = MakeCerts(11);
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_TRUE(AddTo(my, certs[0]));
    ASSERT_TRUE(AddTo(my, certs[1]));
    ASSERT_TRUE(DeleteFrom(my, certs[1]));  // records that a compaction drops, so later ones move
    ASSERT_TRUE(AddTo(my, certs[2]));
    const std::filesystem::path file = StoreFile(root(), "MY");
    const std::filesystem::path held = file.parent_path() / "held";
    ASSERT_EQ(4u, VersionOf(file));
    const std::string knownId = FileIdOf(file);
    struct stat known {};
    ASSERT_EQ(0, ::stat(file.c_str(), &known));
    std::filesystem::create_hard_link(file, held);

    std::vector<std::string> ids = {knownId};
    for (int program = 0; program < 2; ++program) {
        const std::vector<Bytes> keep(certs.begin() + 3 + 3 * program, certs.begin() + 6 + 3 * program);
        ASSERT_EQ(std::vector<int>{0},
                  vort::test::RunInChildren(1, [&](int) { return AddAndCompact(file, keep, certs[10]); }))
            << "program " << program;
        ids.push_back(FileIdOf(file));
    }
    GiveBackInode(file, held);
    struct stat now {};
    ASSERT_EQ(0, ::stat(file.c_str(), &now));
    ASSERT_EQ(known.st_dev, now.st_dev);
    ASSERT_EQ(known.st_ino, now.st_ino);
    ASSERT_GT(now.st_size, known.st_size);
    EXPECT_EQ(3u, std::set<std::string>(ids.begin(), ids.end()).size()) << "each compaction writes a new id";
    EXPECT_EQ(ids.back(), FileIdOf(file));

    EXPECT_TRUE(AddTo(my, certs[9])) << std::hex << GetLastError();
    // This program's view: what it read and its own change; the file: every program's, once each.
    PCCERT_CONTEXT c = nullptr;
    std::vector<Bytes> view;
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr)
        view.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    EXPECT_EQ((std::vector<Bytes>{certs[0], certs[2], certs[9]}), view);
    CertCloseStore(my, 0);
    const std::vector<Bytes> all = {certs[0], certs[2], certs[3], certs[4], certs[5],
                                    certs[6], certs[7], certs[8], certs[9]};
    EXPECT_EQ(all, StoreDer("MY"));
    EXPECT_EQ(ids.back(), FileIdOf(file)) << "an append keeps the id";
}

// A store file of the layout before file ids (version 2, written here by hand) opens; the first
// change rewrites it in the current layout with an id; a program that read the old file knows no
// id and reads the file afresh before its own change, even when the new file has the old inode.
TEST_F(ProcessTest, AFileWithoutIdIsReadAfreshAndUpgradedOnItsNextChange) {
    const std::vector<Bytes> certs = MakeCerts(4);
    auto le = [](std::string& out, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::string v2 = "VCST";
    le(v2, 2, 4);  // version
    le(v2, 2, 8);  // highest number given
    for (uint64_t number = 1; number <= 2; ++number) {
        const Bytes& der = certs[number - 1];
        std::string put;  // number, certificate, no properties
        le(put, number, 8);
        le(put, der.size(), 4);
        put.append(der.begin(), der.end());
        le(put, 0, 4);
        uint32_t h = 2166136261u;
        h = (h ^ 1u) * 16777619u;
        for (char c : put) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
        v2 += "R\x01";
        le(v2, put.size(), 4);
        v2 += put;
        le(v2, h, 4);
    }
    HCERTSTORE probe = CertOpenSystemStoreA(0, "Scratch");  // the stores folder
    ASSERT_TRUE(AddTo(probe, certs[3]));
    CertCloseStore(probe, 0);
    const std::filesystem::path file = StoreFile(root(), "SCRATCH").parent_path() / "MY.store";
    vort::test::WriteFileBytes(file, v2);

    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, my);
    const std::filesystem::path held = file.parent_path() / "held";
    std::filesystem::create_hard_link(file, held);
    struct stat known {};
    ASSERT_EQ(0, ::stat(file.c_str(), &known));
    // Another program's change upgrades the file.
    ASSERT_EQ(std::vector<int>{0}, vort::test::RunInChildren(1, [&](int) {
                  HCERTSTORE other = CertOpenSystemStoreA(0, "MY");
                  const bool ok = other != nullptr && AddTo(other, certs[2]);
                  CertCloseStore(other, 0);
                  return ok ? 0 : 3;
              }));
    ASSERT_EQ(4u, VersionOf(file));
    const std::string id = FileIdOf(file);
    EXPECT_NE(std::string(16, '\0'), id);
    GiveBackInode(file, held);
    struct stat now {};
    ASSERT_EQ(0, ::stat(file.c_str(), &now));
    ASSERT_EQ(known.st_ino, now.st_ino);
    ASSERT_GT(now.st_size, known.st_size);

    // This program still has the old file's view; its change merges with the new file.
    ASSERT_TRUE(DeleteFrom(my, certs[0])) << std::hex << GetLastError();
    ASSERT_TRUE(AddTo(my, certs[3])) << std::hex << GetLastError();
    CertCloseStore(my, 0);
    EXPECT_EQ((std::vector<Bytes>{certs[1], certs[2], certs[3]}), StoreDer("MY"));
    EXPECT_EQ(4u, VersionOf(file));
    EXPECT_EQ(id, FileIdOf(file)) << "appended to, not rewritten";
}

// An append cut short by the file size limit (SIGXFSZ ignored, so the write fails with EFBIG
// after part of the record is down) fails the change, undoes it in the store and leaves the
// file as it was: it loads, without that certificate.
TEST_F(ProcessTest, AnAppendCutShortFailsTheChangeAndLeavesTheFileAsItWas) {
    const std::vector<Bytes> certs = MakeCerts(3);
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_TRUE(AddTo(my, certs[0]));
    ASSERT_TRUE(AddTo(my, certs[1]));
    CertCloseStore(my, 0);
    const std::filesystem::path file = StoreFile(root(), "MY");
    std::string before;
    {
        std::ifstream in(file, std::ios::binary);
        before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(std::vector<int>{0}, vort::test::RunInChildren(1, [&](int) {
                  HCERTSTORE other = CertOpenSystemStoreA(0, "MY");
                  if (other == nullptr) return 3;
                  ::signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{static_cast<rlim_t>(before.size() + 10), static_cast<rlim_t>(before.size() + 10)};
                  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
                  if (AddTo(other, certs[2])) return 5;
                  if (GetLastError() != static_cast<DWORD>(ERROR_GEN_FAILURE)) return 6;
                  int count = 0;
                  PCCERT_CONTEXT c = nullptr;
                  while ((c = CertEnumCertificatesInStore(other, c)) != nullptr) ++count;
                  CertCloseStore(other, 0);
                  return count == 2 ? 0 : 7;
              }));
    std::string after;
    {
        std::ifstream in(file, std::ios::binary);
        after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(before.size(), after.size()) << "the part written is cut off again";
    EXPECT_TRUE(before == after);
    EXPECT_EQ((std::vector<Bytes>{certs[0], certs[1]}), StoreDer("MY"));
}

TEST_F(ProcessTest, DeadRecordsAreCompactedAndOldFilesStillOpen) {
    const std::vector<Bytes> certs = MakeCerts(3);
    HCERTSTORE st = CertOpenSystemStoreA(0, "Churn");
    ASSERT_TRUE(AddTo(st, certs[0]));
    const uint64_t one = std::filesystem::file_size(StoreFile(root(), "CHURN"));
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(AddTo(st, certs[1]));
        ASSERT_TRUE(DeleteFrom(st, certs[1]));
    }
    CertCloseStore(st, 0);
    EXPECT_EQ(std::vector<Bytes>{certs[0]}, StoreDer("CHURN"));
    // 400 changes leave a file of a few dozen records at most.
    EXPECT_LT(std::filesystem::file_size(StoreFile(root(), "CHURN")), one * 70);

    // A store file of the first layout (a count, then the certificates) opens and takes changes.
    std::string v1 = "VCST";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) v1.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(1);
    u32(2);
    for (int i = 0; i < 2; ++i) {
        u32(static_cast<uint32_t>(certs[static_cast<size_t>(i)].size()));
        v1.append(certs[static_cast<size_t>(i)].begin(), certs[static_cast<size_t>(i)].end());
        u32(0);
    }
    const std::filesystem::path old = StoreFile(root(), "CHURN").parent_path() / "OLD.store";
    {
        std::ofstream out(old, std::ios::binary);
        out << v1;
    }
    EXPECT_EQ((std::vector<Bytes>{certs[0], certs[1]}), StoreDer("Old"));
    st = CertOpenSystemStoreA(0, "Old");
    ASSERT_TRUE(DeleteFrom(st, certs[0]));
    ASSERT_TRUE(AddTo(st, certs[2]));
    CertCloseStore(st, 0);
    EXPECT_EQ((std::vector<Bytes>{certs[1], certs[2]}), StoreDer("Old"));
}

}  // namespace
