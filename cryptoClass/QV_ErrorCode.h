// Error codes of the crypto class library and their standard texts, in one place.
//
// Every object keeps the code of its last failure (0 after success) and, in most classes, a text.
// The library's own failures are negative codes from -6001 to -6071, kept in 32 bits (a getter
// that returns an unsigned 32-bit value returns their two's complement, -6002 = 0xFFFFE88E). A
// failed platform call keeps the platform's last-error value unchanged. The texts are GBK bytes:
// this header is only compiled with the system code page as execution character set.
//
// Classes add the texts they quote to the table below, next to their code; use these names
// instead of writing numbers or texts at the point of failure.
#pragma once

#include <cstdint>
#include <string>

// ---- Library codes --------------------------------------------------------------------------

// Data invalid (malformed or of the wrong kind), or a read or write of data failed.
inline constexpr std::uint32_t QVERR_DATA_INVALID = static_cast<std::uint32_t>(-6001);
// An argument is empty, null or invalid; an unsupported algorithm; an input file not openable.
inline constexpr std::uint32_t QVERR_PARAM = static_cast<std::uint32_t>(-6002);
// Base64 conversion failed.
inline constexpr std::uint32_t QVERR_BASE64 = static_cast<std::uint32_t>(-6003);
// The log file cannot be opened (error log writer).
inline constexpr std::uint32_t QVERR_LOG_OPEN = static_cast<std::uint32_t>(-6004);
// An exception was caught inside the operation, or the error record cannot be allocated.
inline constexpr std::uint32_t QVERR_EXCEPTION = static_cast<std::uint32_t>(-6013);
// Memory allocation failed.
inline constexpr std::uint32_t QVERR_MEMORY = static_cast<std::uint32_t>(-6021);
// Certificate not found or not selected.
inline constexpr std::uint32_t QVERR_CERT_NOT_FOUND = static_cast<std::uint32_t>(-6037);
// Object not initialised; certificate without a private key.
inline constexpr std::uint32_t QVERR_NOT_INITIALIZED = static_cast<std::uint32_t>(-6038);
// Certificate or CRL not yet valid.
inline constexpr std::uint32_t QVERR_NOT_YET_VALID = static_cast<std::uint32_t>(-6041);
// Certificate or CRL expired.
inline constexpr std::uint32_t QVERR_EXPIRED = static_cast<std::uint32_t>(-6042);
// Digest comparison failed.
inline constexpr std::uint32_t QVERR_HASH_MISMATCH = static_cast<std::uint32_t>(-6063);
// MAC comparison failed.
inline constexpr std::uint32_t QVERR_MAC_MISMATCH = static_cast<std::uint32_t>(-6067);
// Enveloping (encrypting) a message failed.
inline constexpr std::uint32_t QVERR_ENVELOPE = static_cast<std::uint32_t>(-6070);
// Opening (decrypting) an enveloped message failed.
inline constexpr std::uint32_t QVERR_OPEN_ENVELOPE = static_cast<std::uint32_t>(-6071);

// ---- Standard texts, by code ----------------------------------------------------------------

