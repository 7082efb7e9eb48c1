// MR_Enroll and the MR_EnrollNew it embeds, called through their interfaces: the forwarding of
// every MR_Enroll method (the debug lines of both objects, dropped and fixed arguments, 16-bit
// results), the process-wide log text, containers kept per object, the version block, the
// container sweeps and the signature PIN, and the main client's RSA log-on through the program
// host with dialog 202 answered by the scripted user.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EnrollCtrlTestSupport.h"
#include "OuterObject.h"
#include "enrolhost/CallTracer.h"
#include "enrolhost/EnrollCtl.h"
#include "enrolhost/EnrollResults.h"
#include "enrolhost/QOREnrollCtrl.h"
#include "testsupport/SoftHsm.h"
#include "vort/MachineRoot.h"
#include "vort/ui/UiService.h"

using namespace enrolhost;
using namespace enrolhost::test;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;

namespace {

// A BSTR argument owned by the test.
class Arg {
public:
    // The length is passed explicitly, so an empty text becomes an allocated BSTR of length 0 and
    // not a null one. The difference matters: ANullCspNameLeavesTheCurrentOne gets different
    // results for an empty name and a null name.
    explicit Arg(const std::u16string& text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Arg() { SysFreeString(b_); }
    // A copy would hold the same BSTR, and both destructors would free it.
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    // This lends the pointer and keeps the ownership. The Arg has to outlive the call it is passed
    // to, and the callee must not free the string.
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// A BSTR result owned by the test.
class Out {
public:
    ~Out() { SysFreeString(b_); }
    // Taking the address frees the held string and resets it to null, so one Out can serve several
    // calls without leaking. The old text is therefore gone as soon as &out is written, even if
    // the call then stores nothing.
    BSTR* operator&() {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    // text() gives an empty string for a null BSTR and for an allocated empty one. Tests that care
    // whether a method returned a real, empty string ask here as well.
    bool null() const { return b_ == nullptr; }
    std::u16string text() const { return b_ ? std::u16string(b_, SysStringLen(b_)) : std::u16string(); }

private:
    BSTR b_ = nullptr;
};

// Lets a unique_ptr give back one COM reference instead of deleting the object, which may still be
// referenced elsewhere.
struct Releaser {
    void operator()(IUnknown* p) const {
        if (p) p->Release();
    }
};
using EnrollPtr = std::unique_ptr<IMR_Enroll, Releaser>;

EnrollPtr NewEnroll() {
    void* p = nullptr;
    // EXPECT is used because the ASSERT macros need a function returning void. The null outer
    // pointer asks for an object that stands alone, unlike the aggregated MR_EnrollNew created
    // further down.
    EXPECT_EQ(S_OK, CQOREnroll::Create(nullptr, IID_IMR_Enroll, &p));
    return EnrollPtr(static_cast<IMR_Enroll*>(p));
}

// One line of an object's debug log: its function and its message (with the data after a blank).
struct ObjectLine {
    std::string function;
    std::string message;
    // Equality and the stream operator below let EXPECT_EQ compare whole vectors of lines and
    // print the lines themselves when they differ.
    bool operator==(const ObjectLine& o) const { return function == o.function && message == o.message; }
};

std::ostream& operator<<(std::ostream& os, const ObjectLine& l) { return os << l.function << " | " << l.message; }

const std::string kLogPath = "D:\\enrolhost.log";

// Switches the debug file on (it exists) and empties it.
void ResetDebugLog() {
    const std::filesystem::path path = vort::MapPath(kLogPath);
    std::filesystem::create_directories(path.parent_path());
    // Opening with trunc creates the file if it is missing and empties it otherwise, and the
    // temporary stream closes it at once. Later reads therefore see just what was logged after
    // this call.
    std::ofstream(path, std::ios::trunc);
}

std::string DebugLogText() {
    // Binary mode keeps the "\r\n" pairs that ObjectLines() splits on. If the file cannot be
    // opened, the result is an empty string.
    std::ifstream in(vort::MapPath(kLogPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines that MR_Enroll and MR_EnrollNew wrote (the facade's own lines left out).
std::vector<ObjectLine> ObjectLines() {
    std::vector<ObjectLine> lines;
    const std::string text = DebugLogText();
    const std::string fnTag = "函数：", lineTag = " 行号：";
    size_t start = 0;
    while (start < text.size()) {
        // The last line may lack its line end. Then end becomes the text's size, start moves two
        // past it, and the loop stops after this line.
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        const size_t f = line.find(fnTag);
        if (f == std::string::npos) continue;
        const size_t l = line.find(lineTag, f);
        // The search for "--" starts at the line number tag, so dashes earlier in the line cannot
        // be mistaken for the start of the message. A line that lacks one of the three markers is
        // skipped.
        const size_t dash = line.find("--", l == std::string::npos ? f : l);
        if (l == std::string::npos || dash == std::string::npos) continue;
        // Offsets count bytes of the encoded text, so the tag's length comes from the string and
        // not from its number of characters. For "函数：CQOREnroll::MRGetVersion 行号：" this leaves
        // "CQOREnroll::MRGetVersion".
        const std::string function = line.substr(f + fnTag.size(), l - f - fnTag.size());
        // rfind with position 0 tests the beginning only. "CQOREnroll" is also the start of
        // "CQOREnrollNew", so this one test keeps the lines of both objects.
        if (function.rfind("CQOREnroll", 0) != 0) continue;
        lines.push_back({function, line.substr(dash + 2)});
    }
    return lines;
}

// An I2 result and its HRESULT agree: S_FALSE exactly when the result is not 0 (read through a
// reference, after the call).
HRESULT I2(HRESULT hr, const SHORT& result) {
    // The order in which a call's arguments are evaluated is not fixed, so in I2(p->Method(&r), r)
    // a result taken by value could be read before the method had written it. The reference puts
    // the read off until here.
    EXPECT_EQ(hr, result ? S_FALSE : S_OK) << "result " << result;
    return hr;
}

class EnrollObjectsTest : public EnrollFixture {
protected:
    void SetUp() override {
        ResetDebugLog();
        // The process-wide values start empty, as in a freshly loaded library.
        QORIPC::CurrentCSPName().clear();
        // These two are static and outlive any single object, so a CSP name or signed certificate
        // from one test would otherwise be visible to the next.
        QORIPC::CurrentSignedCert().clear();
    }
    // The log text is process-wide too. Emptying it here keeps one test's lines out of later
    // searches.
    void TearDown() override { ClearLogMessages(); }
};

// ---- MR_Enroll's forwarding --------------------------------------------------------------------

struct ForwardCase {
    const char* method;
    std::function<HRESULT(IMR_Enroll*)> call;
    std::vector<ObjectLine> lines;  // what both objects write, in order
};

// The lines of a plain forward: MR_Enroll's own, then the embedded object's.
std::vector<ObjectLine> Fwd(const char* method, const char* text, const char* forwardedTo, const char* forwardedText) {
    return {{std::string("CQOREnroll::") + method, std::string(text) + " "},
            {std::string("CQOREnrollNew::") + forwardedTo, std::string(forwardedText) + " "}};
}

TEST_F(EnrollObjectsTest, EveryMethodWritesItsLineAndForwardsToItsCounterpart) {
    vort::ui::ScriptedUiScope ui;  // dialog 202 is cancelled
    // The arguments are mostly unusable on purpose. The cases are about which methods are reached
    // and what they log, so an operation may well fail as long as its HRESULT is a success code.
    const Arg e(u""), csp(u"no such CSP"), junk(u"not base64 !"), sn(u"00"), pin(u"1234");
    EnrollPtr o = NewEnroll();
    // The lambdas capture these outputs by reference and share them. A value left by one case is
    // still there in the next, which is why some cases set r before calling.
    SHORT r = 0;
    Out s;
    ULONG u = 0;
    const std::vector<ForwardCase> cases = {
        {"MRGetTempPublickey", [&](IMR_Enroll* p) { return p->MRGetTempPublickey(&s); },
         Fwd("MRGetTempPublickey", "获取临时公钥", "MRGetTempPublickey", "获取临时公约")},
        {"MRSetCSPInfo", [&](IMR_Enroll* p) { return I2(p->MRSetCSPInfo(1024, csp, &r), r); },
         Fwd("MRSetCSPInfo", "设置CSP信息", "MRSetCSPInfo", "设置CSP信息")},
        {"MRSetKMCCert", [&](IMR_Enroll* p) { return I2(p->MRSetKMCCert(junk, junk, junk, &r), r); },
         Fwd("MRSetKMCCert", "安装KMC产生证书", "MRSetKMCCert", "安装KMC证书")},
        {"MRGetSignedData", [&](IMR_Enroll* p) { return p->MRGetSignedData(junk, &s); },
         Fwd("MRGetSignedData", "签名数据", "MRGetSignedData", "签名数据")},
        {"MRDelKMCCert", [&](IMR_Enroll* p) { return I2(p->MRDelKMCCert(csp, junk, &r), r); },
         Fwd("MRDelKMCCert", "删除KMC产生证书", "MRDeleteKeyContainerName", "删除密钥容器")},
        {"MRGetCSPName", [&](IMR_Enroll* p) { return p->MRGetCSPName(&s); }, Fwd("MRGetCSPName", "获取CSP名", "MRGetCSPName", "获取CSP名")},
        {"MRGetContainerName", [&](IMR_Enroll* p) { return p->MRGetContainerName(&s); },
         Fwd("MRGetContainerName", "获取密钥容器名", "MRGetContainerName", "获取密钥容器名")},
        {"MRSetKMCCertSt", [&](IMR_Enroll* p) { return I2(p->MRSetKMCCertSt(junk, junk, junk, 2, &r), r); },
         Fwd("MRSetKMCCertSt", "安装KMC证书St", "MRSetKMCCert", "安装KMC证书")},
        {"MRDelKMCCertSt", [&](IMR_Enroll* p) { return I2(p->MRDelKMCCertSt(csp, sn, &r), r); },
         Fwd("MRDelKMCCertSt", "删除KMC证书St", "MRDeleteCertificate", "删除证书")},
        {"MRSetDoubleCerts", [&](IMR_Enroll* p) { return I2(p->MRSetDoubleCerts(junk, junk, junk, junk, &r), r); },
         Fwd("MRSetDoubleCerts", "安装双证书", "MRSetDoubleCert", "安装双证书")},
        {"MRSetDoubleCerts2", [&](IMR_Enroll* p) { return I2(p->MRSetDoubleCerts2(junk, junk, junk, junk, junk, &r), r); },
         Fwd("MRSetDoubleCerts2", "安装双证书2", "MRSetDoubleCert2", "安装双证书2")},
        {"MRCreatePKCS10", [&](IMR_Enroll* p) { return p->MRCreatePKCS10(csp, junk, 1024, 1, &s); },
         Fwd("MRCreatePKCS10", "申请P10", "MRCreatePKCS10", "申请P10")},
        {"MRInstallSignCert", [&](IMR_Enroll* p) { return I2(p->MRInstallSignCert(csp, junk, 7, 1, &r), r); },
         Fwd("MRInstallSignCert", "安装签名证书", "MRInstallSignCert", "安装签名证书")},
        {"MRCreateSignPfx", [&](IMR_Enroll* p) { return p->MRCreateSignPfx(junk, 7, pin, 1, &s); },
         Fwd("MRCreateSignPfx", "签名证书PFX", "MRCreateSignPfx", "获取签名证书PFX")},
        {"MRCreateTempPKCS10", [&](IMR_Enroll* p) { return p->MRCreateTempPKCS10(&s); },
         Fwd("MRCreateTempPKCS10", "获取临时P10", "MRCreateTempPKCS10", "获取临时P10")},
        {"MRInstallEncCert", [&](IMR_Enroll* p) { return I2(p->MRInstallEncCert(csp, 1024, junk, 1, junk, junk, 1, junk, 1, 2, &r), r); },
         Fwd("MRInstallEncCert", "安装加密证书", "MRInstallEncCert", "安装加密证书")},
        {"MRCreateEncPfx", [&](IMR_Enroll* p) { return p->MRCreateEncPfx(1024, junk, 1, junk, junk, 1, junk, 1, pin, 2, &s); },
         Fwd("MRCreateEncPfx", "获取加密证书PFX", "MRCreateEncPfx", "获取加密证书PFX")},
        {"MRFindPKCS10", [&](IMR_Enroll* p) { return p->MRFindPKCS10(csp, junk, sn, 1, &s); },
         Fwd("MRFindPKCS10", "查找证书获取P10", "MRFindPKCS10", "由证书查找获取P10")},
        {"MRUpdateSignCert", [&](IMR_Enroll* p) { return I2(p->MRUpdateSignCert(csp, sn, junk, 7, 1, &r), r); },
         Fwd("MRUpdateSignCert", "更新签名证书", "MRUpdateSignCert", "更新签名证书")},
        {"MRcertpurge",
         [&](IMR_Enroll* p) {
             // The 5 makes the 0 meaningful: the method must have written the result itself. The
             // purge is not forwarded, so a single line is expected instead of a pair.
             r = 5;
             const HRESULT hr = p->MRcertpurge(sn, &r);
             EXPECT_EQ(0, r);
             EXPECT_EQ(S_OK, hr);
             return hr;
         },
         {{"CQOREnroll::MRcertpurge", "删除证书 "}}},
        {"MRCreateDoulbePKCS10", [&](IMR_Enroll* p) { return p->MRCreateDoulbePKCS10(csp, junk, 1024, 3, &s); },
         Fwd("MRCreateDoulbePKCS10", "申请双证书P10", "MRCreateDoulbePKCS10", "申请双证书P10")},
        {"MRInstallDoubleCert",
         [&](IMR_Enroll* p) {
             return I2(p->MRInstallDoubleCert(csp, 1024, junk, junk, 1, junk, 1, junk, 1, junk, 1, junk, 1, junk, 1, &r), r);
         },
         Fwd("MRInstallDoubleCert", "安装双证书", "MRInstallDoubleCert", "安装双证书")},
        {"MRDeleteCertificate", [&](IMR_Enroll* p) { return I2(p->MRDeleteCertificate(sn, 0, &r), r); },
         Fwd("MRDeleteCertificate", "删除证书", "MRDeleteCertificate", "删除证书")},
        {"MRSetRootCertDN", [&](IMR_Enroll* p) { return I2(p->MRSetRootCertDN(junk, &r), r); },
         Fwd("MRSetRootCertDN", "设置根证书DN", "MRSetRootCertDN", "设置根证书DN")},
        {"MRCreateP10FromCert", [&](IMR_Enroll* p) { return p->MRCreateP10FromCert(junk, csp, junk, &s); },
         Fwd("MRCreateP10FromCert", "由证书申请P10", "MRCreateP10FromCert", "由证书申请P10")},
        {"MRUpdateCert", [&](IMR_Enroll* p) { return I2(p->MRUpdateCert(junk, csp, junk, &r), r); },
         Fwd("MRUpdateCert", "更新证书", "MRUpdateCert", "更新证书")},
        {"MRCreateEncPfxEx",
         [&](IMR_Enroll* p) { return p->MRCreateEncPfxEx(1024, junk, 1, junk, junk, 1, junk, 1, sn, pin, 2, &s); },
         Fwd("MRCreateEncPfxEx", "获取加密证书PFX", "MRCreateEncPfx", "获取加密证书PFX")},
        {"MRCreateSignPfxEx", [&](IMR_Enroll* p) { return p->MRCreateSignPfxEx(junk, 7, sn, pin, 1, &s); },
         Fwd("MRCreateSignPfxEx", "获取签名证书PFX", "MRCreateSignPfx", "获取签名证书PFX")},
        {"MRInstallSignCertEx", [&](IMR_Enroll* p) { return I2(p->MRInstallSignCertEx(csp, junk, 7, sn, 1, &r), r); },
         Fwd("MRInstallSignCertEx", "安装签名证书", "MRInstallSignCert", "安装签名证书")},
        {"MRUpdateSignCertEx", [&](IMR_Enroll* p) { return I2(p->MRUpdateSignCertEx(csp, sn, junk, 7, sn, 1, &r), r); },
         Fwd("MRUpdateSignCertEx", "更新签名证书", "MRUpdateSignCert", "更新签名证书")},
        {"MRInstallEncCertEx",
         [&](IMR_Enroll* p) { return I2(p->MRInstallEncCertEx(csp, 1024, junk, 1, junk, junk, 1, junk, 1, sn, 2, &r), r); },
         Fwd("MRInstallEncCertEx", "安装加密证书", "MRInstallEncCert", "安装加密证书")},
        {"MRInstallDoubleCertEx",
         [&](IMR_Enroll* p) {
             // Compared with MRInstallDoubleCert the Ex form carries two serial numbers and one
             // more fixed number at the end, yet it ends in the same method of the embedded
             // object.
             return I2(p->MRInstallDoubleCertEx(csp, 1024, junk, junk, 1, junk, 1, junk, 1, sn, junk, 1, junk, 1, junk, 1, sn, 1, &r), r);
         },
         Fwd("MRInstallDoubleCertEx", "安装双证书", "MRInstallDoubleCert", "安装双证书")},
        {"MRDecryptKey", [&](IMR_Enroll* p) { return p->MRDecryptKey(csp, junk, junk, &s); },
         Fwd("MRDecryptKey", "解密密钥", "MRDecryptKey", "解密密钥")},
        {"MRInstallDoubleCertRA",
         [&](IMR_Enroll* p) { return I2(p->MRInstallDoubleCertRA(csp, junk, 1024, junk, junk, junk, 1, sn, sn, &r), r); },
         Fwd("MRInstallDoubleCertRA", "RA安装双证书", "MRInstallDoubleCertRA", "RA安装双证书")},
        {"MRUpdateCertEx", [&](IMR_Enroll* p) { return I2(p->MRUpdateCertEx(junk, csp, junk, &r), r); },
         {{"CQOREnroll::MRUpdateCertEx", "更新证书 "},
          {"CQOREnroll::MRUpdateCert", "更新证书 "},
          {"CQOREnrollNew::MRUpdateCert", "更新证书 "}}},
        {"MRCreateP10FromSignCert", [&](IMR_Enroll* p) { return p->MRCreateP10FromSignCert(junk, csp, junk, 1024, 1, &s); },
         Fwd("MRCreateP10FromSignCert", "由签名证书申请P10", "MRCreateP10FromSignCert", "由签名证书申请P10")},
        {"MRDeleteUSBCert", [&](IMR_Enroll* p) { return I2(p->MRDeleteUSBCert(csp, sn, &r), r); },
         Fwd("MRDeleteUSBCert", "删除USBKey中的所有证书（输入的证书除外）", "MRDeleteUSBCert",
             "删除USBKey中的所有证书（输入的证书除外）")},
        {"MRSetP11FileName", [&](IMR_Enroll* p) { return I2(p->MRSetP11FileName(e, &r), r); },
         Fwd("MRSetP11FileName", "设置USBKey使用的P11库的文件名", "MRSetP11FileName", "设置USBKey使用的P11库的文件名")},
        {"MRUnLockUSBKey", [&](IMR_Enroll* p) { return I2(p->MRUnLockUSBKey(0, pin, pin, &r), r); },
         Fwd("MRUnLockUSBKey", "USBKey解锁", "MRUnLockUSBKey", "USBKey解锁")},
        {"MRSetUSBKeyPIN", [&](IMR_Enroll* p) { return I2(p->MRSetUSBKeyPIN(0, pin, pin, &r), r); },
         Fwd("MRSetUSBKeyPIN", "修改USBKey的PIN码", "MRSetUSBKeyPIN", "修改USBKey的PIN码")},
        {"MRGetUSBKeyDevCount", [&](IMR_Enroll* p) { return I2(p->MRGetUSBKeyDevCount(&r), r); },
         Fwd("MRGetUSBKeyDevCount", "获取所有的USBKEY设备", "MRGetUSBKeyDevCount", "获取所有的USBKEY设备")},
        {"MRGetUSBKeyDevInfo", [&](IMR_Enroll* p) { return p->MRGetUSBKeyDevInfo(&s); },
         Fwd("MRGetUSBKeyDevInfo", "获取所有的USBKEY设备信息", "MRGetUSBKeyDevInfo", "获取所有的USBKEY设备信息")},
        {"MRSetUSBKeySOPIN", [&](IMR_Enroll* p) { return I2(p->MRSetUSBKeySOPIN(0, pin, pin, &r), r); },
         Fwd("MRSetUSBKeySOPIN", "修改USBKey的PIN码", "MRSetUSBKeyPIN", "修改USBKey的PIN码")},
        {"MRGetUSBKeyID", [&](IMR_Enroll* p) { return p->MRGetUSBKeyID(0, &s); },
         Fwd("MRGetUSBKeyID", "获取USBKeyID", "MRGetUSBKeyID", "获取USBKeyID")},
        {"MRSetCertTime",
         [&](IMR_Enroll* p) {
             // Starting from 5 shows that the caller's variable is still set, to 0, although the
             // embedded method supplies nothing.
             r = 5;
             const HRESULT hr = p->MRSetCertTime(junk, junk, &r);
             EXPECT_EQ(0, r) << "the embedded method writes no result";
             EXPECT_EQ(S_OK, hr);
             return hr;
         },
         Fwd("MRSetCertTime", "设置证书时间", "MRSetCertTime", "设置证书时间")},
        {"MRSetContainerName", [&](IMR_Enroll* p) { return I2(p->MRSetContainerName(e, &r), r); },
         Fwd("MRSetContainerName", "设置容器名称", "MRSetContainerName", "设置容器名称")},
        {"MRGetCSPCount", [&](IMR_Enroll* p) { return I2(p->MRGetCSPCount(&r), r); },
         Fwd("MRGetCSPCount", "获取csp数目", "MRGetCSPCount", "获取容器数目")},
        {"MRGetCSPNameex", [&](IMR_Enroll* p) { return p->MRGetCSPNameex(0, &s); },
         Fwd("MRGetCSPNameex", "获取csp名称", "MRGetCSPNameex", "获取容器名称")},
        {"MRGetKeyLen",
         [&](IMR_Enroll* p) {
             // The address of r serves as a recognisable pointer that is not null and is not a
             // real BSTR. It is compared but never read or freed, so an unchanged pointer proves
             // that the method leaves its output alone.
             BSTR kept = reinterpret_cast<BSTR>(&r);  // never touched
             BSTR passed = kept;
             const HRESULT hr = p->MRGetKeyLen(0, &passed);
             EXPECT_EQ(kept, passed) << "the result stays as passed";
             EXPECT_EQ(S_OK, hr);
             return hr;
         },
         {}},
        {"MRSetCspType", [&](IMR_Enroll* p) { return p->MRSetCspType(0); },
         Fwd("MRSetCspType", "设置csp类型", "MRSetCspType", "设置csp类型")},
        {"MRGetLogMsg", [&](IMR_Enroll* p) { return p->MRGetLogMsg(&s); }, {}},
        {"MRClearLogMsg", [&](IMR_Enroll* p) { return p->MRClearLogMsg(); }, {}},
        {"MRGetCSPNameBySN", [&](IMR_Enroll* p) { return p->MRGetCSPNameBySN(sn, &s); }, {}},
        {"MRGetContainerNameBySN", [&](IMR_Enroll* p) { return p->MRGetContainerNameBySN(sn, &s); }, {}},
        {"MRExportCert", [&](IMR_Enroll* p) { return p->MRExportCert(1, &s); }, {{"CQOREnrollNew::MRExportCert", "导出证书 "}}},
        {"MRDelContainer",
         [&](IMR_Enroll* p) {
             // I2() does not fit here: the code goes into a 32-bit output and the HRESULT stays
             // S_OK even when that code reports a failure. A caller must look at the code.
             const HRESULT hr = p->MRDelContainer(csp, junk, &u);
             EXPECT_NE(0u, u) << "a 32-bit code";
             EXPECT_EQ(S_OK, hr) << "always S_OK";
             return hr;
         },
         {{"CQOREnrollNew::MRDeleteKeyContainerName", "删除密钥容器 "}}},
        {"MRSetPrivateKeyExportable", [&](IMR_Enroll* p) { return p->MRSetPrivateKeyExportable(0); },
         {{"CQOREnrollNew::MRSetPrivateKeyExportable", "设置RSA私钥导出类型： 不可导出"}}},
        {"MRDelContainerNotHaveCert",
         [&](IMR_Enroll* p) {
             const HRESULT hr = p->MRDelContainerNotHaveCert(csp, &u);
             EXPECT_NE(0u, u);
             EXPECT_EQ(S_OK, hr) << "always S_OK";
             return hr;
         },
         {{"CQOREnrollNew::MRDelContainerNotHaveCert", "删除没有证书的密钥容器 供应商：no such CSP "},
          {"CQOREnrollNew::MRDelContainerNotHaveCert",
           "删除没有证书的密钥容器 CryptAcquireContext Error:" + std::to_string(static_cast<uint32_t>(NTE_KEYSET_NOT_DEF)) + " "}}},
        {"MRGetSignedCert", [&](IMR_Enroll* p) { return p->MRGetSignedCert(&s); },
         {{"CQOREnroll::MRGetSignedCert", "签名数据qqq "}, {"CQOREnroll::MRGetSignedCert", "签名数据 "}}},
        {"MRDeleteContainerByCSP",
         [&](IMR_Enroll* p) {
             // The result is 16 bits wide, and the log shows the number cut the same way:
             // NTE_KEYSET_NOT_DEF, 0x80090019, appears as 25. The neighbouring cases for
             // MRSetPassWord and MRDelContainerNotHaveCert log the full 2148073497.
             const HRESULT hr = p->MRDeleteContainerByCSP(csp, &r);
             EXPECT_NE(0, r);
             EXPECT_EQ(S_OK, hr) << "always S_OK";
             return hr;
         },
         {{"CQOREnrollNew::MRDeleteContainerByCSP", "删除密钥容器 供应商：no such CSP "},
          {"CQOREnrollNew::MRDeleteContainerByCSP",
           "删除密钥容器 CryptAcquireContext Error:" + std::to_string(static_cast<uint32_t>(NTE_KEYSET_NOT_DEF) & 0xFFFF) + " "}}},
        {"MRSetPassWord",
         [&](IMR_Enroll* p) {
             const HRESULT hr = p->MRSetPassWord(csp, pin, &r);
             EXPECT_NE(0, r);
             EXPECT_EQ(S_OK, hr) << "always S_OK";
             return hr;
         },
         {{"CQOREnrollNew::MRSetPassWord", "设置密码 供应商：no such CSP "},
          {"CQOREnrollNew::MRSetPassWord",
           "设置密码 CryptAcquireContext Error:" + std::to_string(static_cast<uint32_t>(NTE_KEYSET_NOT_DEF)) + " "}}},
        {"MRGetVersion", [&](IMR_Enroll* p) { return p->MRGetVersion(&s); },
         {{"CQOREnroll::MRGetVersion", "获取版本 pin:0.100.0.2 "}}},
    };
    // A method added to the interface needs a row above and a new number here.
    EXPECT_EQ(62u, cases.size()) << "every method of IMR_Enroll";
    for (const ForwardCase& c : cases) {
        // The file is emptied before each case, so the lines read afterwards belong to this call
        // alone. The object itself is kept, so settings such as the CSP name carry over from row
        // to row.
        ResetDebugLog();
        const HRESULT hr = c.call(o.get());
        // SUCCEEDED accepts S_FALSE as well as S_OK. An ordinary failure code travels in the
        // result, and only a failing HRESULT is wrong here.
        EXPECT_TRUE(SUCCEEDED(hr)) << c.method << std::hex << " " << hr;
        EXPECT_EQ(c.lines, ObjectLines()) << c.method;
    }
}

// ---- Dropped and fixed arguments -------------------------------------------------------------------

// The first key pair of a double installation counts only when its length is not 0: with 0 the
// signing certificate is installed for a key made here (no temporary container is touched),
// whatever text the page sent.
TEST_F(EnrollObjectsTest, DoubleInstallationTakesTheLocalSigningPathWhenTheFirstLengthIsZero) {
    const Arg csp(kEnhanced), type(u"RSA"), key(u"c2Vzc2lvbiBrZXk="), junk(u"not base64 !"), sn(u"01");
    // The field local says which path the log must show: true for a signing key made on this
    // machine, false for the one that goes through the temporary container.
    struct Case {
        const char* why;
        std::function<HRESULT(IMR_Enroll*, SHORT*)> call;
        bool local;
    } cases[] = {
        {"I4 length 0", [&](IMR_Enroll* p, SHORT* r) {
             // The four calls come in two pairs, and within a pair only the fifth argument
             // differs, 0 against 5. The key text before it stays the same, so a change of path
             // can come from the length alone.
             return p->MRInstallDoubleCert(csp, 1024, type, key, 0, key, 5, junk, 1, key, 5, key, 5, junk, 1, r);
         }, true},
        {"I4 length 5", [&](IMR_Enroll* p, SHORT* r) {
             return p->MRInstallDoubleCert(csp, 1024, type, key, 5, key, 5, junk, 1, key, 5, key, 5, junk, 1, r);
         }, false},
        {"I2 length 0", [&](IMR_Enroll* p, SHORT* r) {
             return p->MRInstallDoubleCertEx(csp, 1024, type, key, 0, key, 5, junk, 1, sn, key, 5, key, 5, junk, 1, sn, 1, r);
         }, true},
        {"I2 length 5", [&](IMR_Enroll* p, SHORT* r) {
             return p->MRInstallDoubleCertEx(csp, 1024, type, key, 5, key, 5, junk, 1, sn, key, 5, key, 5, junk, 1, sn, 1, r);
         }, false},
    };
    for (const Case& c : cases) {
        // The log is process-wide, so a trace left by the previous case would be found again in
        // this one. The object is new each time as well.
        ClearLogMessages();
        EnrollPtr o = NewEnroll();
        SHORT r = 0;
        // All four calls fail, so the result cannot tell the paths apart; the log has to.
        EXPECT_EQ(S_FALSE, c.call(o.get(), &r)) << c.why;
        EXPECT_NE(0, r) << c.why;
        const std::string log = g_LogMsg;
        // The two paths leave opposite marks: the local one logs "continer = " and never
        // "ENROLLCONTAINER", the other the reverse. The first text is searched exactly as the log
        // spells it.
        EXPECT_EQ(c.local, log.find("continer = ") != std::string::npos) << c.why << "\n" << log;
        EXPECT_EQ(c.local, log.find("ENROLLCONTAINER") == std::string::npos) << c.why << "\n" << log;
    }
}

// A whole enrollment through MR_Enroll with lengths, CSP names and serial numbers that do not
// match what they stand beside: the dropped arguments change nothing.
TEST_F(EnrollObjectsTest, DroppedArgumentsChangeNothing) {
    vort::test::RootStoreConsent consent(2);
    EnrollPtr o = NewEnroll();
    const Arg csp(kEnhanced), wrongCsp(u"no such CSP"), subject(u"CN=enrolled,O=Vort,C=CN");
    SHORT r = -1;
    EXPECT_EQ(S_OK, o->MRSetCSPInfo(1024, csp, &r));
    EXPECT_EQ(0, r);
    Out request;
    ASSERT_EQ(S_OK, o->MRCreatePKCS10(csp, subject, 1024, AT_SIGNATURE, &request));
    // The certificate is issued for the key in the request just made, so the installation can join
    // it to the private key already in the container.
    const Bytes cert = vort::test::IssueForRequest(VerifiedRequest(request.text()), "digitalSignature", "enrolled").der;
    // The signer's certificate stands between the intermediate and the root, so the installation
    // has to pick it out of the bundle and cannot simply take the first one.
    const Arg p7b(TestKmc::P7B({pki.intermediate.der, cert, pki.root.der}));
    EXPECT_EQ(S_OK, I2(o->MRInstallSignCert(csp, p7b, 12345, AT_SIGNATURE, &r), r)) << "p7bLength is not consulted";
    PCCERT_CONTEXT installed = FindInMy(SerialOf(cert));
    ASSERT_NE(nullptr, installed);
    CCertificate bound(installed);
    CertFreeCertificateContext(installed);
    // The name is read now because the certificate is deleted further down, while the last check
    // still needs to know which container must have survived.
    const std::u16string container = bound.GetKeyContainerName();
    EXPECT_EQ(kEnhanced, std::u16string(bound.GetKeyProviderName()));

    // A request from the installed certificate: the CSP name beside it is not used.
    Out renewal;
    const Arg old(TestKmc::Base64(cert)), renewSubject(u"CN=renewed");
    ASSERT_EQ(S_OK, o->MRCreateP10FromCert(old, wrongCsp, renewSubject, &renewal));
    auto renewedKey = RequestPublicKey(VerifiedRequest(renewal.text()));
    ASSERT_NE(nullptr, renewedKey);
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative number when they
    // cannot be compared, so the test is for 1 and not for a nonzero value. The renewal must reuse
    // the installed certificate's key.
    EXPECT_EQ(1, EVP_PKEY_eq(renewedKey.get(), CertificatePublicKey(cert).get()));

    // MRDelKMCCertSt removes the certificate (deletion mode 0: the container stays) whatever CSP
    // name comes with it.
    const Arg serial(SerialOf(cert));
    EXPECT_EQ(S_OK, I2(o->MRDelKMCCertSt(wrongCsp, serial, &r), r));
    EXPECT_EQ(nullptr, FindInMy(SerialOf(cert)));
    // Deleting with mode 0 takes the certificate out of the store but leaves its key pair, so the
    // two are checked separately.
    EXPECT_TRUE(ContainerExists(kEnhanced, container));
}

// MRSetUSBKeyPIN changes the user PIN and MRSetUSBKeySOPIN the security officer's.
TEST_F(EnrollObjectsTest, UserAndSecurityOfficerPinsThroughTheFixedFlag) {
    vort::test::SoftHsmTokens hsm(root());
    const std::string userPin = "11223344";
    ASSERT_TRUE(hsm.InitTokens({"tok"}, userPin));
    ASSERT_TRUE(vort::test::InstallP11Module("vortp11.dll", vort::test::P11DoublePath("p11_slotshim")));
    EnrollPtr o = NewEnroll();
    SHORT r = -1;
    const Arg module(u"vortp11.dll"), user(Wide(userPin)), newUser(u"22334455"), so(Wide(vort::test::SoftHsmTokens::kSoPin)),
        newSo(u"99887766");
    // The PKCS#11 module has to be named before the PIN calls below, which all go through it.
    EXPECT_EQ(S_OK, I2(o->MRSetP11FileName(module, &r), r));
    // The user PIN goes from 11223344 to 22334455. Repeating the call with the old PIN must
    // therefore fail, which proves that the first change reached the token.
    EXPECT_EQ(S_OK, I2(o->MRSetUSBKeyPIN(0, user, newUser, &r), r));
    EXPECT_EQ(S_FALSE, I2(o->MRSetUSBKeyPIN(0, user, newUser, &r), r)) << "the user PIN was changed";
    EXPECT_EQ(static_cast<SHORT>(CKR_PIN_INCORRECT), r);
    EXPECT_EQ(S_OK, I2(o->MRSetUSBKeySOPIN(0, so, newSo, &r), r));
    // This sets the user PIN back to 11223344. It works only if the officer's change in between
    // did not touch the user PIN.
    EXPECT_EQ(S_OK, I2(o->MRSetUSBKeyPIN(0, newUser, user, &r), r)) << "the user PIN stayed";
    // Unlocking takes the officer's PIN and a new user PIN. The new officer PIN is accepted and
    // the former one refused, so the earlier call really changed the officer's.
    EXPECT_EQ(S_OK, I2(o->MRUnLockUSBKey(0, newSo, newUser, &r), r)) << "the officer's PIN was changed";
    EXPECT_EQ(S_FALSE, I2(o->MRUnLockUSBKey(0, so, newUser, &r), r));
}

// ---- 16-bit results --------------------------------------------------------------------------------

// A module's vendor code 0x80000000 has no low 16 bits: it comes back as -1 with S_FALSE, never
// as success.
TEST_F(EnrollObjectsTest, ACodeWithoutLow16BitsIsMinusOne) {
    ASSERT_TRUE(vort::test::InstallP11Module("vendorcode.dll", vort::test::P11DoublePath("p11_vendorcode")));
    EXPECT_EQ(-1, ShortResult(0x80000000u));
    EXPECT_EQ(-1, ShortResult(0x00010000u));
    // Codes with low bits keep just those: 0x80090016 becomes 0x16, which is 22. Zero remains the
    // single input that gives 0, so a result of 0 can be read as success.
    EXPECT_EQ(0x16, ShortResult(0x80090016u));
    EXPECT_EQ(0, ShortResult(0));
    EnrollPtr o = NewEnroll();
    const Arg module(u"vendorcode.dll"), a(u"1111"), b(u"2222");
    SHORT r = 0;
    EXPECT_EQ(S_OK, I2(o->MRSetP11FileName(module, &r), r));
    EXPECT_EQ(S_FALSE, o->MRSetUSBKeyPIN(0, a, b, &r));
    EXPECT_EQ(-1, r);
    // Without this reset the -1 from the previous call would satisfy the next check even if the
    // method wrote nothing.
    r = 0;
    EXPECT_EQ(S_FALSE, o->MRUnLockUSBKey(0, a, b, &r));
    EXPECT_EQ(-1, r);
}

// ---- Process-wide log, containers per object ----------------------------------------------------------

TEST_F(EnrollObjectsTest, TheLogTextIsSharedByAllObjects) {
    EnrollPtr one = NewEnroll(), two = NewEnroll();
    const Arg csp(u"csp-of-one");
    SHORT r = -1;
    ASSERT_EQ(S_OK, one->MRSetCSPInfo(1024, csp, &r));
    Out text;
    // The second object has logged nothing itself, so the line it returns must come from the
    // shared text.
    ASSERT_EQ(S_OK, two->MRGetLogMsg(&text));
    EXPECT_NE(std::u16string::npos, text.text().find(u"CSP : csp-of-one")) << "one object's line, read through the other";

    // Clearing through one object clears for all.
    EXPECT_EQ(S_OK, two->MRClearLogMsg());
    ASSERT_EQ(S_OK, one->MRGetLogMsg(&text));
    EXPECT_EQ(u"", text.text());
    // The cleared log comes back as an allocated empty string, not as a null BSTR.
    EXPECT_FALSE(text.null());
}

// The public key of a container's signature key pair, as OpenSSL reads it.
std::shared_ptr<EVP_PKEY> SignatureKey(const std::u16string& container) {
    return ContainerPublicKey(kEnhanced, container, AT_SIGNATURE);
}

TEST_F(EnrollObjectsTest, ARequestOnOneObjectNeverReplacesAContainerNamedOnAnother) {
    HCRYPTPROV h = 0;
    // The container is made directly through CryptoAPI, so neither object can regard it as its
    // own. That is what later makes the object ask before replacing the key pair.
    ASSERT_TRUE(CryptAcquireContextA(&h, "named-on-a", "Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL,
                                     CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    // CryptGenKey takes the key length in bits from the upper half of its flags, hence 1024
    // shifted by 16. The lower half carries the option that makes the key exportable.
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &k));
    // This frees the handle only. The key pair stays in the container and is read back from there.
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    auto before = SignatureKey(u"named-on-a");
    ASSERT_NE(nullptr, before);

    EnrollPtr a = NewEnroll(), b = NewEnroll();
    const Arg csp(kEnhanced), name(u"named-on-a"), subjectA(u"CN=a"), subjectB(u"CN=b");
    SHORT r = -1;
    // Only a is given the name. If it were kept process-wide, b's request below would replace the
    // key pair in this container.
    ASSERT_EQ(S_OK, a->MRSetContainerName(name, &r));
    Out requestB, requestA;
    ASSERT_EQ(S_OK, b->MRCreatePKCS10(csp, subjectB, 1024, AT_SIGNATURE, &requestB));
    auto keyB = RequestPublicKey(VerifiedRequest(requestB.text()));
    ASSERT_NE(nullptr, keyB);
    EXPECT_EQ(1, EVP_PKEY_eq(before.get(), SignatureKey(u"named-on-a").get())) << "b's request left a's container alone";
    EXPECT_NE(1, EVP_PKEY_eq(before.get(), keyB.get()));

    // a did not make the container it was given: replacing its key pair asks the user first.
    vort::ui::ScriptedUiScope ui;
    // The answers are used in the order they are queued: the first request is refused and the
    // second accepted. The script starts after b's request, so the count of two dialogs covers a's
    // calls alone.
    ui.AnswerButton(IDNO);
    ui.AnswerButton(IDYES);
    Out refused;
    // Refusing is not an error HRESULT: the call gives S_FALSE and an empty request, and the key
    // pair is still the one read at the start.
    EXPECT_EQ(S_FALSE, a->MRCreatePKCS10(csp, subjectA, 1024, AT_SIGNATURE, &refused));
    EXPECT_EQ(u"", refused.text());
    EXPECT_EQ(1, EVP_PKEY_eq(before.get(), SignatureKey(u"named-on-a").get())) << "refused: the key pair stays";
    ASSERT_EQ(S_OK, a->MRCreatePKCS10(csp, subjectA, 1024, AT_SIGNATURE, &requestA));
    EXPECT_EQ(2u, ui.Shown().size());
    auto keyA = RequestPublicKey(VerifiedRequest(requestA.text()));
    // The request's key is now the one in the named container, so the new pair was written there
    // and not into some other container.
    EXPECT_EQ(1, EVP_PKEY_eq(keyA.get(), SignatureKey(u"named-on-a").get())) << "a's request uses the name a was given";
    EXPECT_NE(1, EVP_PKEY_eq(keyA.get(), keyB.get()));
}

// ---- MR_EnrollNew's own work: serial look-ups, container sweeps and the signature PIN ----------------
//
// These methods are the object's own (no facade operation), called here on an MR_EnrollNew as
// MR_Enroll embeds one, so that its own HRESULTs show.

const char* const kEnhancedA = "Microsoft Enhanced Cryptographic Provider v1.0";
const std::u16string kStrong = u"Microsoft Strong Cryptographic Provider";

TEST_F(EnrollObjectsTest, SerialLookUpsTrimAndLowerCase) {
    PCCERT_CONTEXT c = vort::test::InstallInMy(pki.noKeyUsage, "looked-up", AT_SIGNATURE, kEnhancedA);
    ASSERT_NE(nullptr, c);
    CertFreeCertificateContext(c);
    const std::u16string serial = SerialOf(pki.noKeyUsage.der);
    // Both spellings are built from the stored serial, so the test does not depend on the case
    // that SerialOf() happens to use.
    std::u16string lower = serial, upper = serial;
    for (char16_t& ch : lower)
        if (ch >= u'A' && ch <= u'F') ch = static_cast<char16_t>(ch - u'A' + u'a');
    for (char16_t& ch : upper)
        if (ch >= u'a' && ch <= u'f') ch = static_cast<char16_t>(ch - u'a' + u'A');
    // The object is a plain local and not made by a factory, so it ends with the scope and must
    // not be released.
    CQOREnrollNew o;
    // The same certificate is asked for as stored, in lower case between blanks and a tab, and in
    // upper case after a line end. All three must find it.
    for (const std::u16string& asked : {serial, u"  " + lower + u"\t ", u"\r\n" + upper + u" "}) {
        const Arg sn(asked);
        Out csp, container;
        EXPECT_EQ(S_OK, o.MRGetCSPNameBySN(sn, &csp));
        EXPECT_EQ(kEnhanced, csp.text()) << Narrow(asked.c_str());
        EXPECT_EQ(S_OK, o.MRGetContainerNameBySN(sn, &container));
        EXPECT_EQ(u"looked-up", container.text()) << Narrow(asked.c_str());
    }
    // No match leaves the result as passed.
    BSTR kept = SysAllocString(u"as passed");
    // One serial has two digits more than the real one, which shows that a matching beginning is
    // not enough. The other is empty and must not match either.
    for (const std::u16string& asked : {serial + u"00", std::u16string()}) {
        const Arg sn(asked);
        // The pointers are compared and not the texts, so a replacement string with the same
        // content would be noticed as well. Since passed still equals kept, the string is freed
        // once, after the loop.
        BSTR passed = kept;
        EXPECT_EQ(S_OK, o.MRGetCSPNameBySN(sn, &passed));
        EXPECT_EQ(kept, passed) << Narrow(asked.c_str());
        EXPECT_EQ(S_OK, o.MRGetContainerNameBySN(sn, &passed));
        EXPECT_EQ(kept, passed) << Narrow(asked.c_str());
    }
    SysFreeString(kept);
}

// A key container of a provider, with a signature key pair when keyPair.
void MakeContainer(const std::u16string& csp, const std::u16string& name, bool keyPair) {
    HCRYPTPROV h = 0;
    // The test aims at a new container: CRYPT_NEWKEYSET fails if the name is already in use. The
    // ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_TRUE(CryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), reinterpret_cast<LPCWSTR>(csp.c_str()),
                                     PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << Narrow(name.c_str()) << std::hex << " " << GetLastError();
    HCRYPTKEY k = 0;
    if (keyPair) {
        // Flags of 0 leave the key length to the provider's default, since the tests using this
        // helper do not depend on it. Without keyPair the container stays empty, which is enough
        // for the listing.
        EXPECT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &k)) << std::hex << GetLastError();
        CryptDestroyKey(k);
    }
    CryptReleaseContext(h, 0);
}

std::vector<std::string> Containers(const char* csp) {
    std::vector<std::string> names;
    HCRYPTPROV h = 0;
    // CRYPT_VERIFYCONTEXT opens the provider without any container of its own, which is enough to
    // list the others and creates nothing. If the provider cannot be opened, the list is empty.
    if (!CryptAcquireContextA(&h, nullptr, csp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return names;
    char name[1024];
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        // The call overwrites n with the length of the name it returned, so the buffer's full size
        // has to be set again before every step.
        DWORD n = sizeof name;
        // The listing ends at the first failed call, which is normally the one after the last
        // name.
        if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &n, flags)) break;
        names.emplace_back(name);
    }
    CryptReleaseContext(h, 0);
    // Sorting makes the result independent of the provider's order, so the tests can compare it
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the object's debug log holds the line (a line without data ends in a blank).
bool Logged(const std::string& function, const std::string& message) {
    // The class prefix and the closing blank are added here, so callers pass the bare method name
    // and message. The whole line must match, and lines from before the last ResetDebugLog() are
    // no longer found.
    const std::vector<ObjectLine> lines = ObjectLines();
    return std::find(lines.begin(), lines.end(), ObjectLine{"CQOREnrollNew::" + function, message + " "}) != lines.end();
}

TEST_F(EnrollObjectsTest, DeletingEveryContainerOfACsp) {
    for (const char16_t* name : {u"first", u"second", u"third"}) MakeContainer(kEnhanced, name, true);
    CQOREnrollNew o;
    const Arg csp(kEnhanced), strong(kStrong);
    SHORT r = -1;
    // The object made none of them: the user agrees to each deletion.
    vort::ui::ScriptedUiScope ui;
    // Six answers are queued for the whole test: three for this sweep and three for the last one.
    // The sweep in between finds no container and asks nothing.
    for (int i = 0; i < 6; ++i) ui.AnswerButton(IDYES);
    EXPECT_EQ(S_OK, o.MRDeleteContainerByCSP(csp, &r));
    EXPECT_EQ(3u, ui.Shown().size());
    EXPECT_EQ(0, r);
    EXPECT_TRUE(Containers(kEnhancedA).empty());
    EXPECT_TRUE(Logged("MRDeleteContainerByCSP", "删除密钥容器 删除容器 成功 :second"));

    // A CSP without containers: the first enumeration call's code.
    ResetDebugLog();
    EXPECT_EQ(S_FALSE, o.MRDeleteContainerByCSP(csp, &r));
    // The end of the listing, on the very first step, is reported as a failure:
    // ERROR_NO_MORE_ITEMS is 259, the number the log line shows.
    EXPECT_EQ(static_cast<SHORT>(ERROR_NO_MORE_ITEMS), r);
    EXPECT_TRUE(Logged("MRDeleteContainerByCSP", "删除密钥容器 CryptGetProvParam Error:259"));
    // The 77 shows that the call really writes its output. The sweep failed just before, yet the
    // code read here is 0, so its failure is found in its own result and not through
    // MRGetErrorCode.
    ULONG last = 77;
    EXPECT_EQ(S_OK, o.MRGetErrorCode(&last));
    EXPECT_EQ(0u, last) << "the facade's last error is not touched";

    // One that cannot be deleted: its code, and the others go all the same.
    for (const char16_t* name : {u"first", u"pinned", u"third"}) MakeContainer(kEnhanced, name, true);
    ResetDebugLog();
    {
        // The file is held for this block only. Its end lifts the hold, so the container does not
        // stay pinned for the rest of the run.
        Undeletable pinned(SoftwareContainerFile(u"pinned"));
        if (!pinned.set()) GTEST_SKIP() << "the file system does not let this process pin a file";
        // The containers were made under the enhanced provider's name but are swept under the
        // strong one's: the software providers list the same containers.
        EXPECT_EQ(S_FALSE, o.MRDeleteContainerByCSP(strong, &r));
        // NTE_BAD_KEYSET is 0x80090016. Its low 16 bits are 22, the number expected in the log
        // line below.
        EXPECT_EQ(ShortResult(static_cast<uint32_t>(NTE_BAD_KEYSET)), r);
    }
    EXPECT_EQ(std::vector<std::string>{"pinned"}, Containers(kEnhancedA));
    // The logged number is the 16-bit result's.
    EXPECT_TRUE(Logged("MRDeleteContainerByCSP", "删除密钥容器 删除容器 pinned Error:22")) << DebugLogText();
    EXPECT_TRUE(Logged("MRDeleteContainerByCSP", "删除密钥容器 删除容器 成功 :third"));
}

// A sweep deletes only the containers the user agrees to; a refused one stays and the sweep
// reports ERROR_CANCELLED.
TEST_F(EnrollObjectsTest, ASweepKeepsTheContainersTheUserRefuses) {
    for (const char16_t* name : {u"kept", u"swept"}) MakeContainer(kEnhanced, name, true);
    CQOREnrollNew o;
    const Arg csp(kEnhanced);
    vort::ui::ScriptedUiScope ui;
    // The order in which the containers come up is not fixed, so the answer is chosen by the name
    // in the dialog's text. Two equal answers are queued because there are two containers.
    ui.Answer([](const DialogRequest& request) {
        return DialogAnswer::Button(request.text.find("kept") != std::string::npos ? IDNO : IDYES);
    });
    ui.Answer([](const DialogRequest& request) {
        return DialogAnswer::Button(request.text.find("kept") != std::string::npos ? IDNO : IDYES);
    });
    SHORT r = -1;
    EXPECT_EQ(S_FALSE, o.MRDeleteContainerByCSP(csp, &r));
    // The refusal is reported even though the other container was deleted, so S_FALSE does not
    // mean that nothing happened.
    EXPECT_EQ(static_cast<SHORT>(ERROR_CANCELLED), r);
    EXPECT_EQ(std::vector<std::string>{"kept"}, Containers(kEnhancedA));
    ULONG code = 0;
    ui.AnswerButton(IDNO);
    // The other kind of sweep behaves the same way, with its code in a 32-bit output. It adds one
    // question to the two before, which gives the total of three.
    EXPECT_EQ(S_FALSE, o.MRDelContainerNotHaveCert(csp, &code));
    EXPECT_EQ(static_cast<ULONG>(ERROR_CANCELLED), code);
    EXPECT_EQ(std::vector<std::string>{"kept"}, Containers(kEnhancedA));
    EXPECT_EQ(3u, ui.Shown().size());
}

TEST_F(EnrollObjectsTest, DeletingContainersNoCertificateRefersTo) {
    // "abc" stays: a certificate of the same CSP names "abc-1", which contains it; "abc-12" is not
    // contained in it. "other" is named by a certificate of another CSP only. The long name
    // needs more than the buffer that the first, shorter name was given.
    for (const char16_t* name : {u"abc", u"abc-12", u"lonely", u"a-much-longer-container-name-than-the-first-one"})
        MakeContainer(kEnhanced, name, false);
    PCCERT_CONTEXT c = vort::test::InstallInMy(pki.noKeyUsage, "abc-1", AT_SIGNATURE, kEnhancedA);
    ASSERT_NE(nullptr, c);
    CertFreeCertificateContext(c);
    c = vort::test::InstallInMy(pki.enc, "other", AT_KEYEXCHANGE, "Microsoft Base Cryptographic Provider v1.0");
    ASSERT_NE(nullptr, c);
    CertFreeCertificateContext(c);
    ASSERT_EQ((std::vector<std::string>{"a-much-longer-container-name-than-the-first-one", "abc", "abc-1", "abc-12", "lonely",
                                        "other"}),
              Containers(kEnhancedA));

    CQOREnrollNew o;
    const Arg csp(kEnhanced);
    ULONG code = 77;
    vort::ui::ScriptedUiScope ui;
    // The four questions are for the long name, "abc-12", "lonely" and "other". "abc" and "abc-1"
    // are kept without asking.
    for (int i = 0; i < 4; ++i) ui.AnswerButton(IDYES);
    EXPECT_EQ(S_OK, o.MRDelContainerNotHaveCert(csp, &code));
    EXPECT_EQ(4u, ui.Shown().size()) << "one question per container without a certificate";
    EXPECT_EQ(0u, code);
    EXPECT_EQ((std::vector<std::string>{"abc", "abc-1"}), Containers(kEnhancedA));
    EXPECT_TRUE(Logged("MRDelContainerNotHaveCert", "删除没有证书的密钥容器 有证书 容器 abc"));
    EXPECT_TRUE(Logged("isHaveCert", std::string("删除没有证书的密钥容器 有证书 ") + kEnhancedA +
                                         " 容器 abc-1,比较的容器名 abc 比较一致"));
    EXPECT_TRUE(Logged("isHaveCert", "删除没有证书的密钥容器 有证书 Microsoft Base Cryptographic Provider v1.0 容器 "
                                     "other,比较的容器名 other 比较不一致"));
    EXPECT_TRUE(Logged("MRDelContainerNotHaveCert", "删除没有证书的密钥容器 删除容器 成功 :other"));
    // The container "other" was swept because its certificate names a different provider. Asked
    // with that provider's own name, the same look-up finds the certificate.
    EXPECT_TRUE(o.isHaveCert(kBase, u"other")) << "the certificate's own CSP";
}

// The signature PIN reaches the token (a wrong one leaves it closed) and shows in no log text,
// trace or debug file.
TEST_F(EnrollObjectsTest, SignaturePinReachesTheTokenAndNoLog) {
    // The token has to be set up first, because the container below is made through the vendor's
    // provider.
    UseVendorToken();
    MakeContainer(kVendor, u"pin-test", true);
    // Signing with the container's key: 0 or the error.
    auto sign = [&]() -> DWORD {
        HCRYPTPROV h = 0;
        // Flags of 0 open the existing container and create nothing, so an error here already says
        // something about the container or the token.
        if (!CryptAcquireContextW(&h, u"pin-test", reinterpret_cast<LPCWSTR>(kVendor.c_str()), PROV_RSA_FULL, 0))
            return GetLastError();
        HCRYPTHASH hash = 0;
        DWORD err = 0, n = 0;
        // The signing call without a buffer only asks for the signature's size. The chain stops at
        // the first failing step, so GetLastError() still belongs to that step.
        if (!CryptCreateHash(h, CALG_SHA1, 0, 0, &hash) || !CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0) ||
            !CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &n))
            err = GetLastError();
        // The vector gets at least one byte, so data() is usable even when no size came back.
        std::vector<BYTE> sig(n ? n : 1);
        if (!err && !CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) err = GetLastError();
        if (hash) CryptDestroyHash(hash);
        CryptReleaseContext(h, 0);
        return err;
    };
    const std::string wrong = "Wr0ng#Pin93", tooLong(25, '7');
    const Arg vendor(kVendor), enhanced(kEnhanced), wrongPin(Wide(wrong)), longPin(Wide(tooLong)), rightPin(Wide(kVendorPin));
    CQOREnrollNew o;
    SHORT r = -1;
    EXPECT_EQ(S_FALSE, o.MRSetPassWord(vendor, wrongPin, &r));
    // The low half of SCARD_W_WRONG_CHV, 0x8010006B, is 107, and that is the result the caller
    // sees.
    EXPECT_EQ(ShortResult(static_cast<uint32_t>(SCARD_W_WRONG_CHV)), r);
    EXPECT_EQ(static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED), sign()) << "the wrong PIN was handed to the token";
    // The second PIN has 25 characters, one more than the limit. It is refused with
    // ERROR_INVALID_PARAMETER and not with the code for a wrong PIN.
    EXPECT_EQ(S_FALSE, o.MRSetPassWord(vendor, longPin, &r)) << "longer than 24 bytes";
    EXPECT_EQ(static_cast<SHORT>(ERROR_INVALID_PARAMETER), r);
    EXPECT_EQ(S_OK, o.MRSetPassWord(vendor, rightPin, &r));
    EXPECT_EQ(0, r);
    EXPECT_EQ(0u, sign()) << "the right PIN opened the token";
    EXPECT_TRUE(Logged("MRSetPassWord", std::string("设置密码成功 cpsname=") + kVendorA));
    EXPECT_EQ(S_FALSE, o.MRSetPassWord(enhanced, wrongPin, &r));
    EXPECT_EQ(ShortResult(static_cast<uint32_t>(NTE_BAD_TYPE)), r) << "the software CSP keeps no PIN";

    // The texts are collected after the last attempt, so they cover the wrong, the overlong and
    // the right PIN, including the attempt on the software provider.
    const std::string log = AnsiText(GetLogMessages()), trace = AnsiText(CCallTracer::Instance().GetText()),
                      file = DebugLogText();
    for (const std::string& pin : {wrong, tooLong, std::string(kVendorPin)}) {
        EXPECT_EQ(std::string::npos, log.find(pin)) << pin << ": in the process log";
        EXPECT_EQ(std::string::npos, trace.find(pin)) << pin << ": in the trace";
        EXPECT_EQ(std::string::npos, file.find(pin)) << pin << ": in the debug file";
    }
}

}  // namespace

namespace {

// ---- Fixed arguments, the CSP list and certificate export ---------------------------------------------

TEST_F(EnrollObjectsTest, TheTemporaryRequestAndTheCspList) {
    EnrollPtr o = NewEnroll();
    Out request;
    ASSERT_EQ(S_OK, o->MRCreateTempPKCS10(&request));
    const Bytes der = VerifiedRequest(request.text());
    auto key = RequestPublicKey(der);
    ASSERT_NE(nullptr, key);
    // The request's key is compared with the one stored in the container, which shows that the
    // request was made with that key pair and not with a passing one.
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), ContainerPublicKey(kEnhanced, u"QOREnrollContainer3", AT_KEYEXCHANGE).get()))
        << "a 1024-bit exchange key of the temporary container in the software CSP";
    EXPECT_EQ(1024, EVP_PKEY_get_bits(key.get()));
    std::string text;
    EXPECT_EQ(0, vort::test::RunProgram({"openssl", "req", "-inform", "DER", "-in", WriteFile("temp.der", der), "-noout",
                                         "-subject"},
                                        &text));
    EXPECT_NE(std::string::npos, text.find("CN")) << text;
    EXPECT_NE(std::string::npos, text.find("tempSubject")) << text;

