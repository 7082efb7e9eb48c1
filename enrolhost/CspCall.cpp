// Texts and trace records of the CSP enrollment classes.
#include "enrolhost/CspCall.h"

#include <openssl/crypto.h>

namespace enrolhost {

// Wipes PIN copies, converts text between UTF-16 and a code page, and builds the tracer's records
// for calls that are not repeated.
PinText::~PinText() { OPENSSL_cleanse(text.data(), text.size()); }

std::string AnsiText(const std::u16string& w, UINT codePage) {
    // The Windows conversion treats a zero length as an error, so empty text returns early.
    if (w.empty()) return {};
    // With an explicit length the count leaves out a terminator: "AB" gives 2, which is the exact
    // size of the string.
    int n = WideCharToMultiByte(codePage, 0, reinterpret_cast<LPCWSTR>(w.data()), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    // A failed conversion gives n = 0, and the caller gets an empty string.
    if (n > 0)
        WideCharToMultiByte(codePage, 0, reinterpret_cast<LPCWSTR>(w.data()), static_cast<int>(w.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

std::u16string WideText(const std::string& ansi, UINT codePage) {
    if (ansi.empty()) return {};
    int n = MultiByteToWideChar(codePage, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0)
        MultiByteToWideChar(codePage, 0, ansi.data(), static_cast<int>(ansi.size()), reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

CallTraceArgList TraceArgs(std::initializer_list<CallTraceValue> values) {
    CallTraceArgList list;
    int i = 0;
    for (const CallTraceValue& v : values) {
        // Names start at "1". Decimal digits are ASCII, so widening each char gives the right
        // UTF-16 text.
        std::string n = std::to_string(++i);
        list.Add(std::u16string(n.begin(), n.end()), v);
    }
    return list;
}

void TraceOnly(const char16_t* api, const CallTraceArgList& args, uint64_t result, const char16_t* sourceFile, int line) {
    CCallTracer& t = CCallTracer::Instance();
    t.TraceBefore(api, args, sourceFile, line);
    CallTraceArgList after;
    // Only the result passed in is recorded; no API call is made here.
    after.Add(u"retval", CallTraceValue(CT_ULONG, result));
    t.TraceAfter(api, after, sourceFile, line);
}

}  // namespace enrolhost
