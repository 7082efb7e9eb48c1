// Time stamps from the authority's time-stamp service, for seal signatures and for the signers of
// encrypted files: the service is asked by GET for a token over an SM3 digest, and answers with
// JSON whose "tsr" member is the token in Base64, "cert" its certificate and "time" its time.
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

// The service's whole reply for the SM3 digest of data, as the file container keeps it.
struct TimeStampReply {
    std::string tsr, cert, time;  // as the service sent them (Base64, Base64, text)
};
// The same request over SM3(data); true when the reply has the string members "cert", "time" and
// "tsr" (names in any case) and the token stamps that digest.
bool RequestTimeStampReply(const unsigned char* data, size_t length, const std::string& url, TimeStampReply& reply);

}  // namespace keyctl