// -6001
inline constexpr const char QVTXT_KEY_DATA_INVALID[] = "导入密钥数据无效!";
inline constexpr const char QVTXT_OUTPUT_TOO_SMALL[] = "输出数据空间不足!";
inline constexpr const char QVTXT_NOT_CERT_PAIR[] = "不是一个双证书!";
inline constexpr const char QVTXT_WRITE_FILE_FAILED[] = "写文件失败!";
// -6002
inline constexpr const char QVTXT_PARAM_EMPTY[] = "输入参数为空!";
inline constexpr const char QVTXT_CERT_EMPTY[] = "输入证书对象为空!";
inline constexpr const char QVTXT_KEY_HANDLE_INVALID[] = "输入的密钥句柄无效!";
inline constexpr const char QVTXT_PROV_HANDLE_EMPTY[] = "输入提供者句柄为空!";
inline constexpr const char QVTXT_ALG_INVALID[] = "输入算法无效!";
inline constexpr const char QVTXT_ALG_PARAM_INVALID[] = "输入算法参数无效!";
inline constexpr const char QVTXT_ALG_PARAM_EMPTY[] = "输入算法参数为空!";
inline constexpr const char QVTXT_CERT_PARAM_EMPTY[] = "输入证书参数为空!";
inline constexpr const char QVTXT_PARAM_INVALID[] = "输入参数无效!";
// -6003
inline constexpr const char QVTXT_BASE64_FAILED[] = "str_BinToBase64() -> 数据转码失败!";
// -6013
inline constexpr const char QVTXT_EXCEPTION[] = "程序抛出异常";
inline constexpr const char QVTXT_OPEN_FILE_EXCEPTION[] = "打开文件出现异常!";
inline constexpr const char QVTXT_READ_FILE_EXCEPTION[] = "读文件出现异常!";
inline constexpr const char QVTXT_CREATE_DIR_EXCEPTION[] = "创建目录出现异常";
// -6021
inline constexpr const char QVTXT_ALLOC_FAILED[] = "分配内存失败";
inline constexpr const char QVTXT_ALLOC_FAILED_EXCL[] = "分配内存失败!";
inline constexpr const char QVTXT_OUT_OF_MEMORY[] = "内存不足";
inline constexpr const char QVTXT_ALLOC_FAILED_EN[] = "Memory allocation failed!";
// -6037
inline constexpr const char QVTXT_FIND_CERT_FAILED[] = "查找证书失败!";
inline constexpr const char QVTXT_CERT_NOT_FOUND[] = "没有找到证书!";
inline constexpr const char QVTXT_SELECT_CERT_FAILED[] = "选择证书失败!";
// -6038
inline constexpr const char QVTXT_CERT_NOT_INITIALIZED[] = "证书对象未初始化!";
inline constexpr const char QVTXT_CERT_NO_PRIVATE_KEY[] = "证书不包含私钥";
// -6041
inline constexpr const char QVTXT_CERT_NOT_YET_VALID[] = "证书还未生效!";
inline constexpr const char QVTXT_CRL_NOT_YET_VALID[] = "验证CRL有效期失败!  CRL未到使用期!";
// -6042
inline constexpr const char QVTXT_CERT_EXPIRED[] = "证书已经过期!";
inline constexpr const char QVTXT_CRL_EXPIRED[] = "验证CRL有效期失败!  CRL超期!";
// -6063
inline constexpr const char QVTXT_HASH_LENGTH_MISMATCH[] = "比较哈希文长度不一致!";
inline constexpr const char QVTXT_HASH_CONTENT_MISMATCH[] = "比较哈希文内容不一致!";
// -6067
inline constexpr const char QVTXT_MAC_LENGTH_MISMATCH[] = "比较Mac内容长度不一致!";
inline constexpr const char QVTXT_MAC_CONTENT_MISMATCH[] = "比较Mac内容不一致!";
// -6070, -6071
inline constexpr const char QVTXT_ENVELOPE_FAILED[] = "加密消息失败";
inline constexpr const char QVTXT_OPEN_ENVELOPE_FAILED[] = "解密消息失败";

// ---- PKCS#7 messages (CCryptMessage) ---------------------------------------------------------
// The signer's CSP refused the default signature PIN of the deliverable.
inline constexpr std::uint32_t QVERR_PIN_WRONG = 0x100001;
inline constexpr const char QVTXT_PIN_WRONG[] = "pin码错误";

// ---- Date and time (CQV_DateTime) -----------------------------------------------------------
// The parser reports field k (1 year .. 6 second) as code -k: "错误" when the field's separator is
// missing, "无效" when its value is out of range. An empty text is -6001.

