// Registrar scripts: the text form in which a server states its registry keys.
//
//   HKCR { NoRemove CLSID { ForceRemove {guid} = s 'Name' { InprocServer32 = s '%MODULE%' {
//       val ThreadingModel = s 'Apartment' } } } }
//
// Roots HKCR, HKCU, HKLM (and their long names); a key may be marked NoRemove (kept when
// unregistering), ForceRemove (deleted with its subtree before registering and when
// unregistering) or Delete (deleted when registering, left alone when unregistering); "= type
// value" sets the key's default value and "val name = type value" a named one, type s (text),
// d (number, decimal or 0x hex) or b (hex bytes). Names and texts are bare words or quoted with
// '...' ('' is a quote inside). Keywords are matched without regard to case.
#include "vort/com/Registrar.h"
#include "vort/com/Server.h"
#include "RuntimeInternal.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Registry entries written as text are turned into a tree and then applied to the registry or
// taken back out. VortRunRegistrarScript drives this: Substitute fills in the %NAME% parts, Parser
// builds Root and Node trees from the result, and RegisterNode or UnregisterNode walks them
// recursively. Both walks read the same tree, and a node's Mark decides what they do with it.
// Parsing and the check of root names finish before the first registry change, but a failure
// during the walk leaves earlier changes in place. The last two functions compose script text in
// the same grammar.
enum class Mark { None, NoRemove, ForceRemove, Delete };

struct Val {
    std::string name;
    DWORD type = REG_SZ;
    std::string data;  // as stored: text with its terminator, a DWORD's 4 bytes, or the bytes
};

struct Node {
    Mark mark = Mark::None;
    std::string name;
    // Tells a key with no default value from one whose default is an empty string; def has meaning
    // when this is true.
    bool hasDefault = false;
    Val def;
    std::vector<Val> values;
    std::vector<Node> children;
};

struct Root {
    std::string name;
    std::vector<Node> keys;
};

struct Token {
    // Word and Quoted are kept apart because keywords are recognised in bare words alone: 'val' or
    // 'Delete' in quotes is an ordinary name. End also stands for a quote that is not closed.
    enum Kind { Word, Quoted, Open, Close, Equals, End } kind;
    std::string text;
};

class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    // Reads "name { keys }" groups until the text ends, so an empty script succeeds with no roots.
    // Root names are taken as they come; OpenRoot decides later whether they are known.
    bool Parse(std::vector<Root>& roots) {
        while (true) {
            Token t = Next();
            if (t.kind == Token::End) return true;
            if (t.kind != Token::Word) return false;
            Root r;
            r.name = t.text;
            if (Next().kind != Token::Open || !Keys(r.keys, false)) return false;
            roots.push_back(std::move(r));
        }
    }