    // Before a CSP type no provider matches; afterwards the count comes with S_FALSE.
    SHORT count = -1;
    // A count of 0 comes with S_OK and any other count with S_FALSE, because the HRESULT only says
    // whether the 16-bit result is 0. Here S_FALSE is the good case.
    EXPECT_EQ(S_OK, o->MRGetCSPCount(&count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(S_OK, o->MRSetCspType(PROV_RSA_FULL));
    EXPECT_EQ(S_FALSE, o->MRGetCSPCount(&count));
    ASSERT_GT(count, 0);
    Out name;
    // Indexes start at 0, so with a count of 8 the last name is at 7, and 8 is the first index
    // refused. The refusal also empties the text.
    EXPECT_EQ(S_OK, o->MRGetCSPNameex(static_cast<SHORT>(count - 1), &name));
    EXPECT_FALSE(name.text().empty());
    EXPECT_EQ(S_FALSE, o->MRGetCSPNameex(count, &name)) << "an index outside the list is code 1";
    EXPECT_EQ(u"", name.text());
}

TEST_F(EnrollObjectsTest, ExportTakesACertificateOfTheAskedUsageAndKeepsTheSignedCertificate) {
    for (const auto& [entity, container] : {std::pair{&pki.sign, "sign-c"}, std::pair{&pki.enc, "enc-c"}}) {
        PCCERT_CONTEXT c = vort::test::InstallInMy(*entity, container, AT_KEYEXCHANGE, "Microsoft Enhanced Cryptographic Provider v1.0");
        ASSERT_NE(nullptr, c);
        CertFreeCertificateContext(c);
    }
    const std::string encSerial = Narrow(SerialOf(pki.enc.der).c_str());
    std::vector<std::string> serials;
    vort::ui::ScriptedUiScope ui;
    ui.Answer([&](const DialogRequest& r) {
        int chosen = -1;
        for (size_t i = 0; i < r.items.size(); ++i) {
            // The serial is the part after the last tab of a row. For a row without a tab, rfind
            // gives npos, adding 1 wraps to 0, and the whole row is taken.
            const std::string serial = r.items[i].substr(r.items[i].rfind('\t') + 1);
            serials.push_back(serial);
            // The row is chosen by its serial, not by a fixed position. If the certificate is not
            // offered, the choice stays -1 and the checks below fail.
            if (serial == encSerial) chosen = static_cast<int>(i);
        }
        return DialogAnswer::Choice(chosen, IDOK);
    });
    EnrollPtr o = NewEnroll();
    Out cert, container, csp, signedCert;
    EXPECT_EQ(S_OK, o->MRExportCert(2, &cert));
    EXPECT_EQ((std::vector<std::string>{encSerial}), serials) << "encryption certificates only";
    EXPECT_EQ(TestKmc::Base64(pki.enc.der), cert.text());
    // Choosing a certificate for export also sets the object's container and the current CSP to
    // those of that certificate, so an export changes what later calls on the object work with.
    EXPECT_EQ(S_OK, o->MRGetContainerName(&container));
    EXPECT_EQ(u"enc-c", container.text());
    EXPECT_EQ(S_OK, o->MRGetCSPName(&csp));
    EXPECT_EQ(kEnhanced, csp.text());
    EXPECT_EQ(S_OK, o->MRGetSignedCert(&signedCert));
    // Two certificates can be remembered from a dialog in different ways: the one chosen for
    // signing becomes the signed certificate, the exported one does not.
    EXPECT_EQ(u"", signedCert.text()) << "an export is not a signature";
    const std::vector<ObjectLine> lines = ObjectLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("导出证书返回值 " + Narrow(TestKmc::Base64(pki.enc.der).c_str()), lines[1].message);
}

// MR_EnrollNew on its own, inside an outer object as the module allows it: its own version text
// and full 32-bit codes with S_FALSE.
TEST_F(EnrollObjectsTest, TheEmbeddableObjectKeepsFullCodes) {
    Outer outer;
    // The inner object is asked for IUnknown, as aggregation requires, and its pointer is kept in
    // the outer object, through which the interface is fetched next.
    ASSERT_EQ(S_OK, CQOREnrollNew::Create(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)));
    IMR_EnrollNew* o = nullptr;
    ASSERT_EQ(S_OK, outer.QueryInterface(IID_IMR_EnrollNew, reinterpret_cast<void**>(&o)));
    Out version;
    EXPECT_EQ(S_OK, o->MRGetVersion(&version));
    EXPECT_EQ(u"2.0.1.1", version.text());
    const Arg csp(u"no such CSP"), container(u"c");
    ULONG code = 0, last = 0;
    EXPECT_EQ(S_FALSE, o->MRDeleteKeyContainerName(csp, container, &code));
    // The output is 32 bits wide, so the provider's code arrives uncut. MR_Enroll's 16-bit results
    // would show just 25 for it.
    EXPECT_EQ(static_cast<ULONG>(NTE_KEYSET_NOT_DEF), code);
    // The S_FALSE belongs to the code being reported and not to a failed query. Unlike the sweep
    // over a whole CSP, this method does leave its code for MRGetErrorCode.
    EXPECT_EQ(S_FALSE, o->MRGetErrorCode(&last));
    EXPECT_EQ(code, last);
    o->Release();
    outer.inner->Release();
    // Back at 1, the outer object holds just its own first reference, so those taken through the
    // inner object's interfaces were all given back.
    EXPECT_EQ(1u, outer.refs);
}

}  // namespace

