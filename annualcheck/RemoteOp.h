// The remote-operation protocol: the server base of "./annualcheck/annualcheck.ini", the eight
// commands posted as form bodies to "<base>/vort/<command>", and the readers of their JSON
// replies. Reply keys are matched without regard to case, the first match counting; a key that is
// missing or of another type leaves its target as it was. Every value sent is form-URL-encoded.
#pragma once

#include <string>
#include <vector>

class CHttpClient;

namespace annualcheck {

// What the replies leave in the script object (texts as the server sent them: UTF-8 bytes).
struct InspectionData {
    std::vector<std::string> appNames;
    std::string price = "0", effectiveDate, expiryDate, validity, corpName, corpAddr, agentName, certTheme;
    std::string statusText;
    std::string errorCode, errorMsg, errorCertSn;
};

struct VersionInfo {
    int clientVersion = 0;
    std::string url, upgradeInfo;
};

// The "downloadApply" object of a queryDownload reply.
struct DownloadApply {
    std::string applyTime;
    long applyID = 0;
    std::string certSN, certificateSN, containerNum, cspName, doubleEncryptedSessionKey, doubleEncryptedPrivateKey,
        doubleOldSN, doubleP10Str, doubleSN, encryptCertificate, signCertificate, genKeyPlace;
    long isInstallComplete = 0, isSuccess = 0, keyLength = 0, keySpec = 0;
    std::string p10Str, processEndTime;
    long processState = 0;
    std::string projectSN, requireKeyType, sessionKeyType;
};

// "/LOGIN/VORT_REMOTEOP" of "./annualcheck/annualcheck.ini"; empty when missing.
std::string ReadServerBase();

// "key=value&key=value..." with every value form-URL-encoded.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

// Posts one command; the reply body, or an empty text when nothing came or the server answered
// with a status other than 2xx (an error page is no reply).
std::string PostCommand(CHttpClient& http, const std::string& base, const std::string& command, const std::string& body);

// The status code as text ("0" when the reply names none; empty for an empty or non-JSON reply),
// storing the status text and the error fields.
std::string ReadStatusReply(const std::string& reply, InspectionData& data);
// 1 when the reply names at least one application; price, dates and customer are stored either way.
int ReadApplyReply(const std::string& reply, InspectionData& data);
// The "signMsg" of "inspectSign" when it holds "signMsg" and "signId", else empty.
std::string ReadSerialReply(const std::string& reply);
// 1 when "clientver" and "url" are present and the address is a web address (WebAddress); "null"
// and empty replies give 0.
int ReadVersionReply(const std::string& reply, VersionInfo& out);
// 1 when "downloadApply" is present (its fields filled); the status text is stored.
int ReadDownloadReply(const std::string& reply, DownloadApply& out, InspectionData& data);

// Whether a server's address may become a link of a page: "http://" or "https://" (any case)
// and a host, without blanks or control characters, which a browser would drop or read as
// another scheme.
bool WebAddress(const std::string& address);

// The reply as it may be logged: the values of "doubleEncryptedPrivateKey" and
// "doubleEncryptedSessionKey" replaced by "***" wherever they occur.
std::string MaskedForLog(const std::string& reply);

// The leading decimal digits of a code text (with an optional sign); 0 without any.
int CodeNumber(const std::string& code);

}  // namespace annualcheck
