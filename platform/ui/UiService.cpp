// The dialog service: scripted answers, Qt handlers, and the headless rule.
#include "vort/ui/UiService.h"

#include <windows.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "UiInternal.h"

namespace vort::ui {
namespace {

// Keeps a text inside one tab-separated record: a carriage return is dropped, a newline becomes a
// backslash and an "n", and a tab becomes a blank, so a caption can't add a column or a line.
std::string OneLine(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\r') continue;
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += ' ';
        else out += c;
    }
    return out;
}

// The answer at the front of the script file, taken out under the file's lock so that programs
// sharing one script each take a different answer.
DialogAnswer AnswerFromScriptFile(const std::string& file, const DialogRequest& request) {
    std::string shown = request.kind + "\t" + OneLine(request.caption) + "\t" + OneLine(request.text) + "\n";
    // Logged before the script is opened, so a request is recorded even when the script is missing
    // or used up. O_APPEND puts each record at the end of the log when several programs write to
    // it.
    int log = ::open((file + ".shown").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
        ssize_t ignored = ::write(log, shown.data(), shown.size());
        (void)ignored;
        ::close(log);
    }
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return DialogAnswer::Cancelled();
    DialogAnswer answer = DialogAnswer::Cancelled();
    if (::flock(fd, LOCK_EX) == 0) {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        size_t eol = all.find('\n');
        // Without a newline, eol is npos: the whole text is the line and nothing remains, so the
        // last answer needs no line end. An empty line is used up too and leaves the answer
        // cancelled.
        std::string line = all.substr(0, eol);
        std::string rest = eol == std::string::npos ? std::string() : all.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            size_t tab = line.find('\t');
            // "6\tC:\\a.txt" gives button 6 and the text "C:\\a.txt". Without a tab the whole line
            // is the number; later tabs stay in the text.
            answer.button = std::atoi(line.substr(0, tab).c_str());
            if (tab != std::string::npos) answer.texts.push_back(line.substr(tab + 1));
        }
        // The file is rewritten in place because the lock belongs to this inode; a renamed
        // replacement would leave waiting programs locking the old file. Reading left the offset
        // at the end, so without the seek the rest would follow a gap of zero bytes.
        if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
            ssize_t ignored = ::write(fd, rest.data(), rest.size());
            (void)ignored;
        }
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return answer;
}

}  // namespace

// Shared by the scope and by a Show in progress, which keeps its own reference, so the state
// outlives a scope that ends while its responder runs.
struct ScriptedUiScope::State {
    std::mutex lock;
    std::deque<Responder> answers;
    std::vector<DialogRequest> shown;
    bool shortened = false;
    unsigned oldTick = 0;  // the length of a countdown second before ShortenCountdowns
};

namespace detail {
namespace {
std::atomic<unsigned> countdownTick{1000};
}  // namespace

unsigned CountdownTickMs() { return countdownTick.load(); }
}  // namespace detail

// One mutex guards all three containers. Handlers and responders are called from copies after it
// is released, since they may come back into the service.
struct UiService::Impl {
    struct Handler {
        void* module;
        QtHandler show;
    };
    std::mutex lock;
    std::vector<std::shared_ptr<ScriptedUiScope::State>> scopes;  // innermost last
    std::map<std::string, std::vector<Handler>> handlers;         // latest last
    std::vector<void*> watched;                                   // modules whose unloading drops their handlers
};

