// The control's asynchronous worker, driven as a page drives it: with AsyncOper set the file
// methods return at once and the operation runs on the worker thread; the test thread is the
// control's thread and runs its event loop until the worker has handed over its end. OpenSSL is
// the check of what is signed and enveloped; the direct form of each method, run on the same
// inputs, is the check of files, codes and texts. A loopback time-stamp server whose answer is held
// back until the test lets it go keeps an operation running for as long as a test needs.
#include <QApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ControlFixture.h"
#include "ControlTestUtil.h"
#include "Transact.h"
#include "qt/RunWaitWnd.h"
#include "qt/ThreadBridge.h"
#include "testsupport/ScriptedHttpServer.h"
#include "testsupport/TestTsa.h"

namespace {

namespace fs = std::filesystem;
using namespace cryptoctl::test;
using vort::test::AuthorityCa;
using vort::test::PkiEntity;
using vort::test::ScriptedHttpServer;
using vort::test::ScriptedRequest;
using vort::test::TestPki;
using vort::test::TestTsa;
using vort::ui::ScriptedUiScope;

// BusyBoxes compares this text byte for byte with the recorded box, so it must stay equal to the
// control's own wording.
constexpr char kBusyText[] = "异步工作线程已经启动，请等待...";

// A time-stamp server whose replies wait until Open (or until it stops).
class HeldTsa {
public:
    // The handler uses members declared after server_. That works because the server is not
    // started in the constructor, so they exist before a request can come in.
    HeldTsa() : server_([this](const ScriptedRequest& r, ScriptedHttpServer::Conn& c) { Handle(r, c); }) {}
    ~HeldTsa() {
        // Open comes before Stop because a Handle blocked on open_ has no other way to finish.
        // Stop is called here in the body because m_ and cv_ are destroyed before server_, and a
        // handler still running would use them.
        Open();
        server_.Stop();
    }
    bool Start() { return server_.Start(); }
    std::string Url() const { return server_.Url("/tsa"); }
    void Open() {
        std::lock_guard<std::mutex> hold(m_);
        // The flag changes under the mutex that Handle holds while testing it, so the wake-up
        // cannot fall between that test and the wait.
        open_ = true;
        cv_.notify_all();
    }
    // Waits until a request has arrived (false after a minute without one).
    bool WaitAsked() {
        std::unique_lock<std::mutex> hold(m_);
        // One condition variable serves both waits, so an Open can wake this one as well; the
        // predicate sends it back to sleep until a request has come.
        return cv_.wait_for(hold, std::chrono::minutes(1), [&] { return asked_; });
    }
    // Holds the next reply back again, until the next Open.
    void Hold() {
        std::lock_guard<std::mutex> hold(m_);
        open_ = false;
        // Clearing asked_ matters as much as clearing open_: otherwise the next WaitAsked would
        // return at once for the previous request. Call Hold between operations, since one whose
        // reply is still waiting would be held again.
        asked_ = false;
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> hold(m_);
        return open_;
    }

private:
    void Handle(const ScriptedRequest& req, ScriptedHttpServer::Conn& conn) {
        {
            // The lock lives in a block of its own, so the reply is built and written without it
            // and Open, Hold and IsOpen are not blocked meanwhile.
            std::unique_lock<std::mutex> hold(m_);
            // The arrival is announced before the wait. Once WaitAsked returns true, the operation
            // is therefore in the middle of its request and cannot end until Open is called.
            asked_ = true;
            cv_.notify_all();
            cv_.wait(hold, [&] { return open_; });
        }
        const std::vector<uint8_t> body = TestTsa::Respond(req.body, vort::test::TsaCertificates::Get().tsa);
        // The body is binary and may contain zero bytes, so its length goes into the header and
        // the body follows in a write of its own.
        conn.Write("HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
        conn.Write(body);
    }

    ScriptedHttpServer server_;
    // Guards open_ and asked_, which the test thread, helper threads and the server's handler
    // share.
    std::mutex m_;
    std::condition_variable cv_;
    // Starts closed, so the first request is held without a call to Hold.
    bool open_ = false;
    bool asked_ = false;
};

// Sets up the control with a signing and an encryption certificate and a time-stamp server that
// answers at once, and adds the OpenSSL checks. Tests that need an operation to stay running bring
// a HeldTsa of their own and point the engine at it.
class ControlAsyncTest : public ControlFixture {
protected:
    void SetUp() override {
        // A fatal failure in the base set-up does not leave this function by itself; without the
        // wrapper the lines below would go on with a fixture that is not ready.
        ASSERT_NO_FATAL_FAILURE(ControlFixture::SetUp());
        ASSERT_TRUE(TrustTestTsa());
        Use(AuthorityCa::Get().sign, 0, AT_SIGNATURE);
        Use(AuthorityCa::Get().enc, 1, AT_KEYEXCHANGE);
        ASSERT_TRUE(tsa_.Start());
        // Kept for comparison with the thread ids that the dialog records and the control report,
        // which is how the tests prove that boxes and completions stay off the worker.
        main_ = std::this_thread::get_id();
    }
    void TearDown() override {
        tsa_.Stop();
        ControlFixture::TearDown();
    }

    bool Exists(const std::string& name) { return fs::exists(dir_ / name); }
    // Removing a file that does not exist is no error, so tests call this without looking first.
    void Remove(const std::string& name) { fs::remove(dir_ / name); }

    // The content of a DER signed message once `openssl cms -verify` has checked it; "FAILED" else.
    std::string OpensslVerify(const std::string& der) {
        std::string out;
        // The -binary option keeps OpenSSL from translating line ends, so the result can be
        // compared byte for byte with the source file.
        if (CmsVerify({"-binary", "-inform", "DER", "-in", Host("v.p7", der)}, &out) != 0)
            return "FAILED";
        return out;
    }
    // The content of a DER envelope opened by `openssl cms -decrypt` with the encryption key.
    std::string OpensslDecrypt(const std::string& der) {
        const PkiEntity& enc = AuthorityCa::Get().enc;
        std::string out;
        // The message goes through a host file, and the certificate given with -recip selects the
        // recipient entry that the key is to open.
        if (Openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", Host("d.p7", der), "-recip",
                     Host("enc.pem", enc.Pem()), "-inkey", Host("enc.key", enc.KeyPem())},
                    &out) != 0)
            return "FAILED";
        return out;
    }
    std::string CmsPrint(const std::string& der) {
        std::string out;
        // The exit code is not looked at, and a failed print simply lacks the words searched for.
        // The test that expects a word to be absent therefore also expects another one to be
        // present.
        Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", Host("p.p7", der)}, &out);
        return out;
    }
    // The busy boxes among the dialogs shown.
    static int BusyBoxes(const ScriptedUiScope& ui, std::thread::id thread) {
        // A box counts when its kind, text, caption and thread all match, so a busy box shown on
        // the worker thread would be missed here and fail the test.
        int n = 0;
        for (const auto& r : ui.Shown())
            if (r.kind == vort::ui::kMessageBox && r.text == kBusyText && r.caption == "控件警告" && r.thread == thread) ++n;
        return n;
    }
    std::string PageCall(const char16_t* name, WORD flags, std::vector<VARIANT> args) {
        // The qualified name is needed: the member hides the free function, and an unqualified
        // call would look for a member that takes dispatch_ as well.
        return cryptoctl::test::PageCall(dispatch_, name, flags, std::move(args));
    }

