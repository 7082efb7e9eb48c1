// Error holder of the key and cipher classes.
#include "cryptoClass/VORT_Error.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/QV_LogFile.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The holder's lock for one scope (the lock is re-entrant).
class Hold {
public:
    // The lock must outlive this object, since only a reference is kept. Scope exit unlocks it, so
    // early returns and exceptions in the members below need no unlock call of their own.
    explicit Hold(vort::CriticalSection& lock) : lock_(lock) { lock_.Lock(); }
    ~Hold() { lock_.Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    vort::CriticalSection& lock_;
};

constexpr std::size_t kMessageSize = sizeof(MY_ERROR::message);
constexpr std::size_t kRunPathSize = 260;

// Copies the record byte for byte into a new one that the caller owns. Null comes back both for a
// null record and when memory runs out, so a caller that needs to tell these apart must test its
// input itself.
MY_ERROR* CopyRecord(const MY_ERROR* record) {
    if (record == nullptr) return nullptr;
    MY_ERROR* copy = new (std::nothrow) MY_ERROR();
    if (copy != nullptr) std::memcpy(copy, record, sizeof(MY_ERROR));
    return copy;
}

// "%d(0x%X)"-style texts of one 32-bit code: the decimal reads the code as signed.
std::string FormatCode(const char* format, std::uint32_t code) {
    char buffer[128];
    // The code is passed twice, so the format needs one %d and one %X, in that order. For
    // 0x90000010 the text reads -1879048176(0x90000010).
    std::snprintf(buffer, sizeof(buffer), format, static_cast<int>(code), code);
    return buffer;
}

}  // namespace

C_VORT_Error::C_VORT_Error() : errorRecord(nullptr), returnType(VORT_REPORT_SILENT) {}

// Only the source is locked, because no other thread can know the new object yet. The lock is not
// copied: each holder has its own, and its own copy of the record, so both can be destroyed
// independently.
C_VORT_Error::C_VORT_Error(const C_VORT_Error& other) : errorRecord(nullptr), returnType(VORT_REPORT_SILENT) {
    Hold hold(other.lock);
    errorRecord = CopyRecord(other.errorRecord);
    returnType = other.returnType;
    logFilePath = other.logFilePath;
}

C_VORT_Error& C_VORT_Error::operator=(const C_VORT_Error& other) {
    if (this != &other) {
        Hold hold(lock);
        Hold holdOther(other.lock);
        // The copy is made before the old record is deleted. If it cannot be allocated, this
        // holder ends up without a record but still takes over the mode and path.
        MY_ERROR* copy = CopyRecord(other.errorRecord);
        delete errorRecord;
        errorRecord = copy;
        returnType = other.returnType;
        logFilePath = other.logFilePath;
    }
    return *this;
}

// The lock is not taken here, so no other thread may still be using the holder.
C_VORT_Error::~C_VORT_Error() { delete errorRecord; }

void C_VORT_Error::FreeError() {
    Hold hold(lock);
    delete errorRecord;
    errorRecord = nullptr;
}

void C_VORT_Error::SetError(MY_ERROR* record) {
    Hold hold(lock);
    // Handing in the record already held changes nothing. Without this test it would be deleted
    // and then kept as a dangling pointer. A null record simply empties the holder.
    if (record == errorRecord) return;
    delete errorRecord;
    errorRecord = record;
}

std::uint32_t C_VORT_Error::SetError(std::uint32_t code, const char* text, int type) {
    Hold hold(lock);
    // This takes the lock a second time, which works because it is re-entrant. The text must not
    // point into the held record, which is freed before the text is read.
    FreeError();
    // The parentheses zero the record. The copy below brings no terminating zero, so it relies on
    // this, and a text that is left out reads as an empty string.
    errorRecord = new (std::nothrow) MY_ERROR();
    if (errorRecord == nullptr) return QVERR_EXCEPTION;
    if (text != nullptr) {
        // A text that does not fit the record (1024 bytes or more) is not kept.
        std::size_t length = strnlen(text, kMessageSize);
        // A text of 1023 bytes is kept and leaves one zero byte. For 1024 bytes or more strnlen
        // stops at 1024, the test fails and only the type and code are recorded.
        if (length > 0 && length < kMessageSize) std::memcpy(errorRecord->message, text, length);
    }
    errorRecord->type = static_cast<std::uint32_t>(type);
    errorRecord->code = code;
    return code;
}

