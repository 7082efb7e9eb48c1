// Util: the page's text and data helpers — Base64 of byte arrays, SM3 digests, the 70-byte form of
// an SM2 signature, three URL encodings, and seals, seal signatures and time-stamp tokens read out
// as JSON. Stateless; every method returns S_OK and shows failures in its text.
#include <windows.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "KeyCtlTypeLib.h"
#include "SM2Store.h"
#include "TimeStampInterface.h"
#include "keyctl/SM2Verify.h"
#include "keyctl/SM3.h"
#include "sealcodec/C_QOR_Seal.h"
#include "sealcodec/C_QOR_SealSign.h"
#include "tokenapi/keyaccess/HttpClient.h"

namespace keyctl {

namespace {

// MakeDerFmt reads no more of its argument than this.
constexpr size_t kDerFmtInputMax = 255;
// The buffers the time-stamp fields are read into.
constexpr int kTsCertBuffer = 4096;
constexpr int kTsHashBuffer = 1024;
constexpr int kTsTimeBuffer = 4096;
constexpr int kTsSerialBuffer = 1024;

// A null BSTR reads as an empty text, so the methods below pass their text arguments on without a
// null check.
std::string Ansi(BSTR text) { return text != nullptr ? vort::com::AnsiFromBstr(text) : std::string(); }

// The data pointer of an empty vector may be null; such input gives an empty text without reaching
// the encoder.
std::string Base64Of(const unsigned char* data, size_t length) {
    std::string text;
    if (data != nullptr && length > 0) EncodeBase64Text(data, static_cast<long>(length), text);
    return text;
}
std::string Base64Of(const buffer_struct& b) {
    return b.data != nullptr && b.len > 0 ? Base64Of(b.data, static_cast<size_t>(b.len)) : std::string();
}
// Copies by length and does not look for a terminator. A zero byte inside stays in the string, but
// the JSON replies take it through c_str() and end there.
std::string TextOf(const buffer_struct& b) {
    return b.data != nullptr && b.len > 0 ? std::string(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.len))
                                          : std::string();
}

// Year, month, day, hour, minute and second run together without separators or padding.
std::string DateText(const _tagSES_DATETIME& t) {
    // With the fields 2024, 1, 5, 9, 3 and 7 the text is "202415937", so its length varies with
    // the values.
    char text[80];
    std::snprintf(text, sizeof text, "%d%d%d%d%d%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

// The bytes of a one-dimensional byte array held by the VARIANT (directly or by reference);
// false for anything else.
bool BytesOfVariant(const VARIANT& v, std::vector<unsigned char>& bytes) {
    bytes.clear();
    const VARIANT* value = &v;
    // Script hosts may pass a variable as a VARIANT that points to another one. One such level is
    // followed; a second one fails the type tests below.
    if (value->vt == (VT_BYREF | VT_VARIANT)) {
        if (value->pvarVal == nullptr) return false;
        value = value->pvarVal;
    }
    SAFEARRAY* array = nullptr;
    if (value->vt == (VT_ARRAY | VT_UI1)) array = value->parray;
    else if (value->vt == (VT_BYREF | VT_ARRAY | VT_UI1) && value->pparray != nullptr) array = *value->pparray;
    // The copy below takes one byte for each element of a single dimension, so both the element
    // size and the number of dimensions are checked first.
    if (array == nullptr || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) return false;
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) return false;
    // An array without elements is valid input: it gives true with no bytes, whereas a wrong type
    // gives false. Sm2Hash relies on the difference.
    if (upper < lower) return true;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return false;
    const auto* first = static_cast<const unsigned char*>(data);
    // Both bounds are inclusive and the lower one need not be 0: bounds 1 to 4 give 4 - 1 + 1 = 4
    // bytes. The subtraction is done in size_t, where it wraps and cannot overflow as signed LONG
    // could; -1 to 2 also gives 4.
    bytes.assign(first, first + (static_cast<size_t>(upper) - static_cast<size_t>(lower) + 1));
    SafeArrayUnaccessData(array);
    return true;
}

// cJSON's formatted print: members on their own lines, indented with tabs.
std::string PrintJson(cJSON* root) {
    std::string text;
    // cJSON allocates the printed text, so it is copied and handed back through cJSON_free. If
    // printing fails, the reply is an empty text.
    if (char* printed = cJSON_Print(root)) {
        text = printed;
        cJSON_free(printed);
    }
    // The tree is taken over from the caller and freed on either path, so a caller must not touch
    // root after this call.
    cJSON_Delete(root);
    return text;
}

// "ret" is a JSON string and not a number, in the same form as the "0" of the successful replies.
std::string ErrorReply(const std::string& ret, const char* info) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "ret", ret.c_str());
    cJSON_AddStringToObject(root, "errorinfo", info);
    return PrintJson(root);
}