    TestTsa tsa_;
    std::thread::id main_;
};

// ---- One operation ----------------------------------------------------------------------------------

TEST_F(ControlAsyncTest, SignFileExReturnsAtOnceAndTheEndGivesTheBase64LengthAndADerFile) {
    // The Chinese part brings bytes above 0x7F into the content, so a conversion slipped into the
    // file path would show.
    const std::string content = std::string("asynchronous ") + kChineseGbk;
    const std::string src = File("src.txt", content);
    ctl_->SetAsyncOper(TRUE);
    ScriptedUiScope ui;
    EXPECT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 0, "")), "") << "an empty text at once";
    // This holds however fast the worker is, because its end reaches the control through the event
    // loop, which does not run before Wait.
    EXPECT_EQ(ctl_->ReadDataLength(), 0) << "nothing before the end";
    Wait();
    EXPECT_EQ(Code(), 0) << Message();
    const std::string der = Read("out.p7");
    EXPECT_EQ(OpensslVerify(der), content) << "DER with OutputDataType 0";
    std::string b64;
    ASSERT_TRUE(CVORT_CryptoCtrl::Base64Encode(reinterpret_cast<const unsigned char*>(der.data()),
                                               static_cast<std::uint32_t>(der.size()), b64));
    // The length is that of the Base64 text even though the file holds DER. A DER message of 1500
    // bytes would thus be reported as 2000.
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(b64.size())) << "the Base64 text's length";
    EXPECT_EQ(ctl_->TransactEndThread(), main_) << "WM_USER + 1 handled on the control's thread";
    EXPECT_EQ(ctl_->StatusWindow(), nullptr) << "the wait window is closed";
    EXPECT_EQ(ctl_->StatusCloseThread(), main_) << "by the control's thread";
    EXPECT_TRUE(ui.Shown().empty());

    // OutputDataType 1: a Base64 file, the same length.
    ctl_->SetOutputDataType(1);
    EXPECT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\out.b64", kSha1, 1, 0, "")), "");
    Wait();
    EXPECT_EQ(OpensslVerify(Unb64(Read("out.b64"))), content);
    // Now the file itself is the Base64 text, so its size and the reported length must agree
    // directly.
    EXPECT_EQ(ctl_->ReadDataLength(), static_cast<long>(Read("out.b64").size()));
}

// ---- The fourteen methods beside their direct forms ----------------------------------------------

// The inputs of the table: a source file and messages made from it by the direct forms.
struct Inputs {
    // The signed, enveloped and signed-and-enveloped messages come twice, as a file path and as
    // the Base64 text the direct form returned, because some methods read a file and others take
    // the text.
    std::string src, signedFile, signedText, envFile, envText, seFile, seText, symFile, b64File, random;
};

// How a row's output is judged. Bytes suits operations that give the same output for the same
// input. Envelopes carry a fresh random key, so two runs differ and the content recovered by
// OpenSSL is compared instead.
enum class Check { Bytes, Signed, Enveloped, SignedEnveloped, NoFile };

// One method of the table. The same call runs in both modes, so a new method needs just a row
// here, provided its result can be given as text.
struct Row {
    const char* method;
    bool number;  // returns a number (0 or -6008 at once)
    bool textInput;  // the input is a Base64 or data text, not a file
    std::function<std::string(CcryptoctlCtrl*, const std::string& input, const std::string& out)> call;
    // A pointer to a member, because the table is built without an Inputs object; the test applies
    // it to its own inputs with in.*r.good.
    std::string Inputs::*good;
    Check check;
    bool keepsLength;  // the operation keeps a result length
};

// Gives number methods the same result type as text methods, so one call signature fits the whole
// table.
std::string N(long v) { return std::to_string(v); }

// The time-stamp lambda copies url. The caller passes a temporary inside a range-for header, and a
// reference to it could be dangling by the time the row is called in the loop body.
std::vector<Row> Rows(const std::string& url) {
    return {
        {"SignFileEx", false, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->SignFileEx(in.c_str(), out.c_str(), kSha1, 1, 0, "")); }, &Inputs::src, Check::Signed, true},
        {"VerifySignFileEx", false, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->VerifySignFileEx(in.c_str(), out.c_str(), -1)); }, &Inputs::signedFile, Check::Bytes, true},
        {"VerifySignDataToFile", false, true, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->VerifySignDataToFile(in.c_str(), out.c_str(), -1)); }, &Inputs::signedText, Check::Bytes, true},
        {"EncryptFileEx", false, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->EncryptFileEx(in.c_str(), out.c_str(), 1, kDes3)); }, &Inputs::src, Check::Enveloped, true},
        {"DecryptFile", false, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->DecryptFile(in.c_str(), out.c_str())); }, &Inputs::envFile, Check::Bytes, true},
        {"DecryptDataToFile", false, true, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->DecryptDataToFile(in.c_str(), out.c_str())); }, &Inputs::envText, Check::Bytes, true},
        {"SignEncFileEx", false, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->SignEncFileEx(in.c_str(), out.c_str(), 1, kSha1, kDes3, 1, 0, "")); }, &Inputs::src,
         Check::SignedEnveloped, true},
        {"VfyDecFileEx", false, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->VfyDecFileEx(in.c_str(), out.c_str(), -1)); }, &Inputs::seFile, Check::Bytes, true},
        {"VfyDecDataToFileEx", false, true, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return Text(c->VfyDecDataToFileEx(in.c_str(), out.c_str(), -1)); }, &Inputs::seText, Check::Bytes, true},
        {"SymEncryptFile", true, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             // Comparing bytes works for encryption here because both runs use the cipher state
             // set by the same SymCipherInit call.
             return N(c->SymEncryptFile(in.c_str(), out.c_str())); }, &Inputs::src, Check::Bytes, true},
        {"SymDecryptFile", true, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return N(c->SymDecryptFile(in.c_str(), out.c_str())); }, &Inputs::symFile, Check::Bytes, true},
        {"RequestTimeStamp", true, true, [url](CcryptoctlCtrl* c, auto& in, auto&) {
             // The second argument is data, not a file name, so the path text itself is what gets
             // stamped. There is no output file, and the output parameter stays unnamed.
             return N(c->RequestTimeStamp(url.c_str(), in.c_str(), kSha1)); }, &Inputs::src, Check::NoFile, false},
        {"BinToBase64File", true, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return N(c->BinToBase64File(in.c_str(), out.c_str())); }, &Inputs::src, Check::Bytes, false},
        {"Base64ToBinFile", true, false, [](CcryptoctlCtrl* c, auto& in, auto& out) {
             return N(c->Base64ToBinFile(in.c_str(), out.c_str())); }, &Inputs::b64File, Check::Bytes, false},
    };
}

