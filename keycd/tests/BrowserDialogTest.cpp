// certbrowser's window in the test program (offscreen): the check box and the registry flag, the
// menu driving the view, the About dialog with its fading copy, the page as rendered, and files
// dropped on the window.
#include "keycd/certbrowser/BrowserDialog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QWebFrame>
#include <QWebHistory>
#include <QWebView>

#include <filesystem>
#include <functional>

#include "keycd/tests/CertbrowserTest.h"
#include "testsupport/FileProbe.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fs = std::filesystem;
using certbrowser::BrowserDialog;
using keycdtest::RegValue;

// Built on the first call and never deleted, so one application serves every test in the process.
// QApplication keeps references to argc and argv for its whole life, which is why they are static.
// The platform has to be in the environment before the constructor reads it; a value already set
// by the caller is kept.
QApplication& App() {
    static int argc = 1;
    static char name[] = "keycd_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// qWait runs the event loop in slices of 20 ms, so loads, timers and deferred deletions go on
// while the test waits. The condition is asked once more after the loop, so one that comes true in
// the last slice still counts. A timeout gives false and leaves the failure to the caller.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) QTest::qWait(20);
    return done();
}

class BrowserDialogTest : public vort::test::MachineRootTest {
protected:
    void SetUp() override {
        // A widget can only be made once a QApplication exists, so this comes before any dialog.
        App();
        // The slash at the end is needed: file names are appended to folder_ directly.
        folder_ = (root() / "app").string() + "/";
        fs::create_directories(folder_);
        fs::copy_file(fs::path(VORT_KEYCD_CDIMAGE) / "help.html", folder_ + "help.html");
        // Each page's plain text is its own letter, so a test can tell pages apart by content as
        // well as by address.
        for (const char* page : {"a", "b", "c"})
            vort::test::WriteFileBytes(folder_ + page + ".html",
                                       std::string("<html><body><p id='p'>") + page + "</p></body></html>");
    }
    // The settings file is written before the dialog is built, so it is in place for whatever the
    // dialog reads at its start. With an empty ini no file is made.
    std::unique_ptr<BrowserDialog> Open(const std::string& address, const std::string& ini = "") {
        if (!ini.empty()) vort::test::WriteFileBytes(folder_ + "certbrowser.ini", ini);
        certbrowser::BrowserConfig config;
        config.commandAddress = address.c_str();
        auto dialog = std::make_unique<BrowserDialog>(config, folder_);
        dialog->show();
        return dialog;
    }
    // The spy's connection ends with it, so no load finishing later writes into this frame.
    static bool Loaded(BrowserDialog& d, const QString& fileName) {
        // Only a loadFinished that arrives after this line counts, so call this straight after
        // starting a load, with no event processing in between. The file name check passes over
        // the end of another page's load. The signal's success flag is not looked at.
        QSignalSpy finished(d.View(), &QWebView::loadFinished);
        return WaitUntil([&] { return !finished.isEmpty() && d.View()->url().fileName() == fileName; });
    }
    // Looks one level deep: the entries of each top menu, matched by the command number kept in
    // their data. Each top entry must have a menu. An unknown number gives nullptr, which the
    // callers use without checking.
    static QAction* MenuAction(BrowserDialog& d, int id) {
        for (QAction* top : d.Menu()->actions())
            for (QAction* a : top->menu()->actions())
                if (a->data().toInt() == id) return a;
        return nullptr;
    }
    std::string folder_;
};

