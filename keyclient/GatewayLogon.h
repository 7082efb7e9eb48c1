// The log-on to the authority's application gateway with the signing certificate on the USB key:
// the enrollment control of the certificate's kind (MR_ECCEnroll for SM2, MR_Enroll for RSA),
// hosted for one attempt, signs the gateway's random; the token that the gateway grants is kept
// by the window, refreshed on its timer and given back when a key is removed or the window
// closes. Failures show a "提示" box and go to the daily log; tokens never do.
#pragma once

#include <string>

#include "keyclient/CTokenClient2.h"
#include "keyclient/ClientParts.h"

namespace keyclient {

// The texts of the failures, in the order of the log-on's steps.
extern const char kNoSupportedKey[];     // "没有支持的key插入"
extern const char kKeyInitFailed[];      // "key 初始化失败"
extern const char kNoRandomError[];      // error 1
extern const char kNoSignatureError[];   // error 2
extern const char kNoCertificateError[]; // error 3
extern const char kNoTokenError[];       // error 4
extern const char kNoAppListError[];     // error 5
extern const char kRefreshError[];       // error 6
extern const char kLoggedOnText[];       // "当前登录状态:[登录成功]"

// The enrollment controls by class identifier.
extern const char kEccEnrollClsid[];  // MR_ECCEnroll
extern const char kEnrollClsid[];     // MR_Enroll

// The gateway URL for the host value of "/LOGIN/GATEWAYTOKEN": a value beginning with "https://"
// as it stands, else "http://" + host + "/appserver".
std::string GatewayUrlOf(const std::string& host);

class GatewayLogon : public TokenClient {
public:
    void Logout(const std::string& gatewayUrl, const std::string& token) override;
    void Logon(VORTPLF& window) override;
    // Refreshes the window's token; a refusal shows error 6 (the timer keeps running).
    void Refresh(VORTPLF& window) override;

    CTokenClient2& client() { return client_; }

private:
    CTokenClient2 client_;
};

// Shows a failure of the log-on in a "提示" box and writes it to the window's daily log.
void ReportLogonFailure(VORTPLF& window, const char* text);

}  // namespace keyclient