TEST_F(ControlAsyncTest, EachMethodWritesWhatItsDirectFormWritesAndLeavesItsCode) {
    const std::string content = std::string("table content ") + kChineseGbk;
    Inputs in;
    in.src = File("src.txt", content);
    // Called once, before both the preparation and the table, so that the symmetric rows find a
    // cipher and use the same one in both modes.
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0) << Message();
    // The messages, made by the direct forms.
    in.signedFile = "C:\\signed.p7";
    // AsyncOper has not been set in this test yet, so the call runs directly and both the file and
    // the returned text are ready on the next line.
    in.signedText = Text(ctl_->SignFileEx(in.src.c_str(), in.signedFile.c_str(), kSha1, 1, 0, ""));
    in.envFile = "C:\\env.p7";
    in.envText = Text(ctl_->EncryptFileEx(in.src.c_str(), in.envFile.c_str(), 1, kDes3));
    in.seFile = "C:\\se.p7";
    in.seText = Text(ctl_->SignEncFileEx(in.src.c_str(), in.seFile.c_str(), 1, kSha1, kDes3, 1, 0, ""));
    in.symFile = "C:\\sym.bin";
    ASSERT_EQ(ctl_->SymEncryptFile(in.src.c_str(), in.symFile.c_str()), 0) << Message();
    in.b64File = "C:\\src.b64";
    ASSERT_EQ(ctl_->BinToBase64File(in.src.c_str(), in.b64File.c_str()), 0) << Message();
    // An empty text would quietly turn the good input of its row into the empty-input variant, so
    // the test stops here instead.
    ASSERT_FALSE(in.signedText.empty() || in.envText.empty() || in.seText.empty()) << Message();
    // The fixed seed gives the same noise in every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    in.random = File("random.bin", noise);

    ScriptedUiScope ui;  // the file dialog of an empty path is cancelled
    // Chooses the input for a row. The function sees the row because a text method needs a bad
    // text where a file method needs a bad path.
    struct Variant {
        const char* why;
        std::function<std::string(const Row&)> input;
    };
    // For text methods the random bytes pass through c_str, so the method sees them up to the
    // first zero byte, at most 40 of them.
    const std::vector<Variant> variants = {
        {"good input", [&](const Row& r) { return in.*r.good; }},
        {"empty path or text", [&](const Row&) { return std::string(); }},
        {"missing file", [&](const Row& r) { return r.textInput ? std::string("@@not base64@@") : "C:\\missing.bin"; }},
        {"random bytes", [&](const Row& r) { return r.textInput ? noise.substr(0, 40) : in.random; }},
    };
    for (const Row& row : Rows(tsa_.Url())) {
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::string(row.method) + ", " + v.why);
            const std::string input = v.input(row);
            ctl_->SetAsyncOper(FALSE);
            // Both runs start without an output file. A file left by the previous run would bring
            // up the overwrite question and would also make a failed run look as if it had written
            // something.
            Remove("out.bin");
            const std::string direct = row.call(ctl_, input, "C:\\out.bin");
            // Code, message, length and file are taken now, because the asynchronous run below
            // replaces them with its own.
            const long directCode = Code();
            const std::string directMessage = Message();
            const long directLength = ctl_->ReadDataLength();
            const bool directFile = Exists("out.bin");
            const std::string directBytes = directFile ? Read("out.bin") : "";
            Remove("out.bin");

            // An empty argument fails before the hand-over, as in the direct form.
            const bool early = input.empty();
            // Taken before the start because an early failure never reaches the worker and must
            // leave the earlier length alone.
            const long before = ctl_->ReadDataLength();
            ctl_->SetAsyncOper(TRUE);
            // Text methods give an empty text in every variant. For number methods the empty path
            // returns the direct form's code at once, while a missing file still returns 0 and its
            // error appears only after Wait.
            EXPECT_EQ(row.call(ctl_, input, "C:\\out.bin"), !row.number ? "" : early ? N(directCode) : "0")
                << "the start's result";
            Wait();
            EXPECT_EQ(Code(), directCode) << Message();
            EXPECT_EQ(Message(), directMessage);
            // Fatal, because the next line reads the file that the direct form is known to have
            // written.
            ASSERT_EQ(Exists("out.bin"), directFile);
            const std::string bytes = directFile ? Read("out.bin") : "";
            if (directCode != 0) {
                // An operation that failed on the worker resets the length to 0; one refused
                // before the hand-over keeps the value from before.
                EXPECT_EQ(ctl_->ReadDataLength(), early ? before : 0) << "a failed operation keeps no result";
                EXPECT_FALSE(directFile) << "no output from bad input";
                continue;
            }
            // Operations without a result must report 0 here, whatever length the direct run
            // before them left behind.
            EXPECT_EQ(ctl_->ReadDataLength(), row.keepsLength ? directLength : 0);
            switch (row.check) {
                case Check::Bytes: EXPECT_EQ(bytes, directBytes); break;
                // What was signed or enveloped: the input file's bytes, by OpenSSL, for both forms.
                case Check::Signed:
                    // Read takes names below the drive folder, so substr(3) drops the drive
                    // prefix: C:\src.txt becomes src.txt.
                    EXPECT_EQ(OpensslVerify(bytes), Read(input.substr(3)));
                    EXPECT_EQ(OpensslVerify(directBytes), Read(input.substr(3)));
                    break;
                case Check::Enveloped:
                    EXPECT_EQ(OpensslDecrypt(bytes), Read(input.substr(3)));
                    EXPECT_EQ(OpensslDecrypt(directBytes), Read(input.substr(3)));
                    break;
                case Check::SignedEnveloped:
                    // The signed message lies inside the envelope, so decryption comes first and
                    // its output is what gets verified.
                    EXPECT_EQ(OpensslVerify(OpensslDecrypt(bytes)), Read(input.substr(3)));
                    EXPECT_EQ(OpensslVerify(OpensslDecrypt(directBytes)), Read(input.substr(3)));
                    break;
                case Check::NoFile: EXPECT_FALSE(directFile); break;
            }
        }
    }
    // The control is still usable.
    ctl_->SetAsyncOper(FALSE);
    // A direct call after the whole table shows that neither the failures nor the worker left the
    // control locked or in asynchronous mode.
    EXPECT_EQ(Text(ctl_->HashData("abc", kSha1)), B64(Digest(EVP_sha1(), "abc")));
}

