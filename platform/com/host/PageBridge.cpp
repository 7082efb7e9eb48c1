// The page bridge and the bridge objects of the frames.
#include "vort/com/PageBridge.h"

#include <QDir>
#include <QFileInfo>
#include <QWebFrame>
#include <QTimer>
#include <QUuid>
#include <QWebPage>
#include <QWebSecurityOrigin>

#include <string>
#include <utility>

#include "FrameBridge.h"
#include "QtVariant.h"
#include "vort/com/PageCaller.h"
#include "vort/com/UnknownImpl.h"

namespace vort::com {

namespace {

// The text and number a refused creation throws with, as the browser's scripting host words it.
const char kCannotCreate[] = "Automation server can't create object";
// The value does not fit a positive int. The cast makes it -2146827859, the signed number that the
// shim puts into the error's number property.
constexpr int kCannotCreateNumber = static_cast<int>(0x800A01ADu);

// The shim: ActiveXObject, <object classid> elements and events over the frame's bridge.
// It is run again whenever the window object is cleared: afresh for a new document (a window
// object kept from the frame's first empty document still holds the shim of that one), and only
// where it is missing for the same document.
const char kShim[] = R"JS(
(function (fresh) {
  var bridge = window.__vortBridge;
  if (!bridge || (!fresh && window.ActiveXObject && window.ActiveXObject.__vortShim === bridge)) return;
  var handlers = {};
  function fail(r) {
    var e = new Error(r.message);
    e.number = r.code;
    e.description = r.message;
    throw e;
  }
  function toBridge(v) {
    if (v === undefined || v === null) return null;
    if (typeof v === 'object' && v.__vortHandle !== undefined) return {__vortHandle: v.__vortHandle};
    if (typeof Uint8Array !== 'undefined' && v instanceof Uint8Array) return Array.prototype.slice.call(v);
    return v;
  }
  function fromBridge(v) {
    if (v && typeof v === 'object') {
      if (v.__vortBytes !== undefined) {
        var bytes = new Uint8Array(v.__vortBytes.length);
        for (var i = 0; i < bytes.length; i++) bytes[i] = v.__vortBytes[i];
        return bytes;
      }
      if (v.__vortObject !== undefined) return build({}, v.__vortObject);
    }
    return v;
  }
  function call(handle, id, flags, args) {
    var list = [];
    for (var i = 0; i < args.length; i++) list.push(toBridge(args[i]));
    var r = bridge.invoke(handle, id, flags, list);
    if (!r.ok) fail(r);
    return fromBridge(r.value);
  }
  function build(target, desc) {
    var h = desc.handle;
    Object.defineProperty(target, '__vortHandle', {value: h, configurable: true});
    var props = {};
    desc.methods.forEach(function (m) {
      if (m.kind === 1) {
        target[m.name] = function () { return call(h, m.id, 1, arguments); };
      } else {
        var p = props[m.name] = props[m.name] || {id: m.id};
        if (m.kind === 2) p.get = true; else p.put = true;
      }
    });
    Object.keys(props).forEach(function (name) {
      var p = props[name];
      Object.defineProperty(target, name, {
        configurable: true, enumerable: true,
        get: p.get ? function () { return call(h, p.id, 2, []); } : undefined,
        set: p.put ? function (v) { call(h, p.id, 4, [v]); } : undefined
      });
    });
    target.attachEvent = function (name, fn) {
      var r = bridge.advise(h, String(name));
      if (!r.ok) return false;
      var key = h + ':' + r.name;
      (handlers[key] = handlers[key] || []).push(fn);
      return true;
    };
    target.detachEvent = function (name, fn) {
      Object.keys(handlers).forEach(function (key) {
        if (key.indexOf(h + ':') !== 0) return;
        var wanted = String(name).replace(/^on/i, '').toLowerCase();
        if (key.substring(String(h).length + 1).toLowerCase() !== wanted) return;
        handlers[key] = handlers[key].filter(function (f) { return f !== fn; });
      });
    };
    return target;
  }
  bridge.fired.connect(function (h, name, args) {
    var list = handlers[h + ':' + name] || [];
    var values = [];
    for (var i = 0; i < args.length; i++) values.push(fromBridge(args[i]));
    list.slice().forEach(function (fn) { fn.apply(null, values); });
  });
  var ActiveX = function (progId) {
    var r = bridge.create(String(progId));
    if (!r.ok) fail(r);
    return build(this instanceof ActiveX ? this : {}, r);
  };
  ActiveX.__vortShim = bridge;
  window.ActiveXObject = ActiveX;
  function upgrade() {
    var objects = document.getElementsByTagName('object');
    for (var i = 0; i < objects.length; i++) {
      var o = objects[i];
      if (o.__vortHandle !== undefined || o.__vortRefused) continue;
      var cls = o.getAttribute('classid') || '';
      if (!/^clsid:/i.test(cls)) continue;
      var r = bridge.create('{' + cls.substring(6).replace(/[{}\s]/g, '') + '}');
      if (!r.ok) { o.__vortRefused = r.message; continue; }
      build(o, r);
    }
  }
  // An element gets its object as soon as the parser has put it into the document: the
  // observer's records are delivered before the parser runs the next inline script, which may
  // call the element's methods at once. From the document's end on, objects are as they are.
  var watch = typeof MutationObserver !== 'undefined' ? new MutationObserver(upgrade) : null;
  if (watch) watch.observe(document, {childList: true, subtree: true});
  document.addEventListener('DOMContentLoaded', function () {
    if (watch) watch.disconnect();
    upgrade();
  }, false);
  window.__vortUpgrade = upgrade;
}))JS";

QString GuidString(REFGUID g) {
    // The braced text has 38 characters and a terminator, so 40 units are enough.
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(buf));
}

