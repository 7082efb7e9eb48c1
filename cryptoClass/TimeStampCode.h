// Codes and texts of the time-stamp classes and of the enveloping and inspecting members of
// CCryptMessage. The texts are GBK bytes: this header is only compiled with the system code page
// as execution character set.
#pragma once

#include <cstdint>

// A buffer could not be allocated.
inline constexpr std::uint32_t TSPERR_ALLOC = 0x90000010;
// DER that is not one element of the expected length or form.
inline constexpr std::uint32_t TSPERR_DER = 0x90000011;
// Encode without a message imprint.
inline constexpr std::uint32_t TSPERR_NO_IMPRINT = 0x90000012;
// The DER writer failed while encoding a request; a token's TSTInfo that cannot be decoded.
inline constexpr std::uint32_t TSPERR_ENCODE = 0x90000013;
// Decode: an element of the request could not be decoded.
inline constexpr std::uint32_t TSPERR_ELEMENT = 0x90000014;
// No signing-time attribute; no time-stamp token attribute.
inline constexpr std::uint32_t TSPERR_NO_SIGNING_TIME = 0x90000020;
inline constexpr std::uint32_t TSPERR_NO_TIME_STAMP = 0x90000021;
// The reply's content type is not "application/timestamp-reply".
inline constexpr std::uint32_t TSPERR_CONTENT_TYPE = 0x90316109;
// Fewer reply bytes arrived than the Content-Length announced.
inline constexpr std::uint32_t TSPERR_SHORT_REPLY = 0x9031610C;
// Decode: the request's message imprint could not be decoded; its algorithm or hash length is
// not allowed, or the nonce copy could not be allocated.
inline constexpr std::uint32_t TSPERR_IMPRINT = 0x90316111;
inline constexpr std::uint32_t TSPERR_IMPRINT_ALG = 0x90316112;
// The token's message imprint differs from the data's.
inline constexpr std::uint32_t TSPERR_IMPRINT_MISMATCH = 0x90316113;

inline constexpr const char TSPTXT_TST_DECODE[] = "对时间戳进行解码失败!";
inline constexpr const char TSPTXT_IMPRINT_PARAM[] = "提取时间戳指纹数据参数失败!";
inline constexpr const char TSPTXT_IMPRINT_HASH[] = "使用相同的算法对原文进行计算失败!";
inline constexpr const char TSPTXT_IMPRINT_LENGTH[] = "比较消息指纹数据长度失败!";
inline constexpr const char TSPTXT_IMPRINT_BYTES[] = "比较消息指纹数据失败!";
inline constexpr const char TSPTXT_NO_SIGNING_TIME[] = "属性中不含签名时间!";
inline constexpr const char TSPTXT_NO_TIME_STAMP[] = "属性中不含时间戳!";
inline constexpr const char TSPTXT_BASE64_INNER[] = "签名数据后转成BASE64编码失败!";

// Largest time-stamp reply accepted from a server.
inline constexpr std::uint32_t TSP_MAX_REPLY = 1024 * 1024;
