// Call tracer and process log text. Arguments are rendered when they are added, so a trace line is
// plain text by the time it is recorded. Unlike the unbounded list of the original design, the
// trace drops its oldest lines beyond 4 MiB, the same bound as the log text that copies it.
#include "enrolhost/CallTracer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "enrolhost/DebugLog.h"
#include "windows.h"

namespace enrolhost {

namespace {

// Indexed by type code, so the order must match CallTraceType and the case numbers in
// CallTraceRender. Some texts occur twice, such as "BSTR" at 20 and 43, so a text does not
// identify its code.
const char* const kTypeTexts[51] = {
    "Nothing", "BYTE", "SHORT", "INT", "LONG", "FLOAT", "LONGLONG", "DOUBLE", "USHORT", "ULONG",
    "UINT", "ULONGLONG", "Decimal", "VARIANT_BOOL", "_VARIANT_BOOL", "SCode", "Currency", "DATE", "WCHAR",
    "CHAR", "BSTR", "IUnknown", "IDispatch", "SafeArray", "BYTE*", "SHORT*", "INT*", "LONG*", "FLOAT*",
    "LONGLONG*", "DOUBLE*", "USHORT*", "ULONG*", "UINT*", "ULONGLONG*", "Decimal*", "VARIANT_BOOL*",
    "VARIANT_BOOL*", "Scode*", "Currency*", "DATE*", "WCHAR*", "CHAR*", "BSTR", "IUnknown*", "IDispatch*",
    "SafeArray*", "QOR_VARIANT", "void*", "bool", "boolean"};

// Copies each byte to one code unit without a code page, which suits ASCII only. The cast through
// unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
std::u16string Widen(const char* ascii) {
    std::u16string out;
    for (; *ascii; ++ascii) out += static_cast<char16_t>(static_cast<unsigned char>(*ascii));
    return out;
}

// A length of -1 means the text ends at its NUL; a positive length converts exactly that many
// bytes. The first call measures and the second converts. Null, empty or unconvertible input gives
// an empty string.
std::u16string FromCodePage(const char* text, int length) {
    if (!text || length == 0) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, length, reinterpret_cast<LPWSTR>(out.data()), n);
    // With length -1 the count includes the terminator, which would otherwise stay in the string
    // as a real character.
    if (length < 0 && !out.empty() && out.back() == u'\0') out.pop_back();
    return out;
}

// The explicit length means that no terminator is counted or has to be removed. Empty text returns
// early because the API rejects a length of zero.
std::string ToCodePage(const std::u16string& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size()),
                                nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size()),
                        out.data(), n, nullptr, nullptr);
    return out;
}

// Declared separately so that the attribute can be attached; it makes the compiler check the
// arguments against the format.
std::u16string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::u16string Format(const char* format, ...) {
    // Longer output is cut to 63 characters and still terminated, which can happen with "%f" and a
    // very large double.
    char buffer[64];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return Widen(buffer);
}

// Shows the low 32 bits as eight hex digits: 0x7F0012345678 becomes 0x12345678.
std::u16string RenderPointer(uint64_t value) {
    uint32_t low = static_cast<uint32_t>(value);
    return low ? Format("0x%08X", low) : u"NULL";
}

// Counts two bytes a character plus the CR LF that GetText adds: a line of 10 characters counts as
// 24. Record adds and subtracts with this same formula, which keeps m_bytes exact.
size_t LineBytes(const std::u16string& line) { return (line.size() + 2) * 2; }

}  // namespace

std::string g_LogMsg;

CallTraceValue::CallTraceValue(const char16_t* text) : m_type(CT_WSTR) {
    if (text) m_text = text;
}

CallTraceValue::CallTraceValue(const char* text) : m_type(CT_STR), m_text(FromCodePage(text, -1)) {}

CallTraceValue CallTraceValue::Secret(uint32_t type) {
    // A plain 0 would be ambiguous between the number and pointer constructors. The secret itself
    // is not a parameter, so it cannot reach the trace.
    CallTraceValue v(type, uint64_t{0});
    v.m_secret = true;
    return v;
}

std::u16string CallTraceTypeText(uint32_t type) {
    return type <= 50 ? Widen(kTypeTexts[type]) : u"N/A";
}

// Turns the raw 64-bit value into text according to its type code. An empty result for a value
// that is not secret tells CallTraceArgList::Add to use the value's own text instead.
std::u16string CallTraceRender(const CallTraceValue& v) {
    if (v.IsSecret()) return {};
    uint64_t value = v.Value();
    uint32_t low = static_cast<uint32_t>(value);
    switch (v.Type()) {
        case 1: case 2: case 3: case 4: case 6:
            return Format("%d", static_cast<int>(low));
        // The value holds the bit pattern of a double, for FLOAT and DATE too, so a caller must
        // widen a float before storing its bits. For example, 0x3FF8000000000000 prints as
        // 1.500000.
        case 5: case 7: case 17: {
            double d;
            std::memcpy(&d, &value, sizeof d);
            return Format("%f", d);
        }
        case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 16: case 23:
            return Format("%u", low);
        case 18: {
            // The low byte as a single-byte character of the code page.
            char c[2] = {static_cast<char>(low & 0xFF), 0};
            return c[0] ? FromCodePage(c, 1) : std::u16string();
        }
        case 19:
            return std::u16string(1, static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(low & 0xFF))));
        case 21: case 22: case 24: case 35: case 36: case 37: case 38: case 39: case 43: case 44: case 45:
        case 46: case 48:
            return RenderPointer(value);
        case 25: case 26: case 27: case 28: case 29: case 30: case 31: case 32: case 33: case 34: case 40: {
            // The number pointed to is read now, while the argument is being added, so a non-null
            // pointer must lead to at least four readable bytes at this moment. Null is not
            // followed. The memcpy works for any alignment.
            std::u16string text = RenderPointer(value);
            if (value) {
                int32_t word;
                std::memcpy(&word, reinterpret_cast<const void*>(static_cast<uintptr_t>(value)), sizeof word);
                text += Format("(%d)", word);
            }
            return text;
        }
        case 49: case 50:
            // Only the low byte decides, the size of a bool: 0x01 is True and 0x100 is False.
            return (low & 0xFF) ? u"True" : u"False";
        default:  // 0, 20, 41, 42, 47 and unknown codes: the value's own text
            return v.Text();
    }
}

