// The application centre. The tile page is generated here and its bridge starts programs, so
// every text that comes from a list (labels, picture paths) is HTML-escaped and the view runs no
// plug-ins. Picture sources are file URLs of the working folder. A web application's address
// carries the log-on token: it goes to the shell only, never to a log or the debug output.
#include "keyclient/AppCenter.h"

#include <shellapi.h>
#include <tinyxml.h>
#include <windows.h>
#include <wincrypt.h>

#include <QDir>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "keyclient/ClientParts.h"
#include "keyclient/Pages.h"
#include "vort/MachineRoot.h"
#include "vort/com/PageSettings.h"
#include "vort/ui/UiService.h"

namespace keyclient {

namespace {

constexpr char kToolList[] = "certools\\default.xmb";
constexpr char kPictureFolder[] = "apptemp";
constexpr int kTilesPerGroup = 50;
constexpr size_t kMaxRegText = 260;

// Saved pictures are numbered per process, in the order lists are read.
int g_pictureCounter = 0;

// Copies text into a field, cut at the field's width less one without splitting a character of
// the system code page (a lead byte 0x81..0xFE takes its trail byte along).
template <size_t N>
void Put(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    if (text == nullptr) return;
    size_t used = 0;
    for (size_t i = 0; text[i] != '\0';) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t width = c >= 0x81 && c <= 0xFE && text[i + 1] != '\0' ? 2 : 1;
        if (i + width > N - 1) break;
        i += width;
        used = i;
    }
    std::memcpy(field, text, used);
}

const char* TextOf(const TiXmlElement* app, const char* name) {
    const TiXmlElement* e = app->FirstChildElement(name);
    return e != nullptr ? e->GetText() : nullptr;
}

int NumberOf(const TiXmlElement* app, const char* name) {
    const char* text = TextOf(app, name);
    return text != nullptr ? std::atoi(text) : 0;
}

// Decodes a Base64 picture and saves it under the next number; false (nothing written, no number
// taken) when the text is not Base64.
bool SavePicture(const char* base64, char (&field)[260]) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(base64, 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) || size == 0)
        return false;
    std::vector<BYTE> bytes(size);
    if (!CryptStringToBinaryA(base64, 0, CRYPT_STRING_BASE64, bytes.data(), &size, nullptr, nullptr)) return false;
    std::error_code ignored;
    std::filesystem::create_directory(kPictureFolder, ignored);
    char name[64];
    std::snprintf(name, sizeof name, "%s/%d.png", kPictureFolder, g_pictureCounter++);
    // A file that cannot be written leaves the path pointing at a missing picture.
    std::ofstream(name, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), size);
    Put(field, name);
    return true;
}

void PictureOf(const TiXmlElement* app, int n, char (&field)[260]) {
    const std::string element = "icon" + std::to_string(n);
    const char* text = TextOf(app, element.c_str());
    if (text != nullptr && *text != '\0' && SavePicture(text, field)) return;
    Put(field, ("default\\default" + std::to_string(n) + ".png").c_str());
}

// The attributes "type" and "name", taken only when both are there.
template <size_t T, size_t N>
void TypeAndName(const TiXmlElement* e, char (&type)[T], char (&name)[N]) {
    const char* t = e->Attribute("type");
    const char* n = e->Attribute("name");
    if (t == nullptr || n == nullptr) return;
    Put(type, t);
    Put(name, n);
}

void Fill(const TiXmlElement* app, AppRecord& r) {
    std::memset(&r, 0, sizeof r);
    Put(r.name, TextOf(app, "name"));
    Put(r.path, TextOf(app, "path"));
    PictureOf(app, 1, r.picture1);
    PictureOf(app, 2, r.picture2);
    PictureOf(app, 3, r.picture3);
    r.type = NumberOf(app, "type");
    if (const TiXmlElement* c = app->FirstChildElement("commandline")) {
        Put(r.commandLine, c->GetText());
        TypeAndName(c, r.commandLineType, r.commandLineName);
    }
    Put(r.version, TextOf(app, "version"));
    Put(r.tips, TextOf(app, "tips"));
    r.status = NumberOf(app, "status");
    r.auth = NumberOf(app, "auth");
    if (const TiXmlElement* d = app->FirstChildElement("detect")) TypeAndName(d, r.detectType, r.detectName);
    Put(r.url, TextOf(app, "url"));
}