// Loopback hosts, the only ones whose plain http pages may be listed.
bool LoopbackHost(const QString& host) {
    // The comparison is exact: callers pass the host in lower case, and an IPv6 address without
    // brackets, as QUrl::host() returns it.
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") || host == QLatin1String("localhost");
}

// The setting's entries that count: exact origins, https, or http of a loopback host. A plain
// http page of any other host can be rewritten by whoever is on the way, so such an entry is
// ignored, and said so in the debug output.
QStringList AllowedOrigins() {
    QStringList entries;
    HKEY k = nullptr;
    // The setting is read anew on each call, so a change counts without a restart. A missing key
    // gives an empty list, which allows no origin.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\WebControls", 0, KEY_READ, &k) != ERROR_SUCCESS) return entries;
    DWORD type = 0, size = 0;
    // The first query gets only the type and the size in bytes. A value of another type than
    // REG_MULTI_SZ is ignored as if it were missing.
    if (RegQueryValueExA(k, "AllowedOrigins", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        std::string data(size, '\0');
        if (RegQueryValueExA(k, "AllowedOrigins", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            // The second query reports the size it really wrote, so the buffer is cut to that
            // before it is split.
            data.resize(size);
            size_t start = 0;
            // Entries are separated by NUL. In "x\0y\0\0" the ends are found at 1, 3 and 4, which
            // gives x and y; the empty entry made by the closing NUL is skipped.
            while (start < data.size()) {
                size_t end = data.find('\0', start);
                if (end == std::string::npos) end = data.size();
                if (end > start) entries << QString::fromUtf8(data.data() + start, static_cast<int>(end - start));
                start = end + 1;
            }
        }
    }
    RegCloseKey(k);
    QStringList out;
    for (const QString& entry : entries) {
        QUrl listed(entry.trimmed());
        // Only exact origins count: no path, query, fragment or user.
        if ((!listed.path().isEmpty() && listed.path() != "/") || listed.hasQuery() || listed.hasFragment() ||
            !listed.userInfo().isEmpty())
            continue;
        QString origin = PageBridge::WebOrigin(listed);
        if (origin.isEmpty()) continue;
        if (listed.scheme().toLower() == "http" && !LoopbackHost(listed.host().toLower())) {
            std::string line = ("Vort web controls: the allowed origin " + entry +
                                " is ignored: plain http is taken only from 127.0.0.1, ::1 and localhost\n")
                                   .toStdString();
            OutputDebugStringA(line.c_str());
            continue;
        }
        out << origin;
    }
    return out;
}

bool HasSafeCategory(REFCLSID clsid) {
    std::string key = "CLSID\\" + GuidString(clsid).toStdString() + "\\Implemented Categories\\" +
                      GuidString(CATID_SafeForScripting).toStdString();
    HKEY k = nullptr;
    // The presence of the subkey is the whole test; no value in it is read.
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

}  // namespace

PageBridge::PageBridge(QWebPage* page, const QStringList& pageFolders, QObject* parent)
    : QObject(parent != nullptr ? parent : page) {
    for (const QString& f : pageFolders) {
        // Stored canonical, since FileAllowed compares canonical paths as text. A folder that does
        // not exist at this moment has an empty canonical path and is left out for the life of the
        // bridge.
        QString canonical = QFileInfo(f).canonicalFilePath();
        if (!canonical.isEmpty()) folders_ << canonical;
    }
    // frameCreated reports frames made from now on. The main frame is there already, so it is
    // watched by hand.
    connect(page, &QWebPage::frameCreated, this, &PageBridge::Watch);
    Watch(page->mainFrame());
}

PageBridge::~PageBridge() = default;

void PageBridge::Watch(QWebFrame* frame) {
    // With this as the context object, the connection ends with the bridge and the lambda cannot
    // run on a destroyed one.
    connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this, [this, frame] { Inject(frame); });
    // QtWebKit makes a frame's script world only when a script first runs in it, and reports a
    // new document's window object only to a frame that has one: a page of <object> elements
    // and no script of its own would never get the shim. The frame's world, made here for its
    // first empty document, lasts the frame's life, so every document after it is reported
    // before it is parsed.
    frame->evaluateJavaScript(QStringLiteral("void 0;"));
}

void PageBridge::Inject(QWebFrame* frame) {
    // Each frame has one FrameBridge, kept as its direct child and reused for every document. A
    // recursive search could return the bridge of a nested frame.
    auto* bridge = frame->findChild<host::FrameBridge*>(QString(), Qt::FindDirectChildrenOnly);
    if (bridge == nullptr) bridge = new host::FrameBridge(frame, this);
    // Cleared again for the same document (QtWebKit does so, for one, when a host runs a script
    // right after starting a load): the document keeps its record and the page its bridge object.
    const bool fresh = !bridge->HoldsDocument();
    // The new document must be recorded before the shim runs, because create judges a request on
    // that record and the shim may create objects for elements.
    if (fresh) bridge->NewDocument();
    // Clearing the window object takes its properties away, so the bridge is added again each
    // time, ahead of the shim that looks it up.
    frame->addToJavaScriptWindowObject(QStringLiteral("__vortBridge"), bridge);
    // kShim is a function expression in parentheses, and the appended text calls it. With false it
    // returns at once if the window already has an ActiveXObject made for this same bridge, so the
    // page's handlers survive.
    frame->evaluateJavaScript(QString::fromUtf8(kShim) + (fresh ? "(true);" : "(false);"));
}

QString PageBridge::WebOrigin(const QUrl& url) {
    QString scheme = url.scheme().toLower();
    QString host = url.host().toLower();
    // An empty result means that there is no web origin, and OriginListed refuses it.
    if ((scheme != "http" && scheme != "https") || host.isEmpty()) return QString();
    int port = url.port();
    int standard = scheme == "http" ? 80 : 443;
    QString origin = scheme + "://" + (host.contains(':') ? "[" + host + "]" : host);
    if (port != -1 && port != standard) origin += ":" + QString::number(port);
    return origin;
}

bool PageBridge::FileAllowed(const QUrl& file, QString* why) const {
    // Links and ".." are resolved first, so a path that only looks as if it were inside a folder
    // is judged by where it really leads. A file that does not exist gives an empty path and is
    // refused.
    QString path = QFileInfo(file.toLocalFile()).canonicalFilePath();
    // The added "/" makes the prefix end at a folder boundary: with "/a/pages" listed,
    // "/a/pages2/x.html" does not match.
    for (const QString& folder : folders_)
        if (!path.isEmpty() && path.startsWith(folder + "/")) return true;
    // The reason is written only on refusal, so a caller may fill it with a default first, as
    // create does, or pass null.
    if (why != nullptr) *why = QStringLiteral("该文件不是本套件的页面");
    return false;
}

// Adds an origin for the life of this bridge, outside the registry setting. An address without a
// web origin returns false and adds nothing; adding one twice keeps a single entry.
bool PageBridge::AllowViewOrigin(const QUrl& address) {
    const QString origin = WebOrigin(address);
    if (origin.isEmpty()) return false;
    if (!viewOrigins_.contains(origin)) viewOrigins_ << origin;
    return true;
}

bool PageBridge::OriginListed(const QString& origin, QString* why) const {
    // The origins held in memory are tried first, so the registry is read only when they do not
    // match. Both lists hold WebOrigin text, as must the argument, because the comparison is
    // exact.
    if (!origin.isEmpty() && (viewOrigins_.contains(origin) || AllowedOrigins().contains(origin))) return true;
    if (why != nullptr) *why = QStringLiteral("该网站未被允许使用控件");
    return false;
}

// Judges an address directly. create uses the record of the document instead, which does not
// follow later changes of the frame's address.
bool PageBridge::OriginAllowed(const QUrl& frameUrl, QString* why) const {
    if (frameUrl.isLocalFile()) return FileAllowed(frameUrl, why);
    return OriginListed(WebOrigin(frameUrl), why);
}

namespace host {

// The event sink of one object: calls of the event interface go to the frame's bridge.
class EventSink : public UnknownImpl<IDispatch> {
public:
    // The event interface's own id is passed to the base beside IID_IDispatch, since a connection
    // point commonly asks its sink for that interface. The bridge is held as a plain pointer, so
    // Detach has to be called before the bridge goes.
    EventSink(FrameBridge* bridge, int handle, REFIID iid)
        : UnknownImpl(IID_IDispatch, iid), bridge_(bridge), handle_(handle) {}
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        // No type information is offered, in line with the E_NOTIMPL of the two methods below; a
        // source calls the sink by dispatch id alone.
        if (n != nullptr) *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        // The control gets S_OK even when the event is dropped, so a page without handlers does
        // not look like an error to it.
        if (bridge_ != nullptr) bridge_->Fire(handle_, id, params);
        return S_OK;
    }
    // The control may hold its reference to the sink longer than the bridge does. After this an
    // event that comes late does nothing and does not reach a destroyed bridge.
    void Detach() { bridge_ = nullptr; }

private:
    FrameBridge* bridge_;
    int handle_;
};

// Counting starts at 1, so 0, which toInt() gives for a value that is no number, is not a handle.
int FrameBridge::next_ = 1;

// The frame is the parent and deletes the bridge. Both pointers are QPointers, so they turn null
// by themselves if the frame or the owner goes first.
FrameBridge::FrameBridge(QWebFrame* frame, PageBridge* owner) : QObject(frame), frame_(frame), owner_(owner) {}

// The retired objects are released here directly, because a timer still pending for this object
// will not fire once it is destroyed.
FrameBridge::~FrameBridge() {
    Release(entries_);
    ReleaseRetired();
}

bool FrameBridge::HoldsDocument() const {
    // A new document lacks the property, and its undefined reads as an empty string. The test for
    // an empty token keeps that from matching when nothing has been recorded yet.
    return frame_ != nullptr && !token_.isEmpty() &&
           frame_->evaluateJavaScript(QStringLiteral("document.__vortDocument")).toString() == token_;
}

void FrameBridge::NewDocument() {
    if (!entries_.empty()) {
        // The entries move with their references, so each is still released once. Their handles
        // stop working at once, as invoke and Fire look only in entries_.
        retired_.push_back(std::move(entries_));
        // A moved-from map is valid but its content is not specified, so it is emptied explicitly.
        entries_.clear();
        QTimer::singleShot(0, this, &FrameBridge::ReleaseRetired);
    }
    // Cleared before the frame is tested, so that without a frame the record has neither file nor
    // origin and allows nothing.
    document_ = Document();
    token_.clear();
    if (frame_ == nullptr) return;
    // Before any script of the document runs, the base URL is the document's own URL (no <base>
    // element is read yet, no pushState made), and the security origin is the one it keeps.
    const QUrl url = frame_->baseUrl();
    document_.address = url.toString();
    // A file page counts only when the document is the file that was asked for.
    if (url.isLocalFile() && frame_->requestedUrl().adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) ==
                                 url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery))
        document_.file = url;
    // The origin is rebuilt as a URL and passed through WebOrigin, which gives it the same
    // spelling as the listed ones. That of a file page has no http or https scheme and comes out
    // empty.
    const QWebSecurityOrigin origin = frame_->securityOrigin();
    QUrl originUrl;
    originUrl.setScheme(origin.scheme());
    QString host = origin.host();
    // WebOrigin adds the brackets itself, so "[::1]" is reduced to "::1" here.
    if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    originUrl.setHost(host);
    // Left unset, the port reads as -1 from QUrl and WebOrigin writes none.
    if (origin.port() > 0) originUrl.setPort(origin.port());
    document_.origin = PageBridge::WebOrigin(originUrl);
    // The mark tells this document from the next one: a property of the document object, which
    // the document's scripts can read but neither change nor take away.
    token_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // defineProperty makes the property neither writable nor configurable unless told otherwise.
    // The token is made of hex digits and hyphens, so it needs no escaping inside the quotes.
    frame_->evaluateJavaScript(
        QStringLiteral("Object.defineProperty(document, '__vortDocument', {value: '%1'});").arg(token_));
}