// There are two kinds of failure: DER that the codec cannot decode gives an empty text, and only a
// missing record after a good decode gives the JSON error.
std::string SealInfoReply(const std::vector<unsigned char>& der) {
    C_QOR_Seal seal;
    std::vector<unsigned char> bytes(der);
    seal.Ses_SetEncode(bytes.data(), static_cast<long>(bytes.size()));
    if (seal.Ses_Decode() != 0) return {};
    std::vector<unsigned char> info(bytes.size());
    long infoLength = static_cast<long>(info.size());
    // This serves as a further check of the format. The reply's fields come from the decoded
    // record and not from the bytes in info.
    if (seal.Ses_GetSealInfoDerFromAns1(info.data(), &infoLength) != 0) return {};
    const _tagSES_SEAL* s = seal.Ses_GetSealStruct();
    if (s == nullptr) return ErrorReply("1", "format error");

    const _tagSES_SEALINFO& i = s->sealInfo;
    // cJSON copies every text it is given, so the temporary strings behind the c_str() calls may
    // end with their own statement.
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "ret", "0");
    cJSON_AddStringToObject(root, "errorinfo", "");
    cJSON_AddStringToObject(root, "stESID", TextOf(i.esID).c_str());
    // The dot is part of the member's name and the reply is flat: a page reads it as
    // reply["stHeader.nVersion"], not as a nested object.
    cJSON_AddNumberToObject(root, "stHeader.nVersion", i.header.version);
    cJSON_AddStringToObject(root, "stHeader.stID", TextOf(i.header.ID).c_str());
    cJSON_AddStringToObject(root, "stHeader.stVid", TextOf(i.header.Vid).c_str());
    cJSON_AddNumberToObject(root, "stProperty.lType", i.property.type);
    // Only the first certificate of the list goes into the reply; an empty entry gives an empty
    // text.
    cJSON_AddStringToObject(root, "usercert", Base64Of(i.property.certList[0]).c_str());
    // The codec hands the name out in the system code page already.
    cJSON_AddStringToObject(root, "stProperty.stName", TextOf(i.property.name).c_str());
    cJSON_AddStringToObject(root, "stProperty.stCreateTime", DateText(i.property.createDate).c_str());
    cJSON_AddStringToObject(root, "stProperty.stValidStart", DateText(i.property.validStart).c_str());
    cJSON_AddStringToObject(root, "stProperty.stValidEnd", DateText(i.property.validEnd).c_str());
    cJSON_AddStringToObject(root, "picture", Base64Of(i.picture.data).c_str());
    cJSON_AddStringToObject(root, "picturetype", TextOf(i.picture.type).c_str());
    cJSON_AddNumberToObject(root, "h", i.picture.height);
    cJSON_AddNumberToObject(root, "w", i.picture.width);
    cJSON_AddStringToObject(root, "makercert", Base64Of(s->signInfo.cert).c_str());
    cJSON_AddStringToObject(root, "makesignalgo", TextOf(s->signInfo.signatureAlgorithm).c_str());
    cJSON_AddStringToObject(root, "stSignData", Base64Of(s->signInfo.signData).c_str());
    return PrintJson(root);
}

std::string SignSealReply(const std::vector<unsigned char>& der) {
    C_QOR_SealSign sign;
    std::vector<unsigned char> bytes(der);
    // An empty vector has no bytes to point at, so the codec is left without input in that case.
    if (!bytes.empty()) sign.SetEncode(bytes.data(), static_cast<long>(bytes.size()));
    // A failed decode and a missing record both end as null, so one error reply covers the two.
    const _tagDATA_SIGNATURE* s = sign.Decode() == 0 ? sign.GetSealSignStruct() : nullptr;
    if (s == nullptr) return ErrorReply("1", "input data format err");

    const _tagDATA_SIGNINFO& t = s->toSign;
    cJSON* root = cJSON_CreateObject();
    // The version is written as a string here, while SealInfoReply writes its version as a number.
    // A successful reply has no "ret" member, so its presence marks the error.
    cJSON_AddStringToObject(root, "lVersion", std::to_string(t.version).c_str());
    cJSON_AddStringToObject(root, "stHash", Base64Of(t.dataHash).c_str());
    cJSON_AddStringToObject(root, "stProperty", TextOf(t.propertyInfo).c_str());
    cJSON_AddStringToObject(root, "stSignCert", Base64Of(t.cert).c_str());
    cJSON_AddStringToObject(root, "stSignAlgo", TextOf(t.signatureAlgorithm).c_str());
    cJSON_AddStringToObject(root, "stSeal", Base64Of(t.eseal).c_str());
    // szTSR has two forms: the token in Base64 when the signature carries one, otherwise the
    // digits that DateText makes of the time field.
    const std::string tsr = t.timeStamp.len > 0 ? Base64Of(t.timeStamp) : DateText(t.timeInfo);
    cJSON_AddStringToObject(root, "szTSR", tsr.c_str());
    return PrintJson(root);
}

