// The SKF handler: driver loading, accessors and the log, containers and login, SM2 keys,
// signing and verification, and the SM3 digest with the signer's identity.
#include "enrolhost/skf/SKF_HandlerImp.h"

#include "enrolhost/DebugLog.h"
#include "enrolhost/SystemLibrary.h"
#include "enrolhost/skf/SKF_HandlerInternal.h"
#include "enrolhost/skf/Sm3Soft.h"
#include "tokenapi/keyaccess/CInputPINDlg.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <memory>

using namespace enrolhost;

namespace skfh {

namespace {
// Adjacent literals are joined and the u prefix then covers the whole result, so the path of this
// source reaches the tracer as char16_t text.
const char16_t* const kTraceSource = u"" __FILE__;
}

// Turns a braced list of name and value pairs into the tracer's list, in the order written, so a
// driver call can describe its arguments inline.
CallTraceArgList Args(std::initializer_list<std::pair<const char16_t*, CallTraceValue>> args) {
    CallTraceArgList list;
    for (const auto& [name, value] : args) list.Add(name, value);
    return list;
}
CallTraceValue Ptr(const void* p) { return CallTraceValue(CT_VOID_PTR, p); }
CallTraceValue Num(uint64_t v) { return CallTraceValue(CT_ULONG, v); }
// A null pointer becomes empty text here, so optional names and strings can be traced without a
// test at the call.
CallTraceValue Text(const char* s) { return CallTraceValue(s ? s : ""); }
// Takes no argument on purpose: the trace shows that a string was passed, but the PIN itself has
// no way into it. Use this for secrets instead of Text.
CallTraceValue Secret() { return CallTraceValue::Secret(CT_STR); }

void TraceBefore(const char16_t* member, const CallTraceArgList& args, int line) {
    CCallTracer::Instance().TraceBefore(member, args, kTraceSource, line);
}

// The driver's return code is recorded as a list with the single entry "retval", under the same
// member name that TraceBefore was given.
void TraceAfter(const char16_t* member, uint32_t result, int line) {
    CallTraceArgList r;
    r.Add(u"retval", CallTraceValue(CT_ULONG, result));
    CCallTracer::Instance().TraceAfter(member, r, kTraceSource, line);
}

// Writes both halves of a trace entry after the call has been made. Login uses it because it calls
// the driver directly and traces failures alone.
void TraceOnly(const char16_t* member, const CallTraceArgList& args, uint32_t result, int line) {
    TraceBefore(member, args, line);
    TraceAfter(member, result, line);
}

// Renders bytes as "0x05 0xA"-style items parted by blanks, in lower-case hex; null or empty input
// gives the word NULL. The text grows to about five characters a byte, which matters for large
// inputs.
std::string FormatBytesForLog(const uint8_t* data, uint32_t length) {
    if (!data || length == 0) return "NULL";
    std::string out;
    out.reserve(static_cast<size_t>(length) * 5);
    char item[8];
    for (uint32_t i = 0; i < length; ++i) {
        // The width of 2 pads with a blank, not a zero: 5 becomes "0x 5 " and 171 becomes "0xab ".
        // The loop after this one repairs the padded items.
        snprintf(item, sizeof item, "0x%2x ", data[i]);
        out += item;
    }
    // Drops the blank after the last item. The string can't be empty here, since a zero length has
    // already returned.
    out.pop_back();
    // Swaps the padding blank for a zero, so "0x 5" becomes "0x05". Both texts are three
    // characters long, so the string keeps its length and the search can go on three places
    // further.
    for (size_t at = 0; (at = out.find("0x ", at)) != std::string::npos; at += 3) out.replace(at, 3, "0x0");
    return out;
}

// Splits a list of zero-terminated names that ends with an empty name, the form in which SKF
// enumerations return them. The bytes "A\0BC\0\0" with size 6 give "A" and "BC"; a null list gives
// no names.
std::vector<std::string> SplitNames(const char* list, uint32_t size) {
    std::vector<std::string> names;
    if (!list) return names;
    uint32_t at = 0;
    // Stops at the size as well as at the empty name, so a list without its closing zero is not
    // read past its end; the last name is then cut at the size.
    while (at < size && list[at]) {
        uint32_t end = at;
        while (end < size && list[end]) ++end;
        names.emplace_back(list + at, end - at);
        // Steps over the terminator to the start of the next name. If a zero stands there, the
        // outer loop ends.
        at = end + 1;
    }
    return names;
}

void Wipe(std::string& s) {
    // OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be
    // optimised away. It must run before clear, which sets the size to 0 and would leave nothing
    // to overwrite.
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace skfh

using namespace skfh;

namespace {

// GM/T 0003.5 curve parameters a, b, xG, yG for Z.
const uint8_t kCurve[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// The signer's identity that goes into Z, 16 characters long. Signer and verifier must use the
// same one, or their digests differ for the same message and key.
const char kDefaultUserId[] = "1234567812345678";

// Gives the address of a typed function-pointer member as void**, so that InitLib can fill members
// of different signatures from one table. It relies on function and data pointers having the same
// size, as they do on Windows.
template <class T>
void** Slot(CSKF_HandlerImp* h, T CSKF_HandlerImp::*m) {
    return reinterpret_cast<void**>(&(h->*m));
}

}  // namespace

// ---- Object, driver loading and accessors ---------------------------------------------------------

CSKF_HandlerImp::CSKF_HandlerImp() {
    // Created before anything else in the object can log. The destructor deletes it last, after
    // Unload.
    m_pLog = new QORIPC::CDebugLog("enrolhost.log");
    CCallTracer& tracer = CCallTracer::Instance();
    // The tracer is reached through a shared instance, so these switches act on everything that
    // traces through it, not on this handler alone.
    tracer.m_Enabled = 1;
    tracer.m_ShowLocation = 1;
}

CSKF_HandlerImp::~CSKF_HandlerImp() {
    // Closes the open handles through the driver, frees the library and wipes the PIN and the
    // device key before the members themselves go.
    Unload();
    delete m_pLog;
    m_pLog = nullptr;
}

void CSKF_HandlerImp::Release() {
    // Close runs here and again through the destructor's Unload. The second pass is harmless,
    // because the first has reset the handles and m_KeyIsOpen.
    Close();
    // The object must have been made with new, and the caller's pointer is dead once this returns.
    delete this;
}

void CSKF_HandlerImp::ClearEntryPoints() {
    // These pointers lead into the driver library and would dangle after FreeLibrary; the methods
    // test them for null before use. A newly bound function needs a line here, a row in InitLib's
    // table and a higher count in its static_assert.
    m_pSKF_EnumDev = nullptr;
    m_pSKF_ConnectDev = nullptr;
    m_pSKF_DisConnectDev = nullptr;
    m_pSKF_GetDevState = nullptr;
    m_pSKF_GetDevInfo = nullptr;
    m_pSKF_ClearSecureState = nullptr;
    m_pSKF_ChangePIN = nullptr;
    m_pSKF_GetPINInfo = nullptr;
    m_pSKF_VerifyPin = nullptr;
    m_pSKF_EnumApplication = nullptr;
    m_pSKF_OpenApplication = nullptr;
    m_pSKF_CloseApplication = nullptr;
    m_pSKF_CreateContainer = nullptr;
    m_pSKF_DeleteContainer = nullptr;
    m_pSKF_OpenContainer = nullptr;
    m_pSKF_CloseContainer = nullptr;
    m_pSKF_EnumContainer = nullptr;
    m_pSKF_GenRandom = nullptr;
    m_pSKF_GenRSAKeyPair = nullptr;
    m_pSKF_ImportRSAKeyPair = nullptr;
    m_pSKF_RSASignData = nullptr;
    m_pSKF_RSAVerify = nullptr;
    m_pSKF_GenECCKeyPair = nullptr;
    m_pSKF_ImprtECCKeyPair = nullptr;
    m_pSKF_ECCSignData = nullptr;
    m_pSKF_ECCVerify = nullptr;
    m_pSKF_ExtECCEncrypt = nullptr;
    m_pSKF_DigestInit = nullptr;
    m_pSKF_Digest = nullptr;
    m_pSKF_DigestUpdate = nullptr;
    m_pSKF_DigestFinal = nullptr;
    m_pSKF_ExportPublicKey = nullptr;
    m_pSKF_ImportSessionKey = nullptr;
    m_pSKF_ExtVerifyWithKey = nullptr;
    m_pSKF_ECCExportSessionKey = nullptr;
    m_pSKF_EncryptInit = nullptr;
    m_pSKF_Encrypt = nullptr;
    m_pSKF_DecryptInit = nullptr;
    m_pSKF_Decrypt = nullptr;
    m_pSKF_DecryptUpdate = nullptr;
    m_pSKF_DecryptFinal = nullptr;
    m_pSKF_ImportCertificate = nullptr;
    m_pSKF_ExportCertificate = nullptr;
    m_pSKF_SetSymmKey = nullptr;
    m_pSKF_CloseHandle = nullptr;
    m_pSKF_DevAuth = nullptr;
    m_pSKF_DeleteApplication = nullptr;
    m_pSKF_CreateApplication = nullptr;
    m_pSKF_ChangePIN2 = nullptr;
    m_pSKF_GetContainerType = nullptr;
}

uint32_t CSKF_HandlerImp::InitLib(const char* pszDllName) {
    SKFH_LOG("CSKF_HandlerImp::InitLib 加载dll %s", pszDllName ? pszDllName : "");
    // A name counts as loaded only while its library is held and fully bound.
    if (pszDllName && m_hSKFDll && m_strDllName == pszDllName) return 0;
    const char* name = pszDllName ? pszDllName : "SKFAPI.dll";
    if (pszDllName) m_strDllName = pszDllName;
    // The old driver goes first, while its functions can still close its handles. This also
    // forgets the device name and the PIN, so both must be set again after a change of driver;
    // m_strDllName is left alone.
    Unload();

    // Only a driver of the system directory, named by its bare file name.
    const std::string path = enrolhost::SystemLibraryPath(name);
    // An empty path means that SystemLibraryPath gave no location for the name. It is treated like
    // a failed load, and LoadLibraryA isn't called.
    HMODULE module = path.empty() ? nullptr : LoadLibraryA(path.c_str());
    if (!module) {
        SKFH_LOG("CSKF_HandlerImp::InitLib windows API LoadLibrary 加载dll失败 %s", name);
        // With the name kept, a later call could take this driver for a loaded one. Clearing it
        // makes the next call try again.
        m_strDllName.clear();
        return SKFH_LOAD_FAILED;
    }
    // Stored before the binding starts, because GetProcAddress below and the Unload on a missing
    // export both work on this member.
    m_hSKFDll = module;

    // Pairs each export name with the member that receives its address. The names must match the
    // driver's exports exactly, while the members may be spelled differently, as with
    // SKF_VerifyPIN and m_pSKF_VerifyPin. SKF_ChangePIN stands in two rows and fills two members.
    const std::pair<const char*, void**> table[] = {
        {"SKF_EnumDev", Slot(this, &CSKF_HandlerImp::m_pSKF_EnumDev)},
        {"SKF_ConnectDev", Slot(this, &CSKF_HandlerImp::m_pSKF_ConnectDev)},
        {"SKF_DisConnectDev", Slot(this, &CSKF_HandlerImp::m_pSKF_DisConnectDev)},
        {"SKF_GetDevState", Slot(this, &CSKF_HandlerImp::m_pSKF_GetDevState)},
        {"SKF_GetDevInfo", Slot(this, &CSKF_HandlerImp::m_pSKF_GetDevInfo)},
        {"SKF_ClearSecureState", Slot(this, &CSKF_HandlerImp::m_pSKF_ClearSecureState)},
        {"SKF_ChangePIN", Slot(this, &CSKF_HandlerImp::m_pSKF_ChangePIN)},
        {"SKF_GetPINInfo", Slot(this, &CSKF_HandlerImp::m_pSKF_GetPINInfo)},
        {"SKF_VerifyPIN", Slot(this, &CSKF_HandlerImp::m_pSKF_VerifyPin)},
        {"SKF_EnumApplication", Slot(this, &CSKF_HandlerImp::m_pSKF_EnumApplication)},
        {"SKF_OpenApplication", Slot(this, &CSKF_HandlerImp::m_pSKF_OpenApplication)},
        {"SKF_CloseApplication", Slot(this, &CSKF_HandlerImp::m_pSKF_CloseApplication)},
        {"SKF_CreateContainer", Slot(this, &CSKF_HandlerImp::m_pSKF_CreateContainer)},
        {"SKF_DeleteContainer", Slot(this, &CSKF_HandlerImp::m_pSKF_DeleteContainer)},
        {"SKF_OpenContainer", Slot(this, &CSKF_HandlerImp::m_pSKF_OpenContainer)},
        {"SKF_CloseContainer", Slot(this, &CSKF_HandlerImp::m_pSKF_CloseContainer)},
        {"SKF_EnumContainer", Slot(this, &CSKF_HandlerImp::m_pSKF_EnumContainer)},
        {"SKF_GenRandom", Slot(this, &CSKF_HandlerImp::m_pSKF_GenRandom)},
        {"SKF_GenRSAKeyPair", Slot(this, &CSKF_HandlerImp::m_pSKF_GenRSAKeyPair)},
        {"SKF_ImportRSAKeyPair", Slot(this, &CSKF_HandlerImp::m_pSKF_ImportRSAKeyPair)},
        {"SKF_RSASignData", Slot(this, &CSKF_HandlerImp::m_pSKF_RSASignData)},
        {"SKF_RSAVerify", Slot(this, &CSKF_HandlerImp::m_pSKF_RSAVerify)},
        {"SKF_GenECCKeyPair", Slot(this, &CSKF_HandlerImp::m_pSKF_GenECCKeyPair)},
        {"SKF_ImportECCKeyPair", Slot(this, &CSKF_HandlerImp::m_pSKF_ImprtECCKeyPair)},
        {"SKF_ECCSignData", Slot(this, &CSKF_HandlerImp::m_pSKF_ECCSignData)},
        {"SKF_ECCVerify", Slot(this, &CSKF_HandlerImp::m_pSKF_ECCVerify)},
        {"SKF_ExtECCEncrypt", Slot(this, &CSKF_HandlerImp::m_pSKF_ExtECCEncrypt)},
        {"SKF_DigestInit", Slot(this, &CSKF_HandlerImp::m_pSKF_DigestInit)},
        {"SKF_Digest", Slot(this, &CSKF_HandlerImp::m_pSKF_Digest)},
        {"SKF_DigestUpdate", Slot(this, &CSKF_HandlerImp::m_pSKF_DigestUpdate)},
        {"SKF_DigestFinal", Slot(this, &CSKF_HandlerImp::m_pSKF_DigestFinal)},
        {"SKF_ExportPublicKey", Slot(this, &CSKF_HandlerImp::m_pSKF_ExportPublicKey)},
        {"SKF_ImportSessionKey", Slot(this, &CSKF_HandlerImp::m_pSKF_ImportSessionKey)},
        {"SKF_ECCExportSessionKey", Slot(this, &CSKF_HandlerImp::m_pSKF_ECCExportSessionKey)},
        {"SKF_EncryptInit", Slot(this, &CSKF_HandlerImp::m_pSKF_EncryptInit)},
        {"SKF_Encrypt", Slot(this, &CSKF_HandlerImp::m_pSKF_Encrypt)},
        {"SKF_ImportCertificate", Slot(this, &CSKF_HandlerImp::m_pSKF_ImportCertificate)},
        {"SKF_ExportCertificate", Slot(this, &CSKF_HandlerImp::m_pSKF_ExportCertificate)},
        {"SKF_DecryptInit", Slot(this, &CSKF_HandlerImp::m_pSKF_DecryptInit)},
        {"SKF_Decrypt", Slot(this, &CSKF_HandlerImp::m_pSKF_Decrypt)},
        {"SKF_DecryptUpdate", Slot(this, &CSKF_HandlerImp::m_pSKF_DecryptUpdate)},
        {"SKF_DecryptFinal", Slot(this, &CSKF_HandlerImp::m_pSKF_DecryptFinal)},
        {"SKF_SetSymmKey", Slot(this, &CSKF_HandlerImp::m_pSKF_SetSymmKey)},
        {"SKF_CloseHandle", Slot(this, &CSKF_HandlerImp::m_pSKF_CloseHandle)},
        {"SKF_DevAuth", Slot(this, &CSKF_HandlerImp::m_pSKF_DevAuth)},
        {"SKF_DeleteApplication", Slot(this, &CSKF_HandlerImp::m_pSKF_DeleteApplication)},
        {"SKF_CreateApplication", Slot(this, &CSKF_HandlerImp::m_pSKF_CreateApplication)},
        {"SKF_ChangePIN", Slot(this, &CSKF_HandlerImp::m_pSKF_ChangePIN2)},
        {"SKF_GetContainerType", Slot(this, &CSKF_HandlerImp::m_pSKF_GetContainerType)},
    };
    // Breaks the build when a row is added or lost without a matching change of the count.
    static_assert(sizeof table / sizeof table[0] == 49, "the driver table binds 49 entries");
    for (const auto& [exportName, slot] : table) {
        FARPROC proc = GetProcAddress(m_hSKFDll, exportName);
        // Binding is all or nothing: one missing export fails the whole load. Unload then frees
        // the library and resets the pointers already filled, so no half-bound driver stays
        // behind.
        if (!proc) {
            SKFH_LOG("CSKF_HandlerImp::InitLib 加载dll函数 %s 失败", exportName);
            Unload();
            m_strDllName.clear();
            return SKFH_LOAD_FAILED;
        }
        *slot = reinterpret_cast<void*>(proc);
    }
    return 0;
}

uint32_t CSKF_HandlerImp::Unload() {
    if (m_hSKFDll) {
        // Must come before FreeLibrary, since the handles are closed by functions that live in the
        // library.
        Close();
        FreeLibrary(m_hSKFDll);
        m_hSKFDll = nullptr;
        m_HDevice = nullptr;
        m_KeyIsOpen = 0;
    }
    m_strDevName.clear();
    // The PIN and the device key are overwritten, not just cleared. From here on the resets also
    // run when no library was loaded, so Unload can be called at any time.
    Wipe(m_strPIN);
    Wipe(m_strDevKey);
    m_KeyIsOpen = 0;
    m_HDevice = nullptr;
    m_hApplication = nullptr;
    m_hContainer = nullptr;
    ClearEntryPoints();
    return 0;
}

uint32_t CSKF_HandlerImp::SetDevName(const char* pszDevName) {
    // A null name is handled as an empty one and ends in the default kind 2.
    const char* name = pszDevName ? pszDevName : "";
    // The first test looks for a part of the name, the others need the whole name. The comparison
    // is by bytes, so the caller's text must have the encoding of these literals. Kind 3 makes
    // SCHHash compute the digest in software instead of in the driver.
    if (strstr(name, "飞天"))
        m_DevKind = 0;
    else if (strcmp(name, "华大国密Key 1.0") == 0)
        m_DevKind = 1;
    else if (strcmp(name, "华虹测试健康卡") == 0)
        m_DevKind = 3;
    else
        m_DevKind = 2;
    return 0;
}

// Hands out the last result held in m_Buffer, such as the 64 bytes that Sign leaves there. Call it
// with a null buffer to learn the size, then again with room for it. A buffer that is too small
// gets the needed size and SKFH_BAD_SIZE, unlike the text accessors, which return 0 in that case.
uint32_t CSKF_HandlerImp::GetBuffer(uint8_t* pBuffer, uint32_t* pdwSize) {
    if (!pdwSize) return SKFH_BAD_SIZE;
    const uint32_t size = m_Buffer.GetSize();
    if (pBuffer) {
        if (*pdwSize < size) {
            *pdwSize = size;
            return SKFH_BAD_SIZE;
        }
        if (size) memcpy(pBuffer, m_Buffer.GetData(), size);
    }
    *pdwSize = size;
    return 0;
}

namespace {

// The size protocol of the text accessors: needed = length + 2; a null buffer or a smaller size
// only reports it; otherwise the buffer is zero-filled and receives the text.
uint32_t CopyText(const std::string& text, char* buffer, uint32_t* size) {
    if (!size) return SKFH_BAD_SIZE;
    // A text of 4 characters needs 6 bytes: a size of 5 is answered with 6 and nothing is copied.
    const uint32_t needed = static_cast<uint32_t>(text.size()) + 2;
    if (!buffer || *size < needed) {
        *size = needed;
        // Too little room is reported as success, so the caller has to compare the size it gets
        // back with the one it passed.
        return 0;
    }
    // Clears the full size the caller named, which must therefore be the true size of the buffer.
    // With at least two bytes to spare, the copied text ends in zeros. The size itself is not
    // changed on this path.
    memset(buffer, 0, *size);
    memcpy(buffer, text.data(), text.size());
    return 0;
}

}  // namespace

// Returns the messages gathered by WriteLog without the call traces, which go to the log file
// alone.
uint32_t CSKF_HandlerImp::GetLogText(char* pBuffer, uint32_t* pdwSize) { return CopyText(m_strLog, pBuffer, pdwSize); }

uint32_t CSKF_HandlerImp::ClearLog() {
    // WriteLog appends the tracer's text to what it writes to the file, so the trace is emptied
    // along with the messages.
    CCallTracer::Instance().Clear();
    m_strLog.clear();
    return 0;
}

uint32_t CSKF_HandlerImp::SetPin(const char* pszPin) {
    // The old PIN is overwritten before the new one is stored. A null argument thus just forgets
    // the PIN, and the next Login without one asks the user.
    Wipe(m_strPIN);
    if (pszPin) m_strPIN = pszPin;
    return 0;
}

uint32_t CSKF_HandlerImp::GetPin(char* pBuffer, uint32_t* pdwSize) { return CopyText(m_strPIN, pBuffer, pdwSize); }

uint32_t CSKF_HandlerImp::Unsupported1(uint32_t, uint32_t) {
    if (!m_hContainer) {
        // The unsigned 0u is an exact match for the overload that takes the create flag alone; it
        // means open, don't create. An error from opening is returned in place of
        // SKFH_NOT_SUPPORTED, and a container opened here stays open.
        if (uint32_t rv = OpenContainer(0u); rv != 0) return rv;
    }
    return SKFH_NOT_SUPPORTED;
}

void CSKF_HandlerImp::WriteLog(const char* file, const char* function, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // Formatting runs twice, once to measure and once to write, and a va_list can't be reused
    // after vsnprintf has read it. The copy serves the first pass.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra 1 is for the terminator, which lands on the string's own closing zero. When n is 0
    // or negative the message stays empty.
    if (n > 0) vsnprintf(message.data(), message.size() + 1, format, ap);
    va_end(ap);

    // The file receives the message together with the tracer's text, while m_strLog receives the
    // message alone.
    std::string withTrace = message;
    const std::u16string trace = CCallTracer::Instance().GetText();
    if (!trace.empty()) {
        // The first call measures, the second converts. The length is passed explicitly, so no
        // terminator is counted or written. The cast fits because wchar_t has 16 bits on Windows.
        int len = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(trace.data()),
                                      static_cast<int>(trace.size()), nullptr, 0, nullptr, nullptr);
        if (len > 0) {
            std::string narrow(static_cast<size_t>(len), '\0');
            WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(trace.data()), static_cast<int>(trace.size()),
                                narrow.data(), len, nullptr, nullptr);
            withTrace += narrow;
        }
    }
    if (m_pLog) m_pLog->Write(withTrace.c_str(), nullptr, file, function, line);
    // Tested before appending, so the text can exceed kMaxLogText by the latest message. The next
    // call then drops the whole history and starts afresh.
    if (m_strLog.size() > kMaxLogText) m_strLog.clear();
    m_strLog += message;
    m_strLog += "\r\n";
}

uint32_t CSKF_HandlerImp::Caught(uint32_t code, const char* function) {
    // Logs the code and hands it back unchanged, so a caller can write "return Caught(...)" in one
    // step.
    if (m_pLog) m_pLog->WriteNumber("抛异常点： ", code, kThrowSource, function, 0);
    return code;
}

// ---- Containers, logout and login -----------------------------------------------------------------

uint32_t CSKF_HandlerImp::OpenContainer(const char* pszContainerName, uint32_t bIsCreateContainer) {
    SKFH_LOG("CSKF_HandlerImp::OpenContainer(pszContainerName=%s,bIsCreateContainer=%s)",
             pszContainerName ? pszContainerName : "", bIsCreateContainer ? "true" : "false");
    // A container belongs to an application, so one must be open before this call.
    if (!m_hApplication) {
        SKFH_LOG("CSKF_HandlerImp::OpenContainer m_hApplication == NULL");
        return Caught(SKFH_NO_APP_OPEN, "CSKF_HandlerImp::OpenContainer");
    }
    // An open container stays in use whatever name is passed. To switch to another one, close it
    // first through CloseApplication.
    if (m_hContainer) return 0;
    if (pszContainerName) {
        // The name comes from the argument if there is one, otherwise from the selected
        // certificate's container. If neither applies, the name left from an earlier call is kept.
        m_strCurrentContainerName = pszContainerName;
    } else if (m_bCertSelected && m_nSelEntry >= 0 && static_cast<size_t>(m_nSelEntry) < m_CertList.size()) {
        const SKFCertEntry& entry = m_CertList[static_cast<size_t>(m_nSelEntry)];
        // Both selection indexes are checked for a negative value and against their list before
        // use; an index of -1 leaves the current name as it is.
        if (m_nSelContainer >= 0 && static_cast<size_t>(m_nSelContainer) < entry.Containers.size())
            m_strCurrentContainerName = entry.Containers[static_cast<size_t>(m_nSelContainer)].strContainerName;
    }
    return OpenContainer(bIsCreateContainer);
}

uint32_t CSKF_HandlerImp::OpenContainer(uint32_t bIsCreateContainer) {
    SKFH_LOG("CSKF_HandlerImp::OpenContainer(bIsCreateContainer=%s)", bIsCreateContainer ? "true" : "false");
    if (!m_hApplication) {
        SKFH_LOG("CSKF_HandlerImp::OpenContainer m_hApplication == NULL");
        return Caught(SKFH_NO_APP_OPEN, "CSKF_HandlerImp::OpenContainer");
    }
    // The other methods call this whenever they need a container, so an open one must be a quick
    // success and not an error.
    if (m_hContainer) return 0;
    // CloseContainer and GetContainerType are checked up front as well, because they are needed
    // once the container is open: one reads its type, the other gives it back if it is refused.
    if (!m_pSKF_CreateContainer || !m_pSKF_OpenContainer || !m_pSKF_CloseContainer || !m_pSKF_GetContainerType)
        return SKFH_NO_APPLICATION;
    const char* name = m_strCurrentContainerName.c_str();
    // Built by a lambda so that the create and open branches share one description of the same
    // arguments.
    auto args = [&] {
        return Args({{u"hApplication", Ptr(m_hApplication)}, {u"szContainerName", Text(name)},
                     {u"phContainer", Ptr(&m_hContainer)}});
    };
    uint32_t rv;
    if (bIsCreateContainer) {
        SKFH_CALL(rv, m_pSKF_CreateContainer, args(), m_hApplication, name, &m_hContainer);
    } else {
        SKFH_CALL(rv, m_pSKF_OpenContainer, args(), m_hApplication, name, &m_hContainer);
    }
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::OpenContainer m_pSKF_CreateContainer(m_hApplication=0x%X, "
                 "(CHAR*)m_strCurrentContainerName.c_str()=%s, m_hContainer=0x%X) errorcode=%lu",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hApplication)), name,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hContainer)), static_cast<unsigned long>(rv));
        // A non-null m_hContainer means "open" throughout this class, so whatever the driver may
        // have written on failure must not stay.
        m_hContainer = nullptr;
        return rv;
    }
    if (!m_hContainer) return 0;
    uint32_t type = 0;
    SKFH_CALL(rv, m_pSKF_GetContainerType,
              Args({{u"hContainer", Ptr(m_hContainer)}, {u"pulContainerType", Num(type)}}), m_hContainer, &type);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::OpenContainer m_pSKF_GetContainerType(m_hContainer=0x%X, ContainerType=0x%X) "
                 "errorcode=%lu",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hContainer)), type, static_cast<unsigned long>(rv));
        return rv;
    }
    // Type 1 is an RSA container, which the SM2 calls of this handler can't use. It is closed and
    // the handle reset, or the next call would take it for an open, accepted container.
    if (type == 1) {
        SKFH_LOG("CSKF_HandlerImp::OpenContainer %s", "不能用国密接口打开RSA容器");
        m_pSKF_CloseContainer(m_hContainer);
        m_hContainer = nullptr;
        return SKFH_RSA_CONTAINER;
    }
    return 0;
}