private:
    static bool Is(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

    // Keys up to the closing brace; values allowed inside a key.
    bool Keys(std::vector<Node>& out, bool inKey, std::vector<Val>* values = nullptr) {
        // Leaves through the closing brace on success; reaching the end of the text first is a
        // failure, which is how a missing brace is caught. When inKey is true, values must not be
        // null.
        while (true) {
            Token t = Next();
            if (t.kind == Token::Close) return true;
            if (t.kind != Token::Word && t.kind != Token::Quoted) return false;
            // Directly under a root inKey is false, so there "val" is read as a key name.
            if (inKey && t.kind == Token::Word && Is(t.text, "val")) {
                Token name = Next();
                if (name.kind != Token::Word && name.kind != Token::Quoted) return false;
                Val v;
                v.name = name.text;
                if (Next().kind != Token::Equals || !Value(v)) return false;
                values->push_back(std::move(v));
                continue;
            }
            Node n;
            if (t.kind == Token::Word && (Is(t.text, "NoRemove") || Is(t.text, "ForceRemove") || Is(t.text, "Delete"))) {
                n.mark = Is(t.text, "NoRemove") ? Mark::NoRemove : Is(t.text, "ForceRemove") ? Mark::ForceRemove : Mark::Delete;
                // Whatever follows a mark is the key's name, even another keyword: "NoRemove
                // Delete" is a kept key called Delete.
                t = Next();
                if (t.kind != Token::Word && t.kind != Token::Quoted) return false;
            }
            n.name = t.text;
            // A backslash separates levels in a registry path, so a name holding one would reach
            // past a single key. 255 characters is the registry's limit for a key name.
            if (n.name.empty() || n.name.size() > 255 || n.name.find('\\') != std::string::npos) return false;
            // The token after the name may belong to the next key, so the position is saved before
            // looking. In "ForceRemove 'Control' 'MiscStatus' = ..." the look-ahead finds
            // 'MiscStatus', and the reset to save lets the loop read it again as a new key.
            size_t save = pos_;
            Token after = Next();
            if (after.kind == Token::Equals) {
                n.hasDefault = true;
                if (!Value(n.def)) return false;
                // The value is now consumed, so the point to return to moves behind it.
                save = pos_;
                after = Next();
            }
            if (after.kind == Token::Open) {
                if (!Keys(n.children, true, &n.values)) return false;
            } else {
                pos_ = save;
            }
            out.push_back(std::move(n));
        }
    }

    bool Value(Val& v) {
        Token type = Next();
        Token data = Next();
        if (type.kind != Token::Word || (data.kind != Token::Word && data.kind != Token::Quoted)) return false;
        if (Is(type.text, "s")) {
            v.type = REG_SZ;
            // The terminator is part of the stored size that SetVal passes on: 'ab' is kept as 3
            // bytes.
            v.data = data.text + '\0';
        } else if (Is(type.text, "d")) {
            const char* p = data.text.c_str();
            char* end = nullptr;
            // Base 0 lets strtoull accept the 0x prefix, so 0x10 gives 16. The checks below refuse
            // empty text, trailing characters and a leading minus; a number too large for strtoull
            // comes back as its maximum and fails the 32-bit limit.
            unsigned long long n = std::strtoull(p, &end, 0);
            if (*p == 0 || *end != 0 || n > 0xFFFFFFFFull || *p == '-') return false;
            DWORD d = static_cast<DWORD>(n);
            v.type = REG_DWORD;
            v.data.assign(reinterpret_cast<const char*>(&d), 4);
        } else if (Is(type.text, "b")) {
            // Two digits make one byte, so 0aFF becomes the bytes 0A and FF, and an odd count is
            // refused. Empty quoted text passes and gives a value of zero length.
            if (data.text.size() % 2 != 0) return false;
            v.type = REG_BINARY;
            for (size_t i = 0; i < data.text.size(); i += 2) {
                if (!std::isxdigit(static_cast<unsigned char>(data.text[i])) ||
                    !std::isxdigit(static_cast<unsigned char>(data.text[i + 1])))
                    return false;
                v.data += static_cast<char>(std::strtoul(data.text.substr(i, 2).c_str(), nullptr, 16));
            }
        } else {
            return false;
        }
        return true;
    }

    Token Next() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        if (pos_ >= s_.size()) return {Token::End, ""};
        char c = s_[pos_];
        // A brace either opens a block or starts a GUID used as a name; it counts as a block
        // unless a complete GUID follows.
        if (c == '{' && !GuidAhead()) {
            ++pos_;
            return {Token::Open, "{"};
        }
        if (c == '}') {
            ++pos_;
            return {Token::Close, "}"};
        }
        if (c == '=') {
            ++pos_;
            return {Token::Equals, "="};
        }
        if (c == '\'') {
            std::string text;
            ++pos_;
            while (true) {
                if (pos_ >= s_.size()) {
                    // End alone would look like a normal finish to Parse when the open quote
                    // stands between roots, so the flag records the difference for the caller.
                    bad_ = true;
                    return {Token::End, ""};
                }
                if (s_[pos_] == '\'') {
                    // A doubled quote adds one quote and the text goes on: 'it''s' yields it's.
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\'') {
                        text += '\'';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    return {Token::Quoted, text};
                }
                text += s_[pos_++];
            }
        }
        size_t start = pos_;
        if (c == '{') {  // a GUID as a bare name
            // 38 is the length GuidAhead has just checked: 36 characters and two braces.
            pos_ += 38;
            return {Token::Word, s_.substr(start, 38)};
        }
        // Braces, equals signs and quotes end a word without a space, so "CLSID{" gives the word
        // CLSID and then an opening brace.
        while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '{' &&
               s_[pos_] != '}' && s_[pos_] != '=' && s_[pos_] != '\'')
            ++pos_;
        return {Token::Word, s_.substr(start, pos_ - start)};
    }

    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" starts here.
    bool GuidAhead() const {
        // The length test comes first so that the indexing below stays inside the text.
        if (pos_ + 38 > s_.size() || s_[pos_ + 37] != '}') return false;
        for (size_t i = 1; i < 37; ++i) {
            char c = s_[pos_ + i];
            // Groups of 8, 4, 4, 4 and 12 digits after the brace at 0 put the dashes at 9, 14, 19
            // and 24.
            bool dash = i == 9 || i == 14 || i == 19 || i == 24;
            if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
        }
        return true;
    }

public:
    // To be checked along with Parse's result, which can be true although a quote was left open.
    bool bad() const { return bad_; }

private:
    // Held by reference, so the script text must outlive the parser.
    const std::string& s_;
    size_t pos_ = 0;
    bool bad_ = false;
};

