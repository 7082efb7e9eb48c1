/*
 * Drives the Win32 dialog calls (message box, file dialogs, folder browser) and checks what the UI
 * service received and what the caller got back. Most tests open a ScriptedUiScope, queue answers,
 * make the calls, then read Shown(): answers are used up in the order queued, and a dialog that
 * finds none left is cancelled. The other tests run without a script on Qt's off-screen platform,
 * or call the Qt back end while a timer operates the dialog. Requests carry UTF-8, while the ANSI
 * calls take and return GBK bytes.
 */
#include <commdlg.h>
#include <shlobj.h>
#include <dlfcn.h>
#include <windows.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/ui/UiInternal.h"
#include "vort/ui/UiService.h"

// Qt's off-screen platform plug-in keeps its screen objects past the application's end; on a
// real X server (the xvfb-run entry) the D-Bus library keeps its connection data.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\nleak:libdbus-1.so\n"; }

using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

namespace {

// GBK bytes of "错误信息" and "输入参数为空!" and their UTF-8 forms.
const char kCaptionGbk[] = "\xb4\xed\xce\xf3\xd0\xc5\xcf\xa2";
const char kCaptionUtf8[] = "\xe9\x94\x99\xe8\xaf\xaf\xe4\xbf\xa1\xe6\x81\xaf";
const char kTextGbk[] = "\xca\xe4\xc8\xeb\xb2\xce\xca\xfd\xce\xaa\xbf\xd5!";
const char kTextUtf8[] = "\xe8\xbe\x93\xe5\x85\xa5\xe5\x8f\x82\xe6\x95\xb0\xe4\xb8\xba\xe7\xa9\xba!";

// Points Qt at the off-screen platform for one test.
class Headless {
public:
    Headless() {
        // The old value is copied into a string, because a later setenv may invalidate the pointer
        // getenv returned. An unset variable is remembered apart from an empty one, so that the
        // destructor can remove it again.
        const char* v = std::getenv("QT_QPA_PLATFORM");
        had_ = v != nullptr;
        if (had_) old_ = v;
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ~Headless() {
        if (had_)
            setenv("QT_QPA_PLATFORM", old_.c_str(), 1);
        else
            unsetenv("QT_QPA_PLATFORM");
    }

private:
    bool had_ = false;
    std::string old_;
};

// A Qt application on the off-screen platform for one test.
struct OffscreenApp {
    // Member order matters: the variable has to be set before QApplication reads it in its
    // constructor, and since members are destroyed in reverse, it is restored after the
    // application is gone. QApplication also refers to argc and argv for its whole life, so they
    // come ahead of it.
    Headless headless;
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    QApplication app{argc, argv};
};

// The structure keeps a pointer to the caller's buffer, so the buffer must outlive it. The other
// fields start as zero or null, leaving each test to set just the options it examines.
OPENFILENAMEA NewOfn(char* file, DWORD size) {
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFile = file;
    ofn.nMaxFile = size;
    return ofn;
}

}  // namespace

TEST(MessageBox, ScriptedAnswersAndWhatWasShown) {
    ScriptedUiScope ui;
    ui.AnswerButton(IDYES);
    EXPECT_EQ(MessageBoxA(nullptr, kTextGbk, kCaptionGbk, MB_YESNO | MB_ICONQUESTION), IDYES);
    EXPECT_EQ(MessageBoxA(nullptr, "second", nullptr, MB_OKCANCEL), IDCANCEL);  // no answer left
    auto shown = ui.Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, vort::ui::kMessageBox);
    EXPECT_EQ(shown[0].caption, kCaptionUtf8);
    EXPECT_EQ(shown[0].text, kTextUtf8);
    EXPECT_EQ(shown[0].flags, static_cast<uint32_t>(MB_YESNO | MB_ICONQUESTION));
    EXPECT_EQ(vort::ui::ToAnsi(shown[0].text), kTextGbk);
    EXPECT_EQ(shown[1].caption, "错误");  // the default caption
    EXPECT_EQ(ui.Pending(), 0u);
}

