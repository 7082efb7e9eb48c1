// The update lists shared by the programs of the update chain: the server list that describes a
// complete installation, the copy list handed from the downloader to the copier, the name of an
// entry's downloaded file in the temporary folder, the file URL of an entry, and the MD5 of a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vort::update {

// Longest value an entry may hold (bytes in the system code page); longer values fail the entry.
constexpr size_t kMaxItemText = 259;

// Longest server list (and copy list) read or fetched, in bytes.
constexpr size_t kMaxListBytes = 4u << 20;

// One entry of a list: the seven texts in the order the record keeps them, and the file's size
// in bytes when the server list gives one (SIZE; never written into a copy list).
struct UpdateFileItem {
    std::string NAME, URLPATH, ACTION, PATH, HASH, REG, TYPE;
    std::string SIZE;
};

// A list as read: the root's attributes and every child of the root as one entry, in document
// order. `ok` is false (and the rest empty) when the file is missing or not well-formed XML.
struct ServerList {
    bool ok = false;
    std::map<std::string, std::string> rootAttributes;
    // The root's attributes in document order (name, value), for readers that go by position.
    std::vector<std::pair<std::string, std::string>> attributeOrder;
    std::vector<UpdateFileItem> entries;

    std::string Attribute(const char* name) const;
};

// Reads a server list or a copy list (readers treat both alike).
ServerList ReadServerList(const std::string& path);

// The entry text of a copy list: "<File>", NAME, PATH, URLPATH, HASH and ACTION each as
// "<TAG>value</TAG>\n", then "<REG></REG></File>". Values are XML-escaped so that they read back
// byte for byte: tabs, CR, LF and leading, trailing or repeated blanks as character references,
// a value of blanks alone as a CDATA section (the reader drops blank text).
std::string CopyListEntryText(const UpdateFileItem& item);

// The downloader's copy list: "<Files>\n", the entry texts, "\n</Files>", written in text mode
// (every LF stored as CR LF). false when the file cannot be written.
bool WriteCopyList(const std::string& path, const std::vector<UpdateFileItem>& items);

// The entry text of the client's repair lists: "<File>", then NAME, PATH, HASH, URLPATH, REG,
// ACTION and TYPE each as "<TAG>value</TAG>", then "</File>"; values escaped as in
// CopyListEntryText, so they read back byte for byte.
std::string FileListEntryText(const UpdateFileItem& item);

// A repair list: root "Files" with the attribute count (the number of entries), one entry text per
// item, no declaration. false when the file cannot be written.
bool WriteFileList(const std::string& path, const std::vector<UpdateFileItem>& items);

// flatten(PATH): every "/" and "\" becomes "_", then "_" is appended unless empty or already there.
std::string FlattenPath(const std::string& path);

// <temporary folder>/<flatten(PATH)><NAME>.tmp
std::string TemporaryFileName(const std::string& tempFolder, const UpdateFileItem& item);

// URLPATH, or PATH with "\" turned into "/" and a closing "/" when URLPATH is empty.
std::string UrlPathOf(const UpdateFileItem& item);

// server URL + UrlPathOf(item) + NAME.
std::string FileUrl(const std::string& serverUrl, const UpdateFileItem& item);

// PATH joined directly with NAME, as the downloader joins them.
std::string LocalFileOf(const UpdateFileItem& item);

// PATH with a closing "/" unless it is empty or already ends in a separator: the folder the
// copier puts the entry's file in.
std::string FolderOf(const UpdateFileItem& item);
// The installed file of an entry, FolderOf(item) + NAME, as the copier writes it ("Driver" and
// "b.dll" give "Driver/b.dll").
std::string InstalledFileOf(const UpdateFileItem& item);

// A relative path that stays inside the folder it is taken from: not absolute, without a
// drive prefix, without a ".." component (either separator).
bool IsContainedPath(const std::string& path);

// The most bytes an entry's download may bring: its SIZE (decimal digits) or, when the list gives
// none, the fallback; nothing for a SIZE that is not a number.
std::optional<uint64_t> SizeBound(const UpdateFileItem& item, uint64_t fallback);

// Whether an entry may be handled at all: every value within kMaxItemText and its local file
// (PATH + NAME) contained in the working folder.
bool IsAcceptableEntry(const UpdateFileItem& item);

// A local path as one spelling: ASCII letters in lower case, "/" between components, empty and
// "." components dropped, trailing dots and blanks of a component dropped (Windows ignores them).
std::string CanonicalLocalPath(const std::string& path);

// Whether an entry's local file is the installation's publisher certificate "data/publisher.cer",
// in any spelling or through any link: an update never replaces or deletes it.
bool IsPublisherTarget(const UpdateFileItem& item);

// Whether the chain runs or registers what an entry names: a program to run (ACTION "3"), a control
// to register or unregister (REG not empty) or one of the chain's programs in the installation
// folder (update.exe, keyclient.exe, updfetch.exe, starter.exe). Such a file needs its own
// signature besides the signed list's MD5.
bool IsSignedEntry(const UpdateFileItem& item);

// Writes a file of the installation whole: a new file beside it renamed into place, so that a
// link of that name is replaced by the file and never written through. false when it cannot be
// written completely (the old file, or link, then stays).
bool WriteWholeFile(const std::string& path, const std::string& bytes);

// MD5 of the whole file as 32 lower-case hexadecimal digits; nothing when it cannot be read.
std::optional<std::string> FileMd5(const std::string& path);

}  // namespace vort::update
