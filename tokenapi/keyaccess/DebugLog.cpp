/*
 * Appends masked, time-stamped lines to one text file. The four writers build their text in one of
 * two ways, then meet in Append, which masks it, puts the prefix in front and writes the entry.
 * CDebugLogSecret objects feed a process-wide table that the masking step reads, so a guard must
 * exist before the entry that could show its secret is written. One mutex covers that table; it is
 * not held during file output.
 */
#include "tokenapi/keyaccess/DebugLog.h"

#include <vort/MachineRoot.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kMask = "******";

// Secrets are kept only while their guard lives, and wiped when it goes.
struct SecretTable {
    std::mutex lock;
    // Ids start at 1 because an m_id of 0 marks a guard that registered nothing.
    unsigned long nextId = 1;
    std::map<unsigned long, std::string> secrets;
};

SecretTable& Secrets() {
    static SecretTable* table = new SecretTable;  // never destroyed: guards may outlive statics
    return *table;
}

void Wipe(std::string& s) {
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
    // stores ahead of clear().
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

void MaskSecrets(std::string& text) {
    SecretTable& table = Secrets();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const auto& [id, secret] : table.secrets) {
        if (secret.empty())
            continue;
        size_t pos = 0;
        while ((pos = text.find(secret, pos)) != std::string::npos) {
            text.replace(pos, secret.size(), kMask);
            // The search resumes behind the mask, so a secret made of asterisks cannot match its
            // own replacement forever. With secret "1234", "pin=1234;" matches at 4 and goes on at
            // 10.
            pos += std::strlen(kMask);
        }
    }
}

std::string FormatV(const char* format, va_list args) {
    if (format == nullptr)
        return std::string();
    va_list copy;
    // Measuring consumes an argument list, so it works on a copy and leaves args for the real
    // formatting.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    // vsnprintf returns the length without its terminator but writes one: "id=%d" with 42 gives n
    // = 5, a buffer of 6, then a cut back to 5.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

void Append(const char* tag, long line, std::string text) {
    // Only the text is masked; the tag goes into the entry as given.
    MaskSecrets(text);
    std::string entry = CKeyDebugLog::GetFormatTime();
    entry += "       ";
    entry += tag != nullptr ? tag : "";
    entry += " on line ";
    entry += std::to_string(line);
    entry += "\t\t\t\t>>";
    entry += text;
    entry += '\n';
    Wipe(text);

    // The file is opened and closed for each entry, so a finished entry does not wait in a stdio
    // buffer.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(CKeyDebugLog::LogFilePath().c_str(), "a+"));
    if (file)
        std::fwrite(entry.data(), 1, entry.size(), file.get());
}

}  // namespace

void CKeyDebugLog::WriteLog1(const char* tag, long line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLog1V(tag, line, format, args);
    va_end(args);
}

void CKeyDebugLog::WriteLog1V(const char* tag, long line, const char* format, va_list args) {
    Append(tag, line, FormatV(format, args));
}

void CKeyDebugLog::WriteLog(const char* tag, long line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLogV(tag, line, format, args);
    va_end(args);
}

void CKeyDebugLog::WriteLogV(const char* tag, long line, const char* format, va_list args) {
    std::string text = format != nullptr ? format : "";
    if (!text.empty()) {
        // A non-empty format must come with at least one const char* argument, because it is read
        // here whatever the format says.
        const char* first = va_arg(args, const char*);
        if (first != nullptr)
            text += first;
    }
    Append(tag, line, std::move(text));
}

std::string CKeyDebugLog::GetFormatTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The D: drive is the machine root's "drive_d" folder; where it does not exist there is no
// drive to write to and the lines are dropped, as on a machine without one.
std::string CKeyDebugLog::LogFilePath() { return vort::MapPath("D:\\tokenapidebug.log"); }

CDebugLogSecret::CDebugLogSecret(const char* secret)
    : CDebugLogSecret(secret, secret != nullptr ? std::strlen(secret) : 0) {}

CDebugLogSecret::CDebugLogSecret(const void* bytes, size_t length) {
    if (bytes == nullptr || length == 0)
        return;
    SecretTable& table = Secrets();
    std::lock_guard<std::mutex> guard(table.lock);
    // Each guard owns its own entry, so a secret registered twice stays masked until both guards
    // are gone.
    m_id = table.nextId++;
    table.secrets.emplace(m_id, std::string(static_cast<const char*>(bytes), length));
}

CDebugLogSecret::~CDebugLogSecret() {
    if (m_id == 0)
        return;
    SecretTable& table = Secrets();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.secrets.find(m_id);
    if (it != table.secrets.end()) {
        Wipe(it->second);
        table.secrets.erase(it);
    }
}
