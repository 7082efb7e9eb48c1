// The single-instance lock: a later copy is turned away and brings the first forward, whatever
// its window is called; a lock whose owner was killed does not block the next start.
#include "vort/ui/SingleInstance.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testsupport/MachineRoot.h"
#include "vort/win/Message.h"

namespace {

using vort::ui::SingleInstance;

QApplication& App() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

TEST(SingleInstance, ALaterCopyAsksTheFirstToComeForward) {
    vort::test::ScopedMachineRoot root;
    QApplication& app = App();
    SingleInstance first("vortsingle");
    ASSERT_TRUE(first.IsFirst());
    int asked = 0;
    first.OnActivate([&] { ++asked; });

    SingleInstance second("vortsingle");
    EXPECT_FALSE(second.IsFirst());
    SingleInstance other("vortother");  // another program is not kept out
    EXPECT_TRUE(other.IsFirst());

    std::atomic<bool> answered{false}, done{false};
    std::thread asker([&] {
        answered = second.ActivateFirst(10000);
        done = true;
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done) app.quit();
    });
    poll.start(20);
    QTimer::singleShot(15000, &app, &QApplication::quit);
    app.exec();
    asker.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(first.ActivateFirst(100));  // the first copy has nobody to ask
}

TEST(SingleInstance, NobodyAnsweringIsAFailureWithinTheLimit) {
    vort::test::ScopedMachineRoot root;
    SingleInstance first("vortquiet");  // holds the lock but never listens
    SingleInstance second("vortquiet");
    EXPECT_FALSE(second.IsFirst());
    EXPECT_FALSE(second.ActivateFirst(300));
}

TEST(SingleInstance, ALockLeftByAKilledCopyDoesNotBlock) {
    vort::test::ScopedMachineRoot root;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SingleInstance held("vortkilled");
        char c = held.IsFirst() ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'y');
    {
        SingleInstance whileAlive("vortkilled");
        EXPECT_FALSE(whileAlive.IsFirst());
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    // A socket file of a copy that died is left beside the lock file as well.
    const std::string dir = vort::BroadcastFolder();
    std::ofstream(dir + "/vortkilled.inst") << "left over";
    ASSERT_TRUE(std::filesystem::exists(dir + "/vortkilled.lock"));
    App();
    SingleInstance next("vortkilled");
    EXPECT_TRUE(next.IsFirst());
    next.OnActivate([] {});
    SingleInstance later("vortkilled");
    EXPECT_FALSE(later.IsFirst());
}

TEST(SingleInstance, NamesAreKeptInsideTheRuntimeFolder) {
    vort::test::ScopedMachineRoot root;
    SingleInstance odd("../../escape name with spaces and more than thirty-two bytes");
    EXPECT_TRUE(odd.IsFirst());
    EXPECT_FALSE(std::filesystem::exists(vort::BroadcastFolder() + "/../../escape name with spaces and more than thirty-two bytes.lock"));
    SingleInstance same("../../escape name with spaces and more than thirty-two bytes");
    EXPECT_FALSE(same.IsFirst());
}

}  // namespace