void FrameBridge::ReleaseRetired() {
    std::vector<std::map<int, Entry>> retired;
    // Swapped into a local first: releasing an object can run its code and lead back here or to
    // NewDocument, which would change retired_ during the loop.
    retired.swap(retired_);
    for (auto& entries : retired) Release(entries);
}

void FrameBridge::Release(std::map<int, Entry>& entries) {
    // The order matters: the connection is ended first, then the sink is detached in case the
    // control still holds it, and the object goes last. The object is not tested for null because
    // Add dereferences it before storing it.
    for (auto& [handle, e] : entries) {
        if (e.point != nullptr) {
            e.point->Unadvise(e.cookie);
            e.point->Release();
        }
        if (e.sink != nullptr) {
            e.sink->Detach();
            e.sink->Release();
        }
        e.object->Release();
    }
    entries.clear();
}

// The true reason goes to the debug output and the refused signal, while the page gets the one
// general message whatever the cause. The shim throws the returned message and code as a script
// error.
QVariantMap FrameBridge::Refuse(const QString& classText, const QString& why) {
    std::string line =
        ("Vort web controls: refused to create " + classText + " for " + document_.address + ": " + why + "\n")
            .toStdString();
    OutputDebugStringA(line.c_str());
    if (owner_ != nullptr) emit owner_->refused(classText, document_.address, why);
    return {{"ok", false}, {"code", kCannotCreateNumber}, {"message", QString::fromUtf8(kCannotCreate)}};
}