TEST_F(BrowserDialogTest, TheBoxWritesAndDeletesTheFlag) {
    struct {
        const char* before;  // nullptr: no key
        bool ticked;
    } cases[] = {{nullptr, false}, {"0", false}, {"1", true}};
    // The cases share one machine root, so each starts by deleting the key that the one before may
    // have left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before == nullptr ? "absent" : c.before);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VortUsbKeyDrvWnd");
        if (c.before != nullptr) {
            HKEY key = nullptr;
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VortUsbKeyDrvWnd", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
            // The size of a REG_SZ counts its terminator: one digit and the zero byte make 2. A
            // longer value in the table would need another size.
            RegSetValueExA(key, "RegFlag", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.before), 2);
            RegCloseKey(key);
        }
        auto d = Open("", "[VortWebConfig]\r\nAppVersion=4.5.6.7\r\n");
        EXPECT_EQ(d->DontShow()->isChecked(), c.ticked);
        // A box that starts ticked skips this part. Either way it is ticked at the last click,
        // which therefore clears it.
        if (!c.ticked) {
            d->DontShow()->click();  // tick
            EXPECT_EQ(RegValue("RegFlag"), "1");
            EXPECT_EQ(RegValue("RegVersion"), "4.5.6.7");
            SYSTEMTIME now{};
            GetLocalTime(&now);
            char date[16];
            std::snprintf(date, sizeof date, "%04d.%02d.%02d", now.wYear, now.wMonth, now.wDay);
            EXPECT_EQ(RegValue("RegDate"), date);
        }
        d->DontShow()->click();  // clear
        EXPECT_EQ(RegValue("RegFlag"), "<no key>");
    }
}

TEST_F(BrowserDialogTest, TheMenuDrivesTheView) {
    auto d = Open("a.html");
    ASSERT_TRUE(Loaded(*d, "a.html"));
    // The second page gives the view a history, without which Back and Forward would have nowhere
    // to go.
    d->ShowAddress("b.html");
    ASSERT_TRUE(Loaded(*d, "b.html"));
    MenuAction(*d, certbrowser::kCmdBack)->trigger();
    EXPECT_TRUE(WaitUntil([&] { return d->View()->url().fileName() == "a.html"; }));
    MenuAction(*d, certbrowser::kCmdForward)->trigger();
    EXPECT_TRUE(WaitUntil([&] { return d->View()->url().fileName() == "b.html"; }));
    // Refresh loads the page again: a change of the file shows.
    vort::test::WriteFileBytes(folder_ + "b.html", "<html><body><p id='p'>b2</p></body></html>");
    MenuAction(*d, certbrowser::kCmdRefresh)->trigger();
    // The address stays b.html over a refresh, so only the text changing from "b" to "b2" proves
    // that the file was read again.
    EXPECT_TRUE(WaitUntil([&] { return d->View()->page()->mainFrame()->toPlainText() == "b2"; }));
    // Stop ends a load under way.
    QSignalSpy stopped(d->View(), &QWebView::loadFinished);
    d->View()->load(QUrl("http://127.0.0.1:9/never"));
    // Triggered without returning to the event loop after load(), so the load has no chance to end
    // by itself first.
    MenuAction(*d, certbrowser::kCmdStop)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return !stopped.isEmpty(); }));
    // The first argument of loadFinished is the success flag; a stopped load reports false.
    EXPECT_FALSE(stopped.first().first().toBool());
    EXPECT_EQ(MenuAction(*d, certbrowser::kCmdBack)->statusTip(), QString());  // no string table in the test program
    MenuAction(*d, certbrowser::kCmdClose)->trigger();
    EXPECT_FALSE(d->isVisible());
}