void CallTraceArgList::Add(const std::u16string& name, const CallTraceValue& value) {
    std::u16string rendered = CallTraceRender(value);
    // Secrets are kept out of the fallback to the value's own text, so only their name and type
    // appear.
    if (value.IsSecret()) rendered.clear();
    else if (rendered.empty()) rendered = value.Text();
    m_args.push_back({name, rendered, CallTraceTypeText(value.Type())});
}

// Built on first use, so static initialisers in other source files can already reach it.
CCallTracer& CCallTracer::Instance() {
    static CCallTracer tracer;
    return tracer;
}

// Builds one line, appends it and trims the trace. Without locations a line reads "Call Before:
// CryptGenKey(a[ULONG]=1, b[void*]=NULL);".
size_t CCallTracer::Record(const char* prefixWithLocation, const char* prefixPlain, const std::u16string& apiName,
                           const CallTraceArgList& args, const char16_t* sourceFile, int line) {
    if (!m_Enabled) return 0;
    std::u16string text;
    if (m_ShowLocation) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d:%03d]", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds);
        std::u16string base;
        if (sourceFile) {
            base = sourceFile;
            // Keeps what follows the last slash or backslash: "enrolhost/CertInstallers.cpp"
            // becomes "CertInstallers.cpp". A null source file leaves the name empty.
            size_t cut = base.find_last_of(u"\\/");
            if (cut != std::u16string::npos) base.erase(0, cut + 1);
        }
        text = Widen(prefixWithLocation) + u" " + Widen(stamp) + u" [" + base + u"(" + Format("%d", line) + u")]: ";
    } else {
        text = Widen(prefixPlain);
    }
    text += apiName;
    text += u"(";
    bool first = true;
    for (const CallTraceArg& a : args.Args()) {
        if (!first) text += u", ";
        first = false;
        text += a.name + u"[" + a.type + u"]=" + a.value;
    }
    text += u");";

    // Must come before the move, after which the length of text can no longer be relied on.
    m_bytes += LineBytes(text);
    m_Lines.push_back(std::move(text));
    // The newest line stays even if it exceeds the bound alone, so the deque is not emptied here.
    while (m_bytes > kMaxTraceBytes && m_Lines.size() > 1) {
        m_bytes -= LineBytes(m_Lines.front());
        m_Lines.pop_front();
    }
    return m_Lines.size();
}

size_t CCallTracer::TraceBefore(const std::u16string& apiName, const CallTraceArgList& args,
                                const char16_t* sourceFile, int line) {
    return Record("Call Before", "Call Before: ", apiName, args, sourceFile, line);
}

size_t CCallTracer::TraceAfter(const std::u16string& apiName, const CallTraceArgList& args,
                               const char16_t* sourceFile, int line) {
    return Record("Call After", "Call After: ", apiName, args, sourceFile, line);
}

std::u16string CCallTracer::GetText() const {
    std::u16string out;
    // Half of m_bytes is the exact number of characters, line ends included, so the string need
    // not grow in the loop.
    out.reserve(m_bytes / 2);
    for (const auto& l : m_Lines) {
        out += l;
        out += u"\r\n";
    }
    return out;
}

// Lines and byte count must be reset together, or Record would trim too early. The switches keep
// their state.
void CCallTracer::Clear() {
    m_Lines.clear();
    m_bytes = 0;
}

void EnableCallTracing() {
    CCallTracer& t = CCallTracer::Instance();
    t.m_Enabled = 1;
    t.m_ShowLocation = 1;
}

// The trace is copied, not consumed, so each message repeats the lines still held. The file log
// receives the same combined text as g_LogMsg, but without the final line end.
void AppendLogMessage(QORIPC::CDebugLog* fileLog, const char* sourceFile, const char* functionName, int line,
                      const char* format, ...) {
    char buffer[5120];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", ap);
    va_end(ap);
    if (n < 0) buffer[0] = 0;

    std::string text = buffer;
    text += ToCodePage(CCallTracer::Instance().GetText());
    if (fileLog) fileLog->Write(text.c_str(), nullptr, sourceFile, functionName, line);
    // The whole text is dropped, not just its oldest part. As the check precedes the append, the
    // log can pass the bound by one message and its trace.
    if (g_LogMsg.size() >= kMaxLogMsgBytes) g_LogMsg.clear();
    g_LogMsg += text;
    g_LogMsg += "\r\n";
}

std::u16string GetLogMessages() { return FromCodePage(g_LogMsg.data(), static_cast<int>(g_LogMsg.size())); }

// Clearing only the log would let the next message bring the old trace lines back.
void ClearLogMessages() {
    g_LogMsg.clear();
    CCallTracer::Instance().Clear();
}

}  // namespace enrolhost
