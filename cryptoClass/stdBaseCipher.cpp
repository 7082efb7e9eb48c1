/*
 * Keeps an error record and three heap buffers for derived ciphers, and does file and CSP work on
 * their behalf. The file and provider operations first clear the record, then report a failure
 * through SetError, which stores code and text and may echo them. File work is delegated to
 * stdfileio, whose step result is turned into a code and a message. ReadDataFromFile parks its
 * bytes in m_pbTemp, and GetFileLength frees that buffer too, so a returned pointer lasts only
 * until the next such call, FreeTemp, assignment or destruction.
 */
#include "cryptoClass/stdBaseCipher.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/stdFileStreamIo.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace {

constexpr char kOpenLengthFailed[] = "fopen(rb) -> 打开数据打开文件失败!";
constexpr char kOpenReadFailed[] = "fopen(rb) -> 读数据打开文件失败!";
constexpr char kOffsetPastEnd[] = "ReadDataFromFile() -> 读取位置超出文件长度!";
constexpr char kAllocFailed[] = "分配内存失败! ";
constexpr char kReadFailed[] = "fread() -> 读取文件失败!";
constexpr char kOpenWriteFailed[] = "打开文件失败!";
constexpr char kWriteException[] = "写文件出现异常!";
constexpr char kCertEmpty[] = "证书对象为空! ";
constexpr char kAcquireKeyFailed[] =
    "CryptAcquireCertificatePrivateKey() -> 获得证书提供者句柄失败!  可能该证书不包含私钥! ";
constexpr char kNameLengthFailed[] = "GetCertProviderName() -> 获得证书提供者名称长度失败! ";
constexpr char kNameFailed[] = "GetCertProviderName() -> 获得证书提供者名称失败! ";
constexpr char kProviderNameEmpty[] = "输入提供者名为空! ";
constexpr char kPinEmpty[] = "输入用户PIN码为空!";

// Copies (p, n) into a buffer of its own; false when it cannot be allocated.
bool CopyBuffer(unsigned char*& to, std::uint32_t& toLength, const unsigned char* from,
                std::uint32_t n)
{
    // The old buffer goes first, so after a failed allocation the target is a consistent null with
    // length 0.
    delete[] to;
    to = nullptr;
    toLength = 0;
    // A null source is a successful copy: the target simply stays null.
    if (from == nullptr)
        return true;
    // The extra zeroed byte keeps the copy zero-terminated. With n = 0 one byte is still
    // allocated, so an empty but non-null source gives a non-null copy.
    to = new (std::nothrow) unsigned char[std::size_t(n) + 1]();
    if (to == nullptr)
        return false;
    if (n)
        std::memcpy(to, from, n);
    toLength = n;
    return true;
}

}  // namespace

stdBaseCipher::stdBaseCipher()
    : m_dwErrorCode(0), m_pbTemp(nullptr), m_dwTempLen(0), m_pbMiWen(nullptr), m_dwMiWenLen(0),
      m_pbRetSource(nullptr), m_dwRetSourceLen(0), m_bPrintInfo(0)
{
}

// Delegating to the default constructor nulls the pointers first; the assignment deletes the old
// buffers and would otherwise free garbage.
stdBaseCipher::stdBaseCipher(const stdBaseCipher& other) : stdBaseCipher()
{
    *this = other;
}

stdBaseCipher& stdBaseCipher::operator=(const stdBaseCipher& other)
{
    // Without this test CopyBuffer would delete the source's own bytes before copying them.
    if (this == &other)
        return *this;
    m_dwErrorCode = other.m_dwErrorCode;
    m_strErrorMsg = other.m_strErrorMsg;
    m_bPrintInfo = other.m_bPrintInfo;
    // The chain stops at the first failed allocation, and the error just taken from the source is
    // then replaced by the memory error.
    if (!CopyBuffer(m_pbTemp, m_dwTempLen, other.m_pbTemp, other.m_dwTempLen) ||
        !CopyBuffer(m_pbMiWen, m_dwMiWenLen, other.m_pbMiWen, other.m_dwMiWenLen) ||
        !CopyBuffer(m_pbRetSource, m_dwRetSourceLen, other.m_pbRetSource, other.m_dwRetSourceLen))
        QV_SetError(m_dwErrorCode, m_strErrorMsg, QVERR_MEMORY, QVTXT_ALLOC_FAILED_EXCL);
    return *this;
}

stdBaseCipher::~stdBaseCipher()
{
    FreeTemp();
    FreeMiWenData();
    FreeRetSourceData();
}

void stdBaseCipher::SetIsPrintInfo(int flag) { m_bPrintInfo = flag; }