inline constexpr std::uint32_t QVERR_DT_YEAR = static_cast<std::uint32_t>(-1);
inline constexpr std::uint32_t QVERR_DT_MONTH = static_cast<std::uint32_t>(-2);
inline constexpr std::uint32_t QVERR_DT_DAY = static_cast<std::uint32_t>(-3);
inline constexpr std::uint32_t QVERR_DT_HOUR = static_cast<std::uint32_t>(-4);
inline constexpr std::uint32_t QVERR_DT_MINUTE = static_cast<std::uint32_t>(-5);
inline constexpr std::uint32_t QVERR_DT_SECOND = static_cast<std::uint32_t>(-6);
// Null pointer given to a setter; a CTime or COleDateTime that cannot be broken down.
inline constexpr std::uint32_t QVERR_DT_NULL_OR_BREAKDOWN = static_cast<std::uint32_t>(-1);
// modifyTimeSubValue: year below 1000 / above 9999.
inline constexpr std::uint32_t QVERR_DT_YEAR_TOO_SMALL = static_cast<std::uint32_t>(-999);
inline constexpr std::uint32_t QVERR_DT_YEAR_TOO_LARGE = static_cast<std::uint32_t>(-10000);

inline constexpr const char QVTXT_DT_PARAM_EMPTY[] = "输入参数为空";
inline constexpr const char QVTXT_DT_YEAR_MISSING[] = "输入日期和时间中：年错误";
inline constexpr const char QVTXT_DT_YEAR_INVALID[] = "输入日期和时间中：年无效";
inline constexpr const char QVTXT_DT_MONTH_MISSING[] = "输入日期和时间中：月份错误";
inline constexpr const char QVTXT_DT_MONTH_INVALID[] = "输入日期和时间中：月份无效";
inline constexpr const char QVTXT_DT_DAY_MISSING[] = "输入日期和时间中：日错误";
inline constexpr const char QVTXT_DT_DAY_INVALID[] = "输入日期和时间中：日无效";
inline constexpr const char QVTXT_DT_HOUR_MISSING[] = "输入日期和时间中：小时错误";
inline constexpr const char QVTXT_DT_HOUR_INVALID[] = "输入日期和时间中：小时无效";
inline constexpr const char QVTXT_DT_MINUTE_MISSING[] = "输入日期和时间中：分钟错误";
inline constexpr const char QVTXT_DT_MINUTE_INVALID[] = "输入日期和时间中：分钟无效";
inline constexpr const char QVTXT_DT_SECOND_INVALID[] = "输入日期和时间中：秒钟无效";
inline constexpr const char QVTXT_DT_START_INVALID[] = "起始时间字符串无效";
inline constexpr const char QVTXT_DT_END_INVALID[] = "结束时间字符串无效";

// ---- Recording ------------------------------------------------------------------------------

// Records a failure in an object's inline error state (code, then text) and returns the code.
// For a failed platform call, read GetLastError() right after the call and pass it as the code,
// with QV_GetSystemErrorMessage(code) or the operation's standard text as the text.
inline std::uint32_t QV_SetError(std::uint32_t& code, std::string& text, std::uint32_t newCode,
                                 const char* newText) {
    code = newCode;
    if (newText != nullptr)
        text = newText;
    else
        text.clear();
    return newCode;
}

inline std::uint32_t QV_SetError(std::uint32_t& code, std::string& text, std::uint32_t newCode,
                                 const std::string& newText) {
    code = newCode;
    text = newText;
    return newCode;
}

// Clears an inline error state at the start of an operation.
inline void QV_ClearError(std::uint32_t& code, std::string& text) {
    code = 0;
    text.clear();
}

// The platform's message for a code, without the line end that the platform appends; empty when
// the platform has none. The code 88888888 stands for the calling thread's last error value.
std::string QV_GetSystemErrorMessage(std::uint32_t code);

// Asks the platform's message table for a code as is (no 88888888 rule). Returns false when the
// platform has no message; otherwise the text without its last two characters goes to *text.
bool QV_LookupSystemMessage(std::uint32_t code, std::string* text);

// Records a failed platform call in an inline error state: the thread's last error becomes the
// code (call this right after the failed call, before any other platform call), and the text is
// the standard text given, or the platform's message for the code when none is given.
std::uint32_t QV_SetPlatformError(std::uint32_t& code, std::string& text,
                                  const char* standardText = nullptr);

// Marker code of the GetSystemErrorMessage members: take the thread's last error instead.
inline constexpr std::uint32_t QV_USE_LAST_ERROR = 88888888;
