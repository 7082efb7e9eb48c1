// The application centre: the local tools (mode 1, "certools\default.xmb") or the logged-on
// user's web applications (mode 2) as a page of picture tiles in a web view, whose script object
// "obj_web_view" starts the application of a tile: a tool as a program through the shell, a web
// application in the user's browser at its address with the log-on token.
#pragma once

#include <QObject>
#include <QString>
#include <QWebView>

#include <string>
#include <vector>

// One application; texts zero-terminated in the system code page, cut to their field.
struct AppRecord {
    char name[260];
    char path[260];
    char picture1[260];
    char picture2[260];
    char picture3[260];
    int type;                  // 1: the command line holds a program and its parameters
    char commandLine[1024];    // tools: the program; web applications: the base address
    char version[32];
    char tips[128];
    int auth;                  // 2: picture 1; 1: picture 3 when installed, else 1; other: none
    int status;
    char url[260];
    char commandLineName[260];
    char commandLineType[32];  // "reg": commandLineName names an HKLM value that marks the install
    char detectName[260];
    char detectType[32];       // "dll": detectName is a library whose "Detect" tells
};

namespace keyclient {

// Reads an application list (XML in the system code page) into apps, which is cleared first.
// Pictures given in Base64 are saved as "apptemp/<n>.png" of the working folder.
void ReadAppList(const std::string& xml, std::vector<AppRecord>& apps);

// Whether the application counts as installed.
bool IsAppInstalled(const AppRecord& app);

// The tile page of a list.
QString AppPageHtml(const std::vector<AppRecord>& apps);

}  // namespace keyclient

// The script object of the tile page.
class JavaScriptObj : public QObject {
    Q_OBJECT
public:
    // Mode 1 reads "certools\default.xmb" of the working folder; mode 2 starts empty.
    JavaScriptObj(QObject* parent, int mode);

    // Starts the application at index i; always 0 (a bad index only writes "error" to the debug
    // output).
    Q_INVOKABLE int startApp(int i);

    void loadList(const std::string& xml);
    int copyList(std::vector<AppRecord>& target) const;
    int mode() const { return mode_; }
    const std::vector<AppRecord>& apps() const { return apps_; }

private:
    std::vector<AppRecord> apps_;
    int mode_;
};

// The view of the tool page (mode 1) and the application page (mode 2), 920 by 340.
class VORTWebView : public QWebView {
    Q_OBJECT
public:
    VORTWebView(QWidget* parent, int mode);

    JavaScriptObj* bridge() const { return bridge_; }
    const std::vector<AppRecord>& apps() const { return apps_; }
    // The page as it was built.
    const QString& pageHtml() const { return html_; }

public slots:
    void addJavaScriptObject();

private:
    JavaScriptObj* bridge_;
    std::vector<AppRecord> apps_;
    int mode_;
    QString html_;
};