// With neither a script nor a display, nobody could close a dialog, so both calls must return as
// cancelled instead of waiting. A CommDlgExtendedError of 0 marks the file dialog's result as a
// cancel, not a failure.
TEST(MessageBox, HeadlessWithoutScriptEndsCancelledAtOnce) {
    Headless headless;
    EXPECT_FALSE(vort::ui::UiService::DisplayAvailable());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_OK), IDCANCEL);
    char file[MAX_PATH] = "";
    OPENFILENAMEA ofn = NewOfn(file, sizeof file);
    EXPECT_FALSE(GetOpenFileNameA(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The inner scope takes the dialog shown while it lives and keeps the record to itself, so the
// outer one still has its IDOK for the box after the inner scope ends.
TEST(MessageBox, NestedScopesAnswerInnermostFirst) {
    ScriptedUiScope outer;
    outer.AnswerButton(IDOK);
    {
        ScriptedUiScope inner;
        inner.AnswerButton(IDNO);
        EXPECT_EQ(MessageBoxA(nullptr, "a", "b", MB_YESNO), IDNO);
        EXPECT_EQ(outer.Shown().size(), 0u);
    }
    EXPECT_EQ(MessageBoxA(nullptr, "a", "b", MB_OK), IDOK);
}

TEST(MessageBox, AForwardScopeHandsTheThreadsDialogsOnAndEndsWithIt) {
    ScriptedUiScope ui;
    ui.AnswerButton(IDYES);
    const std::thread::id here = std::this_thread::get_id();
    std::thread::id shownOn;
    int forwarded = 0;
    std::thread worker([&] {
        {
            // Forwarded as the control's worker does: shown by the first thread (here, after the
            // worker has handed it on), answered there.
            vort::ui::DialogForwardScope forward([&](const DialogRequest& request) {
                ++forwarded;
                DialogAnswer answer;
                // Show runs on a thread of its own, outside the worker's forward scope, so the
                // script answers and records it there. The join completes the write to answer
                // before it is returned.
                std::thread shower([&] { answer = vort::ui::UiService::Instance().Show(request); });
                shower.join();
                return answer;
            });
            EXPECT_EQ(MessageBoxA(nullptr, "forwarded", "c", MB_YESNO), IDYES);
        }
        // The script's one answer went to the forwarded box, so this one is cancelled, and the
        // count below stays at 1.
        EXPECT_EQ(MessageBoxA(nullptr, "not forwarded", "c", MB_OK), IDCANCEL) << "the scope has ended";
    });
    worker.join();
    EXPECT_EQ(forwarded, 1);
    const auto shown = ui.Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "forwarded");
    shownOn = shown[0].thread;
    EXPECT_NE(shownOn, here);
    // The worker was still alive while the shower thread ran, so the two ids cannot be equal
    // through reuse.
    EXPECT_NE(shown[1].thread, shownOn) << "recorded on the thread that showed it";
}

TEST(FileDialog, OpenFillsTheCallersStructure) {
    ScriptedUiScope ui;
    // A Chinese path comes back in the ANSI code page.
    ui.Answer(DialogAnswer::Text("/home/u/\xe8\xaf\x81\xe4\xb9\xa6.cer"));
    char file[MAX_PATH] = "start.cer";
    char title[16];
    OPENFILENAMEA ofn = NewOfn(file, sizeof file);
    // A list of strings, each ended by a NUL, with an empty string at the end; the literal's own
    // NUL supplies that last one. Names and patterns alternate, so two filters become four items.
    ofn.lpstrFilter = "Certificates (*.cer)\0*.cer;*.crt\0All files\0*.*\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrTitle = "pick";
    ofn.lpstrInitialDir = "C:\\certs";
    ofn.lpstrDefExt = "txt";
    ofn.lpstrFileTitle = title;
    ofn.nMaxFileTitle = sizeof title;
    ofn.Flags = 0xA85D00;
    ASSERT_TRUE(GetOpenFileNameA(&ofn));
    EXPECT_STREQ(file, "/home/u/\xd6\xa4\xca\xe9.cer");
    // Both offsets count from zero in bytes of the converted path: "/home/u/" is 8 bytes, the two
    // characters take 4 in GBK, the dot is at 12 and the extension starts at 13. Counted in UTF-8,
    // where they take 6, it would be 15.
    EXPECT_EQ(ofn.nFileOffset, 8);
    EXPECT_EQ(ofn.nFileExtension, 13);
    EXPECT_STREQ(title, "\xd6\xa4\xca\xe9.cer");

    auto shown = ui.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, vort::ui::kOpenFile);
    EXPECT_EQ(shown[0].caption, "pick");
    EXPECT_EQ(shown[0].text, "start.cer");
    EXPECT_EQ(shown[0].flags, 0xA85D00u);
    EXPECT_EQ(shown[0].Field("initialDir"), "C:\\certs");
    EXPECT_EQ(shown[0].Field("defExt"), "txt");
    EXPECT_EQ(shown[0].items, (std::vector<std::string>{"Certificates (*.cer)", "*.cer;*.crt", "All files", "*.*"}));
}

