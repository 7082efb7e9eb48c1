// The one automation seam for dialogs. Every dialog of the suite (message boxes, file dialogs,
// and the kinds other modules add, such as PIN entry or a list choice) is a DialogRequest handed
// to UiService::Show, which answers it:
//   - from the script of the innermost ScriptedUiScope, when one is active (tests, headless runs);
//   - else, when the environment variable VORT_UI_SCRIPT names a file, from that file: its lines
//     are answers taken from the front, one per dialog, by whichever program of the machine
//     shows one first ("<button id>" or "<button id><TAB><text>"; an empty file cancels), and
//     every request shown is appended to the file named by that value followed by ".shown",
//     one line "<kind><TAB><caption><TAB><text>" (UTF-8, line ends in the texts written as
//     "\n"); this is how a test answers the dialogs of programs it runs as child processes;
//   - else by the Qt handler registered for the request's kind, when a display is available;
//   - else as cancelled (button IDCANCEL, no texts): a dialog never hangs a headless run.
// No display means: QT_QPA_PLATFORM is "offscreen" or "minimal", or neither DISPLAY nor
// WAYLAND_DISPLAY is set.
//
// A module adds a dialog kind without touching this library: it picks a kind name, fills a
// request (texts in UTF-8, named fields, items), registers a Qt handler for that kind with
// RegisterQtHandler, and reads the answer's button, texts and index.
//
// The service is one per process (a shared library): a script set up by a program answers the
// dialogs of every library it loads, control libraries included.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The handle of each module (program or library), by which the runtime runs a module's exit
// functions when it is unloaded.
extern void* __dso_handle __attribute__((visibility("hidden")));

namespace vort::ui {

// The kinds this library shows.
inline constexpr const char* kMessageBox = "MessageBox";  // text, caption, flags = MB_* bits
inline constexpr const char* kOpenFile = "OpenFile";      // see commdlg.h: GetOpenFileNameA
inline constexpr const char* kSaveFile = "SaveFile";      // see commdlg.h: GetSaveFileNameA
// Certificate selection: caption = title, items = "subject | issuer | serial" of each listed
// certificate, fields "columns" (the list's titles joined by '\t'), "row<N>" (row N's columns
// joined by '\t') and each row's certificate under "cert<N>." (vort/ui/CertificateView.h); the
// answer's index chooses (IDOK). Its "查看证书" shows a kViewCertificate request. See cryptdlg.h.
inline constexpr const char* kSelectCertificate = "SelectCertificate";
// Certificate view: caption = title, flags = the caller's CRYPTUI_* flags, text = its text form,
// fields subject, issuer and serial and the certificate's (vort/ui/CertificateView.h). See
// cryptuiapi.h.
inline constexpr const char* kViewCertificate = "ViewCertificate";
// Open request of ShellExecute "open": text = the file or address (IDOK when it was handed on).
inline constexpr const char* kOpenDocument = "OpenDocument";
// Folder browser of SHBrowseForFolderA: caption = the title line, flags = BIF_* bits (files may
// be chosen with BIF_BROWSEINCLUDEFILES); the answer's first text is the chosen path (IDOK).
inline constexpr const char* kBrowseForFolder = "BrowseForFolder";
// A list of certificates to choose from, shown once per state of its dialog: caption = title;
// items = the rows, their columns joined by '\t'; fields "columns" (the titles joined by '\t'),
// "ok" and "view" ("1" enabled, "0" disabled) and "refresh" (present when the dialog has that
// button). The answer names what the user did, with index a row (-1 for none):
//   IDOK                   "确定" (index = the marked row)
//   kCertListView          "查看证书" (index = the marked row)
//   kCertListRefresh       "刷新证书"
//   kCertListDoubleClick   a double click in the list (index = the row, -1 for empty space)
//   IDCANCEL               "取消", Esc or the window closed
// After a view, a refresh or a double click on empty space the caller shows the next state, and
// the Qt form keeps its window open in between.
inline constexpr const char* kCertList = "CertListDialog";
inline constexpr int kCertListView = 201;
inline constexpr int kCertListRefresh = 206;
inline constexpr int kCertListDoubleClick = 203;
// A message box with buttons of the caller's own captions: caption, text, flags = MB_* bits (the
// icon, MB_DEFBUTTON1..4 choosing the default among the custom buttons, MB_TOPMOST); fields
//   "buttons"  the captions, split at line feeds; at most four are shown, answering 23, 24, 25
//              and 26 in their order (none: one "确定" answering IDOK);
//   "timeout"  seconds after which the box ends by itself with the default button's answer and
//              kCountdownEnded set; meanwhile that button shows "<caption> = <seconds left>";
//   "extra"    the label of one more button, whose click goes to the request's extraCallback
//              while the box stays open (the certificate button of the engine's warnings).
// Esc and the window's close control do not end the box: only its buttons and its countdown do.
inline constexpr const char* kCustomButtonBox = "CustomButtonBox";
inline constexpr int kCustomButtonFirst = 23;
inline constexpr int kCustomButtonMax = 4;
inline constexpr uint32_t kCountdownEnded = 0x80000000u;

// What a dialog shows. Texts are UTF-8.
struct DialogRequest {
    std::string kind;
    std::string caption;
    std::string text;
    uint32_t flags = 0;
    std::map<std::string, std::string> fields;  // further named texts of the kind
    std::vector<std::string> items;             // choices, filters, ... in order
    // What a button of the dialog runs without ending it (kCustomButtonBox's "extra" button).
    std::function<void()> extraCallback;
    // The thread that asked for the dialog; Show fills it in, so records name who asked.
    std::thread::id thread;