// Runs when a module that added Qt handlers is unloaded (or at exit), while its code is still
// mapped: its handlers are destroyed there and then.
void UiService::DropModuleHandlers(void* module) {
    auto& impl = *UiService::Instance().impl_;
    // Declared before the guard, so it is destroyed after it: a handler's destructor that called
    // the service under this non-recursive mutex would deadlock.
    std::vector<QtHandler> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> guard(impl.lock);
    for (auto& [kind, list] : impl.handlers) {
        for (auto it = list.begin(); it != list.end();) {
            if (it->module == module) {
                dropped.push_back(std::move(it->show));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Forgetting the module lets a later one loaded at the same address have its unload hook
    // registered again.
    impl.watched.erase(std::remove(impl.watched.begin(), impl.watched.end(), module), impl.watched.end());
}

UiService::UiService() : impl_(std::make_shared<Impl>()) {}

UiService& UiService::Instance() {
    // The service is never deleted, so hooks that run at exit can still reach it. The defaults are
    // registered through s, because calling Instance() here would re-enter the initialisation of
    // this static.
    static UiService* service = [] {
        auto* s = new UiService;
        detail::RegisterDefaultQtHandlers(*s);
        return s;
    }();
    return *service;
}

void UiService::RegisterModuleQtHandler(void* module, const std::string& kind, QtHandler handler) {
    QtHandler replaced;  // destroyed after the lock is released
    bool watch = false;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        auto& list = impl_->handlers[kind];
        // A module has at most one handler per kind. Registering again moves it to the end, where
        // it is the current one: after A, B, A the list is B, A, and dropping A brings B back.
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->module == module) {
                replaced = std::move(it->show);
                list.erase(it);
                break;
            }
        }
        list.push_back({module, std::move(handler)});
        if (std::find(impl_->watched.begin(), impl_->watched.end(), module) == impl_->watched.end()) {
            impl_->watched.push_back(module);
            watch = true;
        }
    }
    // Passing the module as the DSO handle makes the hook run when that module is unloaded, or at
    // exit. The watched list limits this to one hook per module, however many kinds it registers.
    if (watch) abi::__cxa_atexit(&DropModuleHandlers, module, module);
}

bool UiService::DisplayAvailable() {
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    // Compared by prefix, so a platform name followed by options, such as "offscreen:...", counts
    // as headless too, whatever the display variables say.
    if (qpa != nullptr && (std::strncmp(qpa, "offscreen", 9) == 0 || std::strncmp(qpa, "minimal", 7) == 0))
        return false;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && wayland[0] != 0) return true;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) return false;
    // A local display ":N" must have its server socket; Qt would abort the process without it.
    if (display[0] == ':') {
        // ":0.1" gives "0", so the socket looked for is /tmp/.X11-unix/X0. A display with a host,
        // such as "host:0", skips this test and is accepted as it stands.
        std::string number;
        for (const char* p = display + 1; *p >= '0' && *p <= '9'; ++p) number += *p;
        struct stat st;
        return !number.empty() && ::stat(("/tmp/.X11-unix/X" + number).c_str(), &st) == 0;
    }
    return true;
}

QtHandler UiService::HandlerOf(const std::string& kind) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->handlers.find(kind);
    return it != impl_->handlers.end() && !it->second.empty() ? it->second.back().show : QtHandler();
}

namespace {
// The forward of the calling thread's dialogs (DialogForwardScope), null when none.
thread_local const std::function<DialogAnswer(const DialogRequest&)>* tForward = nullptr;
}  // namespace

// previous_ takes the old pointer before the body replaces it, so scopes nest. The thread keeps a
// pointer into this object, so scopes must end on the thread that made them, in reverse order.
DialogForwardScope::DialogForwardScope(std::function<DialogAnswer(const DialogRequest&)> forward)
    : forward_(std::move(forward)), previous_(tForward) {
    tForward = &forward_;
}

DialogForwardScope::~DialogForwardScope() { tForward = previous_; }

// The first source that applies decides: the thread's forward, the innermost scripted scope, the
// script file, then the Qt handler if there is a display.
DialogAnswer UiService::Show(const DialogRequest& asked) {
    if (tForward != nullptr) {
        // The forward shows it elsewhere; a Show that it makes on this thread is not forwarded again.
        const auto* forward = tForward;
        tForward = nullptr;
        DialogAnswer answer;
        try {
            answer = (*forward)(asked);
        } catch (...) {
            tForward = forward;
            throw;
        }
        tForward = forward;
        return answer;
    }
    DialogRequest request = asked;
    // Set on the copy only; a forwarded request goes out as it was asked.
    request.thread = std::this_thread::get_id();
    std::shared_ptr<ScriptedUiScope::State> scope;
    QtHandler handler;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (!impl_->scopes.empty()) scope = impl_->scopes.back();
        auto it = impl_->handlers.find(request.kind);
        if (it != impl_->handlers.end() && !it->second.empty()) handler = it->second.back().show;
    }
    // An open scope settles the request even when its answers have run out: the result is then
    // Cancelled, without trying the script file or Qt. Its lock is released before the responder
    // runs, so the responder may call Answer, Shown or Show.
    if (scope) {
        Responder responder;
        {
            std::lock_guard<std::mutex> guard(scope->lock);
            scope->shown.push_back(request);
            if (!scope->answers.empty()) {
                responder = std::move(scope->answers.front());
                scope->answers.pop_front();
            }
        }
        return responder ? responder(request) : DialogAnswer::Cancelled();
    }
    if (const char* file = std::getenv("VORT_UI_SCRIPT"); file != nullptr && *file != 0)
        return AnswerFromScriptFile(file, request);
    if (!handler || !DisplayAvailable()) return DialogAnswer::Cancelled();
    return detail::RunQt(handler, request);
}

