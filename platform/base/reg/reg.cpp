// reg: reads and writes the platform's registry from the command line, as the system's tool does.
//   reg add <key> [/v <name> | /ve] [/t <type>] [/s <separator>] [/d <data>] [/f]
//   reg query <key> [/v <name> | /ve] [/s]
//   reg delete <key> [/v <name> | /ve | /va] [/f]
//   reg import <file.reg>
//   reg export <key> <file.reg> [/y]
// Types: REG_SZ (the default), REG_EXPAND_SZ, REG_DWORD (decimal or 0x hexadecimal), REG_MULTI_SZ
// (strings parted by "\0" unless /s names another separator), REG_BINARY (hexadecimal digits).
// Without /f (/y for export) a value, key or file that would be replaced or deleted is asked
// about on the terminal. Exit codes: 0 done, 1 failed or refused. Names, data and files are
// UTF-8 on the command line and in the terminal; the registry is written through its W calls,
// each value under the hive's lock and replaced atomically. An import file is read whole first:
// a malformed line is named and nothing of that file is written.
#include <windows.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vort/MachineRoot.h"
#include "vort/RegFile.h"

namespace {

using vort::regfile::Utf16;
using vort::regfile::Utf8;

constexpr const char* kDone = "操作成功完成。";
constexpr const char* kNotFound = "错误: 系统找不到指定的注册表项或值。";

// Returns the exit code 1 so that callers can write "return Syntax(...)". An empty op leaves the
// operation's name out of the hint.
int Syntax(const std::string& op) {
    std::cerr << "错误: 无效语法。\n键入 \"REG " << (op.empty() ? "" : op + " ") << "/?\" 了解用法信息。\n";
    return 1;
}

int Usage() {
    std::cout << "REG <操作> [参数列表]\n\n"
                 "  REG ADD <项> [/v <值名> | /ve] [/t <类型>] [/s <分隔符>] [/d <数据>] [/f]\n"
                 "  REG QUERY <项> [/v <值名> | /ve] [/s]\n"
                 "  REG DELETE <项> [/v <值名> | /ve | /va] [/f]\n"
                 "  REG IMPORT <文件名>\n"
                 "  REG EXPORT <项> <文件名> [/y]\n\n"
                 "类型: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_MULTI_SZ, REG_BINARY\n"
                 "返回代码: 0 - 成功, 1 - 失败\n";
    return 0;
}

bool Is(const std::string& arg, const char* option) { return strcasecmp(arg.c_str(), option) == 0; }

// The end of the input counts as no, so a run without a terminal refuses instead of replacing or
// deleting. Only the first letter is looked at: "y", "Y" and "yes" agree, and an empty line does
// not.
bool AskYes(const std::string& question) {
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Turns a registry error into a message and the exit code 1. A missing key and a missing path
// share one text; errors without a text of their own are shown by number.
int Failed(LSTATUS st) {
    if (st == ERROR_FILE_NOT_FOUND || st == ERROR_PATH_NOT_FOUND) {
        std::cerr << kNotFound << "\n";
    } else if (st == ERROR_ACCESS_DENIED) {
        std::cerr << "错误: 拒绝访问。\n";
    } else {
        std::cerr << "错误: 操作失败 (错误 " << st << ")。\n";
    }
    return 1;
}

// An open key of a path given on the command line or in a file.
struct OpenKey {
    HKEY key = nullptr;
    // Closes the key on every way out of a function, early returns included. Keep the object a
    // local and hand on its key member: a copy would close the same handle again.
    ~OpenKey() {
        if (key != nullptr) RegCloseKey(key);
    }
};

// Splits a UTF-8 path into the root's handle, the root's name and the path below it. sub is empty
// when the path names a root alone, a case that callers must handle when they join or delete
// paths.
bool Resolve(const std::string& path, HKEY& root, std::u16string& fullRoot, std::u16string& sub) {
    return vort::regfile::SplitKeyPath(Utf16(path), root, fullRoot, sub);
}

std::string FullName(const std::u16string& fullRoot, const std::u16string& sub) {
    return Utf8(sub.empty() ? fullRoot : fullRoot + u"\\" + sub);
}

// Read in both directions: Add looks up a type by its name, ignoring case, and TypeName looks up a
// name by its number.
const struct {
    const char* name;
    DWORD type;
} kTypes[] = {{"REG_SZ", REG_SZ}, {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_DWORD", REG_DWORD},
              {"REG_MULTI_SZ", REG_MULTI_SZ}, {"REG_BINARY", REG_BINARY}, {"REG_NONE", REG_NONE}};

std::string TypeName(DWORD type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// The data of reg add's /d for a type; false when the text is no data of that type.
bool DataOf(DWORD type, const std::string& text, const std::string& separator, std::string& data) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            data = vort::regfile::StringData(Utf16(text));
            return true;
        case REG_MULTI_SZ: {
            std::vector<std::u16string> strings;
            // An empty text makes an empty list. The loop below would instead find one empty
            // string in it and refuse the data.
            if (!text.empty()) {
                size_t from = 0;
                while (true) {
                    // With the default separator, the two characters backslash and 0, the text
                    // a\0b is cut at 1 into "a"; from then moves to 3 and the rest gives "b". A
                    // separator at the end leaves an empty last piece and so fails.
                    size_t at = text.find(separator, from);
                    std::string s = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
                    if (s.empty()) return false;  // the system's tool refuses empty strings in the list
                    strings.push_back(Utf16(s));
                    if (at == std::string::npos) break;
                    from = at + separator.size();
                }
            }
            data = vort::regfile::MultiStringData(strings);
            return true;
        }
        case REG_DWORD: {
            // Lets "reg add" with /t REG_DWORD and no /d store the number 0.
            if (text.empty()) {
                data.assign(4, '\0');
                return true;
            }
            // Needs at least one character after the prefix. A bare "0x" is taken as decimal and
            // then fails at the x.
            const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            const std::string digits = hex ? text.substr(2) : text;
            // The limit on digits keeps std::stoull within its range, so it cannot throw. Leading
            // zeros count towards the limit: eleven decimal digits are refused even when their
            // value is small.
            if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
            for (char c : digits)
                if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
                    return false;
            unsigned long long v = std::stoull(digits, nullptr, hex ? 16 : 10);
            // Ten decimal digits can still exceed 32 bits: 4294967295 passes and 4294967296 is
            // refused rather than cut.
            if (v > 0xFFFFFFFFull) return false;
            DWORD d = static_cast<DWORD>(v);
            data.assign(reinterpret_cast<const char*>(&d), 4);
            return true;
        }
        case REG_BINARY:
        case REG_NONE:
            // Two digits make a byte, so an odd count is refused. The text 0aFF gives the bytes
            // 0x0A and 0xFF, and an empty text gives a value without data.
            if (text.size() % 2 != 0) return false;
            data.clear();
            for (size_t i = 0; i < text.size(); i += 2) {
                if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
                    return false;
                data += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
            }
            return true;
    }
    return false;
}

// A value's data as the system's tool prints it.
std::string Shown(DWORD type, const std::string& data) {
    char buf[16];
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return Utf8(vort::regfile::Strings(type, data)[0]);
        case REG_MULTI_SZ: {
            std::string out;
            // Joins the strings with a visible backslash and 0, the same two characters that reg
            // add splits at by default.
            for (const auto& s : vort::regfile::Strings(type, data)) out += (out.empty() ? "" : "\\0") + Utf8(s);
            return out;
        }
        case REG_DWORD:
            // A REG_DWORD whose data is not exactly 4 bytes has no number to show and falls
            // through to the hexadecimal dump below.
            if (data.size() == 4) {
                DWORD d = 0;
                std::memcpy(&d, data.data(), 4);
                std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(d));
                return buf;
            }
            break;
    }
    std::string out;
    // The loop variable is unsigned so that a byte such as 0xFF prints as FF; a signed char would
    // be widened to a negative int and print eight digits.
    for (unsigned char c : data) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

// Asks for the size first and then for the data. If either call fails, for instance because the
// value was deleted or grew in between, the result is false, and callers treat that like a missing
// value.
bool ReadValue(HKEY key, const std::u16string& name, DWORD& type, std::string& data) {
    DWORD size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    data.assign(size, '\0');
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return false;
    // The second call reports how many bytes it stored, which may be fewer than were announced.
    data.resize(size);
    return true;
}

std::vector<vort::regfile::Value> Values(HKEY key) {
    std::vector<vort::regfile::Value> out;
    for (DWORD i = 0;; ++i) {
        // Made anew in each round, because chars is the buffer's size going in and the name's
        // length coming out, and name is cut to that length afterwards.
        std::u16string name(16384, u'\0');
        DWORD chars = static_cast<DWORD>(name.size());
        DWORD type = 0;
        // Only the name and type are asked for here; ReadValue fetches the data. Any error ends
        // the list, not just the one for "no more items".
        if (RegEnumValueW(key, i, name.data(), &chars, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
        name.resize(chars);
        vort::regfile::Value v;
        v.name = name;
        // A value that vanished after it was listed is left out instead of ending the whole list.
        if (!ReadValue(key, name, v.type, v.data)) continue;
        out.push_back(std::move(v));
    }
    return out;
}

// Gathers the names into a list before callers open any of the sub-keys, so their work on the
// children does not run in the middle of this enumeration.
std::vector<std::u16string> SubKeys(HKEY key) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        std::u16string name(16384, u'\0');
        DWORD chars = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        name.resize(chars);
        out.push_back(name);
    }
    return out;
}

// A key with everything below it (RegDeleteTree may take the key itself along).
LSTATUS DeleteKey(HKEY root, const std::u16string& sub) {
    // A key that does not exist fails here and the error goes to the caller: Delete reports it,
    // while Apply counts it as done.
    LSTATUS st = RegDeleteTreeW(root, sub.c_str());
    if (st != ERROR_SUCCESS) return st;
    st = RegDeleteKeyW(root, sub.c_str());
    // Not found at this point means that the first call already removed the key itself, which is
    // the wanted end state.
    return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : st;
}

std::string ShownName(const std::u16string& name) { return name.empty() ? "(默认)" : Utf8(name); }

// Options after the key: /v <name>, /ve, /va, /t, /s, /d, /f, /y.
struct Options {
    // The have... flags tell an option that was given from one left out, which the texts alone
    // cannot: /d "" is data, though empty. force stands for /f and for export's /y.
    bool haveName = false, emptyName = false, allValues = false, force = false, recurse = false;
    bool haveType = false, haveData = false, haveSeparator = false;
    std::string name, type, data, separator = "\\0";
};

// Expects op in lower case and reads args from index from onwards. An unknown option, one that
// does not belong to op, a missing argument or a repeated /v, /ve, /t, /d or separator gives
// false, which main turns into the syntax message.
bool ParseOptions(const std::vector<std::string>& args, size_t from, const std::string& op, Options& o) {
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves the outer loop's i past the argument it takes. The argument is taken whatever it
        // looks like, so "/d /f" stores the text /f as data and does not set force.
        auto next = [&](std::string& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        if (Is(a, "/v") && op != "export" && op != "import") {
            if (o.haveName || o.emptyName || !next(o.name)) return false;
            o.haveName = true;
        } else if (Is(a, "/ve") && op != "export") {
            if (o.haveName || o.emptyName) return false;
            o.emptyName = true;
        } else if (Is(a, "/va") && op == "delete") {
            o.allValues = true;
        } else if (Is(a, "/f") && (op == "add" || op == "delete")) {
            o.force = true;
        } else if (Is(a, "/y") && op == "export") {
            o.force = true;
        } else if (Is(a, "/s") && op == "query") {
            o.recurse = true;
        } else if (Is(a, "/t") && op == "add") {
            if (o.haveType || !next(o.type)) return false;
            o.haveType = true;
        } else if (Is(a, "/s") && op == "add") {
            if (o.haveSeparator || !next(o.separator) || o.separator.empty()) return false;
            o.haveSeparator = true;
        } else if (Is(a, "/d") && op == "add") {
            if (o.haveData || !next(o.data)) return false;
            o.haveData = true;
        } else {
            return false;
        }
    }
    // /va names every value of the key, so it cannot be combined with a single one.
    return !(o.allValues && (o.haveName || o.emptyName));
}

// Checks the path, type, separator and data before it creates the key, so a refused command line
// leaves the registry as it was.
int Add(const std::string& path, const Options& o) {
    HKEY root = nullptr;
    std::u16string fullRoot, sub;
    if (!Resolve(path, root, fullRoot, sub)) return Syntax("ADD");
    DWORD type = REG_SZ;
    if (o.haveType) {
        bool known = false;
        for (const auto& t : kTypes)
            if (Is(o.type, t.name)) type = t.type, known = true;
        if (!known) {
            std::cerr << "错误: 无效的类型 \"" << o.type << "\"。\n";
            return 1;
        }
    }
    if (o.haveSeparator && type != REG_MULTI_SZ) return Syntax("ADD");
    // With none of these options only the key is created. /t or /d without /v writes the key's
    // default value, whose name is empty.
    const bool value = o.haveName || o.emptyName || o.haveType || o.haveData;
    std::string data;
    const std::string separator = o.separator == "\\0" ? std::string("\\0") : o.separator;
    if (value && !DataOf(type, o.data, separator, data)) {
        std::cerr << "错误: 数据对于类型 " << TypeName(type) << " 无效。\n";
        return 1;
    }
    OpenKey k;
    LSTATUS st = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.key, nullptr);
    if (st != ERROR_SUCCESS) return Failed(st);
    if (value) {
        const std::u16string name = o.haveName ? Utf16(o.name) : std::u16string();
        DWORD oldType = 0;
        std::string old;
        // The order of the tests matters: with /f the old value is not even read, and the question
        // comes only when there is something to overwrite. In that case the key existed before, so
        // a "no" changes nothing.
        if (!o.force && ReadValue(k.key, name, oldType, old) && !AskYes("值 " + ShownName(name) + " 已存在，要覆盖吗")) {
            std::cout << "操作已取消。\n";
            return 1;
        }
        st = RegSetValueExW(k.key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size()));
        if (st != ERROR_SUCCESS) return Failed(st);
    }
    std::cout << kDone << "\n";
    return 0;
}