TEST_F(ControlAsyncTest, AnUnreadableInputIsRecordedWithTheDirectFormsText) {
    ctl_->SetAsyncOper(TRUE);
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0);
    // An existing file without content must be reported like a file that cannot be read; the last
    // case, with a missing path, expects the same text as the first.
    const std::string empty = File("empty.bin", "");
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    // The results of the calls are dropped, since at the start they do not yet tell of the
    // failure; code and message are checked after Wait.
    const std::vector<Case> cases = {
        {[&] { Text(ctl_->SignFileEx(empty.c_str(), "C:\\o.p7", kSha1, 1, 0, "")); }, "读取原文文件数据失败"},
        {[&] { Text(ctl_->VerifySignFileEx(empty.c_str(), "C:\\o.txt", -1)); }, "读取签名文件数据失败"},
        {[&] { Text(ctl_->DecryptFile(empty.c_str(), "C:\\o.txt")); }, "读取加密文件数据失败"},
        {[&] { ctl_->SymDecryptFile(empty.c_str(), "C:\\o.txt"); }, "读取密文文件数据失败"},
        {[&] { Text(ctl_->SignFileEx("C:\\nothing.txt", "C:\\o.p7", kSha1, 1, 0, "")); }, "读取原文文件数据失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        c.call();
        Wait();
        EXPECT_EQ(Code(), -6001);
        EXPECT_EQ(Message(), c.text);
        EXPECT_FALSE(Exists("o.p7") || Exists("o.txt"));
    }
}

// ---- Busy, a failed start, an unknown operation ----------------------------------------------------

TEST_F(ControlAsyncTest, ASecondMethodWhileOneRunsIsRefusedAndTheFirstCompletes) {
    HeldTsa held;
    ASSERT_TRUE(held.Start());
    const std::string content = "held for a while";
    const std::string src = File("src.txt", content);
    // With the cipher ready, the symmetric methods below have no set-up error of their own that
    // could hide the busy refusal.
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0);
    ASSERT_EQ(E().SetTimeStampUrl(held.Url().c_str()), 1);
    ctl_->SetAsyncOper(TRUE);
    ScriptedUiScope ui;
    // Time flag 2 makes the signature ask the held server for a token, which keeps this operation
    // running until Open.
    EXPECT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\first.p7", kSha1, 1, 2, "")), "");
    ASSERT_TRUE(held.WaitAsked());
    EXPECT_NE(ctl_->StatusWindow(), nullptr) << "the wait window shows while it runs";
    // A copy of the worker's first argument, against which the refused calls are checked: one that
    // filled in its fields before looking at the busy state would change it.
    const std::string first = ctl_->Worker()->m_strFirst;

    // A second server that answers at once. Its request count stays 0 unless a refused
    // RequestTimeStamp gets through to it.
    const std::string other = tsa_.Url();
    struct Second {
        const char* method;
        std::function<std::string()> call;
        const char* expected;
    };
    const std::vector<Second> seconds = {
        {"SignFileEx", [&] { return Text(ctl_->SignFileEx(src.c_str(), "C:\\x.p7", kSha1, 1, 0, "")); }, ""},
        {"VerifySignFileEx", [&] { return Text(ctl_->VerifySignFileEx(src.c_str(), "C:\\x.txt", -1)); }, ""},
        {"VerifySignDataToFile", [&] { return Text(ctl_->VerifySignDataToFile("QUJD", "C:\\x.txt", -1)); }, ""},
        {"EncryptFileEx", [&] { return Text(ctl_->EncryptFileEx(src.c_str(), "C:\\x.p7", 1, kDes3)); }, ""},
        {"DecryptFile", [&] { return Text(ctl_->DecryptFile(src.c_str(), "C:\\x.txt")); }, ""},
        {"DecryptDataToFile", [&] { return Text(ctl_->DecryptDataToFile("QUJD", "C:\\x.txt")); }, ""},
        {"SignEncFileEx", [&] { return Text(ctl_->SignEncFileEx(src.c_str(), "C:\\x.p7", 1, kSha1, kDes3, 1, 0, "")); }, ""},
        {"VfyDecFileEx", [&] { return Text(ctl_->VfyDecFileEx(src.c_str(), "C:\\x.txt", -1)); }, ""},
        {"VfyDecDataToFileEx", [&] { return Text(ctl_->VfyDecDataToFileEx("QUJD", "C:\\x.txt", -1)); }, ""},
        {"SymEncryptFile", [&] { return N(ctl_->SymEncryptFile(src.c_str(), "C:\\x.bin")); }, "-6008"},
        {"SymDecryptFile", [&] { return N(ctl_->SymDecryptFile(src.c_str(), "C:\\x.bin")); }, "-6008"},
        {"RequestTimeStamp", [&] { return N(ctl_->RequestTimeStamp(other.c_str(), "abc", kSha1)); }, "-6008"},
        {"BinToBase64File", [&] { return N(ctl_->BinToBase64File(src.c_str(), "C:\\x.b64")); }, "-6008"},
        {"Base64ToBinFile", [&] { return N(ctl_->Base64ToBinFile(src.c_str(), "C:\\x.bin")); }, "-6008"},
    };
    int boxes = 0;
    for (const Second& s : seconds) {
        SCOPED_TRACE(s.method);
        // Text methods return an empty text both when started and when refused, so for them the
        // box is the sign of refusal; number methods return -6008.
        EXPECT_EQ(s.call(), s.expected);
        // The count must rise by exactly one per call, which catches a missing box as well as a
        // doubled one.
        EXPECT_EQ(BusyBoxes(ui, main_), ++boxes) << "the busy box, shown on the control's thread";
        EXPECT_EQ(ctl_->Worker()->m_strFirst, first) << "the running operation's fields stay";
        EXPECT_EQ(ctl_->Worker()->m_nOperNumber, 1);
    }
    EXPECT_EQ(tsa_.requests(), 0) << "the refused RequestTimeStamp changed no server";
    // Still busy after fourteen refusals, so none of them ended or replaced the first operation.
    EXPECT_TRUE(ctl_->Worker()->Busy());
    held.Open();
    Wait();
    EXPECT_EQ(Code(), 0) << Message();
    const std::string der = Read("first.p7");
    EXPECT_EQ(OpensslVerify(der), content) << "the first operation completed unharmed";
    // The token can be in the message only if the running operation kept its own server address
    // and got the held reply.
    EXPECT_NE(CmsPrint(der).find("id-smime-aa-timeStampToken"), std::string::npos) << "its token is embedded";
    for (const char* name : {"x.p7", "x.txt", "x.bin", "x.b64"}) EXPECT_FALSE(Exists(name)) << name;
}