    std::string Field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
};

// How a dialog ended. button is a Windows button id (IDOK, IDCANCEL, IDYES, IDNO, ...).
struct DialogAnswer {
    int button = 2;                  // IDCANCEL
    std::vector<std::string> texts;  // entered or chosen texts (UTF-8): a path, a PIN, ...
    int index = -1;                  // a chosen item, when the kind has items

    static DialogAnswer Cancelled() { return DialogAnswer{}; }
    static DialogAnswer Button(int id) {
        DialogAnswer a;
        a.button = id;
        return a;
    }
    static DialogAnswer Text(std::string text, int id = 1 /* IDOK */) {
        DialogAnswer a;
        a.button = id;
        a.texts.push_back(std::move(text));
        return a;
    }
    static DialogAnswer Choice(int chosen, int id = 1 /* IDOK */) {
        DialogAnswer a;
        a.button = id;
        a.index = chosen;
        return a;
    }
    bool IsCancelled() const { return button == 2; }
};

// The answer of a kCustomButtonBox whose countdown ran out: its default button's answer with
// kCountdownEnded set.
int CountdownAnswer(const DialogRequest& request);

// Shows a request with Qt widgets; called on the thread that owns the QApplication.
using QtHandler = std::function<DialogAnswer(const DialogRequest&)>;
// Computes a scripted answer from the request that is being shown.
using Responder = std::function<DialogAnswer(const DialogRequest&)>;

class UiService {
public:
    static UiService& Instance();

    // Shows the request and waits for its answer (see the top of this file for who answers).
    DialogAnswer Show(const DialogRequest& request);

    // Adds the Qt handler of a kind for the calling module (program or library), replacing the one
    // that module added before. The latest handler of a kind answers; when a library is unloaded
    // its handlers go with it and the kind's earlier handler answers again.
    [[gnu::always_inline]] inline void RegisterQtHandler(const std::string& kind, QtHandler handler) {
        RegisterModuleQtHandler(&__dso_handle, kind, std::move(handler));
    }
    // The same for the module whose handle (its __dso_handle) is given.
    void RegisterModuleQtHandler(void* module, const std::string& kind, QtHandler handler);

    // Whether a display is available to the Qt back end.
    static bool DisplayAvailable();

private:
    friend class ScriptedUiScope;
    UiService();
    static void DropModuleHandlers(void* module);
    // The Qt handler that answers the kind (empty when none).
    QtHandler HandlerOf(const std::string& kind);
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// For tests and headless runs: while it lives, dialogs are answered from its script, in order,
// and every request shown is recorded. A dialog with no answer left ends as cancelled. Scopes
// nest; the innermost answers.
class ScriptedUiScope {
public:
    ScriptedUiScope();
    ~ScriptedUiScope();
    ScriptedUiScope(const ScriptedUiScope&) = delete;
    ScriptedUiScope& operator=(const ScriptedUiScope&) = delete;

    void Answer(DialogAnswer answer);
    void Answer(Responder responder);
    void AnswerButton(int id) { Answer(DialogAnswer::Button(id)); }
    void AnswerText(std::string utf8Text, int id = 1) { Answer(DialogAnswer::Text(std::move(utf8Text), id)); }
    // Answers a box with a countdown as its countdown's end does (CountdownAnswer), at once.
    void AnswerCountdown();
    // Hands the next request to the Qt form of its kind, shown on the thread of the application
    // object as every Qt form is (a display is not asked for: tests bring the off-screen one).
    void AnswerWithQt();
    // While the scope lives, a countdown of the Qt forms counts one second in `msPerSecond`.
    void ShortenCountdowns(unsigned msPerSecond);

    // The requests shown so far, oldest first.
    std::vector<DialogRequest> Shown() const;
    // Scripted answers not used yet.
    size_t Pending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// While it lives, every dialog that the thread which made it shows is handed to `forward`, which
// has it shown elsewhere (a worker thread hands its dialogs to the thread of its window this way)
// and returns the answer. Scopes nest on a thread; the innermost forwards.
class DialogForwardScope {
public:
    explicit DialogForwardScope(std::function<DialogAnswer(const DialogRequest&)> forward);
    ~DialogForwardScope();
    DialogForwardScope(const DialogForwardScope&) = delete;
    DialogForwardScope& operator=(const DialogForwardScope&) = delete;

private:
    std::function<DialogAnswer(const DialogRequest&)> forward_;
    const std::function<DialogAnswer(const DialogRequest&)>* previous_;
};

// Text conversions at the boundary between the ANSI code page (GBK) and UTF-8.
std::string FromAnsi(const std::string& gbk);
std::string ToAnsi(const std::string& utf8);

}  // namespace vort::ui