// key must be the open key of sub below root. The path is passed along as well, because the
// heading needs it and the children are opened from root by their full path.
void PrintKey(HKEY root, const std::u16string& fullRoot, const std::u16string& sub, HKEY key, bool recurse) {
    std::cout << "\n" << FullName(fullRoot, sub) << "\n";
    for (const auto& v : Values(key))
        std::cout << "    " << ShownName(v.name) << "    " << TypeName(v.type) << "    " << Shown(v.type, v.data) << "\n";
    const auto subKeys = SubKeys(key);
    // Without /s the direct sub-keys are listed by name after the values, and their contents are
    // not opened.
    if (!recurse) {
        if (!subKeys.empty()) std::cout << "\n";
        for (const auto& s : subKeys) std::cout << FullName(fullRoot, sub.empty() ? s : sub + u"\\" + s) << "\n";
        return;
    }
    for (const auto& s : subKeys) {
        const std::u16string childPath = sub.empty() ? s : sub + u"\\" + s;
        OpenKey child;
        // A sub-key that cannot be opened, for lack of access or because it has just gone, is
        // passed over and its siblings are still printed.
        if (RegOpenKeyExW(root, childPath.c_str(), 0, KEY_READ, &child.key) == ERROR_SUCCESS)
            PrintKey(root, fullRoot, childPath, child.key, true);
    }
}