QVariantMap FrameBridge::create(const QString& classText) {
    // This reason stands only if the frame or the owner is gone; otherwise the check that refuses
    // overwrites it.
    QString why = QStringLiteral("页面已关闭");
    bool allowed = false;
    if (frame_ != nullptr && owner_ != nullptr)
        allowed = !document_.file.isEmpty() ? owner_->FileAllowed(document_.file, &why)
                                            : owner_->OriginListed(document_.origin, &why);
    if (!allowed) return Refuse(classText, why);
    CLSID clsid{};
    // The text is a ProgID from ActiveXObject, or a class id in braces that the shim builds from
    // an element's classid.
    if (FAILED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(classText.utf16()), &clsid)))
        return Refuse(classText, QStringLiteral("该控件未注册"));
    // The registry can answer before anything is created. Without the category the object has to
    // exist first, because only an instance can be asked for IObjectSafety.
    bool safe = HasSafeCategory(clsid);
    IDispatch* object = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return Refuse(classText, QStringLiteral("创建失败，错误码 0x%1").arg(static_cast<uint>(hr), 8, 16, QChar('0')));
    if (!safe) {
        IObjectSafety* safety = nullptr;
        if (SUCCEEDED(object->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)))) {
            // Both the mask and the value name the option, which asks the object to switch it on
            // for IDispatch. A control that cannot do so fails the call and is refused below.
            safe = SUCCEEDED(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                               INTERFACESAFE_FOR_UNTRUSTED_CALLER));
            safety->Release();
        }
    }
    if (!safe) {
        object->Release();
        return Refuse(classText, QStringLiteral("该控件未标记为可安全用于脚本"));
    }
    int handle = Add(object, clsid);
    // Add has taken a reference of its own, so the one from the creation is given back.
    object->Release();
    return Describe(handle);
}