// Three queued answers serve three save dialogs in turn: a path without an extension, a path too
// long for its buffer, and a cancel.
TEST(FileDialog, SaveAddsTheDefaultExtensionAndReportsSmallBuffers) {
    ScriptedUiScope ui;
    ui.Answer(DialogAnswer::Text("C:\\out\\report"));
    ui.Answer(DialogAnswer::Text("C:\\a-rather-long-name.txt"));
    ui.AnswerButton(IDCANCEL);
    char file[MAX_PATH] = "";
    OPENFILENAMEA ofn = NewOfn(file, sizeof file);
    ofn.lpstrDefExt = "txt";
    ASSERT_TRUE(GetSaveFileNameA(&ofn));
    EXPECT_STREQ(file, "C:\\out\\report.txt");
    EXPECT_EQ(ofn.nFileOffset, 7);
    EXPECT_EQ(ofn.nFileExtension, 14);
    EXPECT_EQ(ui.Shown()[0].caption, "另存为");

    char small[8] = "";
    ofn = NewOfn(small, sizeof small);
    EXPECT_FALSE(GetSaveFileNameA(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(FNERR_BUFFERTOOSMALL));
    // When the buffer is too short, its first two bytes receive the size needed, low byte first.
    // The path has 25 characters, and the ending NUL makes 26.
    EXPECT_EQ(static_cast<unsigned char>(small[0]) | (static_cast<unsigned char>(small[1]) << 8), 26);

    ofn = NewOfn(file, sizeof file);
    EXPECT_FALSE(GetSaveFileNameA(&ofn));  // cancelled
    // Zero tells a cancel from a failure, and shows that the code left by the previous call was
    // cleared.
    EXPECT_EQ(CommDlgExtendedError(), 0u);

    ofn.lStructSize = 12;
    EXPECT_FALSE(GetOpenFileNameA(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(CDERR_STRUCTSIZE));
}

// The folder browser of shell32: the title and flags reach the script, the chosen path comes back
// through the item list, a cancel gives no list.
TEST(FolderBrowser, ChosenPathComesBackThroughTheItemList) {
    HMODULE shell = LoadLibraryA("shell32.dll");
    ASSERT_NE(shell, nullptr);
    auto browse = reinterpret_cast<PFNSHBROWSEFORFOLDERA>(GetProcAddress(shell, "SHBrowseForFolderA"));
    auto pathOf = reinterpret_cast<PFNSHGETPATHFROMIDLISTA>(GetProcAddress(shell, "SHGetPathFromIDListA"));
    ASSERT_NE(browse, nullptr);
    ASSERT_NE(pathOf, nullptr);
    ScriptedUiScope ui;
    ui.AnswerText("C:\\data\\\xe6\x96\x87\xe4\xbb\xb6.bin");  // "文件" in UTF-8
    ui.AnswerButton(IDCANCEL);
    char name[MAX_PATH] = {};
    BROWSEINFOA info{};
    info.pszDisplayName = name;
    info.lpszTitle = "\xb4\xd3";  // GBK of "从"
    info.ulFlags = BIF_BROWSEINCLUDEFILES;
    // The caller owns the returned list and has to free it.
    PIDLIST_ABSOLUTE list = browse(&info);
    ASSERT_NE(list, nullptr);
    char path[MAX_PATH] = {};
    EXPECT_TRUE(pathOf(list, path));
    EXPECT_STREQ(path, "C:\\data\\\xce\xc4\xbc\xfe.bin") << "the path in the system code page";
    EXPECT_STREQ(name, "\xce\xc4\xbc\xfe.bin");
    std::free(list);  // CoTaskMemFree
    EXPECT_EQ(browse(&info), nullptr) << "cancelled";
    EXPECT_FALSE(pathOf(nullptr, path));
    // The buffer still held the earlier path, so an empty string shows that the failed call
    // cleared it.
    EXPECT_STREQ(path, "");
    ASSERT_EQ(ui.Shown().size(), 2u);
    EXPECT_EQ(ui.Shown()[0].kind, vort::ui::kBrowseForFolder);
    EXPECT_EQ(ui.Shown()[0].caption, "\xe4\xbb\x8e");
    EXPECT_EQ(ui.Shown()[0].flags, static_cast<uint32_t>(BIF_BROWSEINCLUDEFILES));
}

TEST(UiService, OtherModulesAddDialogKinds) {
    ScriptedUiScope ui;
    // An answer can be a function: it runs when the dialog is shown and can decide by the request.
    // Here the field set below is "3", so the text is given; another value would cancel.
    ui.Answer([](const DialogRequest& r) {
        // The responder sees the request as it is shown.
        return r.Field("retries") == "3" ? DialogAnswer::Text("123456") : DialogAnswer::Cancelled();
    });
    ui.Answer(DialogAnswer::Choice(1));
    DialogRequest pin;
    pin.kind = "PinEntry";
    pin.caption = "PIN";
    pin.fields["retries"] = "3";
    DialogAnswer a = vort::ui::UiService::Instance().Show(pin);
    EXPECT_EQ(a.button, IDOK);
    ASSERT_EQ(a.texts.size(), 1u);
    EXPECT_EQ(a.texts[0], "123456");

    DialogRequest list;
    list.kind = "ListChoice";
    list.items = {"one", "two"};
    EXPECT_EQ(vort::ui::UiService::Instance().Show(list).index, 1);
    EXPECT_EQ(ui.Shown()[1].items.size(), 2u);

    // A kind with a Qt handler is still answered by the script while one is active.
    bool qtCalled = false;
    vort::ui::UiService::Instance().RegisterQtHandler("Custom", [&](const DialogRequest&) {
        qtCalled = true;
        return DialogAnswer::Button(IDOK);
    });
    DialogRequest custom;
    custom.kind = "Custom";
    // The two queued answers are used up, so the script cancels this dialog; the handler must not
    // step in for the empty queue.
    EXPECT_TRUE(vort::ui::UiService::Instance().Show(custom).IsCancelled());
    EXPECT_FALSE(qtCalled);
}

// The Qt back end itself, on the off-screen platform: a timer presses a button of the box.
TEST(QtBackEnd, MessageBoxShowsTextAndMapsButtons) {
    OffscreenApp app;
    QString seenText, seenTitle;
    // Queued before the box opens, because RunQt does not return until the box is closed; the
    // timer fires inside the box's own event loop.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seenText = box->text();
        seenTitle = box->windowTitle();
        box->button(QMessageBox::No)->click();
    });
    DialogRequest r;
    r.kind = vort::ui::kMessageBox;
    r.caption = kCaptionUtf8;
    r.text = kTextUtf8;
    r.flags = MB_YESNOCANCEL | MB_ICONWARNING | MB_DEFBUTTON2;
    // Called past the service, which would find no display on the off-screen platform and cancel.
    DialogAnswer a = vort::ui::detail::RunQt(vort::ui::detail::ShowMessageBox, r);
    EXPECT_EQ(a.button, IDNO);
    EXPECT_EQ(seenText.toStdString(), kTextUtf8);
    EXPECT_EQ(seenTitle.toStdString(), kCaptionUtf8);

    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->reject();
    });
    r.kind = vort::ui::kSaveFile;
    r.items = {"Text", "*.txt"};
    EXPECT_TRUE(vort::ui::detail::ShowFileDialog(r, false).IsCancelled());
}

