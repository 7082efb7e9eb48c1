// What the certificate view (kViewCertificate) and the certificate choice (kSelectCertificate)
// show of a certificate: its DER, whether a private key is linked to it and the chain its
// caller's stores give. The caller (the module whose certificates they are) gathers the facts
// and puts them into the request's fields; the Qt forms and the text form read them back from
// there, so a scripted answer sees what a user would.
//
// Fields, each under a prefix ("" for the view, "cert<N>." for row N of the choice):
//   "der"          the certificate, hexadecimal
//   "key"          "1" when a private key is linked to it (CERT_KEY_PROV_INFO_PROP_ID)
//   "chainStatus"  the chain's CERT_TRUST_* error bits, 8 hexadecimal digits; absent when no
//                  chain could be built
//   "chain"        the chain's elements from the certificate up to its root, one line each:
//                  the element's error bits (8 hexadecimal digits), a tab, its DER in hexadecimal
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vort/ui/UiService.h"

namespace vort::ui {

struct CertificatePathElement {
    std::vector<uint8_t> der;
    uint32_t errorStatus = 0;  // CERT_TRUST_* error bits of the element
};

struct CertificateFacts {
    std::vector<uint8_t> der;
    bool hasKey = false;
    bool chainBuilt = false;
    uint32_t chainStatus = 0;                   // CERT_TRUST_* error bits of the whole chain
    std::vector<CertificatePathElement> path;  // from the certificate up to its root
};

void PutCertificateFacts(DialogRequest& request, const CertificateFacts& facts, const std::string& prefix = "");
CertificateFacts TakeCertificateFacts(const DialogRequest& request, const std::string& prefix = "");

// The text form of the view, its three tabs in order:
//   [常规]       "颁发给: ...", "颁发者: ...", "有效期从 ... 到 ...", "目的: ..." (one line per
//                purpose), the private-key line and the warning line when there are any
//   [详细信息]   one "<field>: <value>" line per row; a value of several lines goes on in lines
//                indented by four blanks
//   [证书路径]   one line per element from the root down, indented two blanks a level, then
//                "证书状态: ..."
// Empty when the DER is not a certificate.
std::string CertificateViewText(const CertificateFacts& facts);

// The row of the certificate choice: 颁发给, 颁发者, 截止日期 and 用途, joined by tabs.
std::string CertificateChoiceRow(const CertificateFacts& facts);
// The titles of those columns, joined by tabs.
std::string CertificateChoiceColumns();

}  // namespace vort::ui
