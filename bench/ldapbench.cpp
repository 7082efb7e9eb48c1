// ldapbench [count]: the crypto control's ReadCertFromLdap for `count` distinct serial numbers
// (1,000 by default) against a test slapd on loopback (testsupport's TestLdap, statistics log
// only), in a throw-away machine root. Each call connects, binds, searches and disconnects, as
// the control does for a page. Prints the time per fetch and the process's resident size after
// call 100 and after the last call (current and peak): they stay flat when nothing leaks per
// fetch. Build it without the sanitizers for the figures; under AddressSanitizer, run it with
// ASAN_OPTIONS=quarantine_size_mb=0, else the freed blocks that ASan holds back show as growth.
#include <QApplication>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/BenchClock.h"
#include "cryptoctlCtrl.h"
#include "testsupport/TestLdap.h"
#include "testsupport/TestPki.h"

namespace {

using vortbench::Now;
using vortbench::PeakMiB;

double CurrentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string Serial(long i) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", i);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000;
    if (count < 100) return 2;
    char pattern[] = "/tmp/ldapbench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return 1;
    setenv("VORT_ROOT", made, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qargc = 1;
    QApplication app(qargc, argv);
    CoInitialize(nullptr);

    // One user entry per serial number, each with the authority test CA's signing certificate.
    const std::string cert = vort::test::TestLdap::BinaryLine(
        "userCertificate;binary",
        std::string(vort::test::AuthorityCa::Get().sign.der.begin(), vort::test::AuthorityCa::Get().sign.der.end()));
    std::string ldif;
    for (long i = 1; i <= count; ++i) {
        std::string lower = Serial(i);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ldif += "dn: cn=user" + std::to_string(i) + ",c=cn\nobjectClass: qorUser\ncn: user" + std::to_string(i) +
                "\nuid: " + lower + "\nqorusertype: 102\nqoruserstatus: 5\nqorcertpos: 0\n" + cert + "\n";
    }
    vort::test::TestLdap ldap;
    vort::test::TestLdap::Options options;
    options.logLevel = "stats";
    const ::testing::AssertionResult started = ldap.Start(ldif, options);
    if (!started) {
        std::printf("the test directory did not start: %s\n", started.message());
        return 1;
    }

    IDispatch* dispatch = nullptr;
    if (CcryptoctlCtrl::Create(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch)) != S_OK) return 1;
    auto* control = static_cast<CcryptoctlCtrl*>(dispatch);
    long failed = 0;
    double at100 = 0, current100 = 0, peak100 = 0;
    const double start = Now();
    for (long i = 1; i <= count; ++i) {
        BSTR text = control->ReadCertFromLdap(Serial(i).c_str(), ldap.host().c_str(), ldap.port());
        if (text == nullptr || control->ReturnCertType() != 102) ++failed;
        SysFreeString(text);
        if (i == 100) {
            at100 = Now() - start;
            current100 = CurrentMiB();
            peak100 = PeakMiB();
        }
    }
    const double seconds = Now() - start;
    std::printf("%-34s %ld fetches, %ld failed, %.2f s, %.2f ms per fetch (%.2f ms over the first 100)\n",
                "ReadCertFromLdap", count, failed, seconds, 1000.0 * seconds / static_cast<double>(count),
                10.0 * at100);
    std::printf("%-34s after call 100: %.1f MiB resident, %.1f MiB peak; after call %ld: %.1f MiB resident, "
                "%.1f MiB peak\n",
                "", current100, peak100, count, CurrentMiB(), PeakMiB());
    dispatch->Release();
    ldap.Stop();
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
    return failed == 0 ? 0 : 1;
}