// Records an object with its methods and events and returns its new handle. Type information is
// optional: without it the entry has no methods or event names, but invoke can still reach the
// object by dispatch id.
int FrameBridge::Add(IDispatch* object, REFCLSID clsid) {
    Entry e;
    object->AddRef();
    e.object = object;
    ITypeInfo* info = nullptr;
    if (SUCCEEDED(object->GetTypeInfo(0, 0, &info)) && info != nullptr) {
        TYPEATTR* attr = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&attr))) {
            for (UINT i = 0; i < attr->cFuncs; ++i) {
                FUNCDESC* f = nullptr;
                if (FAILED(info->GetFuncDesc(i, &f))) continue;
                BSTR name = nullptr;
                UINT got = 0;
                // Room for one name gets the member's own name without those of its parameters. On
                // failure name stays null, and SysStringLen of null is 0, so the method gets an
                // empty name.
                info->GetNames(f->memid, &name, 1, &got);
                Method m{QString::fromUtf16(reinterpret_cast<const char16_t*>(name != nullptr ? name : u""),
                                            static_cast<int>(SysStringLen(name))),
                         f->memid, static_cast<int>(f->invkind), {}};
                SysFreeString(name);
                // The return value's parameter is left out, as script receives it as the result. A
                // method with two inputs and one retval records two types.
                for (SHORT p = 0; p < f->cParams; ++p)
                    if (!(f->lprgelemdescParam[p].paramdesc.wParamFlags & PARAMFLAG_FRETVAL))
                        m.types.push_back(f->lprgelemdescParam[p].tdesc.vt);
                e.methods.push_back(m);
                info->ReleaseFuncDesc(f);
            }
            info->ReleaseTypeAttr(attr);
        }
        // The class's event interface, from the library that describes the class.
        ITypeLib* lib = nullptr;
        // Result passes GUID_NULL when an object does not tell its class; no coclass can then be
        // looked up and the entry has no events.
        if (!IsEqualGUID(clsid, GUID_NULL) && SUCCEEDED(info->GetContainingTypeLib(&lib, nullptr))) {
            ITypeInfo* coclass = nullptr;
            if (SUCCEEDED(lib->GetTypeInfoOfGuid(clsid, &coclass))) {
                // The loop has no count of its own and ends when GetImplTypeFlags fails for an
                // index past the last interface.
                for (UINT i = 0;; ++i) {
                    INT flags = 0;
                    HREFTYPE ref = 0;
                    if (FAILED(coclass->GetImplTypeFlags(i, &flags))) break;
                    // Only interfaces marked as source are ones the class calls out on; those it
                    // implements itself are passed over.
                    if (!(flags & IMPLTYPEFLAG_FSOURCE) || FAILED(coclass->GetRefTypeOfImplType(i, &ref))) continue;
                    ITypeInfo* events = nullptr;
                    if (FAILED(coclass->GetRefTypeInfo(ref, &events))) continue;
                    TYPEATTR* ea = nullptr;
                    if (SUCCEEDED(events->GetTypeAttr(&ea))) {
                        e.events = ea->guid;
                        for (UINT j = 0; j < ea->cFuncs; ++j) {
                            FUNCDESC* f = nullptr;
                            if (FAILED(events->GetFuncDesc(j, &f))) continue;
                            BSTR name = nullptr;
                            UINT got = 0;
                            events->GetNames(f->memid, &name, 1, &got);
                            // Keyed by dispatch id because that is all a control sends with an
                            // event. Fire looks the name up here, and advise searches the same
                            // names.
                            e.eventNames[f->memid] =
                                QString::fromUtf16(reinterpret_cast<const char16_t*>(name != nullptr ? name : u""),
                                                   static_cast<int>(SysStringLen(name)));
                            SysFreeString(name);
                            events->ReleaseFuncDesc(f);
                        }
                        events->ReleaseTypeAttr(ea);
                    }
                    events->Release();
                }
                coclass->Release();
            }
            lib->Release();
        }
        info->Release();
    }
    int handle = next_++;
    // From here the entry owns the object reference, until Release drops it.
    entries_[handle] = std::move(e);
    return handle;
}