TEST_F(ControlAsyncTest, ReadDataLengthIsZeroAfterOperationsWithoutResultAndAfterFailures) {
    // 3000 bytes of content alone make 4000 Base64 characters. With certificate and signature
    // added the text must be longer, which the lambda below checks.
    const std::string src = File("src.txt", std::string(3000, 'x'));
    ctl_->SetAsyncOper(TRUE);
    // Leaves a length above zero before each of the following operations. Without it a 0
    // afterwards could simply be the value from the start.
    auto sign = [&] {
        Text(ctl_->SignFileEx(src.c_str(), "", kSha1, 1, 0, ""));
        Wait();
        ASSERT_GT(ctl_->ReadDataLength(), 4000);
    };
    sign();
    EXPECT_EQ(ctl_->BinToBase64File(src.c_str(), "C:\\src.b64"), 0);
    Wait();
    EXPECT_EQ(Code(), 0) << Message();
    EXPECT_EQ(ctl_->ReadDataLength(), 0) << "BinToBase64File";
    sign();
    EXPECT_EQ(ctl_->RequestTimeStamp(tsa_.Url().c_str(), "abc", kSha1), 0);
    Wait();
    EXPECT_EQ(Code(), 0) << Message();
    // The reply is available through its getter although the length is 0, so the length says
    // nothing about whether a time stamp arrived.
    EXPECT_FALSE(Text(ctl_->GetTimeStampToken()).empty()) << "the reply is kept for the getters";
    EXPECT_EQ(ctl_->ReadDataLength(), 0) << "RequestTimeStamp";
    sign();
    const std::string junk = File("junk.p7", "not a signed message");
    Text(ctl_->VerifySignFileEx(junk.c_str(), "C:\\back.txt", -1));
    Wait();
    EXPECT_NE(Code(), 0);
    EXPECT_EQ(ctl_->ReadDataLength(), 0) << "a failed operation";
}

TEST_F(ControlAsyncTest, AFailedThreadStartIsRecordedAndLeavesNothingRunning) {
    ctl_->SetAsyncOper(TRUE);
    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0);
    const std::string src = File("src.txt", "abc");
    // The replacement refuses without running the body, which is how a failed thread creation
    // looks to the worker.
    ctl_->Worker()->m_startThread = [](vort::Thread&, std::function<void()>) { return false; };
    // The failure is known before the method returns, so the number method gives it directly and
    // no Wait is needed.
    EXPECT_EQ(ctl_->SymEncryptFile(src.c_str(), "C:\\x.bin"), -6013);
    EXPECT_EQ(Code(), -6013);
    EXPECT_EQ(Message(), "创建工作线程失败");
    // Both states have to be taken back after the failure, or the next method would be refused as
    // busy although no thread runs.
    EXPECT_FALSE(ctl_->Worker()->Busy());
    EXPECT_TRUE(ctl_->Worker()->Idle());
    EXPECT_EQ(ctl_->StatusWindow(), nullptr) << "the wait window is closed";
    EXPECT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\x.p7", kSha1, 1, 0, "")), "");
    EXPECT_EQ(Code(), -6013) << "a text method fails the same way";

    // Puts back a starter that launches the thread. The same worker object is used again, so this
    // also shows that the failed start left it fit for another.
    ctl_->Worker()->m_startThread = [](vort::Thread& t, std::function<void()> body) { return t.Start(std::move(body)); };
    ScriptedUiScope ui;
    EXPECT_EQ(ctl_->SymEncryptFile(src.c_str(), "C:\\x.bin"), 0) << "the next start works";
    Wait();
    EXPECT_EQ(Code(), 0) << Message();
    EXPECT_TRUE(Exists("x.bin"));
    EXPECT_TRUE(ui.Shown().empty()) << "no busy box";
}

TEST_F(ControlAsyncTest, AnUnknownOperationShowsItsBoxAndStillEnds) {
    ScriptedUiScope ui;
    CTransact* w = ctl_->Worker();
    // The number is written straight into the worker, past the control's methods, because the test
    // wants one the worker does not know.
    w->m_nOperNumber = 21;
    // No control method is involved here, so the test opens the wait window itself and can then
    // see the completion close it.
    ctl_->ShowStatusWindow(1);
    ASSERT_NE(ctl_->StatusWindow(), nullptr);
    // The start succeeds because the number is not judged until the operation runs; the box is the
    // only report, and the error code stays 0.
    EXPECT_EQ(w->StartAsync(), 0);
    Wait();
    const auto shown = ui.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "没有指定正确的操作序号!");
    EXPECT_EQ(shown[0].caption, "控件内部警告");
    EXPECT_EQ(shown[0].thread, main_) << "shown on the control's thread";
    EXPECT_EQ(Code(), 0) << "nothing recorded";
    EXPECT_EQ(ctl_->StatusWindow(), nullptr) << "the wait window is closed";
    EXPECT_EQ(ctl_->StatusCloseThread(), main_) << "by the control's thread";
    EXPECT_EQ(ctl_->TransactEndThread(), main_) << "the completion still runs";
}

