// combench: calls per second into a control through the vtable, IDispatch::Invoke, the program
// host and the page bridge, on the test control in a throw-away machine root.
//   combench [--quick]     (--quick: a short pass that only shows the program works)
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QWebFrame>
#include <QWebPage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "TestControl.h"
#include "vort/com/ControlHost.h"
#include "vort/com/PageBridge.h"

// QtWebKit and fontconfig keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this hook up by its fixed name and reads one suppression per line, each
    // matched against the frames of a leak's stack.
    return "leak:libQt5WebKit.so\nleak:libfontconfig.so\nleak:libqoffscreen.so\n";
}

namespace {

void Report(const char* what, long calls, const std::function<void(long)>& run) {
    auto start = std::chrono::steady_clock::now();
    // Only the time inside run is counted, so each lambda's own setup is part of its figure. 20000
    // calls in 0.5 s print 40000 calls/s, and an elapsed time of zero prints 0 instead of dividing
    // by it.
    run(calls);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s %10ld calls %12.0f calls/s\n", what, calls, seconds > 0 ? calls / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    long n = quick ? 200 : 200000;
    QTemporaryDir root;
    if (!root.isValid()) return 1;
    setenv("VORT_ROOT", root.path().toUtf8().constData(), 1);
    // A platform chosen by the caller is kept. This must come before QApplication, whose
    // constructor picks the platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    HMODULE control = LoadLibraryA(VORT_COM_TESTCTL);
    // A failed load and a missing export both leave reg null, so the one test below covers them
    // along with a failing registration.
    auto reg = control != nullptr ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(control, "DllRegisterServer")) : nullptr;
    if (reg == nullptr || FAILED(reg())) {
        std::fprintf(stderr, "combench: the test control did not register\n");
        return 1;
    }
    CoInitialize(nullptr);
    int rc = 0;
    {
        ITestWidget* w = nullptr;
        if (FAILED(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget,
                                    reinterpret_cast<void**>(&w)))) {
            std::fprintf(stderr, "combench: no widget\n");
            return 1;
        }
        Report("vtable Add", n, [&](long count) {
            SHORT s = 0;
            for (long i = 0; i < count; ++i) w->Add(1, 2, &s);
        });
        Report("IDispatch::Invoke Add", n, [&](long count) {
            VARIANT args[2], result;
            // VT_I2 matches the SHORT parameters. Both values are 1, so the reversed order of
            // rgvarg makes no difference here.
            for (VARIANT& a : args) {
                VariantInit(&a);
                a.vt = VT_I2;
                a.iVal = 1;
            }
            VariantInit(&result);
            DISPPARAMS params{args, nullptr, 2, 0};
            for (long i = 0; i < count; ++i) w->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        });
        Report("IDispatch::Invoke Echo", n, [&](long count) {
            VARIANT arg, result;
            VariantInit(&arg);
            VariantInit(&result);
            arg.vt = VT_BSTR;
            arg.bstrVal = SysAllocString(u"中文 text");
            DISPPARAMS params{&arg, nullptr, 1, 0};
            for (long i = 0; i < count; ++i) {
                w->Invoke(kEcho, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
                // The same VARIANT takes the next result, so a returned string has to be freed in
                // each round or it would leak when overwritten.
                VariantClear(&result);
            }
            VariantClear(&arg);
        });
        vort::com::ControlHost host(QStringLiteral("VortTest.Widget"));
        // Runs a tenth of the calls (20000, or 20 with --quick), as each one also parses the
        // signature, looks the name up and converts its arguments before Invoke.
        Report("program host dynamicCall", n / 10, [&](long count) {
            for (long i = 0; i < count; ++i) host.dynamicCall("Add(short a, short b)", 1, 2);
        });
        w->Release();

        // The folder must exist before the PageBridge is made, because its constructor drops
        // folders whose canonical path is empty.
        QDir(root.path()).mkpath("pages");
        QFile page(root.path() + "/pages/bench.html");
        page.open(QIODevice::WriteOnly);
        page.write("<html><body></body></html>");
        page.close();
        QWebPage web;
        new vort::com::PageBridge(&web, {root.path() + "/pages"});
        // The page's own document, not the empty one before it, is the one that may create.
        bool loaded = false;
        // Connected before the load starts, so the signal cannot be missed. The success flag is
        // ignored: a failed load also ends the wait, and shows up in the sum checked below.
        QObject::connect(&web, &QWebPage::loadFinished, [&loaded](bool) { loaded = true; });
        web.mainFrame()->setUrl(QUrl::fromLocalFile(page.fileName()));
        while (!loaded) app.processEvents(QEventLoop::WaitForMoreEvents);
        long bridgeCalls = n / 10;
        QString script = QStringLiteral("var w = new ActiveXObject('VortTest.Widget'), s = 0;"
                                        "for (var i = 0; i < %1; i++) s += w.Add(1, 2); s")
                             .arg(bridgeCalls);
        Report("page bridge Add", bridgeCalls, [&](long) {
            // The script's last expression, s, is its result: 3 per call, so 20 calls must give
            // 60. A script that throws yields no number and so also sets the exit code to 1.
            if (web.mainFrame()->evaluateJavaScript(script).toLongLong() != 3 * bridgeCalls) rc = 1;
        });
    }
    // The block above has ended, so the host, the page and its frame bridges have let go of their
    // objects while COM and the control's code are still there.
    CoUninitialize();
    FreeLibrary(control);
    return rc;
}
