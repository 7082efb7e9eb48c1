// Update lists over TinyXML. Values are bytes in the system code page and pass through unchanged;
// TinyXML reads them as a legacy encoding, so no byte is converted.
#include "update/common/UpdateList.h"

#include <tinyxml.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "vort/MachineRoot.h"
#include "vort/StateFile.h"

namespace vort::update {
namespace {

// A missing element and an empty one both give an empty string, so callers cannot tell them apart.
std::string ChildText(const TiXmlElement* entry, const char* name) {
    const TiXmlElement* c = entry->FirstChildElement(name);
    if (c == nullptr || c->GetText() == nullptr) return std::string();
    return c->GetText();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string EscapeXml(const std::string& v) {
    // A value of blanks alone cannot contain the closing mark of a CDATA section, so it can be
    // wrapped without further escaping.
    if (!v.empty() && std::all_of(v.begin(), v.end(), IsBlank)) return "<![CDATA[" + v + "]]>";
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        // The reader trims leading and trailing blanks and joins runs of them: those are kept as
        // references, which it never changes.
        const bool looseBlank = c == ' ' && (i == 0 || i + 1 == v.size() || v[i - 1] == ' ' || v[i + 1] == ' ');
        // "a b" stays as it is, while "a  b" with two blanks becomes "a&#32;&#32;b", because each
        // blank has another beside it.
        switch (c) {
        case '\t': out += "&#9;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        case ' ': out += looseBlank ? "&#32;" : " "; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
    return vort::WriteFileAtomic(vort::MapPath(path), bytes, 0644);
}

std::string ServerList::Attribute(const char* name) const {
    auto it = rootAttributes.find(name);
    return it == rootAttributes.end() ? std::string() : it->second;
}

ServerList ReadServerList(const std::string& path) {
    ServerList list;
    std::string bytes;
    {
        FILE* f = std::fopen(vort::MapPath(path).c_str(), "rb");
        if (f == nullptr) return list;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= kMaxListBytes) bytes.append(buf, n);
        std::fclose(f);
    }
    // The read loop stops once the limit is passed, so at most kMaxListBytes plus one buffer is
    // held in memory. A file of exactly kMaxListBytes is still accepted.
    if (bytes.size() > kMaxListBytes) return list;
    TiXmlDocument doc;
    doc.Parse(bytes.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc.Error()) return list;
    const TiXmlElement* root = doc.RootElement();
    if (root == nullptr) return list;
    // Set only once a root element is found; each earlier return hands back an empty list with ok
    // false.
    list.ok = true;
    for (const TiXmlAttribute* a = root->FirstAttribute(); a != nullptr; a = a->Next()) {
        list.rootAttributes[a->Name()] = a->Value();
        list.attributeOrder.emplace_back(a->Name(), a->Value());
    }
    // The tag name of a child is not checked. One without NAME still becomes an entry, with an
    // empty NAME that IsAcceptableEntry later refuses.
    for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        UpdateFileItem item;
        item.NAME = ChildText(e, "NAME");
        item.URLPATH = ChildText(e, "URLPATH");
        item.ACTION = ChildText(e, "ACTION");
        item.PATH = ChildText(e, "PATH");
        item.HASH = ChildText(e, "HASH");
        item.REG = ChildText(e, "REG");
        item.TYPE = ChildText(e, "TYPE");
        item.SIZE = ChildText(e, "SIZE");
        list.entries.push_back(std::move(item));
    }
    return list;
}

std::string CopyListEntryText(const UpdateFileItem& item) {
    // Values are escaped so that a name holding "&" or "<" reaches the copier intact.
    std::string t = "<File>";
    t += "<NAME>" + EscapeXml(item.NAME) + "</NAME>\n";
    t += "<PATH>" + EscapeXml(item.PATH) + "</PATH>\n";
    t += "<URLPATH>" + EscapeXml(item.URLPATH) + "</URLPATH>\n";
    t += "<HASH>" + EscapeXml(item.HASH) + "</HASH>\n";
    t += "<ACTION>" + EscapeXml(item.ACTION) + "</ACTION>\n";
    // REG goes out empty whatever the item holds, and TYPE and SIZE are not written at all, so an
    // entry read back from a copy list has all three empty.
    t += "<REG></REG>";
    t += "</File>";
    return t;
}

bool WriteCopyList(const std::string& path, const std::vector<UpdateFileItem>& items) {
    if (path.empty()) return false;
    std::string text = "<Files>\n";
    for (const UpdateFileItem& i : items) text += CopyListEntryText(i);
    text += "\n</Files>";
    // Text mode: every line feed is stored as carriage return and line feed, except inside a
    // CDATA section, whose bytes are a value's own.
    std::string bytes;
    // Tracks whether the position lies inside a CDATA section. EscapeXml turns "<" and ">" within
    // values into references, so these marks come only from values of blanks alone. Such a value
    // holding one LF keeps that single byte, while the LF after its closing tag is stored as CR
    // LF.
    bool cdata = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 9, "<![CDATA[") == 0) cdata = true;
        if (cdata && text.compare(i, 3, "]]>") == 0) cdata = false;
        if (text[i] == '\n' && !cdata) bytes += '\r';
        bytes += text[i];
    }
    return WriteWholeFile(path, bytes);
}