// Ends the login but leaves the application handle open; Close is what releases that. The stored
// PIN is kept too, so a later Login without an argument can verify again without asking.
uint32_t CSKF_HandlerImp::CloseApplication() {
    if (!m_KeyIsOpen) return SKFH_NO_DEVICE;
    if (!m_pSKF_ClearSecureState || !m_hApplication) return SKFH_NO_APPLICATION;
    if (m_pSKF_CloseContainer) {
        if (m_hContainer) m_pSKF_CloseContainer(m_hContainer);
        m_hContainer = nullptr;
        // With the name gone, the next OpenContainer needs a name or a selected certificate again.
        m_strCurrentContainerName.clear();
    }
    // Drops the access rights gained by the PIN. This is the last step, after the container has
    // been given back, and its result is what the caller sees.
    return m_pSKF_ClearSecureState(m_hApplication);
}

void CSKF_HandlerImp::Close() {
    // The result is ignored on purpose: with no open key this returns an error, and the steps
    // below must still run. The order goes from the inside out, container, application, then
    // device.
    CloseApplication();
    if (m_pSKF_CloseApplication) {
        // Handles are tested and then reset, so a second Close finds nothing left to do.
        if (m_hApplication) m_pSKF_CloseApplication(m_hApplication);
        m_hApplication = nullptr;
        m_strAppName.clear();
    }
    if (m_pSKF_DisConnectDev && m_HDevice) {
        m_pSKF_DisConnectDev(m_HDevice);
        m_HDevice = nullptr;
    }
    m_KeyIsOpen = 0;
}