QVariantMap FrameBridge::Describe(int handle) const {
    QVariantList methods;
    // at() throws for an unknown handle, so callers pass one that Add has just returned. The kind
    // is the INVOKEKIND value: the shim makes a function of 1 and a getter of 2, and treats the
    // rest as setters.
    for (const Method& m : entries_.at(handle).methods)
        methods << QVariantMap{{"name", m.name}, {"id", m.id}, {"kind", m.kind}, {"params", static_cast<int>(m.types.size())}};
    return {{"ok", true}, {"handle", handle}, {"methods", methods}};
}

QVariant FrameBridge::Result(const VARIANT& v) {
    // The interface pointers of a VARIANT share one union, so punkVal serves for VT_DISPATCH as
    // well.
    if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal != nullptr) {
        IDispatch* d = nullptr;
        if (FAILED(v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)))) return QVariant();
        // The class is needed only to find the events, so an object without IPersist is still
        // handed out, just without them.
        CLSID clsid = GUID_NULL;
        IPersist* persist = nullptr;
        if (SUCCEEDED(d->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)))) {
            persist->GetClassID(&clsid);
            persist->Release();
        }
        // Each returned object gets a new handle, even if the same one was returned before, and
        // its entry stays until the document is replaced.
        int handle = Add(d, clsid);
        d->Release();
        return QVariantMap{{"__vortObject", Describe(handle)}};
    }
    if (v.vt == (VT_ARRAY | VT_UI1)) {
        QVariantList bytes;
        // Going through unsigned char keeps bytes in the range 0 to 255: 0xFF becomes 255, not -1
        // where char is signed.
        for (char c : FromVariant(v).toByteArray()) bytes << static_cast<int>(static_cast<unsigned char>(c));
        return QVariantMap{{"__vortBytes", bytes}};
    }
    return FromVariant(v);
}

