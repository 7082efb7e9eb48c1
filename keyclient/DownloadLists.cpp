// The client's own list downloads. A list is staged beside its place, checked against the
// publisher, and only then renamed into place, so that a refused list never lies where a reader
// would take it. The threads read nothing of the widget but the old-driver flag, which they hold
// shared: a thread that outlives the window still finds it.
#include "keyclient/DownloadLists.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "keyclient/EnvIns.h"
#include "keyclient/check/CXmlHelper.h"
#include "keyclient/check/HttpFunctions.h"
#include "keyclient/check/KeyDriverTable.h"
#include "update/common/FileLogger.h"
#include "update/common/UpdaterVort.h"
#include "vort/MachineRoot.h"
#include "vort/Sync.h"

namespace keyclient {

namespace {

using vort::update::FileLogger;
using vort::update::Publisher;
using vort::update::ServerList;
using vort::update::SignedList;
using vort::update::UpdateFileItem;

constexpr char kTempFolder[] = "Update/vort";
constexpr char kDriverList[] = "/Driver/keyclientDriver.xml";
constexpr char kControlList[] = "/ActiveX/keyclientActiveX.xml";
constexpr char kDriverCopyList[] = "update/vortdriver.xml";
constexpr char kControlCopyList[] = "update/vortactivex.xml";
constexpr char kControlPackage[] = "setup.exe";
// Counts whole tries: one try is the file, its signature and both checks, so a file that arrives
// but fails its MD5 uses up a try like one that does not arrive.
constexpr int kTries = 3;

void Remove(const std::string& path) { std::remove(vort::MapPath(path).c_str()); }

// The Microsoft runtime's rename refuses a target that already exists, so the caller must clear
// the target first; FetchSignedList does so before it fetches.
bool Rename(const std::string& from, const std::string& to) {
    return std::rename(vort::MapPath(from).c_str(), vort::MapPath(to).c_str()) == 0;
}

// A path that cannot be opened leaves the stream failed, so the write does nothing and the result
// is false. The flush comes before the test because a full disk may show only when the buffered
// bytes go out.
bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(vort::MapPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// A missing file reads as an empty string, the same as an empty one.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(vort::MapPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text mode of the system: every line feed stored as carriage return and line feed.
bool WriteTextMode(const std::string& path, const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    // "a\nb" is stored as "a\r\nb". A carriage return already in the text is kept, so a CR LF
    // would grow to CR CR LF; the text has to come with bare line feeds.
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return WriteBytes(path, out);
}

// CreateDirectoryA makes one level at a time, hence the parent first. The results are ignored
// because an existing folder counts as a failure too; a folder that is really absent shows up
// later as a failed write.
void MakeFolders() {
    CreateDirectoryA("Update", nullptr);
    CreateDirectoryA(kTempFolder, nullptr);
}

// The copy list and the signed list kept beside it.
void RemoveCopyList(const std::string& copyList) {
    // The three files go together, so that a copy list is never left beside the signed list of
    // another run. Files that are not there are passed over.
    const std::string kept = vort::update::SignedListOf(copyList);
    Remove(copyList);
    Remove(kept);
    Remove(kept + ".p7s");
}

// Upper-case digits are refused as well: DownloadEntry compares the digest texts byte for byte, so
// the spelling has to be settled before anything is fetched.
bool IsMd5Text(const std::string& hash) {
    if (hash.size() != 32) return false;
    for (char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// An entry the client may download at all: inside the installation, not the publisher's
// certificate, with a digest a file can match.
bool MayDownload(const UpdateFileItem& e, FileLogger& log) {
    // The publisher certificate is what lists and files are verified against, so a list may not
    // replace it through an ordinary entry. One message covers all the refusals of this test.
    if (!vort::update::IsAcceptableEntry(e) || vort::update::IsPublisherTarget(e)) {
        log.LogVerbose("%s%s refused: leaves the installation folder, is the publisher certificate or holds a value too long",
                       e.PATH.c_str(), e.NAME.c_str());
        return false;
    }
    if (!IsMd5Text(e.HASH)) {
        log.LogVerbose("%s%s refused: HASH is not an MD5 digest", e.PATH.c_str(), e.NAME.c_str());
        return false;
    }
    return true;
}

// One entry's file and its signature into the temporary folder: true when the file has the
// listed MD5 and its signature verifies. The file may bring no more than its listed SIZE (the
// client's download bound without one), the signature no more than that bound. A try that
// fails leaves nothing behind.
bool DownloadEntry(const UpdateFileItem& e, const std::string& serverUrl, const Publisher& publisher, FileLogger& log) {
    const uint64_t fallback = DownloadLimitSetting();
    // Nothing comes back only for a SIZE that cannot be read as a size; the entry is then refused
    // before any request is sent.
    const std::optional<uint64_t> bound = vort::update::SizeBound(e, fallback);
    if (!bound) {
        log.LogVerbose("%s%s refused: SIZE is not a size", e.PATH.c_str(), e.NAME.c_str());
        return false;
    }
    // isDriverDownloadCurrent builds the same name from the same folder and entry; that is how it
    // finds a file left here by an earlier run.
    const std::string temp = vort::update::TemporaryFileName(kTempFolder, e);
    const std::string url = vort::update::FileUrl(serverUrl, e);
    for (int tried = 1; tried <= kTries; ++tried) {
        // The signature is asked for only once the file has arrived. It is held to the general
        // bound, because SIZE describes the file alone.
        const bool fetched =
            HttpDownloadFile(url, temp, *bound) && HttpDownloadFile(url + ".p7s", temp + ".p7s", fallback);
        if (fetched) {
            // Both checks are needed: the signature alone would also accept another file of the
            // publisher, such as an older release, while the MD5 ties the file to this entry. An
            // unreadable file gives no MD5 and fails the try.
            auto md5 = vort::update::FileMd5(temp);
            if (md5 && *md5 == e.HASH && publisher.Verify(temp) == 0) return true;
        }
        log.LogVerbose("download %d of %s: %s", tried, url.c_str(),
                       fetched ? "MD5 or signature does not verify" : "file or signature not fetched");
        // This also runs after the last try, so once this function returns false no file is left
        // under the temporary name for a later step to pick up.
        Remove(temp);
        Remove(temp + ".p7s");
    }
    return false;
}

WPARAM Fail(const std::string& copyList) {
    RemoveCopyList(copyList);
    return WM_UPDATER_VORT_FAIL;
}

}  // namespace

std::string UpdateServerUrl(const std::string& path) {
    std::string host;
    GetUpdateServerHost(host);
    return "http://" + host + path;
}

// The old pair is removed before the request, so even a missing reply leaves no earlier list in
// place. The new pair is staged as path + ".new" and its ".p7s", read and verified there, and
// renamed last. reason may be null.
SignedList FetchSignedList(const std::string& url, const std::string& path, const Publisher& publisher,
                           std::string* reason) {
    Remove(path);
    Remove(path + ".p7s");
    SignedList refused;
    std::string text;
    HttpGetText(text, url);
    if (text.empty()) {
        if (reason) *reason = "no reply";
        return refused;
    }
    const std::string staged = path + ".new";
    if (!WriteBytes(staged, text)) {
        if (reason) *reason = "not written";
        Remove(staged);
        return refused;
    }
    // A signature that did not arrive is not an error of its own here: what came of it is removed,
    // and ReadSignedList then refuses the list and supplies the reason.
    if (!HttpDownloadFile(url + ".p7s", staged + ".p7s")) Remove(staged + ".p7s");
    SignedList list = vort::update::ReadSignedList(staged, publisher);
    // Two renames cannot be one step. If the list moves but its signature does not, the result is
    // reset to a refused list, and the clean-up below clears both the staged and the final names,
    // so half a pair never stays.
    if (list.ok() && (!Rename(staged, path) || !Rename(staged + ".p7s", path + ".p7s"))) {
        list = SignedList();
        if (reason) *reason = "not kept";
    } else if (!list.ok() && reason) {
        *reason = list.Reason();
    }
    if (!list.ok()) {
        Remove(staged);
        Remove(staged + ".p7s");
        Remove(path);
        Remove(path + ".p7s");
    }
    return list;
}

std::string singleEntryCopyList(const UpdateFileItem& entry) {
    return "<Files>" + vort::update::CopyListEntryText(entry) + "\n</Files>";
}

// A later entry that fails does not undo an earlier success: with three entries of the name of
// which the third cannot be fetched, the result describes the second.
std::string buildDriverCopyList(const ServerList& list, const std::string& name, const Publisher& publisher,
                                FileLogger& log) {
    // The files come from the base address named in the list itself, which need not be the host
    // that served the list.
    const std::string server = list.Attribute("base");
    std::string result;
    for (const UpdateFileItem& e : list.entries) {
        if (e.NAME != name || !MayDownload(e, log)) continue;
        if (DownloadEntry(e, server, publisher, log)) result = singleEntryCopyList(e);
    }
    return result;
}

// The text is searched in the XML tree, its parent is the field element and the grandparent the
// entry. The entry's position among the root's child elements then picks the item of list.entries:
// a hit in the third child gives index 2. This relies on list.entries keeping the order of the
// elements.
std::string buildControlCopyList(const std::string& listPath, const ServerList& list, const std::string& name,
                                 const Publisher& publisher, FileLogger& log) {
    // The entry is found in the very bytes that were verified, by the element that holds the text.
    const std::string bytes = ReadBytes(listPath);
    CXmlHelper xml;
    xml.Clear();
    // The legacy encoding leaves the bytes as stored, so name is compared with them unconverted.
    xml.ParseText(bytes.c_str(), TIXML_ENCODING_LEGACY);
    int index = -1;
    TiXmlNode* text = nullptr;
    if (xml.m_pRoot != nullptr && xml.FindText(xml.m_pRoot, name.c_str(), text) && text != nullptr &&
        text->Parent() != nullptr) {
        const TiXmlNode* entry = text->Parent()->Parent();
        int i = 0;
        for (const TiXmlElement* e = xml.m_pRoot->FirstChildElement(); e != nullptr; e = e->NextSiblingElement(), ++i)
            if (e == entry) index = i;
    }
    // text and entry point into the tree, so only the index is used from here on.
    xml.Release();
    // The index is still -1 when the text was not found, or when its element hangs directly below
    // the root, whose grandparent is then the root and not one of its children.
    if (index < 0 || static_cast<size_t>(index) >= list.entries.size()) return std::string();
    const UpdateFileItem& e = list.entries[static_cast<size_t>(index)];
    if (!MayDownload(e, log) || !DownloadEntry(e, list.Attribute("base"), publisher, log)) return std::string();
    return singleEntryCopyList(e);
}

WPARAM driverListDownload(const DownloadContext& context) {
    FileLogger log(FileLogger::Variant::Keyclient, "EnvIns", std::string(), context.programFolder);
    try {
        MakeFolders();
        // The old copy list goes before the key is looked up, so the two plain returns below leave
        // nothing for the copier, just as Fail does.
        RemoveCopyList(kDriverCopyList);
        KeyDriverEntry record{};
        int code = 0;
        if (!findKeyDriver(&record, &code)) return WM_UPDATER_VORT_FAIL;
        // A record with one of these four fields empty ends the work before any request is made.
        if (!record.name[0] || !record.provider[0] || !record.property[0] || !record.szSetupName[0])
            return WM_UPDATER_VORT_FAIL;
        const Publisher publisher;
        std::string reason;
        const std::string kept = vort::update::SignedListOf(kDriverCopyList);
        SignedList list = FetchSignedList(UpdateServerUrl(kDriverList), kept, publisher, &reason);
        if (!list.ok()) {
            log.LogVerbose("driver list refused: %s", reason.c_str());
            return Fail(kDriverCopyList);
        }
        if (list.list.entries.empty()) return Fail(kDriverCopyList);
        const std::string copyList = buildDriverCopyList(list.list, record.szSetupName, publisher, log);
        // The copy list is written last, when the signed list and the verified file already lie in
        // place; its presence means that the copier has everything it needs.
        if (copyList.empty() || !WriteTextMode(kDriverCopyList, copyList)) return Fail(kDriverCopyList);
        // The flag is read only now because the page may change it during the download. A missing
        // flag counts as false.
        return context.oldDriver && context.oldDriver->load() ? WM_UPDATER_VORT_PROMPT_OVERWRITE
                                                              : WM_UPDATER_VORT_DRIVER_MISSING;
    } catch (...) {
        // An exception leaving a detached thread would end the process; turned into the failure
        // code, it still gives the waiting page an answer.
        return Fail(kDriverCopyList);
    }
}

WPARAM controlListDownload(const DownloadContext& context) {
    FileLogger log(FileLogger::Variant::Keyclient, "EnvIns", std::string(), context.programFolder);
    try {
        MakeFolders();
        RemoveCopyList(kControlCopyList);
        const Publisher publisher;
        std::string reason;
        const std::string kept = vort::update::SignedListOf(kControlCopyList);
        SignedList list = FetchSignedList(UpdateServerUrl(kControlList), kept, publisher, &reason);
        if (!list.ok()) {
            log.LogVerbose("web-control list refused: %s", reason.c_str());
            return Fail(kControlCopyList);
        }
        const std::string copyList = buildControlCopyList(kept, list.list, kControlPackage, publisher, log);
        if (copyList.empty() || !WriteTextMode(kControlCopyList, copyList)) return Fail(kControlCopyList);
        // The controls have no counterpart to the missing driver, so the old-driver flag is not
        // consulted.
        return WM_UPDATER_VORT_PROMPT_OVERWRITE;
    } catch (...) {
        return Fail(kControlCopyList);
    }
}

void driverListThread(EnvIns* widget) {
    // Both values are fetched on the caller's thread and copied into the lambda, which does not
    // capture the widget pointer.
    DownloadContext context{widget->oldDriverFlag(), widget->programFolder()};
    vort::Thread::RunDetached([context] { vort::update::BroadcastUpdater(driverListDownload(context)); });
}

void controlListThread(EnvIns* widget) {
    DownloadContext context{widget->oldDriverFlag(), widget->programFolder()};
    vort::Thread::RunDetached([context] { vort::update::BroadcastUpdater(controlListDownload(context)); });
}

// The two names are set before the list is fetched, so they are usable even when the answer is
// false for want of a network. Without a key they keep their former values.
bool isDriverDownloadCurrent(std::string& name, std::string& setupName) {
    try {
        KeyDriverEntry record{};
        int code = 0;
        if (!findKeyDriver(&record, &code)) return false;
        name = record.name;
        setupName = record.szSetupName;
        // The list is looked at where no copy list reads it.
        MakeFolders();
        const std::string staged = std::string(kTempFolder) + "/keyclientDriver.xml";
        const Publisher publisher;
        SignedList list = FetchSignedList(UpdateServerUrl(kDriverList), staged, publisher, nullptr);
        // The list has been parsed into memory, so its files can go at once, whatever the outcome.
        Remove(staged);
        Remove(staged + ".p7s");
        if (!list.ok() || list.list.entries.empty()) return false;
        for (const UpdateFileItem& e : list.list.entries) {
            if (e.NAME != setupName) continue;
            const std::string temp = vort::update::TemporaryFileName(kTempFolder, e);
            struct stat st;
            // With two entries of the name, a stale file for the first lets the second decide, but
            // a missing file for the first ends the search with false.
            if (::stat(vort::MapPath(temp).c_str(), &st) != 0) return false;
            // Current means the copier will take it: the listed MD5 and the file's own signature.
            if (vort::update::IsVerifiedFile(temp, e.HASH, publisher)) return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace keyclient