namespace {

// The PIN dialog; false when the user cancelled. The typed text is in the code page already.
bool AskPin(std::string& pin) {
    CInputPINDlg dlg(nullptr);
    // On Cancel the caller's string is not touched. Login passes an empty one, so no old PIN can
    // remain.
    if (dlg.DoModal() != IDOK) return false;
    pin = dlg.m_csPIN;
    return true;
}

}  // namespace

uint32_t CSKF_HandlerImp::Login(const char* pszPinCode, uint32_t pinType) {
    if (!m_KeyIsOpen) return SKFH_NO_DEVICE;
    // The log gets a fixed mask in place of the PIN, whatever the PIN's length.
    SKFH_LOG("CSKF_HandlerImp::Login(pszPinCode=%s,pinType=%d)", pszPinCode ? kMask : "", static_cast<int>(pinType));
    if (!m_pSKF_VerifyPin || !m_hApplication) {
        SKFH_LOG("CSKF_HandlerImp::Login m_pSKF_VerifyPin=0x%X,m_hApplication=0x%X",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSKF_VerifyPin)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hApplication)));
        return SKFH_NO_APPLICATION;
    }
    // The PIN is taken from the argument, then from the one stored earlier, and last from the
    // dialog. An argument replaces the stored PIN even if it turns out to be wrong.
    if (pszPinCode) {
        SetPin(pszPinCode);
    } else if (m_strPIN.empty() && !AskPin(m_strPIN)) {
        SKFH_LOG("CSKF_HandlerImp::Login Click the Cancel button");
        return Caught(SKFH_CANCELLED, "CSKF_HandlerImp::Login");
    }
    uint32_t retry = 0;
    // Reads m_strPIN at the moment of the call, so the second use below picks up the newly typed
    // PIN. One Login makes at most two such calls.
    auto verify = [&] {
        retry = 0;
        return m_pSKF_VerifyPin(m_hApplication, pinType, m_strPIN.c_str(), &retry);
    };
    auto args = [&] {
        return Args({{u"hApplication", Ptr(m_hApplication)}, {u"ulPINType", Num(pinType)}, {u"szPIN", Secret()},
                     {u"pulRetryCount", Num(retry)}});
    };
    uint32_t rv = verify();
    // A key that is already logged in counts as success. The PIN stays in m_strPIN for later
    // logins.
    if (rv == 0 || rv == SAR_USER_ALREADY_LOGGED_IN) return 0;
    // A failed verification is traced, never repeated: every try counts on the key. The PIN that
    // failed is not kept; the user is asked once.
    TraceOnly(u"m_pSKF_VerifyPin", args(), rv, __LINE__);
    // Wiped before the dialog opens, so that Cancel leaves no failed PIN which a later Login would
    // send to the key again.
    Wipe(m_strPIN);
    if (!AskPin(m_strPIN)) {
        SKFH_LOG("CSKF_HandlerImp::Login Click the Cancel button");
        return Caught(SKFH_CANCELLED, "CSKF_HandlerImp::Login");
    }
    rv = verify();
    if (rv == 0) return 0;
    TraceOnly(u"m_pSKF_VerifyPin", args(), rv, __LINE__);
    SKFH_LOG("CSKF_HandlerImp::Login SKF_VerifyPin(m_hApplication=0x%X, pinType=%d, m_strPIN=%s, ulRetryCount=%lu) "
             "errorcode=%lu",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hApplication)), static_cast<int>(pinType), kMask,
             static_cast<unsigned long>(retry), static_cast<unsigned long>(rv));
    // The second PIN failed as well. Without this, the next Login without an argument would spend
    // another of the key's tries on it.
    Wipe(m_strPIN);
    return rv;
}

