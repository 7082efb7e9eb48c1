// A fixture for tests of the control built into the test program: a fresh machine root with the
// authority's test root in "ROOT" before the control is made (so its engine trusts the test CA),
// the control itself, certificates put into its slots, the drive folder "C:\" as pages name it,
// the error state as code and UTF-8 text, files in that folder, the wait for the worker's end,
// and the `openssl` command as the independent check. Message boxes and dialogs are answered through the UI service's script by
// the tests. UTF-8 sources only.
#pragma once

#include <QApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Transact.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/VORT_Error.h"
#include "cryptoctlCtrl.h"
#include "stdMessageBox.h"
#include "testsupport/BridgeTestSupport.h"
#include "testsupport/ComTestSupport.h"
#include "testsupport/TestPki.h"
#include "vort/ui/UiService.h"

namespace cryptoctl::test {

inline constexpr char kMd5[] = "1.2.840.113549.2.5";
inline constexpr char kSha1[] = "1.3.14.3.2.26";
inline constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
inline constexpr char kDes3[] = "1.2.840.113549.3.7";
// The unsigned attribute that carries a signature's time-stamp token.
inline constexpr char kTokenAttribute[] = "1.2.840.113549.1.9.16.2.14";
// "中文" in the system code page.
inline constexpr char kChineseGbk[] = "\xD6\xD0\xCE\xC4";

// Files read in pieces of the given size for one scope (the engine's 4 MiB otherwise).
class FilePieceScope {
public:
    explicit FilePieceScope(std::size_t bytes) { CVORT_CryptoCtrl::SetFilePieceSize(bytes); }
    ~FilePieceScope() { CVORT_CryptoCtrl::SetFilePieceSize(old_); }
    FilePieceScope(const FilePieceScope&) = delete;
    FilePieceScope& operator=(const FilePieceScope&) = delete;

private:
    std::size_t old_ = CVORT_CryptoCtrl::FilePieceSize();
};
// Sizes around a piece of 1,500 bytes and one beyond the Base64 text's blocks, and the bytes of
// such a file (a pattern that does not repeat at the piece size).
inline constexpr std::size_t kPieceTestSizes[] = {1, 1499, 1500, 1501, 3 * 1500 + 7, 200000};
inline std::string PieceTestBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 13);
    return bytes;
}
// The answers of the overwrite question.
inline constexpr int kOverwrite = IDCUSTOM1;
inline constexpr int kKeep = IDCUSTOM2;

class ControlFixture : public vort::comtest::ComTest {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }

    void SetUp() override {
        ComTest::SetUp();
        ASSERT_TRUE(vort::test::AddToRootStore(vort::test::AuthorityCa::Get().root.der));
        ASSERT_EQ(CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch_)), S_OK);
        ctl_ = static_cast<CcryptoctlCtrl*>(dispatch_);
        dir_ = root() / "drive_c";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (dispatch_ != nullptr) dispatch_->Release();
        QApplication::processEvents();
        ComTest::TearDown();
    }

    // Runs the control's thread until no worker runs (its end handed over).
    void Wait() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!ctl_->Worker()->Idle() && std::chrono::steady_clock::now() < until) {
            QApplication::processEvents();
            QThread::msleep(2);
        }
        ASSERT_TRUE(ctl_->Worker()->Idle()) << "the operation did not end";
    }

    CVORT_CryptoCtrl& E() { return *ctl_->Engine(); }
    long Code() { return ctl_->GetErrorCode(); }
    std::string Message() { return MessageOf(ctl_); }
    // The error text of a control, "" when it has none.
    static std::string MessageOf(CcryptoctlCtrl* c) {
        const char* m = c->ErrorRecord()->GetLastErrorMessage();
        return m != nullptr && c->ErrorRecord()->GetLastErrorType() != VORT_ERROR_TYPE_NONE ? vort::ui::FromAnsi(m) : "";
    }
    // Puts the certificate, linked to its key in "MY" (in the provider given), into the slot
    // (-1: "MY" only).
    void Use(const vort::test::PkiEntity& e, int slot, DWORD keySpec = AT_KEYEXCHANGE, const char* provider = nullptr,
             const char* pin = nullptr) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(e, ("ctl-" + e.label).c_str(), keySpec, provider, PROV_RSA_FULL, pin);
        ASSERT_NE(c, nullptr) << e.label << " " << GetLastError();
        Put(slot, c);
    }
    // Puts a certificate into the slot (null empties it), freeing the one there; takes the reference.
    void Put(int slot, const CERT_CONTEXT* c) {
        if (slot < 0) {
            if (c != nullptr) CertFreeCertificateContext(c);
            return;
        }
        if (E().UserCertSlots[slot] != nullptr) CertFreeCertificateContext(E().UserCertSlots[slot]);
        E().UserCertSlots[slot] = c;
    }
    // A file of the drive folder, by the name a page gives ("C:\name").
    std::string File(const std::string& name, const std::string& bytes) {
        vort::test::WriteFileBytes(dir_ / name, bytes);
        return "C:\\" + name;
    }
    std::string Read(const std::string& name) { return vort::test::ReadFileBytes(dir_ / name); }
    // The same, by its path on this system (for the openssl command).
    std::string Host(const std::string& name, const std::string& bytes) {
        vort::test::WriteFileBytes(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    // `openssl cms -verify` with the arguments, the signer's chain checked against the authority's
    // test root (any purpose: the signing certificates carry no e-mail protection usage).
    int CmsVerify(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {"cms", "-verify"});
        for (const char* a : {"-CAfile", "-purpose", "any"}) args.push_back(a);
        args.insert(args.end() - 2, Host("test-root.pem", vort::test::AuthorityCa::Get().root.Pem()));
        return Openssl(args, out);
    }
    int Openssl(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vort::test::RunProgram(argv, out);
    }

    IDispatch* dispatch_ = nullptr;
    CcryptoctlCtrl* ctl_ = nullptr;
    std::filesystem::path dir_;
};

}  // namespace cryptoctl::test