std::string FileListEntryText(const UpdateFileItem& item) {
    std::string t = "<File>";
    const std::pair<const char*, const std::string*> fields[] = {
        {"NAME", &item.NAME}, {"PATH", &item.PATH}, {"HASH", &item.HASH}, {"URLPATH", &item.URLPATH},
        {"REG", &item.REG},   {"ACTION", &item.ACTION}, {"TYPE", &item.TYPE}};
    // No line feed is put between the fields, so unlike WriteCopyList this list needs no pass that
    // adds carriage returns.
    for (const auto& [tag, value] : fields) t += std::string("<") + tag + ">" + EscapeXml(*value) + "</" + tag + ">";
    return t + "</File>";
}

bool WriteFileList(const std::string& path, const std::vector<UpdateFileItem>& items) {
    if (path.empty()) return false;
    std::string text = "<Files count=\"" + std::to_string(items.size()) + "\">";
    for (const UpdateFileItem& i : items) text += FileListEntryText(i);
    text += "</Files>";
    return WriteWholeFile(path, text);
}

std::string FlattenPath(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '/' || c == '\\') c = '_';
    if (!out.empty() && out.back() != '_') out += '_';
    return out;
}

std::string TemporaryFileName(const std::string& tempFolder, const UpdateFileItem& item) {
    // With the temporary folder "tmp", PATH "Driver/" and NAME "b.dll" this gives
    // "tmp/Driver_b.dll.tmp".
    return tempFolder + "/" + FlattenPath(item.PATH) + item.NAME + ".tmp";
}

std::string UrlPathOf(const UpdateFileItem& item) {
    // A given URLPATH is used as it stands, without a closing "/" being added. "v2" with NAME
    // "a.dll" therefore ends up as "v2a.dll" in FileUrl, whereas a PATH of "v2" gives "v2/a.dll".
    if (!item.URLPATH.empty()) return item.URLPATH;
    std::string p = item.PATH;
    for (char& c : p)
        if (c == '\\') c = '/';
    if (!p.empty() && p.back() != '/') p += '/';
    return p;
}

std::string FileUrl(const std::string& serverUrl, const UpdateFileItem& item) {
    return serverUrl + UrlPathOf(item) + item.NAME;
}

// No separator is put in: PATH "Driver" and NAME "b.dll" give "Driverb.dll". The result equals
// that of InstalledFileOf only when PATH is empty or ends in a separator.
std::string LocalFileOf(const UpdateFileItem& item) { return item.PATH + item.NAME; }

std::string FolderOf(const UpdateFileItem& item) {
    const std::string& p = item.PATH;
    return p.empty() || p.back() == '/' || p.back() == '\\' ? p : p + '/';
}

std::string InstalledFileOf(const UpdateFileItem& item) { return FolderOf(item) + item.NAME; }