std::uint32_t C_VORT_Error::GetLastErrorCode() const {
    Hold hold(lock);
    // An empty holder and a recorded code of 0 both give 0. GetLastErrorType tells them apart, as
    // it gives VORT_ERROR_TYPE_NONE for an empty holder.
    return errorRecord != nullptr ? errorRecord->code : 0;
}

const char* C_VORT_Error::GetLastErrorMessage() const {
    Hold hold(lock);
    // The pointer leads into the record itself and is valid only until the record is replaced or
    // freed. The lock covers just the reading of the pointer.
    return errorRecord != nullptr ? errorRecord->message : nullptr;
}

std::uint32_t C_VORT_Error::GetLastErrorType() const {
    Hold hold(lock);
    return errorRecord != nullptr ? errorRecord->type : VORT_ERROR_TYPE_NONE;
}

// The three values are read under one lock, so they belong to the same error. Each output pointer
// may be null when the caller does not need that value.
bool C_VORT_Error::CopyLastError(std::uint32_t* type, std::uint32_t* code, std::string* text) const {
    Hold hold(lock);
    if (errorRecord == nullptr) return false;
    if (type != nullptr) *type = errorRecord->type;
    if (code != nullptr) *code = errorRecord->code;
    if (text != nullptr) text->assign(errorRecord->message, strnlen(errorRecord->message, kMessageSize));
    return true;
}

void C_VORT_Error::Report(const char* text, const char* boxCaption, std::int32_t mode, const std::string& logPath) {
    if (mode == VORT_REPORT_MESSAGEBOX) {
        MessageBoxA(nullptr, text, boxCaption, MB_OK);
    } else if (mode == VORT_REPORT_LOGFILE) {
        // The path given here only decides whether to write. WriteToLogFile reads the holder's
        // current path again under the lock. The arguments 1, 1 append the text as a line of its
        // own.
        if (!logPath.empty()) WriteToLogFile(text, 1, 1);
    }
}

std::uint32_t C_VORT_Error::GetUserLastError(const char* text, std::uint32_t code) {
    // An empty text is refused before anything is touched, so the previous record stays.
    if (text == nullptr || *text == '\0') return QVERR_PARAM;
    std::int32_t mode = VORT_REPORT_SILENT;
    std::string logPath;
    std::uint32_t recorded = 0;
    {
        // Mode and path are taken together with the new record, and the lock ends with this block.
        // A message box waits for the user, and other threads must not wait with it.
        Hold hold(lock);
        SetError(code, text, static_cast<int>(VORT_ERROR_TYPE_USER));
        if (errorRecord == nullptr) return QVERR_EXCEPTION;
        recorded = errorRecord->code;
        mode = returnType;
        logPath = logFilePath;
    }
    // Only a message box with a non-zero code shows the code. The log line and the record hold the
    // caller's text alone.
    if (mode == VORT_REPORT_MESSAGEBOX && code != 0) {
        std::string shown = text + FormatCode("  错误代码:%d(0x%X)", code);
        Report(shown.c_str(), "错误信息", mode, logPath);
    } else {
        Report(text, "返回信息", mode, logPath);
    }
    return recorded;
}

std::uint32_t C_VORT_Error::GetSystemLastError(const char* text, std::uint32_t code) {
    if (text == nullptr || *text == '\0') return QVERR_PARAM;
    // The thread's last error is fetched before any other call that could overwrite it.
    if (code == 0) code = GetLastError();

    const std::int32_t mode = GetErrorReturnType();
    std::string message;
    // In silent mode the platform message is not looked up at all, because the left side already
    // decides.
    if (mode == VORT_REPORT_SILENT || !QV_LookupSystemMessage(code, &message)) {
        // Silent, or no platform message for the code: the caller's text alone, no report.
        Hold hold(lock);
        SetError(code, text, static_cast<int>(VORT_ERROR_TYPE_SYSTEM));
        return errorRecord != nullptr ? code : QVERR_EXCEPTION;
    }

    // This longer text is what gets recorded. When it reaches 1024 bytes the record's message
    // stays empty, while the report below still receives all of it.
    std::string full = text + FormatCode("  , 错误代码: %d(0x%X), 错误信息: ", code) + message;
    bool recorded = false;
    std::string logPath;
    {
        Hold hold(lock);
        SetError(code, full.c_str(), static_cast<int>(VORT_ERROR_TYPE_SYSTEM));
        recorded = errorRecord != nullptr;
        logPath = logFilePath;
    }
    // The report is made even when the record could not be kept.
    Report(full.c_str(), "系统错误信息", mode, logPath);
    return recorded ? code : QVERR_EXCEPTION;
}