TEST_F(ControlAsyncTest, TheWorkersOverwriteQuestionIsAskedOnTheControlsThreadAndItsAnswerHolds) {
    const std::string src = File("src.txt", "overwrite");
    // An output file that already exists is what makes the worker ask before writing.
    File("out.p7", "old");
    ctl_->SetAsyncOper(TRUE);
    {
        ScriptedUiScope ui;
        // The answer travels from the control's thread back to the worker, which acts on it:
        // keeping the file ends the operation with -6005 and leaves the old content.
        ui.AnswerButton(kKeep);
        Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 0, ""));
        Wait();
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kCustomButtonBox);
        EXPECT_EQ(ui.Shown()[0].thread, main_);
        EXPECT_EQ(Read("out.p7"), "old") << "kept as answered";
        EXPECT_EQ(Code(), -6005) << Message();
    }
    {
        // A second scope, so that the count of one covers this run's question and not the one
        // answered above.
        ScriptedUiScope ui;
        ui.AnswerButton(kOverwrite);
        Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 0, ""));
        Wait();
        ASSERT_EQ(ui.Shown().size(), 1u);
        EXPECT_EQ(ui.Shown()[0].thread, main_);
        EXPECT_EQ(OpensslVerify(Read("out.p7")), "overwrite") << "replaced as answered";
        EXPECT_EQ(Code(), 0) << Message();
    }
    // The error record's box mode: the box of a failure on the worker shows on the control's thread.
    ScriptedUiScope ui;
    ctl_->SetShowError(1);
    Text(ctl_->SignFileEx("C:\\missing.txt", "", kSha1, 1, 0, ""));
    Wait();
    // The number of boxes is left open, but at least one must appear, or the loop below would pass
    // without checking anything.
    ASSERT_FALSE(ui.Shown().empty());
    for (const auto& shown : ui.Shown()) {
        EXPECT_EQ(shown.caption, "错误信息");
        EXPECT_EQ(shown.thread, main_);
    }
}

// ---- Recipients, argument order, time stamps --------------------------------------------------------

TEST_F(ControlAsyncTest, SubjectIdentifierTypeOneRunsOperationsNineteenAndTwenty) {
    const std::string content = "by key identifier";
    const std::string src = File("src.txt", content);
    ctl_->SetAsyncOper(TRUE);
    ctl_->SetSubjectIdentifierType(1);
    Text(ctl_->EncryptFileEx(src.c_str(), "C:\\env.p7", 1, kDes3));
    // Subject identifier type 1 selects another operation for the same method: 19 instead of 4 for
    // EncryptFileEx, and 20 for SignEncFileEx.
    EXPECT_EQ(ctl_->Worker()->m_nOperNumber, 19);
    Wait();
    ASSERT_EQ(Code(), 0) << Message();
    std::string printed = CmsPrint(Read("env.p7"));
    // OpenSSL prints how the recipient is named. The key identifier must appear and the issuer
    // with serial number must not, so the two forms are not mixed.
    EXPECT_NE(printed.find("subjectKeyIdentifier"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("issuerAndSerialNumber"), std::string::npos);
    EXPECT_EQ(OpensslDecrypt(Read("env.p7")), content);

    Text(ctl_->SignEncFileEx(src.c_str(), "C:\\se.p7", 1, kSha1, kDes3, 1, 0, ""));
    EXPECT_EQ(ctl_->Worker()->m_nOperNumber, 20);
    Wait();
    ASSERT_EQ(Code(), 0) << Message();
    printed = CmsPrint(Read("se.p7"));
    EXPECT_NE(printed.find("subjectKeyIdentifier"), std::string::npos);
    EXPECT_EQ(OpensslVerify(OpensslDecrypt(Read("se.p7"))), content);

    ctl_->SetSubjectIdentifierType(0);
    Text(ctl_->EncryptFileEx(src.c_str(), "C:\\env0.p7", 1, kDes3));
    EXPECT_EQ(ctl_->Worker()->m_nOperNumber, 4);
    Wait();
    EXPECT_NE(CmsPrint(Read("env0.p7")).find("issuerAndSerialNumber"), std::string::npos);

    ASSERT_EQ(ctl_->SymCipherInit(kDes3, "", -1), 0);
    // The source file does not exist, yet the start returns 0. The outcome does not matter here,
    // just the order in which the paths reach the worker.
    EXPECT_EQ(ctl_->SymDecryptFile("C:\\in.bin", "C:\\out.txt"), 0);
    // The method takes input, then output, but the worker's fields hold the output first. Code
    // that fills the fields by hand for this operation has to follow that order.
    EXPECT_EQ(ctl_->Worker()->m_strFirst, "C:\\out.txt") << "SymDecryptFile: output first";
    EXPECT_EQ(ctl_->Worker()->m_strSecond, "C:\\in.bin");
    Wait();
}

TEST_F(ControlAsyncTest, TimeFlagTwoNeedsAServerAndEmbedsTheToken) {
    const std::string src = File("src.txt", "stamped");
    ctl_->SetAsyncOper(TRUE);
    // With an empty address the failure comes from the operation itself, so it is read after Wait,
    // and no file may be left without its token.
    E().SetTimeStampUrl("");
    Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 2, ""));
    Wait();
    EXPECT_EQ(Code(), -6001);
    EXPECT_EQ(Message(), "没有设置时间戳服务器地址!");
    EXPECT_FALSE(Exists("out.p7"));

    ASSERT_EQ(E().SetTimeStampUrl(tsa_.Url().c_str()), 1);
    // The same call succeeds once an address is set, so the earlier failure leaves nothing that
    // has to be cleared first.
    Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 2, ""));
    Wait();
    ASSERT_EQ(Code(), 0) << Message();
    EXPECT_EQ(OpensslVerify(Read("out.p7")), "stamped");
    EXPECT_NE(CmsPrint(Read("out.p7")).find("id-smime-aa-timeStampToken"), std::string::npos);
    (void)kTokenAttribute;
}

// ---- Text files: operations 15 to 18 ----------------------------------------------------------------