int Query(const std::string& path, const Options& o) {
    HKEY root = nullptr;
    std::u16string fullRoot, sub;
    if (!Resolve(path, root, fullRoot, sub)) return Syntax("QUERY");
    OpenKey k;
    LSTATUS st = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &k.key);
    if (st != ERROR_SUCCESS) return Failed(st);
    if (o.haveName || o.emptyName) {
        const std::u16string name = o.haveName ? Utf16(o.name) : std::u16string();
        DWORD type = 0;
        std::string data;
        // Any failure to read the value is reported as not found, since ReadValue does not hand on
        // the error number.
        if (!ReadValue(k.key, name, type, data)) return Failed(ERROR_FILE_NOT_FOUND);
        std::cout << "\n" << FullName(fullRoot, sub) << "\n    " << ShownName(name) << "    " << TypeName(type) << "    "
                  << Shown(type, data) << "\n\n";
        return 0;
    }
    PrintKey(root, fullRoot, sub, k.key, o.recurse);
    std::cout << "\n";
    return 0;
}

int Delete(const std::string& path, const Options& o) {
    HKEY root = nullptr;
    std::u16string fullRoot, sub;
    if (!Resolve(path, root, fullRoot, sub)) return Syntax("DELETE");
    OpenKey k;
    // Opened before any question is asked, so a missing key or a lack of access is reported at
    // once and the user does not confirm in vain.
    LSTATUS st = RegOpenKeyExW(root, sub.c_str(), 0, KEY_ALL_ACCESS, &k.key);
    if (st != ERROR_SUCCESS) return Failed(st);
    if (o.haveName || o.emptyName) {
        const std::u16string name = o.haveName ? Utf16(o.name) : std::u16string();
        DWORD type = 0;
        std::string data;
        if (!ReadValue(k.key, name, type, data)) return Failed(ERROR_FILE_NOT_FOUND);
        if (!o.force && !AskYes("永久删除注册表值 " + ShownName(name) + " 吗")) {
            std::cout << "操作已取消。\n";
            return 1;
        }
        st = RegDeleteValueW(k.key, name.c_str());
    } else if (o.allValues) {
        if (!o.force && !AskYes("删除 " + FullName(fullRoot, sub) + " 下的所有值吗")) {
            std::cout << "操作已取消。\n";
            return 1;
        }
        // Values returns a finished list, so the deletions cannot shift the indexes of a running
        // enumeration. st is still ERROR_SUCCESS from the open, so a key without values succeeds;
        // on an error the values deleted so far stay deleted.
        for (const auto& v : Values(k.key))
            if ((st = RegDeleteValueW(k.key, v.name.c_str())) != ERROR_SUCCESS) break;
    } else {
        // A path without a sub-key names a root such as HKLM, and deleting its tree would empty
        // the whole root.
        if (sub.empty()) {
            std::cerr << "错误: 不能删除根项。\n";
            return 1;
        }
        if (!o.force && !AskYes("永久删除注册表项 " + FullName(fullRoot, sub) + " 吗")) {
            std::cout << "操作已取消。\n";
            return 1;
        }
        // The key is closed before it is deleted, so this program holds no handle to it. Setting
        // the member to null keeps the destructor from closing the handle a second time.
        RegCloseKey(k.key);
        k.key = nullptr;
        st = DeleteKey(root, sub);
    }
    if (st != ERROR_SUCCESS) return Failed(st);
    std::cout << kDone << "\n";
    return 0;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
    // An empty file succeeds with empty bytes: copying nothing marks the string stream s as
    // failed, but not in, and only in is tested.
    return !in.bad();
}

