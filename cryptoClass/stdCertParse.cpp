// stdCert::CertParse: the text report of a certificate, built from the field reader's getters and
// the object's extension table. Lines end with CR LF and are built without a length bound.
// stdCert::CertInfoParse: the subject, serial number and issuer of one certificate or of a list,
// as one text with fixed keys and separators that pages split again.
#include "cryptoClass/stdCert.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// printf-style formatting into a string of whatever length the values need.
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The arguments are walked twice, once to measure and once to print. A va_list that vsnprintf
    // has consumed cannot be used again, so the measuring pass gets its own copy.
    va_list copy;
    va_copy(copy, args);
    // With a null buffer of size 0, vsnprintf writes nothing and returns the length without the
    // terminating zero. A negative result means a formatting error and, like 0, leaves the
    // returned string empty.
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // The extra byte holds the terminating zero that vsnprintf writes. For "[v%d]" with 3, n
        // is 4 and the buffer has 5 bytes, of which the first 4 go into the string.
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        vsnprintf(buffer.data(), buffer.size(), format, args);
        out.assign(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

}  // namespace

// Returns the report and leaves the same text in m_strResult. The member is cleared before the
// null check, so a refused call leaves no earlier report behind.
std::string stdCert::CertParse(const CERT_CONTEXT* cert) {
    Reset();
    m_strResult.clear();
    if (cert == nullptr) {
        Fail(static_cast<std::int32_t>(QVERR_PARAM), "输入证书对象为空!");
        return std::string();
    }
    std::string report;
    report += Format("证书版本=[v%d]\r\n", static_cast<int>(GetVersion(cert)));
    report += Format("证书序列号=[%s]\r\n", GetCertSN(cert).c_str());
    report += Format("证书主题=[%s]\r\n", GetCertSubject(cert).c_str());
    // The OID is the one for SHA-1, so the hash on this line is a SHA-1 value.
    report += Format("证书主题哈希值=[%s]\r\n",
                     GetCertSubjectHash(cert, const_cast<char*>("1.3.14.3.2.26"), 0).c_str());
    report += Format("证书颁发者=[%s]\r\n", GetCertIssuer(cert).c_str());
    report += Format("证书起始日期=[%s]\r\n", GetCertBeginValidityTime(cert).c_str());
    report += Format("证书终止日期=[%s]\r\n", GetCertEndValidityTime(cert).c_str());
    report += Format("证书有效期=[%d]天, ", static_cast<int>(GetCertTimeCount(cert, 0)));
    report += Format("证书剩余时间=[%d]天\r\n", static_cast<int>(GetCertTimeDiffer(cert, 0)));
    const std::string usageName = GetCertKeyUsageStr(cert);
    report += Format("证书密钥用法=[%s](%d)\r\n", usageName.c_str(), static_cast<int>(GetCertKeyUsageInt(cert)));
    const std::string key = GetCertPublicKey(cert);
    // The key comes as text with two hex digits per byte, so half the text length is the byte
    // count: 280 characters are reported as 140.
    report += Format("证书主题公钥=[%s], 长度=[%d]字节\r\n", key.c_str(), static_cast<int>(key.size() / 2));
    report += Format("证书颁发者UID=[%s]\r\n", GetCertIssuerUID(cert).c_str());
    report += Format("证书主题UID  =[%s]\r\n", GetCertSubjectUID(cert).c_str());
    report += "--- 证书主题解析 ---\r\n";
    // Each format holds exactly one %s for the value beside it. A new entry must keep to that,
    // because the loop passes the format on with a single argument.
    const std::pair<const char*, std::string> items[] = {
        {"\t主题CN=[%s]\r\n", GetCertSubject_CN(cert)}, {"\t主题OUa=[%s]\r\n", GetCertSubject_OUa(cert)},
        {"\t主题OUi=[%s]\r\n", GetCertSubject_OUi(cert)}, {"\t主题OU=[%s]\r\n", GetCertSubject_OU(cert)},
        {"\t主题O=[%s]\r\n", GetCertSubject_O(cert)},   {"\t主题L=[%s]\r\n", GetCertSubject_L(cert)},
        {"\t主题S=[%s]\r\n", GetCertSubject_S(cert)},   {"\t主题C=[%s]\r\n", GetCertSubject_C(cert)},
        {"\t主题E=[%s]\r\n", GetCertSubject_E(cert)}};
    // A subject part that is missing gets no line at all, unlike the fixed lines above, which
    // print empty brackets.
    for (const auto& [format, value] : items)
        if (!value.empty()) report += Format(format, value.c_str());
    unsigned long unused = 0;
    const char* provider = GetCertProviderParam(cert, &unused, 4);
    // The text is copied before the next GetCertProviderParam call, so the report does not depend
    // on the first pointer outliving it. A null pointer has to be replaced because std::string
    // cannot be built from one.
    const std::string providerText = provider ? provider : "(null)";
    const char* container = GetCertProviderParam(cert, &unused, 6);
    const std::string containerText = container ? container : "(null)";
    report += Format("证书提供者=[%s]\r\n", providerText.c_str());
    report += Format("证书容器=[%s]\r\n", containerText.c_str());
    report += IsHavePrivateKey(cert) ? "包含私钥" : "不含私钥";
    report += IsHaveDoubleCert(cert, nullptr) ? ", 是双证书\r\n" : ", 不是双证书\r\n";
    const unsigned long count = m_pCertExt->GetCertExtCount(cert);
    report += Format("证书扩展域总数=[%d]\r\n", static_cast<int>(count));
    // Lookup counts from 0 while the printed number counts from 1. The key found for an index is
    // then used to fetch its value.
    for (unsigned long i = 0; i < count; ++i) {
        const std::string extKey = m_pCertExt->GetCertExtKey(cert, static_cast<int>(i));
        const std::string extValue = m_pCertExt->GetCertExtValue(cert, extKey);
        report += Format("\t扩展域(%d) -> [%s]=[%s]\r\n", static_cast<int>(i + 1), extKey.c_str(), extValue.c_str());
    }
    m_strResult = report;
    return report;
}

