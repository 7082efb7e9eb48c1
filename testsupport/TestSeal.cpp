/*
 * Builds a sample seal through the codec's setters and encodes it, and turns a finished DER seal
 * into the codec's text form. The two functions share no state: each works on its own local codec
 * object, and the DER from the first is the input of the second. Results are copied into a vector
 * or string before that object goes away.
 */
#include "testsupport/TestSeal.h"

#include "sealcodec/C_QOR_Seal.h"

namespace vort::test {

std::vector<uint8_t> MakeSealDer(const std::vector<uint8_t>& cert, const std::vector<uint8_t>& picture,
                                 const std::string& name) {
    // The setters are handed non-const pointers, so this casts const away in one place; lengths
    // travel separately and leave out the terminator, as 12 for "VORT-ES-0001".
    auto u = [](const void* p) { return reinterpret_cast<unsigned char*>(const_cast<void*>(p)); };
    C_QOR_Seal seal;
    seal.Ses_SetVerison(4);
    seal.Ses_SetVID(u("VORT"), 4);
    seal.Ses_SetESID(u("VORT-ES-0001"), 12);
    seal.Ses_SetSealType(1);
    seal.Ses_SetSealName(u(name.data()), static_cast<long>(name.size()));
    buffer_struct certs[1] = {{static_cast<int32_t>(cert.size()), const_cast<uint8_t*>(cert.data())}};
    seal.Ses_SetSealCertList(certs, 1);
    _tagSES_DATETIME from{2024, 1, 1, 0, 0, 0}, to{2034, 1, 1, 0, 0, 0};
    seal.Ses_SetSealCreateTime(&from);
    seal.Ses_SetSealValidStartTime(&from);
    seal.Ses_SetSealValidEndTime(&to);
    seal.Ses_SetPictureType(u("PNG"), 3);
    seal.Ses_SetPictureData(u(picture.data()), static_cast<long>(picture.size()));
    seal.Ses_SetPictureSize(40, 40);
    // The holder's certificate serves as the maker's too.
    seal.Ses_SetMakerCert(u(cert.data()), static_cast<long>(cert.size()));
    seal.Ses_SetMakerSignAlgo(u("1.2.156.10197.1.501"), 19);
    const std::vector<uint8_t> sig(70, 0x5A);
    seal.Ses_SetMakerSignData(u(sig.data()), static_cast<long>(sig.size()));
    if (seal.Ses_Encode() != 0) return {};
    long n = 0;
    unsigned char* der = seal.Ses_GetEncode(&n);
    return std::vector<uint8_t>(der, der + n);
}

std::string SealBase64Text(const std::vector<uint8_t>& der) {
    C_QOR_Seal seal;
    seal.Ses_SetEncode(const_cast<uint8_t*>(der.data()), static_cast<long>(der.size()));
    unsigned char* text = seal.Ses_GetEncodeBase64();
    // A null text becomes an empty string.
    return text != nullptr ? reinterpret_cast<char*>(text) : "";
}

}  // namespace vort::test
