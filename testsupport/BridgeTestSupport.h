// What the page bridge's tests share: an offscreen QApplication, the machine's origin allow-list,
// and a page loaded with the bridge installed.
#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "vort/com/PageBridge.h"

namespace vort::comtest {

// Made once per test program, offscreen unless a platform is named.
inline void EnsureQApplication() {
    if (QApplication::instance() != nullptr) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bridge_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// HKLM\SOFTWARE\Vort\WebControls "AllowedOrigins".
inline void AllowOrigins(const std::vector<std::string>& origins) {
    std::string multi;
    for (const std::string& o : origins) multi += o + '\0';
    multi += '\0';
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\WebControls", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, "AllowedOrigins", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                   static_cast<DWORD>(multi.size()));
    RegCloseKey(k);
}

// Shows a page in a new QWebPage with the bridge installed (file pages allowed below pagesDir)
// and waits until it and its child frames have loaded.
inline QWebFrame* LoadPage(std::unique_ptr<QWebPage>& page, const QUrl& url, const std::string& pagesDir,
                           int childFrames = 0) {
    page = std::make_unique<QWebPage>();
    new vort::com::PageBridge(page.get(), {QString::fromStdString(pagesDir)});
    QEventLoop loop;
    QObject::connect(page.get(), &QWebPage::loadFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    page->mainFrame()->load(url);
    loop.exec();
    for (int i = 0; i < 400; ++i) {
        auto children = page->mainFrame()->childFrames();
        bool ready = children.size() >= childFrames;
        for (QWebFrame* c : children)
            ready = ready && c->evaluateJavaScript("document.readyState").toString() == "complete";
        if (ready) break;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return page->mainFrame();
}

}  // namespace vort::comtest
