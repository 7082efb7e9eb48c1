// Codes and texts that the crypto engine leaves in its error record, in one place. The codes are
// the crypto class library's (cryptoClass/QV_ErrorCode.h) and a few of the engine's own; the
// texts are GBK bytes (this header is compiled with the system code page).
#pragma once

#include "cryptoClass/QV_ErrorCode.h"

#include <cstdint>

namespace cryptoctl {

// Codes as the engine returns them (signed 32 bits).
inline constexpr std::int32_t kParam = static_cast<std::int32_t>(QVERR_PARAM);                    // -6002
inline constexpr std::int32_t kDataInvalid = static_cast<std::int32_t>(QVERR_DATA_INVALID);       // -6001
inline constexpr std::int32_t kBase64 = static_cast<std::int32_t>(QVERR_BASE64);                  // -6003
inline constexpr std::int32_t kException = static_cast<std::int32_t>(QVERR_EXCEPTION);           // -6013
inline constexpr std::int32_t kMemory = static_cast<std::int32_t>(QVERR_MEMORY);                  // -6021
inline constexpr std::int32_t kCertNotFound = static_cast<std::int32_t>(QVERR_CERT_NOT_FOUND);    // -6037
inline constexpr std::int32_t kNotInitialized = static_cast<std::int32_t>(QVERR_NOT_INITIALIZED); // -6038
// The selection dialog was cancelled.
inline constexpr std::int32_t kNotSelected = 1;
// Look-ups by serial number or DN: the certificate (-1) or its partner (-2) is missing.
inline constexpr std::int32_t kFirstNotFound = -1;
inline constexpr std::int32_t kPartnerNotFound = -2;

// -6002
inline constexpr const char kTxtParam[] = "参数错误";
inline constexpr const char kTxtIndexOutOfRange[] = "输入证书索引值不在有效范围内";
// -6038
inline constexpr const char kTxtCertNotInitialized[] = "证书未初始化";
// 1
inline constexpr const char kTxtNotSelected[] = "没有选择证书";
// -6037
inline constexpr const char kTxtNoPartner[] = "枚举第二个证书失败";
inline constexpr const char kTxtNoPrivateKey[] = "提示:所选证书不含私钥, 证书无效";
inline constexpr const char kTxtSelectFailed[] = "选择证书失败";
inline constexpr const char kTxtWantedNotFound[] = "没有找到想要的证书";
// Pair enumeration failed without a text of its own.
inline constexpr const char kTxtEnumDoubleCertFailed[] = "objCert.EnumDoubleCert()失败";
// -1, -2
inline constexpr const char kTxtSubjectNotFound[] = "没有找到指定证书DN";
inline constexpr const char kTxtSignNotFound[] = "没有找到有密钥用法的签名证书";
inline constexpr const char kTxtEncNotFound[] = "没有找到有密钥用法的加密证书";
inline constexpr const char kTxtNoUsageNotFound[] = "没有找到无密钥用法的证书";
// System codes.
inline constexpr const char kTxtCreateCertFailed[] = "创建证书上下文失败";
inline constexpr const char kTxtCertHasNoKey[] = "该证书不包含私钥";
inline constexpr const char kTxtCnLengthFailed[] = "获得证书CN长度失败";
inline constexpr const char kTxtCnFailed[] = "获得证书CN失败";
inline constexpr const char kTxtSubjectLengthFailed[] = "获得证书主题长度失败";
inline constexpr const char kTxtSubjectFailed[] = "获得证书主题解码失败";
inline constexpr const char kTxtIssuerLengthFailed[] = "获得颁发者长度失败";
inline constexpr const char kTxtIssuerFailed[] = "获得颁发者解码失败";
// -6001: an extension value whose DER header does not fit its bytes.
inline constexpr const char kTxtExtensionInvalid[] = "证书扩展域数据格式错误";
// Key-usage text not available.
inline constexpr const char kTxtKeyUsageFailed[] = "获得证书密钥用法失败";
// -6021, -6003, -6013
inline constexpr const char kTxtOutOfMemory[] = "内存不足";
inline constexpr const char kTxtBase64Failed[] = "Base64转码失败";
inline constexpr const char kTxtException[] = "程序抛出异常";

}  // namespace cryptoctl