// Replaces %NAME% from the table; false for a name it does not hold.
bool Substitute(const std::string& in, const std::map<std::string, std::string>& table, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Percent signs work in pairs, and one without a partner fails the whole text. An empty
        // name, as in "a%%b", gives a single percent sign: "a%b".
        size_t end = in.find('%', i + 1);
        if (end == std::string::npos) return false;
        std::string name = in.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += '%';
        } else {
            auto it = table.find(name);
            if (it == table.end()) return false;
            // The inserted text is not scanned again, so a percent sign inside a replacement stays
            // as it is. Names are matched with regard to case.
            out += it->second;
        }
        i = end;
    }
    return true;
}

HRESULT Hr(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st); }

// A null name sets the key's default value.
LSTATUS SetVal(HKEY k, const Val& v, const char* name) {
    return RegSetValueExA(k, name, 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                          static_cast<DWORD>(v.data.size()));
}

HRESULT RegisterNode(HKEY parent, const Node& n) {
    if (n.mark == Mark::Delete || n.mark == Mark::ForceRemove) {
        // Deleting a tree that is not there counts as success, so a first registration passes.
        // ForceRemove then goes on to create the key afresh, while Delete ends here and ignores
        // its children.
        LSTATUS st = RegDeleteTreeA(parent, n.name.c_str());
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return Hr(st);
        if (n.mark == Mark::Delete) return S_OK;
    }
    HKEY k = nullptr;
    LSTATUS st = RegCreateKeyExA(parent, n.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (st != ERROR_SUCCESS) return Hr(st);
    HRESULT hr = S_OK;
    if (n.hasDefault) hr = Hr(SetVal(k, n.def, nullptr));
    for (size_t i = 0; SUCCEEDED(hr) && i < n.values.size(); ++i) hr = Hr(SetVal(k, n.values[i], n.values[i].name.c_str()));
    // Children are created under the open handle k, which is why it is closed after this loop. The
    // first failure stops the rest, and the loops are arranged so that the close is still reached.
    for (size_t i = 0; SUCCEEDED(hr) && i < n.children.size(); ++i) hr = RegisterNode(k, n.children[i]);
    RegCloseKey(k);
    return hr;
}

HRESULT UnregisterNode(HKEY parent, const Node& n) {
    if (n.mark == Mark::Delete) return S_OK;
    if (n.mark == Mark::ForceRemove) {
        LSTATUS st = RegDeleteTreeA(parent, n.name.c_str());
        return st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND ? S_OK : Hr(st);
    }
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExA(parent, n.name.c_str(), 0, KEY_ALL_ACCESS, &k);
    // A key that is already gone leaves nothing to remove below it, so unregistering twice
    // succeeds.
    if (st == ERROR_FILE_NOT_FOUND) return S_OK;
    if (st != ERROR_SUCCESS) return Hr(st);
    HRESULT hr = S_OK;
    // Children go first, so the subkey count taken below shows what remains that this script did
    // not remove. A NoRemove key still has its children processed; its own values and the key
    // itself stay.
    for (size_t i = 0; SUCCEEDED(hr) && i < n.children.size(); ++i) hr = UnregisterNode(k, n.children[i]);
    DWORD subkeys = 0;
    if (SUCCEEDED(hr) && n.mark == Mark::None) {
        for (const Val& v : n.values) RegDeleteValueA(k, v.name.c_str());
        RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    }
    RegCloseKey(k);
    // An unmarked key that still has subkeys is kept, because they may belong to someone else.
    if (SUCCEEDED(hr) && n.mark == Mark::None && subkeys == 0) {
        st = RegDeleteKeyA(parent, n.name.c_str());
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) hr = Hr(st);
    }
    return hr;
}

