// The one Qt application of the update module's test program (offscreen unless told otherwise).
#pragma once

#include <QApplication>

#include <cstdlib>

namespace vort::test {

inline QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "update_tests";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QApplication::instance())) return *existing;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return *new QApplication(argc, argv);
}

}  // namespace vort::test