TEST_F(BrowserDialogTest, AboutAndItsFadingCopy) {
    auto d = Open("");
    // With no address given, the dialog opens the blank page.
    EXPECT_EQ(d->Navigated(), QUrl("about:blank"));
    QList<QAction*> entries = d->SystemMenu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_TRUE(entries[0]->isSeparator());
    EXPECT_EQ(entries[1]->text(), QStringLiteral("关于 VivevuVA-浏览器"));
    entries[1]->trigger();
    // A QPointer turns null when its object is deleted, so the tests below can watch the dialog
    // and its copy disappear without touching freed memory.
    QPointer<certbrowser::AboutDialog> about = d->About();
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->isVisible());
    auto* title = about->findChild<QLabel*>(QStringLiteral("1001"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("VivevuVA-浏览器 v1.0.0.0"));
    d->SystemCommand(40);  // not an About command
    d->SystemCommand(31);  // the same dialog again
    // Checked after both commands: neither 40 nor a second 31 replaced the dialog that is already
    // open.
    EXPECT_EQ(d->About(), about.data());

    QTest::mouseClick(about, Qt::LeftButton, {}, QPoint(10, 10));
    // Fetched right after the click, while the dialog still exists to be asked. The copy has to
    // outlive the dialog, as the next checks show.
    QPointer<certbrowser::FadeWindow> fade = about != nullptr ? about->Fade() : nullptr;
    ASSERT_TRUE(fade);
    EXPECT_TRUE(WaitUntil([&] { return about == nullptr; }, 2000));  // the dialog closed
    EXPECT_TRUE(fade->isVisible());
    EXPECT_TRUE(fade->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(fade->windowFlags().testFlag(Qt::WindowTransparentForInput));
    QTest::qWait(1000);
    ASSERT_TRUE(fade);
    // Halfway through the fade the copy must be partly transparent: already below 200 but not yet
    // at 0.
    EXPECT_LT(fade->Alpha(), 200);
    EXPECT_GT(fade->Alpha(), 0);
    EXPECT_TRUE(WaitUntil([&] { return fade == nullptr; }, 3000));  // gone after about two seconds
}

// A page of the key's image reads no other file of the user.
TEST_F(BrowserDialogTest, APageReadsNoOtherFile) {
    vort::test::FileProbe probe(root() / "probe");
    ASSERT_TRUE(probe.started());
    auto d = Open("file://" + probe.Page().toLocalFile().toStdString());
    // A report must arrive before Leaked means anything: a page that never ran would leak nothing
    // either.
    ASSERT_TRUE(probe.WaitReport());
    EXPECT_FALSE(probe.Leaked()) << ::testing::PrintToString(probe.Reports());
    EXPECT_EQ(d->Navigated(), probe.Page());
}

TEST_F(BrowserDialogTest, TheHelpPageRendersAndDroppedFilesAreShown) {
    auto d = Open("help.html");
    ASSERT_TRUE(Loaded(*d, "help.html"));
    QImage image = d->View()->grab().toImage();
    QSet<QRgb> colours;
    // Every fourth pixel in both directions is enough, one in sixteen. A blank view would give one
    // colour or very few, while the rendered page gives more than ten.
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 10) << "the view's picture is blank";

    // A drop through Qt's drag and drop: the first file is shown.
    QMimeData mime;
    // c.html comes first although a.html sorts before it, so the check also shows that the order
    // of the drop decides.
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(folder_ + "c.html")),
                  QUrl::fromLocalFile(QString::fromStdString(folder_ + "a.html"))});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers at once, so the events and the MIME data they point to can live on the
    // stack.
    QApplication::sendEvent(d.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(d.get(), &drop);
    EXPECT_TRUE(Loaded(*d, "c.html"));
    EXPECT_EQ(d->Navigated().toString().toStdString(), QUrl::fromLocalFile(QString::fromStdString(folder_ + "c.html")).toString().toStdString());

    // A path of 600 characters is cut to 512.
    QString longPath = QString::fromStdString(folder_) + QString(600 - static_cast<int>(folder_.size()), 'p');
    // The file need not exist: Navigated gives the address asked for, whether or not the page
    // loads. The folder's length is taken off the padding so that the whole path has 600
    // characters.
    d->DropFiles({QUrl::fromLocalFile(longPath)});
    EXPECT_EQ(d->Navigated().toLocalFile(), longPath.left(512));
    d->DropFiles({QUrl("http://example.invalid/x")});  // not a file: nothing happens
    // The address of the drop before still stands, which shows that the web address was ignored
    // rather than opened or blanked.
    EXPECT_EQ(d->Navigated().toLocalFile(), longPath.left(512));
}

}  // namespace