QVariantMap FrameBridge::invoke(int handle, int dispid, int flags, const QVariantList& args) {
    // The code goes out as a signed int and the message in eight hex digits, so E_HANDLE reads
    // "Automation error 0x80070006".
    auto failure = [](HRESULT hr) {
        return QVariantMap{{"ok", false},
                           {"code", static_cast<int>(hr)},
                           {"message", QStringLiteral("Automation error 0x%1").arg(static_cast<uint>(hr), 8, 16, QChar('0'))}};
    };
    auto it = entries_.find(handle);
    if (it == entries_.end()) return failure(E_HANDLE);
    // Serves only to find the declared types; a call with no match is still made, with its
    // arguments converted by their own types. Kind and flags are compared because a getter (2) and
    // a setter (4) share one dispatch id.
    const Method* method = nullptr;
    for (const Method& m : it->second.methods)
        if (m.id == dispid && (m.kind & flags) != 0) method = &m;
    std::vector<VARIANT> rgvarg(static_cast<size_t>(args.size()));
    for (VARIANT& v : rgvarg) VariantInit(&v);
    HRESULT hr = S_OK;
    for (int i = 0; i < args.size() && SUCCEEDED(hr); ++i) {
        // Invoke expects the last argument first: of three, i = 0 goes to slot 2.
        VARIANT& slot = rgvarg[static_cast<size_t>(args.size() - 1 - i)];
        VARTYPE declared = method != nullptr && static_cast<size_t>(i) < method->types.size() ? method->types[i] : static_cast<VARTYPE>(VT_EMPTY);
        QVariantMap map = args[i].toMap();
        if (args[i].type() == QVariant::Map && map.contains("__vortHandle")) {
            // Only handles of this frame's present document are found, so a wrapper kept from
            // another frame or an earlier document ends as a type mismatch.
            auto other = entries_.find(map.value("__vortHandle").toInt());
            if (other == entries_.end()) {
                hr = DISP_E_TYPEMISMATCH;
            } else {
                slot.vt = VT_DISPATCH;
                slot.pdispVal = other->second.object;
                // The slot must own a reference, because the VariantClear at the end releases one.
                slot.pdispVal->AddRef();
            }
        } else if (!ToVariant(args[i], declared, &slot)) {
            hr = DISP_E_TYPEMISMATCH;
        }
    }
    QVariantMap out;
    if (SUCCEEDED(hr)) {
        // A property put has to name its value argument DISPID_PROPERTYPUT. The shim sends such a
        // call with flags 4 and one argument, so the single named id stands for rgvarg[0].
        DISPID put = DISPID_PROPERTYPUT;
        bool isPut = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
        DISPPARAMS params{rgvarg.empty() ? nullptr : rgvarg.data(), isPut ? &put : nullptr,
                          static_cast<UINT>(rgvarg.size()), isPut ? 1u : 0u};
        VARIANT result;
        VariantInit(&result);
        // Copied out of the entry because the call may replace the document and empty entries_;
        // after Invoke neither the iterator nor method is used again.
        IDispatch* object = it->second.object;
        object->AddRef();  // the call may fire events that run script
        // The object learns who calls from the record of the document, never from the script.
        PageCaller caller;
        // The file is checked anew for every call, so one that has since been removed no longer
        // counts as a suite page.
        caller.suitePage = !document_.file.isEmpty() && owner_ != nullptr && owner_->FileAllowed(document_.file, nullptr);
        caller.origin = (caller.suitePage ? document_.file.toString() : document_.origin).toStdString();
        // The scope object lives to the end of this block, so it covers Invoke and also the
        // Release, Result and VariantClear after it.
        PageCallScope calling(std::move(caller));
        hr = object->Invoke(dispid, IID_NULL, 0, static_cast<WORD>(flags), &params, &result, nullptr, nullptr);
        object->Release();
        // Must come before the VariantClear, since Result takes its own reference from the
        // interface pointer that the clearing gives up.
        if (SUCCEEDED(hr)) out = {{"ok", true}, {"value", Result(result)}};
        VariantClear(&result);
    }
    // Runs on every path past the handle check, also when a conversion failed, and releases
    // strings and object references alike.
    for (VARIANT& v : rgvarg) VariantClear(&v);
    return FAILED(hr) ? failure(hr) : out;
}

