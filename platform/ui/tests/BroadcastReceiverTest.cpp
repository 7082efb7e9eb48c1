/*
 * Checks that messages broadcast with PostMessageA from a plain std::thread reach the
 * BroadcastReceiver callback on the application's thread, in posting order, while the Qt event
 * loop runs.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <thread>

#include <vector>

#include "testsupport/MachineRoot.h"
#include "vort/ui/BroadcastReceiver.h"

// Messages posted from another thread arrive on the GUI thread in the order posted.
TEST(BroadcastReceiver, DeliversOnTheGuiThreadInOrder) {
    vort::test::ScopedMachineRoot root;
    // QApplication keeps a reference to argc and goes on using argv, so both must outlive it.
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const UINT msg = RegisterWindowMessageA("UPDATER_VORT");
    std::vector<WPARAM> got;
    bool onGuiThread = true;
    vort::ui::BroadcastReceiver receiver([&](UINT m, WPARAM w, LPARAM l) {
        onGuiThread = onGuiThread && QThread::currentThread() == app.thread();
        if (m == msg && l == 1) got.push_back(w);
        if (got.size() == 3) app.quit();
    });
    ASSERT_TRUE(receiver.ok());
    std::thread sender([msg] {
        for (WPARAM w : {31030, 31027, 31031}) PostMessageA(HWND_BROADCAST, msg, w, 1);
    });
    // Ends the loop if fewer than three messages arrive, so a loss shows as a failed comparison,
    // not a hang.
    QTimer::singleShot(10000, &app, &QApplication::quit);
    app.exec();
    sender.join();
    EXPECT_EQ(got, (std::vector<WPARAM>{31030, 31027, 31031}));
    EXPECT_TRUE(onGuiThread);
}