// Carries out one key section of an import file and returns the first error. Values written before
// that error stay.
LSTATUS Apply(const vort::regfile::Key& key) {
    HKEY root = nullptr;
    std::u16string fullRoot, sub;
    if (!vort::regfile::SplitKeyPath(key.path, root, fullRoot, sub)) return ERROR_INVALID_PARAMETER;
    if (key.remove) {
        if (sub.empty()) return ERROR_ACCESS_DENIED;
        LSTATUS st = DeleteKey(root, sub);
        // Removing a key that is not there counts as done, so the same file can be imported again.
        // Values marked for removal are treated alike below.
        return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : st;
    }
    OpenKey k;
    // Runs for each section that is not a removal, so the key comes into being even when the
    // section has no values or only removes some.
    LSTATUS st = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.key, nullptr);
    if (st != ERROR_SUCCESS) return st;
    for (const auto& v : key.values) {
        if (v.remove) {
            st = RegDeleteValueW(k.key, v.name.c_str());
            if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
        } else {
            st = RegSetValueExW(k.key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                                static_cast<DWORD>(v.data.size()));
        }
        if (st != ERROR_SUCCESS) return st;
    }
    return ERROR_SUCCESS;
}

int Import(const std::string& file) {
    std::string bytes;
    if (!ReadWholeFile(file, bytes)) {
        std::cerr << "错误: 无法打开输入文件 \"" << file << "\"。\n";
        return 1;
    }
    vort::regfile::ParseResult parsed = vort::regfile::Parse(bytes);
    if (!parsed.ok) {
        std::cerr << "错误: " << file << " 第 " << parsed.line << " 行: " << parsed.error << "。没有写入任何数据。\n";
        return 1;
    }
    // Sections are applied in the file's order, and a later one may build on or undo an earlier
    // one. The first failure stops the import and what was written by then stays, hence the
    // wording of the message.
    for (const auto& key : parsed.keys) {
        LSTATUS st = Apply(key);
        if (st != ERROR_SUCCESS) {
            std::cerr << "错误: 不是所有数据都已成功写入注册表 (" << Utf8(key.path) << ", 错误 " << st << ")。\n";
            return 1;
        }
    }
    std::cout << kDone << "\n";
    return 0;
}

