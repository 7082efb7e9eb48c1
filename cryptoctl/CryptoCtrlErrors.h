// Codes and texts that the crypto engine leaves in its error record, in one place. The codes are
// the crypto class library's (cryptoClass/QV_ErrorCode.h) and a few of the engine's own; the
// texts are GBK bytes (this header is compiled with the system code page).
#pragma once

#include "cryptoClass/QV_ErrorCode.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cryptoctl {

// A text made from one of the formats below (printf rules, GBK bytes pass through unchanged).
[[gnu::format(printf, 1, 2)]] inline std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return text;
}

// Codes as the engine returns them (signed 32 bits).
inline constexpr std::int32_t kParam = static_cast<std::int32_t>(QVERR_PARAM);                    // -6002
inline constexpr std::int32_t kDataInvalid = static_cast<std::int32_t>(QVERR_DATA_INVALID);       // -6001
inline constexpr std::int32_t kBase64 = static_cast<std::int32_t>(QVERR_BASE64);                  // -6003
inline constexpr std::int32_t kException = static_cast<std::int32_t>(QVERR_EXCEPTION);           // -6013
inline constexpr std::int32_t kMemory = static_cast<std::int32_t>(QVERR_MEMORY);                  // -6021
inline constexpr std::int32_t kCertNotFound = static_cast<std::int32_t>(QVERR_CERT_NOT_FOUND);    // -6037
inline constexpr std::int32_t kNotInitialized = static_cast<std::int32_t>(QVERR_NOT_INITIALIZED); // -6038
inline constexpr std::int32_t kExpired = static_cast<std::int32_t>(QVERR_EXPIRED);               // -6042
inline constexpr std::int32_t kHashMismatch = static_cast<std::int32_t>(QVERR_HASH_MISMATCH);    // -6063
// The engine's own: an overwrite the user refused (-6005).
inline constexpr std::int32_t kWriteRefused = -6005;
// The engine's own: a PIN refused without a count of tries (-6007) and no trusted root (-6046).
inline constexpr std::int32_t kPinRefused = -6007;
inline constexpr std::int32_t kRootNotTrusted = -6046;
// The control has no engine (-6075).
inline constexpr std::int32_t kNoCipherObjects = -6075;
// The selection dialog was cancelled.
inline constexpr std::int32_t kNotSelected = 1;
// Look-ups by serial number or DN: the certificate (-1) or its partner (-2) is missing.
inline constexpr std::int32_t kFirstNotFound = -1;
inline constexpr std::int32_t kPartnerNotFound = -2;

// -6075
inline constexpr const char kTxtNoCipherObjects[] = "密码类无效";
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


// ---- Root and validity checks, the expiry reminder ------------------------------------------------
// -6002
inline constexpr const char kTxtCertEmpty[] = "输入证书为空!";
inline constexpr const char kTxtRootListEmpty[] = "输入根证书列表为空!";
inline constexpr const char kTxtCertObjectEmpty[] = "输入证书对象为空";
inline constexpr const char kTxtCertObjectNone[] = "证书对象为空";
// -6046, with the subject's CN; the box says the same after "特别提示: ".
inline constexpr const char kFmtRootFailed[] =
    "当前用户证书 - [%s], 验证证书根失败! 请确定用户操作系统根证书区已经安装VivevuVA公钥根证书 或者 是否为VivevuVA颁发。";
inline constexpr const char kFmtRootFailedBox[] =
    "特别提示: 当前用户证书 - [%s], 验证证书根失败! \r\n\r\n请确定用户操作系统根证书区已经安装VivevuVA公钥根证书 或者 是否为VivevuVA颁发。";
// -6042, with the time text and the CN; by key usage: signing, encryption, other.
inline constexpr const char* const kFmtExpired[3] = {
    "当前系统时间-[%s], [%s] 签名证书已经过期，请重新选择有效的证书!",
    "当前系统时间-[%s], [%s] 加密证书已经过期，请重新选择有效的证书!",
    "当前系统时间-[%s], [%s] 证书已经过期，请重新选择有效的证书!",
};
inline constexpr const char* const kFmtExpiredBox[3] = {
    "特别提示: 当前系统时间-[%s]\r\n\r\n[%s] 签名证书已经过期，请重新选择有效的证书!",
    "特别提示: 当前系统时间-[%s]\r\n\r\n[%s] 加密证书已经过期，请重新选择有效的证书!",
    "特别提示: 当前系统时间-[%s]\r\n\r\n[%s] 证书已经过期，请重新选择有效的证书!",
};
// The reminder, followed by the authority's web address: days left, due today, days past.
inline constexpr const char kFmtReminderDays[] =
    "特别提示: 当前系统时间-[%s]\r\n\r\n证书 - [%s] 即将在 %d 天后到期，\r\n\r\n为了不影响您的正常使用，"
    "\r\n请尽快与VivevuVA联系，办理证书延期手续。\r\n\r\nVivevuVA网址：";
inline constexpr const char kFmtReminderToday[] =
    "特别提示: 当前系统时间-[%s]\r\n\r\n证书 - [%s] 已经到期，\r\n\r\n为了不影响您的正常使用，"
    "\r\n请尽快与VivevuVA联系，办理证书延期手续。\r\n\r\nVivevuVA网址：";
inline constexpr const char kFmtReminderPast[] =
    "特别提示: 当前系统时间-[%s]\r\n\r\n证书 - [%s] 已经过期 (%d) 天，\r\n\r\n为了不影响您的正常使用，"
    "\r\n请尽快与VivevuVA联系，办理证书延期手续。\r\n\r\nVivevuVA网址：";