// The key a root name stands for; null for a name that is not a root.
HKEY OpenRoot(const std::string& name, bool perUser, bool create, HKEY* opened, LSTATUS* st) {
    auto is = [&](const char* a, const char* b) {
        return strcasecmp(name.c_str(), a) == 0 || strcasecmp(name.c_str(), b) == 0;
    };
    *opened = nullptr;
    *st = ERROR_SUCCESS;
    if (is("HKCU", "HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
    if (is("HKLM", "HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
    if (!is("HKCR", "HKEY_CLASSES_ROOT")) return nullptr;
    // HKCR is mapped to the Classes key of the user or of the machine; perUser has no effect on
    // the other roots.
    HKEY base = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const char* path = perUser ? "Software\\Classes" : "SOFTWARE\\Classes";
    *st = create ? RegCreateKeyExA(base, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, opened, nullptr)
                 : RegOpenKeyExA(base, path, 0, KEY_ALL_ACCESS, opened);
    // When opening fails, base is returned so that null keeps its one meaning, an unknown name.
    // Callers must therefore check st before using the key, and close opened if it is set; the
    // predefined roots leave it null.
    return *opened != nullptr ? *opened : base;
}

}  // namespace

extern "C" HRESULT VortRunRegistrarScript(const char* script, BOOL reg, BOOL perUser, const char* const* replacements,
                                          size_t replacementCount) {
    if (script == nullptr) return E_INVALIDARG;
    std::map<std::string, std::string> table;
    // replacementCount counts pairs, so a count of 2 means four strings, read at 0 and 2 as names
    // and 1 and 3 as values. A repeated name takes its last value.
    for (size_t i = 0; i + 1 < replacementCount * 2; i += 2) table[replacements[i]] = replacements[i + 1];
    std::string text;
    if (!Substitute(script, table, text)) return DISP_E_EXCEPTION;
    std::vector<Root> roots;
    Parser parser(text);
    if (!parser.Parse(roots) || parser.bad()) return DISP_E_EXCEPTION;
    for (const Root& r : roots) {
        HKEY opened = nullptr;
        LSTATUS st = ERROR_SUCCESS;
        // A first pass over the root names, so that an unknown one is refused before an earlier
        // root has been changed. It opens without creating, and st is left for the second pass to
        // judge.
        if (OpenRoot(r.name, perUser != FALSE, false, &opened, &st) == nullptr) return DISP_E_EXCEPTION;
        if (opened != nullptr) RegCloseKey(opened);
    }
    for (const Root& r : roots) {
        HKEY opened = nullptr;
        LSTATUS st = ERROR_SUCCESS;
        HKEY root = OpenRoot(r.name, perUser != FALSE, reg != FALSE, &opened, &st);
        // Without the Classes key there is nothing to unregister under this root, so the next one
        // is tried.
        if (st == ERROR_FILE_NOT_FOUND && !reg) continue;
        if (st != ERROR_SUCCESS) return Hr(st);
        HRESULT hr = S_OK;
        for (size_t i = 0; SUCCEEDED(hr) && i < r.keys.size(); ++i)
            hr = reg ? RegisterNode(root, r.keys[i]) : UnregisterNode(root, r.keys[i]);
        if (opened != nullptr) RegCloseKey(opened);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Gives lines that fit inside the class key, in the place where ClassRegistrarScript adds extras.
// MiscStatus gets the default '0' and a subkey '1' holding miscStatus in decimal; %MODULE% stays
// in the text until Substitute replaces it.
std::string vort::com::ControlClassExtras(unsigned long miscStatus) {
    return "            ForceRemove 'Control'\n"
           "            'MiscStatus' = s '0'\n"
           "            {\n"
           "                '1' = s '" +
           std::to_string(miscStatus) +
           "'\n"
           "            }\n"
           "            'ToolboxBitmap32' = s '%MODULE%, 1'\n";
}

std::string vort::com::ClassRegistrarScript(const ClassScriptInfo& c) {
    using vort::comimpl::GuidText;
    const std::string clsid = GuidText(c.clsid);
    std::string inner;
    std::string s = "HKCR\n{\n";
    if (!c.progId.empty()) {
        s += "    " + c.progId + " = s '" + c.description + "'\n    {\n        CLSID = s '" + clsid + "'\n    }\n";
        inner = "            ProgID = s '" + c.progId + "'\n";
        // The version-independent entries depend on a ProgID being present, since CurVer points
        // back to it. The lines collected in inner are placed later, inside the class key.
        if (!c.versionIndependentKey.empty()) {
            s += "    " + c.versionIndependentKey + " = s '" + c.description + "'\n    {\n";
            if (c.versionIndependentClsid) s += "        CLSID = s '" + clsid + "'\n";
            s += "        CurVer = s '" + c.progId + "'\n    }\n";
            inner += "            VersionIndependentProgID = s '" + c.versionIndependentProgId +
                     "'\n            ForceRemove 'Programmable'\n";
        }
    }
    // CLSID is shared with other classes, so it is marked NoRemove, while the class's own key is
    // ForceRemove: it is rebuilt on registering and removed with its subtree on unregistering. The
    // extras must bring their own line breaks, as the closing brace follows directly.
    s += "    NoRemove CLSID\n    {\n        ForceRemove " + clsid + " = s '" + c.description + "'\n        {\n" + inner +
         "            InprocServer32 = s '%MODULE%'\n            {\n                val ThreadingModel = s 'Apartment'\n"
         "            }\n            'TypeLib' = s '" +
         GuidText(c.libid) + "'\n            'Version' = s '" + c.version + "'\n" + c.extras + "        }\n    }\n";
    return s + "}\n";
}