// With the separator "||" the result reads "DN==subject||SN==serial||ISSUER==issuer". A page that
// splits it depends on these keys and on their order.
std::string stdCert::CertInfoParse(const CERT_CONTEXT* cert, char* separator) {
    Reset();
    m_strResult.clear();
    if (cert == nullptr) {
        Fail(static_cast<std::int32_t>(QVERR_PARAM), QVTXT_CERT_EMPTY);
        return std::string();
    }
    // A null separator counts as an empty one, and the three parts then follow each other
    // directly.
    const std::string sep = separator != nullptr ? separator : "";
    std::string text = "DN==" + GetCertSubject(cert) + sep;
    text += "SN==" + GetCertSN(cert) + sep;
    text += "ISSUER==" + GetCertIssuer(cert);
    m_strResult = text;
    return text;
}

// The separator argument is ignored: fields are joined by "||" and certificates by "&&", so two
// certificates give "DN==..||SN==..||ISSUER==..&&DN==..||SN==..||ISSUER==..".
std::string stdCert::CertInfoParse(stdCertCollection* certs, char* /*separator*/) {
    Reset();
    if (certs == nullptr || certs->Count() <= 0) {
        Fail(static_cast<std::int32_t>(QVERR_PARAM), "输入证书集合为空!");
        return std::string();
    }
    std::string list;
    const long count = certs->Count();
    for (long i = 0; i < count; ++i) {
        list += CertInfoParse(certs->GetItem(i), const_cast<char*>("||"));
        // The joint goes between entries, so the text does not end in "&&" and splitting yields as
        // many pieces as the collection has items.
        if (i + 1 < count) list += "&&";
    }
    // Each inner call has overwritten m_strResult with its own certificate, so the joined list
    // must be stored after the loop.
    m_strResult = list;
    return list;
}