// ---- SM2 keys, signing and verification ------------------------------------------------------------

uint32_t CSKF_HandlerImp::GenerateSignECCKey(uint8_t* pX, uint8_t* pY, uint8_t keyLen) {
    if (!m_hContainer) {
        if (uint32_t rv = OpenContainer(0u); rv != 0) return rv;
    }
    if (!m_pSKF_GenECCKeyPair) {
        SKFH_LOG("CSKF_HandlerImp::GenerateSignECCKey m_pSKF_GenECCKeyPair==NULL");
        return SKFH_NO_DEVICE;
    }
    // Zeroed so that bytes the driver doesn't set are defined.
    ECCPUBLICKEYBLOB blob{};
    uint32_t rv;
    SKFH_CALL(rv, m_pSKF_GenECCKeyPair,
              Args({{u"hContainer", Ptr(m_hContainer)}, {u"ulAlgId", Num(SGD_SM2_1)}, {u"pBlob", Ptr(&blob)}}),
              m_hContainer, SGD_SM2_1, &blob);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::GenerateSignECCKey SKF_GenECCKeyPair(m_hContainer=0x%X,SGD_SM2_1) errorcode : %lu",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hContainer)), static_cast<unsigned long>(rv));
        return rv;
    }
    const uint32_t n = blob.BitLen / 8;
    // For a 256-bit key n is 32, and keyLen has to say the same. The limit keeps the copies from
    // offset 32 within the 64-byte coordinates. The check comes after the driver has made the key
    // pair, so a wrong keyLen is refused when the new pair already exists; pass 32.
    if (keyLen != n || n > 32) {
        SKFH_LOG("CSKF_HandlerImp::GenerateSignECCKey pubkey len(%d) error", static_cast<int>(n));
        return SKFH_BAD_SIZE;
    }
    // Kept for VerifySign, which uses this key when both halves are present and exports one from
    // the container otherwise.
    m_PubKeyX.Assign(blob.XCoordinate + 32, n);
    m_PubKeyY.Assign(blob.YCoordinate + 32, n);
    // The coordinates are right-aligned in 64-byte fields, so a 32-byte value starts at offset 32.
    // Either output may be null if the caller doesn't want it.
    if (pX) memcpy(pX, blob.XCoordinate + 32, n);
    if (pY) memcpy(pY, blob.YCoordinate + 32, n);
    return 0;
}