TEST_F(ControlAsyncTest, OperationsFifteenToEighteenConvertTextFiles) {
    const std::string gbk = std::string("ab") + kChineseGbk;          // "ab中文"
    const std::string utf8 = "ab\xE4\xB8\xAD\xE6\x96\x87";
    // The length 8 is given because the text contains zero bytes. The order is little-endian: 2D
    // 4E is U+4E2D and 87 65 is U+6587, with no byte order mark in front.
    const std::string utf16 = std::string("a\0b\0\x2D\x4E\x87\x65", 8);
    struct Case {
        int op;
        std::string in, second, expected;
        const char* why;
    };
    // The odd-length case has 9 bytes: four whole units are converted and the lone last byte is
    // dropped without an error. The last case gives no second path, so the result replaces in.txt.
    const std::vector<Case> cases = {
        {15, gbk, "C:\\o15.txt", utf8, "GBK to UTF-8"},
        {16, utf8, "C:\\o16.txt", gbk, "UTF-8 to GBK"},
        {17, gbk, "C:\\o17.txt", utf16, "GBK to UTF-16"},
        {18, utf16, "C:\\o18.txt", gbk, "UTF-16 to GBK"},
        {18, utf16 + "\x41", "C:\\o18odd.txt", gbk, "UTF-16 with an odd last byte"},
        {15, gbk, "", utf8, "an empty second text rewrites the source"},
    };
    CTransact* w = ctl_->Worker();
    ScriptedUiScope ui;
    // The case that rewrites its source meets an existing file, so the question about overwriting
    // has to be answered with yes.
    ui.Answer([](const vort::ui::DialogRequest&) { return vort::ui::DialogAnswer::Button(kOverwrite); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string src = File("in.txt", c.in);
        // The fields are filled by hand, so whatever the previous operation left in them is
        // dropped first.
        w->Reset();
        w->m_strFirst = src;
        w->m_strSecond = c.second;
        w->m_nOperNumber = c.op;
        // The worker is started directly, without AsyncOper being set: that flag decides what the
        // control's methods do, not what the worker does.
        ASSERT_EQ(w->StartAsync(), 0);
        Wait();
        EXPECT_EQ(Code(), 0) << Message();
        // For an empty second path the source is read back; otherwise the drive prefix is dropped,
        // so C:\o15.txt is read as o15.txt.
        EXPECT_EQ(Read(c.second.empty() ? "in.txt" : c.second.substr(3)), c.expected);
        EXPECT_EQ(ctl_->ReadDataLength(), 0);
    }
    w->Reset();
    // No second path is set after Reset; the missing source alone must end the operation with
    // -6001.
    w->m_strFirst = "C:\\none.txt";
    w->m_nOperNumber = 15;
    ASSERT_EQ(w->StartAsync(), 0);
    Wait();
    EXPECT_EQ(Code(), -6001) << "a missing file is recorded";
}

// An output path that leaves the drive folders (a host path, a link from the drive to a folder
// outside) is refused for every conversion: nothing is written there, and the source stays.
TEST_F(ControlAsyncTest, ConversionsRefuseAnOutputPathOutsideTheDrives) {
    const std::string gbk = std::string("ab") + kChineseGbk;
    const std::filesystem::path outside = root() / "outside";
    std::filesystem::create_directories(outside);
    // The link gives a path that looks like one on drive C but leads out of it, so checking the
    // spelling of the path alone would let it through.
    std::filesystem::create_directory_symlink(outside, root() / "drive_c" / "toOutside");
    CTransact* w = ctl_->Worker();
    ScriptedUiScope ui;
    // Overwriting is allowed in advance, so a refusal cannot come from the answer to that
    // question.
    ui.Answer([](const vort::ui::DialogRequest&) { return vort::ui::DialogAnswer::Button(kOverwrite); });
    for (int op = 15; op <= 18; ++op) {
        for (const std::string& target : {std::string("C:\\toOutside\\o.txt"), (outside / "host.txt").string()}) {
            SCOPED_TRACE(std::to_string(op) + " to " + target);
            // Written anew for each round, so the check that the source is unchanged does not lean
            // on the round before.
            const std::string src = File("in.txt", gbk);
            w->Reset();
            w->m_strFirst = src;
            w->m_strSecond = target;
            w->m_nOperNumber = op;
            ASSERT_EQ(w->StartAsync(), 0);
            Wait();
            EXPECT_EQ(Code(), -6001);
            EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing written outside";
            EXPECT_EQ(Read("in.txt"), gbk);
        }
    }
}

TEST_F(ControlAsyncTest, StartSyncRunsTheOperationAndGivesItsCode) {
    CTransact* w = ctl_->Worker();
    const std::string src = File("in.txt", std::string("ab") + kChineseGbk);
    w->Reset();
    w->m_strFirst = src;
    w->m_strSecond = "C:\\sync.txt";
    w->m_nOperNumber = 15;
    // The result is the operation's own code, and the file is there when the call returns, so no
    // event loop has to run.
    EXPECT_EQ(w->StartSync(), 0);
    EXPECT_EQ(Read("sync.txt"), "ab\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_FALSE(w->Busy());
    // Just the source path changes; the output path and operation number still stand from the
    // first run, which shows that an operation does not clear its fields.
    w->m_strFirst = "C:\\none.txt";
    EXPECT_EQ(w->StartSync(), -6001);
}

// ---- Destruction and page calls during an operation -------------------------------------------------

TEST_F(ControlAsyncTest, DestroyingTheControlDuringAnOperationWaitsForIt) {
    HeldTsa held;
    ASSERT_TRUE(held.Start());
    const std::string src = File("src.txt", "destroyed");
    ASSERT_EQ(E().SetTimeStampUrl(held.Url().c_str()), 1);
    ctl_->SetAsyncOper(TRUE);
    ScriptedUiScope ui;
    Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 2, ""));
    ASSERT_TRUE(held.WaitAsked());
    // Release below blocks this thread until the operation ends, so another thread has to let the
    // reply go. The delay gives Release time to start waiting first.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held.Open();
    });
    dispatch_->Release();  // the last reference: the control goes while the operation runs
    // The fixture's TearDown still runs after this, so the pointers are cleared to keep it from
    // touching or releasing the control again.
    dispatch_ = nullptr;
    ctl_ = nullptr;
    // Joined before the test ends because the thread uses held, which would otherwise be destroyed
    // under it.
    opener.join();
    EXPECT_TRUE(Exists("out.p7")) << "the operation ended before the control went";
}

