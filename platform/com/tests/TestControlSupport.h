// The runtime's tests over the test control library: the shared COM fixture with the test
// control as the library registered by default, and the control's construction log.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "TestControl.h"
#include "testsupport/ComTestSupport.h"

namespace vort::comtest {

class TestControlTest : public ComTest {
protected:
    static std::string ControlPath() { return VORT_COM_TESTCTL; }

    void RegisterControl(bool perUser = false, const std::string& control = VORT_COM_TESTCTL) {
        ComTest::RegisterControl(perUser, control);
    }

    // The test control's log lines: "load" per load, the class name per construction.
    std::vector<std::string> ControlLog() const {
        std::vector<std::string> lines;
        std::ifstream in(root() / kTestControlLog);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int Count(const std::string& line) const {
        int n = 0;
        for (const std::string& l : ControlLog()) n += l == line;
        return n;
    }
};

}  // namespace vort::comtest