uint32_t CSKF_HandlerImp::ExportPubKeyHandle(ECCPUBLICKEYBLOB* pBlob, uint32_t bIsSignKey) {
    if (!m_hContainer) {
        if (uint32_t rv = OpenContainer(0u); rv != 0) return rv;
    }
    if (!m_pSKF_ExportPublicKey || !pBlob) return SKFH_NO_DEVICE;
    const char* which = bIsSignKey ? "signcert" : "enccert";
    // The driver's flag selects the key pair of the container: 1 for signing, 0 for encryption.
    const int32_t flag = bIsSignKey ? 1 : 0;
    uint32_t size = 0;
    uint32_t rv;
    // The export takes two calls: this one passes no buffer and just learns the size, the next one
    // fetches the key.
    SKFH_CALL(rv, m_pSKF_ExportPublicKey,
              Args({{u"hContainer", Ptr(m_hContainer)}, {u"bSignFlag", Num(flag)}, {u"pbBlob", Ptr(nullptr)},
                    {u"pulBlobLen", Num(size)}}),
              m_hContainer, flag, nullptr, &size);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::ExportPubKeyHandle SKF_ExportPublicKey(m_hContainer=0x%X, bIsSignCert=%s, NULL, 0) "
                 "errorcode : %lu",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hContainer)), which, static_cast<unsigned long>(rv));
        return rv;
    }
    // At least one byte is allocated, so data() is a real address even if the driver reported a
    // size of 0. A null pointer would turn the second call into another size query.
    std::vector<uint8_t> buffer(size ? size : 1, 0);
    SKFH_CALL(rv, m_pSKF_ExportPublicKey,
              Args({{u"hContainer", Ptr(m_hContainer)}, {u"bSignFlag", Num(flag)}, {u"pbBlob", Ptr(buffer.data())},
                    {u"pulBlobLen", Num(size)}}),
              m_hContainer, flag, buffer.data(), &size);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::ExportPubKeyHandle SKF_ExportPublicKey(m_hContainer=0x%X, bIsSignCert=%s, pbPubKey, "
                 "ulSize=%lu) errorcode : %lu",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hContainer)), which,
                 static_cast<unsigned long>(size), static_cast<unsigned long>(rv));
    } else {
        // The driver's size is trusted only within the blob and the buffer.
        memcpy(pBlob, buffer.data(), std::min<size_t>({size, sizeof *pBlob, buffer.size()}));
    }
    // Set whatever the driver wrote, and on a failed second call too, so a blob with this length
    // is no sign of success; check the return value.
    pBlob->BitLen = 256;
    return rv;
}