TEST_F(ControlAsyncTest, PageCallsDuringAnOperationWaitForItAndGiveTheirUsualResults) {
    HeldTsa held;
    ASSERT_TRUE(held.Start());
    const std::string src = File("src.txt", "interleaved");
    ASSERT_EQ(E().SetTimeStampUrl(held.Url().c_str()), 1);
    // The results without an operation.
    const std::string hash = PageCall(u"HashData", DISPATCH_METHOD, {ArgStr("abc"), ArgStr(kSha1)});
    const std::string cn = PageCall(u"ClientSignCertCN", DISPATCH_PROPERTYGET, {});
    // If these were empty, a call that failed during an operation would return the same empty text
    // and pass.
    ASSERT_FALSE(hash.empty());
    ASSERT_FALSE(cn.empty());

    // One page call and whether it has to wait. The flag decides below who lets the reply go: a
    // helper thread for calls that wait, this thread after the call for the others.
    struct Call {
        const char* what;
        bool waits;  // uses the shared objects: answered once the operation has ended
        std::function<void()> call;
    };
    const std::vector<Call> calls = {
        {"HashData", true, [&] { EXPECT_EQ(PageCall(u"HashData", DISPATCH_METHOD, {ArgStr("abc"), ArgStr(kSha1)}), hash); }},
        {"ClientSignCertCN", true, [&] { EXPECT_EQ(PageCall(u"ClientSignCertCN", DISPATCH_PROPERTYGET, {}), cn); }},
        {"InputDataType put", true, [&] { PageCall(u"InputDataType", DISPATCH_PROPERTYPUT, {ArgNum(0)}); }},
        {"ConfirmWriteFile", true, [&] { EXPECT_EQ(PageCall(u"ConfirmWriteFile", DISPATCH_PROPERTYGET, {}), "1"); }},
        // The error record has a lock of its own: its code is answered while the operation runs.
        {"ErrorCode", false, [&] { EXPECT_EQ(PageCall(u"ErrorCode", DISPATCH_PROPERTYGET, {}), "0"); }},
    };
    ctl_->SetAsyncOper(TRUE);
    ScriptedUiScope ui;
    // Each of the 50 calls is made while an operation of its own runs: the operation cannot end
    // before its time-stamp reply, and that reply is let go only once the call has begun.
    for (int i = 0; i < 50; ++i) {
        // The five calls take turns, so each is made ten times.
        const Call& c = calls[i % calls.size()];
        SCOPED_TRACE(std::to_string(i) + " " + c.what);
        // The previous round left the server open; without Hold the operation could end before the
        // page call was made.
        held.Hold();
        // Removing the file avoids the overwrite question and makes its later existence proof that
        // this round's operation wrote it.
        Remove("out.p7");
        ASSERT_EQ(Text(ctl_->SignFileEx(src.c_str(), "C:\\out.p7", kSha1, 1, 2, "")), "");
        ASSERT_TRUE(held.WaitAsked()) << "the operation runs";
        std::atomic<bool> begun{false};
        std::thread opener;
        if (c.waits) {
            // A waiting call blocks this thread, so the reply must be let go from another one or
            // both would wait forever.
            opener = std::thread([&] {
                while (!begun.load()) std::this_thread::yield();
                // A call that did not wait would have answered well before the reply goes.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                held.Open();
            });
        }
        // Set as the last step before the call, so the helper's 30 milliseconds run while the call
        // is under way.
        begun.store(true);
        c.call();
        if (c.waits) {
            // The opener is the only one to open the server in this branch, so an open server
            // means that the call returned after it had acted.
            EXPECT_TRUE(held.IsOpen()) << "answered only after the reply was let go";
            EXPECT_TRUE(Exists("out.p7")) << "answered after the operation had written its file";
        } else {
            // No helper exists here, so the operation surely still runs. Should this call ever
            // start to wait for it, the test would hang at the call instead of failing.
            EXPECT_FALSE(held.IsOpen());
            EXPECT_TRUE(ctl_->Worker()->Busy()) << "answered while the operation runs";
            held.Open();
        }
        // Joined before the assertion below, which may leave the function: destroying a thread
        // that can still be joined ends the program, and this one also refers to the local begun.
        if (opener.joinable()) opener.join();
        ASSERT_NO_FATAL_FAILURE(Wait());
        EXPECT_EQ(Code(), 0) << Message();
    }
    EXPECT_EQ(OpensslVerify(Read("out.p7")), "interleaved") << "the operations completed";
    EXPECT_TRUE(ui.Shown().empty());
}

// A page that clears or sets AsyncOper while an operation runs changes the mode of the calls it
// makes next, never that of the running operation, whose worker does not read the flag (the
// ThreadSanitizer pass checks the page's writes against the worker).
TEST_F(ControlAsyncTest, APageWritingAsyncOperDuringAnOperationChangesOnlyItsNextCalls) {
    HeldTsa held;
    ASSERT_TRUE(held.Start());
    const std::string src = File("src.txt", "mode written meanwhile");
    ASSERT_EQ(E().SetTimeStampUrl(held.Url().c_str()), 1);
    ScriptedUiScope ui;
    PageCall(u"AsyncOper", DISPATCH_PROPERTYPUT, {ArgBool(true)});
    ASSERT_EQ(PageCall(u"SignFileEx", DISPATCH_METHOD,
                       {ArgStr(src.c_str()), ArgStr("C:\\out.p7"), ArgStr(kSha1), ArgNum(1), ArgNum(2), ArgStr("")}),
              "")
        << "started";
    // Cleared right after the start, possibly before the worker has done anything, which is when a
    // worker that read the flag would be led astray.
    PageCall(u"AsyncOper", DISPATCH_PROPERTYPUT, {ArgBool(false)});  // at once, as the page's next statement
    ASSERT_TRUE(held.WaitAsked());
    for (bool value : {true, false, true, false}) {
        PageCall(u"AsyncOper", DISPATCH_PROPERTYPUT, {ArgBool(value)});
        // A true Boolean property comes back as -1, the value of VARIANT_TRUE, and a false one as
        // 0.
        EXPECT_EQ(PageCall(u"AsyncOper", DISPATCH_PROPERTYGET, {}), value ? "-1" : "0");
    }
    EXPECT_TRUE(ctl_->Worker()->Busy());
    EXPECT_EQ(ctl_->ReadDataLength(), 0);
    held.Open();
    ASSERT_NO_FATAL_FAILURE(Wait());
    EXPECT_EQ(Code(), 0) << Message();
    EXPECT_EQ(OpensslVerify(Read("out.p7")), "mode written meanwhile");
    // The length is handed over although AsyncOper was clear when the operation ended, so the
    // completion must not depend on the flag either.
    EXPECT_GT(ctl_->ReadDataLength(), 0) << "the operation still handed its end over";
    EXPECT_EQ(ctl_->TransactEndThread(), main_);
    // AsyncOper is now clear: the next call signs directly and returns its text.
    const std::string direct = PageCall(u"SignFileEx", DISPATCH_METHOD,
                                        {ArgStr(src.c_str()), ArgStr("C:\\direct.p7"), ArgStr(kSha1), ArgNum(1), ArgNum(2), ArgStr("")});
    // The direct call asks for a time stamp as well; the held server was opened above and not
    // closed again, so it answers without delay.
    EXPECT_FALSE(direct.empty()) << Message();
    EXPECT_TRUE(ctl_->Worker()->Idle());
    EXPECT_EQ(OpensslVerify(Read("direct.p7")), "mode written meanwhile");
    EXPECT_TRUE(ui.Shown().empty());
}

TEST_F(ControlAsyncTest, APageCallMadeWhileThePageThreadHoldsTheObjectsDoesNotWaitForItself) {
    // As a page's call made from the event loop of a dialog that a direct-form method shows.
    cryptoctl::ui::BridgeLock outer(ctl_->Bridge());
    EXPECT_EQ(PageCall(u"HashData", DISPATCH_METHOD, {ArgStr("abc"), ArgStr(kSha1)}), B64(Digest(EVP_sha1(), "abc")));
}

}  // namespace
