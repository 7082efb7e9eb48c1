// The time stamp of a seal signature: the authority's time-stamp service is asked by GET for a
// token over the SM3 digest of the signature's data hash, and answers with JSON whose "tsr"
// member is the token in Base64.
#pragma once

#include <cstddef>
#include <string>

namespace keyctl {

// Seconds the service has to take the request and to send its reply.
inline constexpr long kTimeStampTimeout = 10;

// The "tsr" text of the service's reply to "<url>?alg=SM2&opt=1&hash=<Base64 of SM3(hash)>"
// (the Base64 percent-encoded). Empty when the service cannot be reached, answers late, sends
// no JSON with "cert" and "time", sends no token, or sends a token that is not an RFC 3161 token
// whose message imprint is that digest.
std::string RequestSealTimeStamp(const unsigned char* hash, size_t length, const std::string& url);

}  // namespace keyctl
