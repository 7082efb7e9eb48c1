// The client's plain HTTP functions over WinINet: split a URL, fetch a URL into memory or into a
// file, send the usage report; the update server's address from "./data/network.ini", the
// report's query encoding and the file digest the update checks compare with the lists. Each call
// opens and closes its own session; no credentials are ever sent.
#pragma once

#include <cstdint>
#include <string>

#include "keyclient/check/KeyClientCheckApi.h"

// Largest body HttpGetText takes; an announced length above it gives the empty text at once.
inline constexpr unsigned long kMaxTextBody = 16ul << 20;

// Largest download by default when no list gives the file's size, as the updater's.
inline constexpr uint64_t kDefaultDownloadLimit = 512ull << 20;

// The URL's port, host and path (the query is split off and not returned); a URL that does not
// split gives empty texts and port 0.
KEYCLIENTCHECK_API unsigned short SplitUrl(const std::string& url, std::string& host, std::string& path);
// The body of a GET (redirects not followed) answered with 200 or 206 and a Content-Length of
// 1 .. kMaxTextBody bytes that the body matches exactly, up to its first zero byte; else empty.
KEYCLIENTCHECK_API void HttpGetText(std::string& text, const std::string& url);
// Deletes the file, then writes the body of a GET answered with 200 or 206 into it; true only
// when a Content-Length of at most `limit` bytes was announced and that many bytes were written.
// A reply without a length or announcing more is refused before its body is read; after any
// failure no file is left.
KEYCLIENTCHECK_API bool HttpDownloadFile(const std::string& url, const std::string& filePath, uint64_t limit);
// The same, bounded by DownloadLimitSetting().
KEYCLIENTCHECK_API bool HttpDownloadFile(const std::string& url, const std::string& filePath);
// The bound of a download whose size no list gives: key `MaxDownloadBytes` of section `UPDATE`
// in "./data/keyclient.ini" (relative to the working folder); a value below 1 or none gives
// kDefaultDownloadLimit.
KEYCLIENTCHECK_API uint64_t DownloadLimitSetting();
// GETs "/download?" + UrlEncodeQuery(the URL's text after its first "?", or "lid=100") from the
// URL's host and port; text is always left empty.
KEYCLIENTCHECK_API void SendUsageReport(std::string& text, const std::string& reportUrl);
// "%s:%d" of `URL` (default empty) and `PORT` (default 80) of section SERVICE2 of "./data/network.ini".
KEYCLIENTCHECK_API void GetUpdateServerHost(std::string& host);
// Letters, digits and "-_.~()=&*" stay, a blank becomes "%20", every other byte "%XX".
KEYCLIENTCHECK_API std::string UrlEncodeQuery(const std::string& text);
// 0 and the file's MD5 as 32 lower-case hexadecimal digits in md5 (at least 33 bytes); 125 when
// the file cannot be read. Keeps no state: several threads may digest at once.
KEYCLIENTCHECK_API int GetFileMd5(const char* path, char* md5);
