// The call tracer and the process log text: the trace lines of CryptoAPI, CSP and SKF calls (typed
// arguments, result, optionally time and source location) kept in memory, and g_LogMsg, to which
// the enrollment classes append their messages, each followed by the trace so far.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace QORIPC {
class CDebugLog;
}

namespace enrolhost {

// Type codes of a traced value; their texts and renderings are in CallTracer.cpp.
enum CallTraceType : uint32_t {
    CT_NOTHING = 0, CT_BYTE = 1, CT_SHORT = 2, CT_INT = 3, CT_LONG = 4, CT_FLOAT = 5, CT_LONGLONG = 6,
    CT_DOUBLE = 7, CT_USHORT = 8, CT_ULONG = 9, CT_UINT = 10, CT_ULONGLONG = 11, CT_DATE = 17,
    CT_WCHAR = 18, CT_CHAR = 19, CT_BSTR = 20, CT_BYTE_PTR = 24, CT_SHORT_PTR = 25, CT_INT_PTR = 26,
    CT_LONG_PTR = 27, CT_ULONG_PTR = 32, CT_UINT_PTR = 33, CT_WSTR = 41, CT_STR = 42, CT_VOID_PTR = 48,
    CT_BOOL = 49, CT_BOOLEAN = 50,
};

// A typed value handed to the tracer: a number, pointer or text.
class CallTraceValue {
public:
    CallTraceValue(const char16_t* text);  // CT_WSTR; null gives an empty text
    CallTraceValue(const char* text);      // CT_STR, converted from the system code page
    CallTraceValue(uint32_t type, uint64_t value) : m_type(type), m_value(value) {}
    CallTraceValue(uint32_t type, const void* pointer)
        : m_type(type), m_value(reinterpret_cast<uintptr_t>(pointer)) {}
    // A password, PIN or key value: shown with its type and an empty value.
    static CallTraceValue Secret(uint32_t type);

    uint32_t Type() const { return m_type; }
    uint64_t Value() const { return m_value; }
    const std::u16string& Text() const { return m_text; }
    bool IsSecret() const { return m_secret; }

private:
    uint32_t m_type = CT_NOTHING;
    uint64_t m_value = 0;
    std::u16string m_text;
    bool m_secret = false;
};

struct CallTraceArg {
    std::u16string name;
    std::u16string value;
    std::u16string type;
};

class CallTraceArgList {
public:
    void Add(const std::u16string& name, const CallTraceValue& value);
    void Clear() { m_args.clear(); }
    const std::vector<CallTraceArg>& Args() const { return m_args; }

private:
    std::vector<CallTraceArg> m_args;
};

// The type text of a code ("N/A" above 50) and the value text that the tracer shows.
std::u16string CallTraceTypeText(uint32_t type);
std::u16string CallTraceRender(const CallTraceValue& value);

class CCallTracer {
public:
    static CCallTracer& Instance();

    // Both return the number of lines held afterwards, 0 while tracing is off.
    size_t TraceBefore(const std::u16string& apiName, const CallTraceArgList& args, const char16_t* sourceFile,
                       int line);
    size_t TraceAfter(const std::u16string& apiName, const CallTraceArgList& args, const char16_t* sourceFile,
                      int line);
    // Every line followed by "\r\n"; empty without lines.
    std::u16string GetText() const;
    void Clear();

    // The trace keeps at most this many bytes of text (lines of two bytes a character, each with its
    // CR LF); the oldest lines make room for a new one.
    static constexpr size_t kMaxTraceBytes = 0x400000;

    int m_ShowLocation = 0;
    int m_Enabled = 0;

private:
    CCallTracer() = default;
    size_t Record(const char* prefixWithLocation, const char* prefixPlain, const std::u16string& apiName,
                  const CallTraceArgList& args, const char16_t* sourceFile, int line);

    std::deque<std::u16string> m_Lines;
    size_t m_bytes = 0;
};

// Switches tracing on, with locations, for the rest of the process (the enrollment classes'
// constructors do this).
void EnableCallTracing();

// The process log text in the system code page; emptied before an append once it holds 0x400000
// bytes or more.
extern std::string g_LogMsg;
constexpr size_t kMaxLogMsgBytes = 0x400000;

// Formats a message (at most 5119 bytes, cut to fit), adds the trace text, writes the combination
// through fileLog when there is one and appends it with "\r\n" to g_LogMsg.
void AppendLogMessage(QORIPC::CDebugLog* fileLog, const char* sourceFile, const char* functionName, int line,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));

// g_LogMsg as wide text; clearing empties it and the trace.
std::u16string GetLogMessages();
void ClearLogMessages();

}  // namespace enrolhost