std::string C_VORT_Error::GetSystemErrorMessage(std::uint32_t code) {
    return QV_GetSystemErrorMessage(code);
}

std::string C_VORT_Error::ChangeHex(std::uint32_t value) {
    char buffer[16];
    // Upper-case digits without leading zeros: 26 gives "0x1A". The longest result, ten characters
    // and the zero, fits the buffer.
    std::snprintf(buffer, sizeof(buffer), "0x%X", value);
    return buffer;
}

void C_VORT_Error::SetErrorReturnType(std::int32_t mode, const char* path) {
    Hold hold(lock);
    if (mode == VORT_REPORT_SILENT || mode == VORT_REPORT_MESSAGEBOX || mode == VORT_REPORT_LOGFILE)
        returnType = mode;
    else
        returnType = VORT_REPORT_SILENT;

    if (path != nullptr) {
        // An empty path is kept as it is and turns log writing off, since the writers test for it.
        logFilePath = path;
    } else {
        char folder[kRunPathSize] = {};
        GetRunPath(folder);
        // GetRunPath returns the folder without its last separator, hence the backslash here.
        logFilePath = std::string(folder) + "\\LogFile.txt";
    }
}

std::int32_t C_VORT_Error::GetErrorReturnType() const {
    Hold hold(lock);
    return returnType;
}

int C_VORT_Error::GetRunPath(char* out) {
    if (out == nullptr) return 0;
    // The host program's file, not this library's.
    char name[kRunPathSize + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, name, static_cast<DWORD>(kRunPathSize));
    // A path that is too long makes the platform return the full buffer size, 260. The array has
    // one byte more, so the zero written next stays inside it. A failed call gives 0 and so an
    // empty folder.
    if (length > kRunPathSize) length = kRunPathSize;
    name[length] = '\0';
    // Searches backwards for the last separator and cuts there: C:\app\tool.exe becomes C:\app. A
    // name without a separator stays whole.
    for (DWORD i = length; i > 0; --i) {
        if (name[i - 1] == '\\' || name[i - 1] == '/') {
            name[i - 1] = '\0';
            break;
        }
    }
    // At most 259 bytes are copied, so the zero still fits the caller's 260 bytes.
    std::size_t n = strnlen(name, kRunPathSize - 1);
    std::memcpy(out, name, n);
    out[n] = '\0';
    return 0;
}

std::uint32_t C_VORT_Error::WriteToLogFile(const char* text, int append, int textMode) {
    std::string logPath;
    {
        Hold hold(lock);
        // The path is copied so that the file is opened and written without holding the lock.
        logPath = logFilePath;
    }
    if (text == nullptr || *text == '\0' || logPath.empty()) return VORT_LOG_NOTHING_TO_WRITE;
    // append must be exactly 0 or 1, whereas every non-zero textMode counts as text.
    if (append != 0 && append != 1) return VORT_LOG_BAD_APPEND;
    try {
        const bool asText = textMode != 0;
        const char* mode;
        std::uint32_t openFailure;
        if (asText) {
            mode = append ? "a" : "w";
            openFailure = append ? VORT_LOG_OPEN_A_FAILED : VORT_LOG_OPEN_W_FAILED;
        } else {
            mode = append ? "ab" : "wb";
            openFailure = append ? VORT_LOG_OPEN_AB_FAILED : VORT_LOG_OPEN_WB_FAILED;
        }
        FILE* file = QV_OpenLogFile(logPath, mode);
        // Each open mode has its own failure code, so the result shows which combination of append
        // and textMode was tried.
        if (file == nullptr) return openFailure;
        // The line end goes on a copy; the caller's text stays as it is. Written as the bytes
        // CR LF in both modes, as the log readers expect.
        std::string line = text;
        if (asText) line += "\r\n";
        int written = std::fputs(line.c_str(), file);
        std::fclose(file);
        return static_cast<std::uint32_t>(written);
    } catch (...) {
        return VORT_LOG_EXCEPTION;
    }
}