// Signs the bytes as they are, with no hashing here; SCHHash makes the digest. The signature goes
// to m_Buffer and is fetched with GetBuffer.
uint32_t CSKF_HandlerImp::Sign(const uint8_t* pByteSrc, uint32_t dwSrcLen) {
    if (!m_hContainer) {
        if (uint32_t rv = OpenContainer(0u); rv != 0) return rv;
    }
    SKFH_LOG("CSKF_HandlerImp::Sign(pByteSrc=%s, dwSrcLen=%lu)", FormatBytesForLog(pByteSrc, dwSrcLen).c_str(),
             static_cast<unsigned long>(dwSrcLen));
    if (!m_pSKF_ECCSignData) {
        SKFH_LOG("CSKF_HandlerImp::Sign m_pSKF_ECCSignData == NULL");
        return SKFH_NO_DEVICE;
    }
    // The driver's function takes a non-const pointer, hence the cast.
    uint8_t* data = const_cast<uint8_t*>(pByteSrc);
    // SM2 signatures contain a fresh random number, so signing the same data again gives a
    // different r and s. Each of the two starts with a zero byte about once in 256 times, so
    // roughly one signing in 128 is repeated; the limit stops a driver that keeps returning such
    // values.
    for (int tries = 0; tries < kMaxSignTries; ++tries) {
        ECCSIGNATUREBLOB sig{};
        uint32_t rv;
        SKFH_CALL(rv, m_pSKF_ECCSignData,
                  Args({{u"hContainer", Ptr(m_hContainer)}, {u"pbData", Text(FormatBytesForLog(data, dwSrcLen).c_str())},
                        {u"ulDataLen", Num(dwSrcLen)}, {u"pSignature", Ptr(&sig)}}),
                  m_hContainer, data, dwSrcLen, &sig);
        // A driver error ends the loop at once; repeating is meant for leading zero bytes alone.
        if (rv != 0) {
            SKFH_LOG("CSKF_HandlerImp::Sign SKF_ECCSignData(m_hContainer=0x%X, pByteSrc=%s, dwSrcLen=%lu) errorcode : "
                     "%lu;SrcLen = %lu",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hContainer)),
                     FormatBytesForLog(pByteSrc, dwSrcLen).c_str(), static_cast<unsigned long>(dwSrcLen),
                     static_cast<unsigned long>(rv), static_cast<unsigned long>(dwSrcLen));
            return rv;
        }
        // r and s are handed out with 32 significant bytes each: a zero leading byte asks again.
        if (sig.r[32] == 0 || sig.s[32] == 0) continue;
        // Reached just for a signature that is accepted, so after a failed signing m_Buffer still
        // holds its earlier content. Check the return value before calling GetBuffer.
        uint8_t* out = m_Buffer.Alloc(64);
        if (!out) return SKFH_BAD_SIZE;
        // The result is r in bytes 0 to 31 and s in bytes 32 to 63, the plain layout that
        // VerifySign takes apart again.
        memcpy(out, sig.r + 32, 32);
        memcpy(out + 32, sig.s + 32, 32);
        return 0;
    }
    SKFH_LOG("CSKF_HandlerImp::Sign r or s began with a zero byte in %d signings", kMaxSignTries);
    return Caught(SKFH_SIGN_RETRIES, "CSKF_HandlerImp::Sign");
}