ScriptedUiScope::ScriptedUiScope() : state_(std::make_shared<State>()) {
    auto& impl = *UiService::Instance().impl_;
    std::lock_guard<std::mutex> guard(impl.lock);
    // The list belongs to the process, so the scope also answers dialogs asked for on other
    // threads.
    impl.scopes.push_back(state_);
}

ScriptedUiScope::~ScriptedUiScope() {
    if (state_->shortened) detail::countdownTick.store(state_->oldTick);
    auto& impl = *UiService::Instance().impl_;
    std::lock_guard<std::mutex> guard(impl.lock);
    // Removed by identity rather than popped, so scopes may end in any order.
    impl.scopes.erase(std::remove(impl.scopes.begin(), impl.scopes.end(), state_), impl.scopes.end());
}

void ScriptedUiScope::AnswerCountdown() {
    Answer(Responder([](const DialogRequest& r) { return DialogAnswer::Button(CountdownAnswer(r)); }));
}

void ScriptedUiScope::AnswerWithQt() {
    Answer(Responder([](const DialogRequest& r) {
        // Looked up when the dialog is shown, and run directly: Show would find this scope again.
        // DisplayAvailable is not consulted, so this works on a headless Qt platform too.
        QtHandler handler = UiService::Instance().HandlerOf(r.kind);
        return handler ? detail::RunQt(handler, r) : DialogAnswer::Cancelled();
    }));
}

void ScriptedUiScope::ShortenCountdowns(unsigned msPerSecond) {
    // Zero becomes 1. Only the first call saves the old length: after 1000, 10 and 5 the
    // destructor restores 1000.
    const unsigned old = detail::countdownTick.exchange(msPerSecond > 0 ? msPerSecond : 1);
    if (!state_->shortened) {
        state_->shortened = true;
        state_->oldTick = old;
    }
}

int CountdownAnswer(const DialogRequest& request) {
    const size_t count = detail::ButtonCaptions(request).size();
    int id = IDOK;
    if (count > 0) {
        // The default-button bits hold an index: MB_DEFBUTTON2 (0x100) gives 1, the second
        // caption. With three captions, 0x300 gives 3, which is out of range and falls back to the
        // first; without captions the id stays IDOK.
        const size_t chosen = (request.flags & MB_DEFMASK) >> 8;
        id = kCustomButtonFirst + static_cast<int>(chosen < count ? chosen : 0);
    }
    return static_cast<int>(static_cast<uint32_t>(id) | kCountdownEnded);
}

void ScriptedUiScope::Answer(DialogAnswer answer) {
    Answer(Responder([answer](const DialogRequest&) { return answer; }));
}

void ScriptedUiScope::Answer(Responder responder) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->answers.push_back(std::move(responder));
}

std::vector<DialogRequest> ScriptedUiScope::Shown() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->shown;
}

size_t ScriptedUiScope::Pending() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->answers.size();
}

namespace {

// Goes through UTF-16, asking for each length before converting. Explicit lengths keep embedded
// zeros and add no terminator. Empty input or a failed length query gives an empty string.
std::string Convert(const std::string& in, UINT from, UINT to) {
    if (in.empty()) return std::string();
    int wn = MultiByteToWideChar(from, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (wn <= 0) return std::string();
    std::u16string wide(static_cast<size_t>(wn), u'\0');
    MultiByteToWideChar(from, 0, in.data(), static_cast<int>(in.size()), wide.data(), wn);
    int n = WideCharToMultiByte(to, 0, wide.data(), wn, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(to, 0, wide.data(), wn, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

std::string FromAnsi(const std::string& gbk) { return Convert(gbk, CP_ACP, CP_UTF8); }

std::string ToAnsi(const std::string& utf8) { return Convert(utf8, CP_UTF8, CP_ACP); }

}  // namespace vort::ui