void stdBaseCipher::FreeTemp()
{
    // Deleting null does nothing, and resetting the pointer and length makes repeated calls
    // harmless. The same holds for the two functions below.
    delete[] m_pbTemp;
    m_pbTemp = nullptr;
    m_dwTempLen = 0;
}

void stdBaseCipher::FreeMiWenData()
{
    delete[] m_pbMiWen;
    m_pbMiWen = nullptr;
    m_dwMiWenLen = 0;
}

void stdBaseCipher::FreeRetSourceData()
{
    delete[] m_pbRetSource;
    m_pbRetSource = nullptr;
    m_dwRetSourceLen = 0;
}

std::uint32_t stdBaseCipher::GetErrorCode() { return m_dwErrorCode; }

std::string stdBaseCipher::GetErrorMsg() { return m_strErrorMsg; }

std::string stdBaseCipher::GetSystemErrorMessage(std::uint32_t code)
{
    return QV_GetSystemErrorMessage(code);
}

// The record is written in every case; only the echo depends on both the argument and the print
// flag. Returning the code lets callers record and return a failure in one statement.
std::uint32_t stdBaseCipher::SetError(std::uint32_t code, const std::string& text, bool echo)
{
    QV_SetError(m_dwErrorCode, m_strErrorMsg, code, text);
    if (echo && m_bPrintInfo)
        std::fprintf(stderr, "%s\n", text.c_str());
    return code;
}

// Null data prints empty brackets, though the given length still appears after them. Bytes 0A FF
// with the label "k" give "k:[0A FF ]" and then the length 2.
void stdBaseCipher::PrintHex(const char* label, const void* data, std::uint32_t length)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::printf("%s:[", label ? label : "");
    for (std::uint32_t i = 0; bytes != nullptr && i < length; ++i)
        std::printf("%02X ", bytes[i]);
    std::printf("], 数据长度:[%d]字节\n", static_cast<int>(length));
    std::fflush(stdout);
}

std::uint32_t stdBaseCipher::GetFileLength(char* path)
{
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    // Releases the bytes of an earlier ReadDataFromFile, so a caller must be done with them before
    // asking for a length.
    FreeTemp();
    try {
        stdfileio::File f(stdfileio::OpenForReading(path));
        if (!f) {
            // A length of 0 with the code: the code itself is no length.
            SetError(QVERR_PARAM, kOpenLengthFailed);
            return 0;
        }
        const long long size = stdfileio::EndPosition(f.get());
        if (size < 0) {
            // A failed position query shares the exception's code and text, and like it is not
            // echoed. Since 0 is also the length of an empty file, GetErrorCode tells the two
            // apart.
            SetError(QVERR_EXCEPTION, QVTXT_OPEN_FILE_EXCEPTION, false);
            return 0;
        }
        return static_cast<std::uint32_t>(size);
    } catch (...) {
        SetError(QVERR_EXCEPTION, QVTXT_OPEN_FILE_EXCEPTION, false);
        return 0;
    }
}

// The result belongs to this object and must not be deleted by the caller. On failure it is null;
// the out length is then set to 0 only for a failed allocation and otherwise left as it was, so
// test the pointer first.
unsigned char* stdBaseCipher::ReadDataFromFile(std::uint32_t* outLength, char* path,
                                               std::uint32_t offset, std::uint32_t count)
{
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    FreeTemp();
    try {
        std::unique_ptr<unsigned char[]> buffer;
        std::uint32_t read = 0;
        switch (stdfileio::ReadRange(path, offset, count, UINT32_MAX, buffer, read)) {
        case stdfileio::ReadStep::Done:
            break;
        case stdfileio::ReadStep::Open:
            SetError(QVERR_PARAM, kOpenReadFailed);
            return nullptr;
        case stdfileio::ReadStep::Offset:
            SetError(QVERR_PARAM, kOffsetPastEnd);
            return nullptr;
        case stdfileio::ReadStep::Alloc:
            if (outLength != nullptr)
                *outLength = 0;
            SetError(QVERR_MEMORY, kAllocFailed);
            return nullptr;
        case stdfileio::ReadStep::Read:
            SetError(QVERR_PARAM, kReadFailed);
            return nullptr;
        }
        // Ownership passes from the smart pointer to the member only after a complete read;
        // FreeTemp later releases it with the matching delete[].
        m_pbTemp = buffer.release();
        m_dwTempLen = read;
        if (outLength != nullptr)
            *outLength = m_dwTempLen;
        return m_pbTemp;
    } catch (...) {
        SetError(QVERR_EXCEPTION, QVTXT_READ_FILE_EXCEPTION, false);
        return nullptr;
    }
}