// Adds the key before its children, so an import of the result meets parents first. As in
// PrintKey, sub-keys that cannot be opened are passed over, together with what lies below them.
void Collect(HKEY root, const std::u16string& fullRoot, const std::u16string& sub, HKEY key,
             std::vector<vort::regfile::Key>& out) {
    vort::regfile::Key k;
    k.path = sub.empty() ? fullRoot : fullRoot + u"\\" + sub;
    k.values = Values(key);
    out.push_back(std::move(k));
    for (const auto& s : SubKeys(key)) {
        const std::u16string childPath = sub.empty() ? s : sub + u"\\" + s;
        OpenKey child;
        if (RegOpenKeyExW(root, childPath.c_str(), 0, KEY_READ, &child.key) == ERROR_SUCCESS)
            Collect(root, fullRoot, childPath, child.key, out);
    }
}

int Export(const std::string& path, const std::string& file, const Options& o) {
    HKEY root = nullptr;
    std::u16string fullRoot, sub;
    if (!Resolve(path, root, fullRoot, sub)) return Syntax("EXPORT");
    OpenKey k;
    LSTATUS st = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &k.key);
    if (st != ERROR_SUCCESS) return Failed(st);
    std::vector<vort::regfile::Key> keys;
    // The whole tree is read into memory before the file is touched, so an unknown or unreadable
    // key leaves an existing file alone.
    Collect(root, fullRoot, sub, k.key, keys);
    if (!o.force && std::filesystem::exists(file) && !AskYes("文件 " + file + " 已存在。要覆盖吗")) {
        std::cout << "操作已取消。\n";
        return 1;
    }
    if (!vort::WriteFileWhole(file, vort::regfile::Format(keys), 0644)) {
        std::cerr << "错误: 无法写入文件 \"" << file << "\" (错误 " << GetLastError() << ")。\n";
        return 1;
    }
    std::cout << kDone << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Syntax("");
    std::string op = args[0];
    // The operation is matched in lower case, and ParseOptions relies on that. The cast is needed
    // because std::tolower is undefined for negative values, which the bytes of UTF-8 text can be
    // as plain char.
    for (char& c : op) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (op == "/?" || op == "-?" || op == "/help" || op == "--help") return Usage();
    Options o;
    if (op == "add" || op == "query" || op == "delete") {
        // The size is tested first, so args[1] exists when it is used as the key; options start at
        // index 2. The syntax message repeats the operation as the user typed it.
        if (args.size() < 2 || !ParseOptions(args, 2, op, o)) return Syntax(args[0]);
        if (op == "add") return Add(args[1], o);
        if (op == "query") return Query(args[1], o);
        return Delete(args[1], o);
    }
    if (op == "import") {
        // Import takes no options, so anything besides the file name is a syntax error.
        if (args.size() != 2) return Syntax(args[0]);
        return Import(args[1]);
    }
    if (op == "export") {
        // Export has two fixed arguments, the key and the file, so its options start at index 3.
        if (args.size() < 3 || !ParseOptions(args, 3, op, o)) return Syntax(args[0]);
        return Export(args[1], args[2], o);
    }
    return Syntax("");
}