std::string TimeStampReply(const std::vector<unsigned char>& token) {
    // The parsed token is not handed back. getTimeStampData is given only a field name and reads
    // what the parse left behind, so the parse has to come first.
    const int rc = parseTimeStamp(token.data(), static_cast<int>(token.size()));
    if (rc != 0) return ErrorReply(std::to_string(rc), "parse err");
    const struct {
        const char* name;
        int size;
    } fields[] = {{"cert", kTsCertBuffer}, {"hash", kTsHashBuffer}, {"time", kTsTimeBuffer}, {"serial", kTsSerialBuffer}};
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "ret", "0");
    for (const auto& f : fields) {
        // Zero-filled because the result of the read below is not looked at: a field that is not
        // written shows up as an empty text.
        std::vector<char> buffer(static_cast<size_t>(f.size), '\0');
        getTimeStampData(buffer.data(), f.size, f.name);
        cJSON_AddStringToObject(root, f.name, buffer.data());
    }
    return PrintJson(root);
}

// Text in the system code page as UTF-16 code units, from the given code page.
std::u16string WideOf(UINT codePage, const std::string& text) {
    // MultiByteToWideChar treats a source length of 0 as an error, so an empty text is answered
    // before the call.
    if (text.empty()) return {};
    // The first call only counts the UTF-16 units. As the length is passed explicitly, no
    // terminating zero is counted, and the string is exactly as long as the text.
    const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::u16string wide(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), reinterpret_cast<LPWSTR>(wide.data()), n);
    return wide;
}