// Qt handlers belong to the module that added them: a library's go when it is unloaded, and the
// kind's earlier handler answers again. A display is made to look available (the application
// object already exists on the off-screen platform) so that the service calls its handlers.
TEST(QtBackEnd, ALibrarysHandlersGoWhenItIsUnloaded) {
    OffscreenApp app;
    auto& service = vort::ui::UiService::Instance();
    service.RegisterQtHandler("LibraryKind", [](const DialogRequest&) { return DialogAnswer::Button(5); });
    DialogRequest r;
    r.kind = "LibraryKind";
    // Changes the environment just around the call. QApplication picked its platform when it was
    // built, so it stays off-screen whatever the variable says now.
    auto showWithDisplay = [&] {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("WAYLAND_DISPLAY", "vort-test", 1);
        DialogAnswer a = service.Show(r);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("WAYLAND_DISPLAY");
        return a.button;
    };
    EXPECT_EQ(showWithDisplay(), 5);
    // Loading runs the library's static initialiser, which registers a handler for the same kind
    // that answers 7.
    void* lib = dlopen(VORT_UI_TESTLIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(showWithDisplay(), 7) << "the latest handler answers";
    ASSERT_EQ(dlclose(lib), 0);
    // A successful dlclose does not prove that the library left memory. RTLD_NOLOAD loads nothing
    // and gives null if the library is not resident, which the next check depends on.
    ASSERT_EQ(dlopen(VORT_UI_TESTLIB, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library is unloaded";
    EXPECT_EQ(showWithDisplay(), 5) << "the program's handler answers again";
    lib = dlopen(VORT_UI_TESTLIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(showWithDisplay(), 7) << "loaded again, it adds its handler again";
    dlclose(lib);
}
