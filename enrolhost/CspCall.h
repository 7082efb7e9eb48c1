// What the CSP enrollment classes share around a CryptoAPI call that failed: the call is made once
// more between the tracer's "Call Before" and "Call After" lines (or only traced, for a call that
// frees its argument), and a message naming it goes to the file log and the process log text.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "enrolhost/CallTracer.h"
#include "windows.h"

namespace enrolhost {

// Wide text in the system code page (or the code page given, such as CP_UTF8), and back.
std::string AnsiText(const std::u16string& text, UINT codePage = CP_ACP);
std::u16string WideText(const std::string& ansi, UINT codePage = CP_ACP);

// A PIN's copy in the system code page, wiped when it goes.
struct PinText {
    explicit PinText(const std::u16string& pin) : text(AnsiText(pin)) {}
    ~PinText();
    PinText(const PinText&) = delete;
    PinText& operator=(const PinText&) = delete;
    std::string text;
};

// Arguments named by position, as the tracer shows them.
CallTraceArgList TraceArgs(std::initializer_list<CallTraceValue> values);

inline CallTraceValue TracePtr(const void* p) { return CallTraceValue(CT_VOID_PTR, p); }
inline CallTraceValue TraceNum(uint64_t v) { return CallTraceValue(CT_ULONG, v); }

// Makes call() once more under the tracer; its result is recorded as "retval" and not used.
template <class Call>
void TraceAgain(const char16_t* api, const CallTraceArgList& args, const char16_t* sourceFile, int line, Call&& call) {
    CCallTracer& t = CCallTracer::Instance();
    t.TraceBefore(api, args, sourceFile, line);
    uint64_t r = static_cast<uint64_t>(std::forward<Call>(call)());
    CallTraceArgList after;
    after.Add(u"retval", CallTraceValue(CT_ULONG, r));
    t.TraceAfter(api, after, sourceFile, line);
}

// Records a call (or a check) that is not made again: its arguments and the result it had.
void TraceOnly(const char16_t* api, const CallTraceArgList& args, uint64_t result, const char16_t* sourceFile, int line);

}  // namespace enrolhost