uint32_t CSKF_HandlerImp::VerifySign(const uint8_t* pSignature, uint32_t dwSignatureLen, const uint8_t* pSrcData,
                                     uint32_t dwSrcDataLen) {
    if (!m_hContainer) {
        if (uint32_t rv = OpenContainer(0u); rv != 0) return rv;
    }
    SKFH_LOG("CSKF_HandlerImp::VerifySign (pByteSignedData=%s, dwSignedDatalen=%lu,pSrcData=%s,dwSrcDataLen=%lu)",
             FormatBytesForLog(pSignature, dwSignatureLen).c_str(), static_cast<unsigned long>(dwSignatureLen),
             FormatBytesForLog(pSrcData, dwSrcDataLen).c_str(), static_cast<unsigned long>(dwSrcDataLen));
    if (!m_pSKF_ECCVerify || !m_HDevice) {
        SKFH_LOG("CSKF_HandlerImp::VerifySign m_pSKF_ECCVerify == NULL || m_HDevice==NULL");
        return SKFH_NO_DEVICE;
    }
    // Each half of r ‖ s must fit the 32 bytes of its value.
    const uint32_t half = dwSignatureLen / 2;
    // A length of 64 gives halves of 32 and passes; 66 gives 33 and is refused, as are 65 for
    // being odd and 0 for being empty.
    if (!pSignature || half == 0 || half > 32 || dwSignatureLen % 2) return SKFH_BAD_SIZE;
    // Without a cached public key, the signing key of the open container is exported and cached
    // for the following calls.
    if (m_PubKeyX.GetSize() == 0 || m_PubKeyY.GetSize() == 0) {
        uint8_t x[32], y[32];
        if (uint32_t rv = GetPublicKeyXY(x, 32, y, 32, 1); rv != 0) return rv;
        m_PubKeyX.Assign(x, 32);
        m_PubKeyY.Assign(y, 32);
    }
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    // Capped at 32 bytes, so a longer cached value can't overrun the coordinate fields.
    const uint32_t nx = std::min<uint32_t>(m_PubKeyX.GetSize(), 32), ny = std::min<uint32_t>(m_PubKeyY.GetSize(), 32);
    // Values are placed at the end of the 64-byte field, with zeros in front from the
    // initialisation: 32 bytes start at offset 32.
    memcpy(pub.XCoordinate + 64 - nx, m_PubKeyX.GetData(), nx);
    memcpy(pub.YCoordinate + 64 - ny, m_PubKeyY.GetData(), ny);
    ECCSIGNATUREBLOB sig{};
    // Shorter halves are right-aligned in the same way. With a signature of 60 bytes, half is 30
    // and r starts at offset 34.
    memcpy(sig.r + 64 - half, pSignature, half);
    memcpy(sig.s + 64 - half, pSignature + half, half);
    uint8_t* data = const_cast<uint8_t*>(pSrcData);
    uint32_t rv;
    // The check runs on the device with the key passed in the blob, not with the container's
    // handle. The data must be the same bytes that were given to Sign.
    SKFH_CALL(rv, m_pSKF_ECCVerify,
              Args({{u"hDev", Ptr(m_HDevice)}, {u"pECCPubKeyBlob", Text(FormatBytesForLog(
                                                                        reinterpret_cast<uint8_t*>(&pub), sizeof pub)
                                                                        .c_str())},
                    {u"pbData", Text(FormatBytesForLog(data, dwSrcDataLen).c_str())}, {u"ulDataLen", Num(dwSrcDataLen)},
                    {u"pSignature", Ptr(&sig)}}),
              m_HDevice, &pub, data, dwSrcDataLen, &sig);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::VerifySign SKF_ECCVerify(m_HDevice=0x%X, blobPubKey=%s, pSrcData=%s, "
                 "dwSrcDataLen=%lu, blobSignData) errorcode : %lu",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_HDevice)),
                 FormatBytesForLog(reinterpret_cast<uint8_t*>(&pub), sizeof pub).c_str(),
                 FormatBytesForLog(pSrcData, dwSrcDataLen).c_str(), static_cast<unsigned long>(dwSrcDataLen),
                 static_cast<unsigned long>(rv));
    }
    // Zero means that the signature matched. Other values are the driver's code, whether for a
    // mismatch or for a call that failed.
    return rv;
}

// ---- SM3 with the signer's identity, public-key access ----------------------------------------------

uint32_t CSKF_HandlerImp::GetPublicKeyXY(uint8_t* pX, uint32_t xLen, uint8_t* pY, uint32_t yLen,
                                         uint32_t bIsSignKey) {
    // The copies start at offset 32 of a 64-byte field, so more than 32 bytes would run past its
    // end. Lengths of outputs that are null don't matter.
    if ((pX && xLen > 32) || (pY && yLen > 32)) return SKFH_BAD_SIZE;
    ECCPUBLICKEYBLOB blob{};
    if (uint32_t rv = ExportPubKeyHandle(&blob, bIsSignKey); rv != 0) return rv;
    // Copying starts at the most significant byte, so a length of 16 yields the upper half of the
    // coordinate.
    if (pX) memcpy(pX, blob.XCoordinate + 32, xLen);
    if (pY) memcpy(pY, blob.YCoordinate + 32, yLen);
    return 0;
}