inline constexpr const char kTxtBoxCaption[] = "VivevuVA控件提示窗口";
inline constexpr const char kTxtOkButton[] = "确定";
inline constexpr const char kTxtSignCertButton[] = "签名证书";
inline constexpr const char kTxtEncCertButton[] = "加密证书";
inline constexpr const char kTxtViewCertButton[] = "查看证书";
inline constexpr const char kTxtNoCertToView[] = "输入的数字证书为空，无法查看";

// ---- PIN of the key's provider ----------------------------------------------------------------------
inline constexpr const char kTxtPinEmpty[] = "输入PIN码为空";
inline constexpr const char kTxtProviderPropertyFailed[] = "获得证书提供者属性失败!";
inline constexpr const char kTxtNoPrivateKeyMaybe[] = "该证书可能不包含私钥!";
inline constexpr const char kFmtPinTriesLeft[] = "验证PIN码失败!  用户还可以再试 [%d] 次.";
inline constexpr const char kFmtPinLocked[] = "验证PIN码失败!  错误代码=%d(0x%X), 用户PIN码已经锁死, 请解锁后再使用.";
inline constexpr const char kFmtPinFailed[] = "验证PIN码失败!  错误代码=%d(0x%X)";
inline constexpr const char kFmtPinParamUnknown[] = "验证错误, 此参数不识别!  错误代码=%d(0x%X)";

// ---- Recipients and list texts ----------------------------------------------------------------------
inline constexpr const char kTxtBase64DecodeFailed[] = "数据转码失败";
inline constexpr const char kTxtCreateCertObjectFailed[] = "创建证书对象失败";
inline constexpr const char kTxtEncCertBase64Failed[] = "加密证书数据转码失败";
inline constexpr const char kTxtEncCertCreateFailed[] = "建立加密证书对象失败";
inline constexpr const char kTxtRsaEncCertCreateFailed[] = "建立RSA加密证书对象失败";
inline constexpr const char kTxtStoreNameEmpty[] = "输入证书库名称为空";
inline constexpr const char kTxtOpenStoreFailed[] = "CertOpenSystemStore()失败";
inline constexpr const char kTxtListIndexInvalid[] = "输入要返回的证书索引号无效";

// ---- Files -------------------------------------------------------------------------------------------
inline constexpr const char kTxtFileNameEmpty[] = "输入文件名为空";
inline constexpr const char kTxtReadFileFailed[] = "读取文件数据失败";
// The overwrite question: the text (with the path), its caption and its two buttons.
inline constexpr const char kFmtOverwriteQuestion[] = "%s\n\n文件已经存在.\n替换现有的文件吗?\n";
inline constexpr const char kTxtOverwriteCaption[] = "警告";
inline constexpr const char kTxtOverwriteButtons[] = "覆写\n不覆写";
// -6005
inline constexpr const char kTxtWriteRefused[] = "不允许写文件操作";
// The writer's failures, with the file stream's codes and texts: -6002 the file cannot be created
// or opened for writing, -6001 its bytes cannot be written, -6002 no bytes to write.
inline constexpr const char kTxtCreateOpenFailed[] = "创建方式打开文件失败";
inline constexpr const char kTxtWriteFailed[] = "写入文件数据失败";
inline constexpr const char kTxtWriteDataEmpty[] = "输入数据为空";
// -6003, the Base64 file converters.
inline constexpr const char kTxtBinToBase64Failed[] = "二进制转成BASE64编码失败";
inline constexpr const char kTxtBase64ToBinFailed[] = "BASE64编码转成二进制编码失败";

// ---- Hashes, raw signatures and signed messages -----------------------------------------------------
// -6002
inline constexpr const char kTxtDigestAlgoInvalid[] = "输入摘要算法无效";
inline constexpr const char kTxtSignAlgoInvalid[] = "输入签名算法无效";
inline constexpr const char kTxtAlgoParamEmpty[] = "输入算法参数为空!";
// -6003
inline constexpr const char kTxtInputDecodeFailed[] = "输入数据转码失败!";
inline constexpr const char kTxtOutputEncodeFailed[] = "输出数据转码失败!";
inline constexpr const char kTxtDataDecodeFailed[] = "数据转码失败!";
inline constexpr const char kTxtDigestDecodeFailed[] = "摘要数据转码失败!";
inline constexpr const char kTxtSignatureDecodeFailed[] = "签名数据转码失败";
inline constexpr const char kTxtMessageDecodeFailed[] = "BASE64数据转码失败";
// -6063
inline constexpr const char kTxtHashLengthDiffers[] = "比较哈希文长度不一致";
inline constexpr const char kTxtHashBytesDiffer[] = "比较哈希文内容不一致";

// ---- Symmetric keys and raw RSA ---------------------------------------------------------------------
// The key object is missing or holds no key (-6032); the cipher object is missing (-6073).
inline constexpr std::int32_t kKeyNotInitialized = -6032;
inline constexpr std::int32_t kNoSymCipher = -6073;
inline constexpr const char kTxtKeyNotInitialized[] = "密钥未初始化";
inline constexpr const char kTxtNoSymCipher[] = "对称密码类未初始化";
inline constexpr const char kTxtSymKeyNotReady[] = "对称密钥尚未初始化";
// -6002
inline constexpr const char kTxtSymKeyNotMade[] = "还没有初始化对称密钥";
inline constexpr const char kTxtCipherAlgoEmpty[] = "输入加解密算法参数为空";
inline constexpr const char kTxtCipherAlgoInvalid[] = "输入加解密算法无效";
inline constexpr const char kTxtKeyBlobInvalid[] = "输入密钥数据无效";
// The file methods' read failures, with the code the reader left.
inline constexpr const char kTxtReadSourceFileFailed[] = "读取原文文件数据失败";
inline constexpr const char kTxtReadCipherFileFailed[] = "读取密文文件数据失败";

}  // namespace cryptoctl