// The temporary buffer is left alone here, so bytes returned by ReadDataFromFile can be passed
// straight in.
std::int32_t stdBaseCipher::WriteDataToFile(char* path, unsigned char* data, std::uint32_t length,
                                            int append)
{
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    try {
        // Null data is accepted with length 0, which allows an empty file to be written.
        if (data == nullptr && length != 0)
            return static_cast<std::int32_t>(SetError(QVERR_PARAM, QVTXT_PARAM_EMPTY));
        switch (stdfileio::WriteAll(path, data, length, append != 0)) {
        case stdfileio::WriteStep::Done:
            return 0;
        case stdfileio::WriteStep::Open:
            // The code is stored unsigned as 0xFFFFFFFF and returned signed as -1.
            return static_cast<std::int32_t>(SetError(static_cast<std::uint32_t>(-1), kOpenWriteFailed));
        case stdfileio::WriteStep::Write:
            break;
        }
        return static_cast<std::int32_t>(SetError(QVERR_DATA_INVALID, QVTXT_WRITE_FILE_FAILED));
    } catch (...) {
        return static_cast<std::int32_t>(SetError(QVERR_EXCEPTION, kWriteException, false));
    }
}

std::string stdBaseCipher::GetCertProviderName(const _CERT_CONTEXT* certificate)
{
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (certificate == nullptr) {
        SetError(QVERR_PARAM, kCertEmpty);
        return std::string();
    }
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    // callerFree reports whether the handle is ours to release; it has to be kept until the end of
    // the function.
    if (!CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &prov, &keySpec, &callerFree)) {
        SetError(GetLastError(), kAcquireKeyFailed);
        return std::string();
    }
    std::string name;
    DWORD length = 0;
    // The first call passes no buffer and only asks for the size; the second fetches the name into
    // a buffer of that size.
    if (!CryptGetProvParam(prov, PP_NAME, nullptr, &length, 0)) {
        SetError(GetLastError(), kNameLengthFailed);
    } else {
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[std::size_t(length) + 1]());
        if (!buffer) {
            SetError(QVERR_MEMORY, QVTXT_ALLOC_FAILED_EXCL);
        } else if (!CryptGetProvParam(prov, PP_NAME, buffer.get(), &length, 0)) {
            SetError(GetLastError(), kNameFailed);
        } else {
            // The reported length may count the terminating zero, so the text is cut at the first
            // zero and never read beyond length.
            name.assign(reinterpret_cast<const char*>(buffer.get()), strnlen(reinterpret_cast<const char*>(buffer.get()), length));
        }
    }
    // Reached after success and after the failures above alike. A handle that is not ours must
    // stay open, as others may still use it.
    if (callerFree)
        CryptReleaseContext(prov, 0);
    return name;
}

std::int32_t stdBaseCipher::SetProviderPin(char* providerName, char* pin, std::uint32_t keySpec)
{
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    if (providerName == nullptr || providerName[0] == '\0')
        return static_cast<std::int32_t>(SetError(QVERR_PARAM, kProviderNameEmpty));
    if (pin == nullptr || pin[0] == '\0')
        return static_cast<std::int32_t>(SetError(QVERR_PARAM, kPinEmpty));
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, providerName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        // The code is saved at once, because later calls may change the thread's last error.
        const DWORD code = GetLastError();
        return static_cast<std::int32_t>(SetError(code, GetSystemErrorMessage(code)));
    }
    // The platform's software providers keep no PIN: nothing is set for them.
    static const char* const kSoftwareProviders[] = {
        "Microsoft Enhanced Cryptographic Provider v1.0",
        "Microsoft Base Cryptographic Provider v1.0",
        "Microsoft Strong Cryptographic Provider",
    };
    // The match is exact and case-sensitive; a name that differs in any character is treated as a
    // provider that takes a PIN.
    bool software = false;
    for (const char* name : kSoftwareProviders)
        software = software || std::strcmp(providerName, name) == 0;
    if (!software) {
        const DWORD param = keySpec == AT_KEYEXCHANGE ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN;
        if (!CryptSetProvParam(prov, param, reinterpret_cast<const BYTE*>(pin), 0)) {
            const DWORD code = GetLastError();
            // No return here: the context still has to be released below, and the recorded code is
            // returned afterwards.
            SetError(code, GetSystemErrorMessage(code));
        }
    }
    CryptReleaseContext(prov, 0);
    // Still 0 from the clearing at the top unless setting the PIN failed.
    return static_cast<std::int32_t>(m_dwErrorCode);
}