// Computes the SM2 message digest, SM3 over Z followed by the message, where Z binds the signer's
// identity, the curve and the public key. Kind 3 devices get it from the software SM3 and the rest
// from the driver. Both need an open device and the container's signing key.
uint32_t CSKF_HandlerImp::SCHHash(const uint8_t* pbSrc, uint32_t dwSize, uint8_t* pbHash, uint32_t* pdwHashLen) {
    if (!m_HDevice) {
        SKFH_LOG("CSKF_HandlerImp::SCHHash m_HDevice==NULL");
        return SKFH_NO_DEVICE;
    }
    SKFH_LOG("CSKF_HandlerImp::SCHHash (pbSrc=%s,dwSize=%lu)", FormatBytesForLog(pbSrc, dwSize).c_str(),
             static_cast<unsigned long>(dwSize));
    // Checked for kind 3 as well, although its software path doesn't call these functions.
    if (!m_pSKF_DigestInit || !m_pSKF_Digest || !m_pSKF_DigestUpdate || !m_pSKF_DigestFinal) {
        SKFH_LOG("CSKF_HandlerImp::SCHHash m_pSKF_DigestInit==NULL || m_pSKF_Digest==NULL || "
                 "m_pSKF_DigestUpdate==NULL || m_pSKF_DigestFinal==NULL");
        return SKFH_NO_APPLICATION;
    }
    // The digest is 32 bytes: a smaller buffer gets the size, nothing is copied.
    if (!pdwHashLen) return SKFH_BAD_SIZE;
    if (pbHash && *pdwHashLen < 32) {
        *pdwHashLen = 32;
        return SKFH_BAD_SIZE;
    }
    // One byte longer than the identity, so the copy still ends in a zero if it is read as a
    // string. The length passed on is 16.
    uint8_t id[17] = {};
    memcpy(id, kDefaultUserId, 16);
    ECCPUBLICKEYBLOB blob{};
    // Z depends on the signing key, so the export comes before the digest. It also opens a
    // container if none is open.
    if (uint32_t rv = ExportPubKeyHandle(&blob, 1); rv != 0) return rv;

    if (m_DevKind == 3) {
        uint8_t z[32];
        CSm3Soft sm3;
        // The identity's length in bits, high byte first: 16 bytes are 128 bits, which is 0x0080.
        const uint8_t entl[2] = {0x00, 0x80};
        // The order of these updates is fixed by the SM2 standard: length, identity, curve
        // parameters, then x and y of the public key. Another order gives another Z, and
        // signatures would no longer verify elsewhere.
        sm3.Update(entl, 2);
        sm3.Update(id, 16);
        sm3.Update(kCurve, sizeof kCurve);
        sm3.Update(blob.XCoordinate + 32, 32);
        sm3.Update(blob.YCoordinate + 32, 32);
        sm3.Final(z);
        // Holds Z and then the message, so 3 bytes of input make 35. The cast widens the sum,
        // which could otherwise wrap for a dwSize close to the 32-bit limit.
        std::vector<uint8_t> message(32 + static_cast<size_t>(dwSize));
        memcpy(message.data(), z, 32);
        if (dwSize && pbSrc) memcpy(message.data() + 32, pbSrc, dwSize);
        uint8_t e[32];
        // The same object starts a second digest here, so Final has to leave it ready for new
        // input.
        sm3.Update(message.data(), message.size());
        sm3.Final(e);
        // With a null pbHash the caller just learns the length of 32.
        if (pbHash) memcpy(pbHash, e, 32);
        *pdwHashLen = 32;
        return 0;
    }

    void* hash = nullptr;
    uint32_t rv;
    // Given the public key and the identity, the driver works out Z itself, so the message alone
    // is fed in below.
    SKFH_CALL(rv, m_pSKF_DigestInit,
              Args({{u"hDev", Ptr(m_HDevice)}, {u"ulAlgID", Num(SGD_SM3)},
                    {u"pPubKey", Text(FormatBytesForLog(reinterpret_cast<uint8_t*>(&blob), sizeof blob).c_str())},
                    {u"pucID", Text(kDefaultUserId)}, {u"ulIDLen", Num(16)}, {u"phHash", Ptr(&hash)}}),
              m_HDevice, SGD_SM3, &blob, id, 16, &hash);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::SCHHash SKF_DigestInit(m_HDevice=0x%X, SGD_SM3, stPubKey=%s, (BYTE*)pszID=%s, "
                 "strlen(pszID)=%lu, hHash) errorcode : %lu",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_HDevice)),
                 FormatBytesForLog(reinterpret_cast<uint8_t*>(&blob), sizeof blob).c_str(), kDefaultUserId, 16ul,
                 static_cast<unsigned long>(rv));
        return rv;
    }
    // Success without a handle leaves nothing to update or close, so it is reported as
    // unsupported.
    if (!hash) {
        SKFH_LOG("CSKF_HandlerImp::SCHHash hHash==NULL");
        return SKFH_NOT_SUPPORTED;
    }
    uint8_t* data = const_cast<uint8_t*>(pbSrc);
    SKFH_CALL(rv, m_pSKF_DigestUpdate,
              Args({{u"hHash", Ptr(hash)}, {u"pbData", Text(FormatBytesForLog(data, dwSize).c_str())},
                    {u"ulDataLen", Num(dwSize)}}),
              hash, data, dwSize);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::SCHHash SKF_DigestUpdate(hHash=0x%X, pbSrc=%s, dwSize=%lu) errorcode : %lu",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(hash)), FormatBytesForLog(data, dwSize).c_str(),
                 static_cast<unsigned long>(dwSize), static_cast<unsigned long>(rv));
    } else {
        // Runs after a successful update alone. The driver writes the digest and its length
        // straight into the caller's variables.
        SKFH_CALL(rv, m_pSKF_DigestFinal,
                  Args({{u"hHash", Ptr(hash)}, {u"pHashData", Ptr(pbHash)}, {u"pulHashLen", Num(*pdwHashLen)}}), hash,
                  pbHash, pdwHashLen);
        if (rv != 0) {
            SKFH_LOG("CSKF_HandlerImp::SCHHash SKF_DigestFinal(hHash=0x%X, pbHash=%s, pdwLen=%lu) errorcode : %lu",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(hash)), pbHash ? "pbHash" : "NULL",
                     static_cast<unsigned long>(*pdwHashLen), static_cast<unsigned long>(rv));
        }
    }
    // Both the good and the failed path end here, so the digest handle is released either way. The
    // result of closing isn't used, and rv keeps the code of the digest steps.
    if (m_pSKF_CloseHandle) m_pSKF_CloseHandle(hash);
    return rv;
}

uint32_t CSKF_HandlerImp::ExtVerifyWithSignKey(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    ECCPUBLICKEYBLOB blob{};
    // The reason for a failed export is folded into the single code SKFH_EXT_VERIFY_FAILED; the
    // details are in the log.
    if (ExportPubKeyHandle(&blob, 1) != 0) return SKFH_EXT_VERIFY_FAILED;
    if (!m_HDevice) return 0;
    // No driver function is bound here: without one the verification cannot be made.
    if (!m_pSKF_ExtVerifyWithKey) return SKFH_EXT_VERIFY_FAILED;
    // The four values go to the driver unread. A nonzero result becomes SKFH_EXT_VERIFY_FAILED, so
    // the driver's own code doesn't reach the caller.
    return m_pSKF_ExtVerifyWithKey(m_HDevice, &blob, a1, a2, a3, a4) ? SKFH_EXT_VERIFY_FAILED : 0;
}