namespace {

// A chosen certificate whose key cannot sign: no signature, S_FALSE, and the choice still becomes
// the signed certificate, the current CSP and the object's container.
TEST_F(EnrollObjectsTest, ASigningFailureGivesSFalseAndTheChoiceStands) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    ASSERT_NE(nullptr, my);
    PCCERT_CONTEXT added = nullptr;
    // The certificate goes into the store directly and without a key. The property set below then
    // points to a container that does not exist, so it can be chosen but signing with it must
    // fail.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, pki.sign.der.data(),
                                                 static_cast<DWORD>(pki.sign.der.size()), CERT_STORE_ADD_ALWAYS, &added));
    CRYPT_KEY_PROV_INFO info{};
    // The structure's members are not const, hence the casts. Setting the property stores its own
    // copy, so these strings need not outlive the call.
    info.pwszContainerName = const_cast<LPWSTR>(u"no-such-container");
    info.pwszProvName = const_cast<LPWSTR>(kEnhanced.c_str());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    // This releases the test's handles only. The certificate and its property remain in the user's
    // store, where the signing dialog finds them.
    CertFreeCertificateContext(added);
    CertCloseStore(my, 0);

    vort::ui::ScriptedUiScope ui;
    ui.Answer(DialogAnswer::Choice(0, IDOK));
    EnrollPtr o = NewEnroll();
    const Arg random(u"random");
    Out signature, cert, container;
    EXPECT_EQ(S_FALSE, o->MRGetSignedData(random, &signature));
    EXPECT_EQ(u"", signature.text());
    // The failed signature comes back as an allocated empty string, so a caller can tell it from
    // an output that was never written.
    EXPECT_FALSE(signature.null());
    const std::vector<ObjectLine> lines = ObjectLines();
    // The first two lines are the usual pair of a forwarded call. The third comes from the
    // embedded object and carries the return value, which is why the check below reads lines[2].
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ((ObjectLine{"CQOREnrollNew::MRGetSignedData", "签名数据返回值 1"}), lines[2]);
    EXPECT_EQ(S_OK, o->MRGetSignedCert(&cert));
    EXPECT_EQ(TestKmc::Base64(pki.sign.der), cert.text());
    EXPECT_EQ(S_OK, o->MRGetContainerName(&container));
    // The container's name is taken from the certificate's property as it stands, even though no
    // such container could be opened.
    EXPECT_EQ(u"no-such-container", container.text());
}

}  // namespace

namespace {

// A null CSP name leaves the current one (the facade is not called); an empty text empties it.
TEST_F(EnrollObjectsTest, ANullCspNameLeavesTheCurrentOne) {
    EnrollPtr o = NewEnroll();
    const Arg csp(u"first CSP"), empty(u"");
    SHORT r = -1;
    ASSERT_EQ(S_OK, o->MRSetCSPInfo(1024, csp, &r));
    // Setting r back to -1 shows that the call with the null name writes its 0 itself and does not
    // just leave the one from the call before.
    r = -1;
    EXPECT_EQ(S_OK, o->MRSetCSPInfo(2048, nullptr, &r));
    EXPECT_EQ(0, r);
    Out name;
    ASSERT_EQ(S_OK, o->MRGetCSPName(&name));
    EXPECT_EQ(u"first CSP", name.text());
    // An empty name is a value like any other and replaces the current one, so a caller that wants
    // to keep the CSP must pass null and not an empty text.
    ASSERT_EQ(S_OK, o->MRSetCSPInfo(1024, empty, &r));
    ASSERT_EQ(S_OK, o->MRGetCSPName(&name));
    EXPECT_EQ(u"", name.text());
}

}  // namespace
