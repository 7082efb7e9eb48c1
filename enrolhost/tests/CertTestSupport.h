// What the certificate object's tests share: the test PKI, a work folder under the test's machine
// root, and conversions between the tests' ASCII texts and wide texts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

namespace enrolhost::test {

inline std::string Narrow(const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class CertFixture : public vort::test::MachineRootTest {
protected:
    const vort::test::TestPki& pki = vort::test::TestPki::Get();
    std::filesystem::path Dir() {
        auto d = root() / "work";
        std::filesystem::create_directories(d);
        return d;
    }
};

}  // namespace enrolhost::test