bool IsContainedPath(const std::string& path) {
    if (path.empty()) return true;
    if (path[0] == '/' || path[0] == '\\') return false;
    if (path.size() >= 2 && path[1] == ':') return false;
    std::string part;
    // Runs one step past the end so that the last component is tested like the others. Only a
    // component that is exactly ".." is refused: "a..b" passes, while "a/../b" fails even though
    // it would stay inside.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (part == "..") return false;
            part.clear();
        } else {
            part += path[i];
        }
    }
    return true;
}

std::optional<uint64_t> SizeBound(const UpdateFileItem& item, uint64_t fallback) {
    if (item.SIZE.empty()) return fallback;
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the conversion that
    // follows can neither overflow nor throw. A sign, a blank or a decimal point also yields
    // nothing.
    if (item.SIZE.size() > 19 || item.SIZE.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(item.SIZE);
}

bool IsAcceptableEntry(const UpdateFileItem& item) {
    // SIZE is left out of this length check; SizeBound sets its own limit on it.
    for (const std::string* v : {&item.NAME, &item.URLPATH, &item.ACTION, &item.PATH, &item.HASH, &item.REG, &item.TYPE})
        if (v->size() > kMaxItemText) return false;
    // The parts and their direct join are tested separately, because two harmless parts can
    // combine into a step upwards: PATH "." and NAME "./x" each pass, but joined they read "../x"
    // and the entry is refused.
    return !item.NAME.empty() && IsContainedPath(item.PATH) && IsContainedPath(item.NAME) &&
           IsContainedPath(LocalFileOf(item));
}

// Works on the text alone and never looks at the disk: "Data\.\Publisher.CER." becomes
// "data/publisher.cer". A ".." is kept and not resolved, and a leading separator vanishes, so "/a"
// and "a" come out alike. The result is meant for comparing paths.
std::string CanonicalLocalPath(const std::string& path) {
    std::string out, part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            // The components "." and ".." are spared from trimming; otherwise ".." would shrink to
            // "." and be dropped, turning "a/../b" into "a/b".
            while (!part.empty() && (part.back() == '.' || part.back() == ' ') && part != "." && part != "..")
                part.pop_back();
            if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
            part.clear();
        } else {
            char c = path[i];
            part += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

bool IsPublisherTarget(const UpdateFileItem& item) {
    // PATH "data" names the folder as "data/" does for the copier.
    std::string local = item.PATH;
    if (!local.empty() && local.back() != '/' && local.back() != '\\') local += '/';
    local += item.NAME;
    // The comparison by text comes first because it also holds when the certificate does not exist
    // on disk.
    if (CanonicalLocalPath(local) == "data/publisher.cer") return true;
    // Another spelling that reaches the same file (a link, a case the mapping folds).
    std::error_code ec;
    // Needs both files to be there; when they cannot be compared, ec is set or the result is
    // false, and the entry does not count as the certificate.
    return std::filesystem::equivalent(vort::MapPath(local), vort::MapPath("data/publisher.cer"), ec) && !ec;
}

bool IsSignedEntry(const UpdateFileItem& item) {
    if (item.ACTION == "3" || !item.REG.empty()) return true;
    const std::string local = CanonicalLocalPath(LocalFileOf(item));
    // Compares the whole canonical path, so "./UPDATE.EXE" matches but "Data/update.exe" does not:
    // only copies directly in the installation folder count.
    for (const char* program : {"update.exe", "keyclient.exe", "updfetch.exe", "starter.exe"})
        if (local == program) return true;
    return false;
}

std::optional<std::string> FileMd5(const std::string& path) {
    FILE* f = std::fopen(vort::MapPath(path).c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    // Kept off the stack because of its size, and one for each thread, so that concurrent calls do
    // not overwrite each other's data.
    static thread_local char buf[65536];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) ok = EVP_DigestUpdate(ctx.get(), buf, n) == 1;
    // fread returns 0 at the end of the file and on an error alike. Without this test a file read
    // halfway would get the MD5 of its first part.
    ok = ok && !std::ferror(f);
    std::fclose(f);
    unsigned char md[16];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 16) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        // The high half of the byte comes first, so 0x3f becomes "3f" and the 16 bytes give 32
        // digits.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace vort::update