// A value of HKLM that holds a text: the default value of the key the whole text names, else
// (when that key does not open) the value after the last backslash of the key before it.
bool RegistryMarked(const std::string& text) {
    HKEY key = nullptr;
    std::string valueName;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, text.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        const size_t slash = text.rfind('\\');
        if (slash == std::string::npos) return false;
        valueName = text.substr(slash + 1);
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, text.substr(0, slash).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
    }
    BYTE value[kMaxRegText + 1] = {};
    DWORD size = kMaxRegText;
    DWORD type = 0;
    const bool read = RegQueryValueExA(key, valueName.empty() ? nullptr : valueName.c_str(), nullptr, &type, value,
                                       &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return read && size > 0 && value[0] != 0;
}

// The detection library's "Detect". A list names the library, so only a bare file name of the
// system directory is loaded.
bool LibraryDetects(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) return false;
    char system[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryA(system, sizeof system);
    if (n == 0 || n >= sizeof system) return false;
    HMODULE library = LoadLibraryA((std::string(system) + "/" + name).c_str());
    if (library == nullptr) return false;
    using DetectFn = int (*)();
    auto detect = reinterpret_cast<DetectFn>(reinterpret_cast<void*>(GetProcAddress(library, "Detect")));
    const bool installed = detect != nullptr && detect() != 0;
    FreeLibrary(library);
    return installed;
}

QString Ansi(const char* text) { return QString::fromStdString(vort::ui::FromAnsi(text)); }

// The picture's source: a file URL of the working folder.
QString PictureSource(const char* picture) {
    if (*picture == '\0') return QUrl::fromLocalFile(QDir::currentPath() + "/").toString(QUrl::FullyEncoded);
    return PageFileUrl(Ansi(picture)).toString(QUrl::FullyEncoded);
}

const char* ChosenPicture(const AppRecord& app) {
    if (app.auth == 2) return app.picture1;
    if (app.auth == 1) return IsAppInstalled(app) ? app.picture3 : app.picture1;
    return "";
}

std::string ProgramFolder() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string program(path, n < sizeof path ? n : 0);
    const size_t slash = program.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

const char kHead[] =
    "<!doctype html><html  onSelectStart=\"return false\">\t\t\t\t\t   <head>\t\t\t\t\t   <style>\t\t\t\t\t   "
    "img{border:none}\t\t\t\t\t   .middle img{width:70px;}\t\t\t\t\t   "
    "body{margin:0;width:920px;min-height:310px;background:#eef8fe;}\t\t\t\t\t   "
    "dl,dt,dd{margin:0;padding:0;}\t\t\t\t\t   "
    "a{text-decoration:none;color:#000;font-size:14px;text-align:center}\t\t\t\t\t   "
    ".big{border:3px solid #b9e8ff;margin:0 35px;width:850px;background:white;min-height:303px;}\t\t\t\t\t   "
    ".pad{padding-right:30px;border-right:1px dotted #444;}\t\t\t\t\t   "
    ".middle{padding:15px 0px 15px 25px;display:inline-block;width:115px;}\t\t\t\t\t   "
    ".big_m{margin-left:10px;}\t\t\t\t\t   .h04{height:10px;}\t\t\t\t\t   .clear{clear:both;}\t\t\t\t\t   "
    "a:hover{color:red;}\t\t\t\t\t   </style>\t\t\t\t\t   <meta charset=\"utf-8\">\t\t\t\t\t   </head>\t\t\t\t\t   "
    "<body>";
const char kFrameStart[] = "<div class=\"h04\"></div>\t\t\t\t   <div class=\"big\">\t\t\t\t   <div class=\"big_m\">";
const char kEnd[] = "</div></div></body><div style=\"height:10px;\"></div></html>";

}  // namespace

void ReadAppList(const std::string& xml, std::vector<AppRecord>& apps) {
    apps.clear();
    TiXmlDocument doc;
    doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc.Error()) return;
    const TiXmlElement* e = doc.RootElement();
    for (const char* step : {"soap:Body", "GetAppListResponse", "GetAppListResult", "Apps", "App"}) {
        if (e == nullptr) return;
        e = e->FirstChildElement(step);
    }
    // The first "App" and every element after it, whatever its name.
    for (; e != nullptr; e = e->NextSiblingElement()) {
        AppRecord r;
        Fill(e, r);
        apps.push_back(r);
    }
}

