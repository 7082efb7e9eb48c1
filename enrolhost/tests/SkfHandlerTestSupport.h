// What the SKF handler's tests share: the software SKF token installed as a vendor driver in the
// system directory, an SM2 CA of the test kit, the tracer and process log reset around each test,
// and keys provisioned with the user PIN kPin.
#pragma once

#include <windows.h>

#include "enrolhost/CallTracer.h"
#include "SkfTestKit.h"
#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace enrolhost::test {

inline constexpr const char* kSkfDriver = "SKF_APP_VORT.dll";
inline constexpr const char* kSkfPin = "Pw739512";

inline std::string SystemDir() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

class SkfHandlerTestBase : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        tokens_ = root() / "skfsoft";
        ca_ = skfsoft::testkit::MakeCa(root() / "ca");
        ASSERT_FALSE(ca_.certPath.empty());
        ASSERT_EQ(0, skfsoft::testkit::Prov({"install", skfsoft::testkit::DriverPath("skfsoft"), SystemDir(), kSkfDriver}));
        enrolhost::ClearLogMessages();
    }
    void TearDown() override {
        enrolhost::CCallTracer::Instance().m_Enabled = 0;
        enrolhost::CCallTracer::Instance().m_ShowLocation = 0;
        enrolhost::ClearLogMessages();
    }
    // A container on a key (the device and application made when new), with kSkfPin.
    skfsoft::testkit::Holder Key(const std::string& dev, const std::string& cont, int order = 0, int retries = 6,
                                 const std::string& app = "APP") {
        skfsoft::testkit::Holder h =
            skfsoft::testkit::Provision(tokens_, ca_, dev, "SN-" + dev, app, cont, kSkfPin, order, retries);
        EXPECT_FALSE(h.signDer.empty());
        return h;
    }
    // skfprov fault ... on this test's tokens.
    int Fault(const std::vector<std::string>& args) {
        std::vector<std::string> a = {"--dir", tokens_.string(), "fault"};
        a.insert(a.end(), args.begin(), args.end());
        return skfsoft::testkit::Prov(a);
    }
    skfsoft::testkit::fs::path tokens_;
    skfsoft::testkit::TestCa ca_;
};

}  // namespace enrolhost::test