std::string Utf8Of(const std::u16string& wide) {
    if (wide.empty()) return {};
    const LPCWSTR w = reinterpret_cast<LPCWSTR>(wide.data());
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    // For CP_UTF8 the last two arguments have to be null, or the API refuses the call.
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string Lower(std::string text) {
    // The parameter is unsigned because tolower is undefined for negative values other than EOF,
    // which bytes from 0x80 up would become as signed char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class CUtil : public ScriptObject<CUtil, IUtil, IID_IUtil> {
public:
    KEYCTL_OBJECT

    HRESULT STDMETHODCALLTYPE MRBase64Encode(VARIANT input, BSTR* pVal) override {
        std::vector<unsigned char> bytes;
        // The return value is not needed: on a wrong type bytes is left empty, and the page gets
        // an empty text just as for an empty array.
        BytesOfVariant(input, bytes);
        return PutText(Base64Of(bytes.data(), bytes.size()), pVal);
    }

    // For callers that pass memory: the first call (no output) gives the decoded length, the second
    // decodes into outputLen bytes.
    HRESULT STDMETHODCALLTYPE MRBase64Decode(BYTE* input, LONG inputLen, BYTE* output, LONG* outputLen) override {
        if (outputLen == nullptr) return S_OK;
        const std::string text = input != nullptr && inputLen > 0
                                     ? std::string(reinterpret_cast<const char*>(input), static_cast<size_t>(inputLen))
                                     : std::string();
        const std::vector<unsigned char> bytes = DecodeBase64Bytes(text);
        if (output == nullptr) {
            *outputLen = static_cast<LONG>(bytes.size());
            return S_OK;
        }
        // Never writes more than the caller's room, and nothing when that is 0 or negative. With
        // 10 decoded bytes and room for 4, the first 4 are copied and *outputLen stays 4.
        const size_t take = *outputLen > 0 ? std::min(bytes.size(), static_cast<size_t>(*outputLen)) : 0;
        std::copy(bytes.begin(), bytes.begin() + static_cast<long>(take), output);
        return S_OK;
    }

    // SM3(Z ‖ data) with the certificate's SM2 key and the default user ID.
    HRESULT STDMETHODCALLTYPE Sm2Hash(VARIANT input, BSTR Cert, BSTR* pVal) override {
        std::vector<unsigned char> data;
        const std::vector<unsigned char> cert = DecodeBase64Bytes(Ansi(Cert));
        unsigned char point[64];
        // A wrong input type or a certificate without a usable key gives an empty text. An empty
        // array passes, and the digest then covers Z alone.
        if (!BytesOfVariant(input, data) || !CertPublicPoint(cert.data(), cert.size(), point)) return PutText("", pVal);
        sm3_context ctx;
        // Z is made from the user ID and the public point and has to enter the hash ahead of the
        // data, so this call comes before any update.
        SM2HashStart(kSM2DefaultUserId, sizeof kSM2DefaultUserId, point, &ctx);
        SM2HashUpdate(&ctx, data.data(), data.size());
        unsigned char e[32];
        SM2HashFinish(&ctx, e);
        return PutText(Base64Of(e, sizeof e), pVal);
    }

    // Two INTEGERs of exactly 32 bytes each: 70 bytes always, with no leading zero byte even when
    // r or s has its top bit set (so not strict DER then), as the pages that read it expect.
    HRESULT STDMETHODCALLTYPE MakeDerFmt(BSTR input, BSTR* pVal) override {
        std::string text = Ansi(input);
        // The limit counts Base64 characters and not bytes. The 64 bytes of r and s take 88
        // characters, so a plain signature is not cut.
        if (text.size() > kDerFmtInputMax) text.resize(kDerFmtInputMax);
        const std::vector<unsigned char> rs = DecodeBase64Bytes(text);
        // Fewer than 64 bytes cannot hold both numbers and give an empty text; bytes after the
        // 64th are ignored.
        if (rs.size() < 64) return PutText("", pVal);
        // The sequence length 0x44 is 68: two numbers with 2 header bytes and 32 value bytes each.
        // With the 2 bytes of the outer header that makes 70.
        std::vector<unsigned char> der = {0x30, 0x44, 0x02, 0x20};
        der.insert(der.end(), rs.begin(), rs.begin() + 32);
        der.push_back(0x02);
        der.push_back(0x20);
        der.insert(der.end(), rs.begin() + 32, rs.begin() + 64);
        return PutText(Base64Of(der.data(), der.size()), pVal);
    }

    HRESULT STDMETHODCALLTYPE Sm3Hash(BSTR input, BSTR* pVal) override {
        // The argument is Base64 of the data and not the text to hash. Input that decodes to no
        // bytes is hashed as an empty message and not refused.
        const std::vector<unsigned char> data = DecodeBase64Bytes(Ansi(input));
        sm3_context ctx;
        SM3Init(&ctx);
        SM3Update(&ctx, data.data(), data.size());
        unsigned char digest[32];
        SM3Final(&ctx, digest);
        return PutText(Base64Of(digest, sizeof digest), pVal);
    }

    HRESULT STDMETHODCALLTYPE UrlEncode(BSTR bfSrc, BSTR* pVal) override {
        std::string out;
        char hex[8];
        // Every byte is escaped, letters and digits included: "Az" becomes "%41%7a". The byte is
        // taken as unsigned, so one from 0x80 up gives two hex digits and not a sign-extended
        // value.
        for (unsigned char c : Ansi(bfSrc)) {
            std::snprintf(hex, sizeof hex, "%%%x", static_cast<unsigned>(c));
            out += hex;
        }
        return PutText(out, pVal);
    }

    HRESULT STDMETHODCALLTYPE ParseSealInfo(BSTR input, BSTR* pVal) override {
        const std::vector<unsigned char> der = DecodeBase64Bytes(Ansi(input));
        // Input that decodes to no bytes is answered here with an empty text and never reaches the
        // codec.
        return PutText(der.empty() ? std::string() : SealInfoReply(der), pVal);
    }

    HRESULT STDMETHODCALLTYPE ParseSignSeal(BSTR input, BSTR* pVal) override {
        return PutText(SignSealReply(DecodeBase64Bytes(Ansi(input))), pVal);
    }

    HRESULT STDMETHODCALLTYPE ParseTimeStampInterface(BSTR input, BSTR* pVal) override {
        return PutText(TimeStampReply(DecodeBase64Bytes(Ansi(input))), pVal);
    }

    HRESULT STDMETHODCALLTYPE MRUrlEncode(BSTR input, BSTR fmt, BSTR* pVal) override {
        const std::string text = Ansi(input);
        // The format's name is compared in lower case, so "UTF-8" and "utf-8" are the same. A name
        // that matches none of the three leaves out empty.
        const std::string form = Lower(Ansi(fmt));
        std::string out;
        if (form == "gb2312") {
            // No conversion takes place here: the bytes are escaped just as Ansi returned them.
            out = FormUrlEncode(text);
        } else if (form == "unicode") {
            // Every byte of the UTF-16LE text, the zero high bytes of ASCII characters included.
            const std::u16string wide = WideOf(936, text);
            std::string bytes;
            for (char16_t u : wide) {
                // The low byte goes first: "A", 0x0041, becomes the bytes 41 00.
                bytes += static_cast<char>(u & 0xFF);
                bytes += static_cast<char>(u >> 8);
            }
            out = FormUrlEncode(bytes);
        } else if (form == "utf-8") {
            // Goes by way of UTF-16, because the Windows conversion calls translate only between a
            // code page and UTF-16, not between two code pages.
            out = FormUrlEncode(Utf8Of(WideOf(CP_ACP, text)));
        }
        return PutText(out, pVal);
    }
};

}  // namespace

HRESULT CreateUtil(IUnknown* outer, REFIID riid, void** ppv) { return CUtil::Create(outer, riid, ppv); }

}  // namespace keyctl
