// Helpers shared by the handler's source files: tracing of driver calls, byte rendering for log
// lines, multi-string lists and secret wiping.
#pragma once

#include "enrolhost/CallTracer.h"
#include "enrolhost/skf/SKF_HandlerImp.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace skfh {

using enrolhost::CallTraceArgList;
using enrolhost::CallTraceValue;

// What stands for a PIN or key in a log line.
inline constexpr const char* kMask = "******";
// Source name written with a caught code.
inline constexpr const char* kThrowSource = "..\\SKF_Handler\\SKF_HandlerImp";

CallTraceArgList Args(std::initializer_list<std::pair<const char16_t*, CallTraceValue>> args);
CallTraceValue Ptr(const void* p);
CallTraceValue Num(uint64_t v);
CallTraceValue Text(const char* s);
CallTraceValue Secret();

// Makes a failed call once more between the tracer's before and after lines; its result.
template <class Call>
uint32_t Repeat(const char16_t* member, const CallTraceArgList& args, int line, Call call);
// Writes a call already made (a PIN verification or device authentication) to the trace without
// making it again.
void TraceOnly(const char16_t* member, const CallTraceArgList& args, uint32_t result, int line);
void TraceBefore(const char16_t* member, const CallTraceArgList& args, int line);
void TraceAfter(const char16_t* member, uint32_t result, int line);

template <class Call>
uint32_t Repeat(const char16_t* member, const CallTraceArgList& args, int line, Call call) {
    TraceBefore(member, args, line);
    uint32_t rv = call();
    TraceAfter(member, rv, line);
    return rv;
}

// "NULL" for no bytes; else "0x%2x " per byte with the last blank removed and "0x " made "0x0".
std::string FormatBytesForLog(const uint8_t* data, uint32_t length);
// Names of a GM/T 0016 multi-string of the given size (each ended by a zero, the list by another).
std::vector<std::string> SplitNames(const char* list, uint32_t size);
// The ECCCIPHERBLOB of a 16-byte session key, in an area of kSessionKeyBlobLength (181) bytes,
// from x (32) | y (32) | hash (32) | cipher (16): X and Y right-aligned in their 64 bytes, the
// hash, CipherLen 16, the cipher, the rest zero.
inline constexpr uint32_t kSessionKeyBlobLength = 181;
void SessionKeyBlob(const uint8_t parts[112], uint8_t area[kSessionKeyBlobLength]);
void Wipe(std::string& s);
void Wipe(void* p, size_t n);
// The key-certificate choice that SelectCert runs by default: dialog 205 over the list
// (CSKF_HandlerImp::CertChooser).
int RunSelectCertDialog(const std::u16string& rootDN, uint16_t kind, std::vector<SKFCertEntry>& list, int32_t sel[3],
                        enrolhost::CCertificate& chosen);

}  // namespace skfh

// A driver call through the table: made once and, when it fails, once more under the tracer;
// rv holds the result the operation goes on with. args is evaluated only on failure.
#define SKFH_CALL(rv, member, args, ...)                                                            \
    do {                                                                                            \
        rv = member(__VA_ARGS__);                                                                   \
        if (rv != 0) rv = skfh::Repeat(u"" #member, args, __LINE__, [&] { return member(__VA_ARGS__); }); \
    } while (0)

// SKFH_CALL for a call with an in/out size: size is set to room before each of the two calls, so
// that a first call that failed and reported a larger size cannot make the repeat write past the
// buffer.
#define SKFH_CALL_SIZED(rv, size, room, member, args, ...)                                          \
    do {                                                                                            \
        size = room;                                                                                \
        rv = member(__VA_ARGS__);                                                                   \
        if (rv != 0)                                                                                \
            rv = skfh::Repeat(u"" #member, args, __LINE__, [&] {                                    \
                size = room;                                                                        \
                return member(__VA_ARGS__);                                                         \
            });                                                                                     \
    } while (0)

#define SKFH_LOG(...) WriteLog(__FILE__, __func__, __LINE__, __VA_ARGS__)