QVariantMap FrameBridge::advise(int handle, const QString& eventName) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return {{"ok", false}};
    Entry& e = it->second;
    QString wanted = eventName;
    QString found;
    // The first pass takes the name as given, the second without a leading "on": "onChanged" is
    // tried as it is and then as "Changed". An event whose real name starts with "On" is therefore
    // found in the first pass.
    for (int pass = 0; pass < 2 && found.isEmpty(); ++pass) {
        for (const auto& [id, name] : e.eventNames)
            if (name.compare(wanted, Qt::CaseInsensitive) == 0) found = name;
        if (wanted.startsWith("on", Qt::CaseInsensitive)) wanted = wanted.mid(2);
    }
    if (found.isEmpty()) return {{"ok", false}};
    // One sink serves all events of the object, so later calls only look up the name.
    if (e.sink == nullptr) {
        IConnectionPointContainer* container = nullptr;
        if (FAILED(e.object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))))
            return {{"ok", false}};
        HRESULT hr = container->FindConnectionPoint(e.events, &e.point);
        container->Release();
        if (FAILED(hr)) return {{"ok", false}};
        e.sink = new EventSink(this, handle, e.events);
        if (FAILED(e.point->Advise(e.sink, &e.cookie))) {
            e.sink->Release();
            // Both pointers go back to null, so a later call can try again and Release does not
            // end a connection that was never made.
            e.sink = nullptr;
            e.point->Release();
            e.point = nullptr;
            return {{"ok", false}};
        }
    }
    // The shim files handlers under the handle and this name, and fired sends the same spelling,
    // so a handler attached as "onchanged" is still found.
    return {{"ok", true}, {"name", found}};
}

void FrameBridge::Fire(int handle, DISPID id, DISPPARAMS* params) {
    auto it = entries_.find(handle);
    // Objects of a replaced document stay connected until the event loop releases them; events
    // they send in between end here.
    if (it == entries_.end()) return;
    auto name = it->second.eventNames.find(id);
    if (name == it->second.eventNames.end()) return;
    QVariantList args;
    // The arguments arrive last first, so counting down restores the declared order. Testing
    // before the decrement lets the unsigned index visit 2, 1, 0 for three arguments and stop.
    if (params != nullptr)
        for (UINT i = params->cArgs; i-- > 0;) args << Result(params->rgvarg[i]);
    // Objects among the arguments have already been given handles by Result, from which the shim
    // builds wrappers for the handlers.
    emit fired(handle, name->second, args);
}

}  // namespace host
}  // namespace vort::com