bool IsAppInstalled(const AppRecord& app) {
    if (app.detectName[0] == '\0') return true;
    if (std::strcmp(app.commandLineType, "reg") == 0) return RegistryMarked(app.commandLineName);
    if (std::strcmp(app.detectType, "dll") == 0) return LibraryDetects(app.detectName);
    return true;
}

QString AppPageHtml(const std::vector<AppRecord>& apps) {
    const size_t count = apps.size();
    QString page = QString::fromLatin1(kHead) + QString::fromLatin1(kFrameStart);
    const size_t groups = count / kTilesPerGroup + 1;
    for (size_t g = 0; g < groups; ++g) {
        for (size_t q = 0; q < kTilesPerGroup; ++q) {
            const size_t p = g * kTilesPerGroup + q;
            if (p >= count) continue;
            const bool last = count == p + 1 || q == kTilesPerGroup - 1;
            page += "<div class=\"middle\"><a onfocus=\"this.blur();\" href=\"";
            page += QString("javascript:obj_web_view.startApp(%1)").arg(p);
            page += last ? "\"><dl class=\"pad\"  style=\"border:none;\"><dt><img src=\""
                         : "\"><dl class=\"pad\"><dt><img src=\"";
            page += PictureSource(ChosenPicture(apps[p])).toHtmlEscaped();
            page += "\"></dt><dd>";
            page += Ansi(apps[p].name).toHtmlEscaped();
            page += "</dd></dl></a><div class=\"clear\"></div></div>";
        }
    }
    return page + QString::fromLatin1(kEnd);
}

}  // namespace keyclient

JavaScriptObj::JavaScriptObj(QObject* parent, int mode) : QObject(parent), mode_(mode) {
    if (mode != 1) return;
    const std::string path = vort::MapPath(keyclient::kToolList);
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    loadList(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
}

void JavaScriptObj::loadList(const std::string& xml) { keyclient::ReadAppList(xml, apps_); }

int JavaScriptObj::copyList(std::vector<AppRecord>& target) const {
    target = apps_;
    return static_cast<int>(target.size());
}

int JavaScriptObj::startApp(int i) {
    // A negative index is as bad as one past the end.
    if (i < 0 || static_cast<size_t>(i) >= apps_.size()) {
        OutputDebugStringA("error");
        return 0;
    }
    OutputDebugStringA("startApp");
    const AppRecord& app = apps_[static_cast<size_t>(i)];
    std::string target, parameters, folder;
    if (mode_ == 1) {
        target = app.commandLine;
        const char* blank = std::strchr(app.commandLine, ' ');
        if (app.type == 1 && blank != nullptr) {
            target.assign(app.commandLine, blank);
            parameters = blank + 1;
        }
        folder = keyclient::ProgramFolder();
    } else {
        target = std::string(app.commandLine) + "/vadirevi.goto?TOKEN=" + keyclient::LogonTokenCopy();
    }
    HMODULE shell = LoadLibraryA("shell32.dll");
    auto open = shell != nullptr ? reinterpret_cast<PFNSHELLEXECUTEA>(GetProcAddress(shell, "ShellExecuteA")) : nullptr;
    if (open != nullptr)
        open(nullptr, "open", target.c_str(), parameters.empty() ? nullptr : parameters.c_str(),
             folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
    // The address held the token.
    std::fill(target.begin(), target.end(), '\0');
    return 0;
}

VORTWebView::VORTWebView(QWidget* parent, int mode) : QWebView(parent), mode_(mode) {
    bridge_ = new JavaScriptObj(this, mode);
    bridge_->copyList(apps_);
    // The page's bridge starts programs: nothing else runs in it.
    vort::com::ApplyPageSettings(page());
    settings()->setAttribute(QWebSettings::JavascriptEnabled, true);
    settings()->setDefaultTextEncoding("utf-8");
    page()->mainFrame()->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
    setContextMenuPolicy(Qt::NoContextMenu);
    connect(page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &VORTWebView::addJavaScriptObject);
    html_ = keyclient::AppPageHtml(apps_);
    const QByteArray utf8 = html_.toUtf8();
    OutputDebugStringA(utf8.constData());
    setContent(utf8, "text/html;charset=utf-8", QUrl());
}

void VORTWebView::addJavaScriptObject() { page()->mainFrame()->addToJavaScriptWindowObject("obj_web_view", bridge_); }
