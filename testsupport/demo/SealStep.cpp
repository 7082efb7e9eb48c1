// Step 4: an electronic seal and a seal signature, both SM2-signed on the software SKF token,
// encoded and decoded by the seal codec, the signatures checked by OpenSSL.
#include "Demo.h"

#include "sealcodec/C_QOR_Seal.h"
#include "sealcodec/C_QOR_SealSign.h"

#include <cstring>

namespace demo {

namespace {

// Makes a seal and a seal signature with the codec, signs each on the token, then decodes each in
// a fresh object and lets OpenSSL check the signature over the decoded bytes. Both follow the same
// order: fill the fields, take the DER of the part to be signed, sign it, set the signature,
// encode the whole. The encoded seal is embedded in the seal signature, so the first half has to
// succeed before the second begins. Any failure ends the step.
constexpr const char* kSm2WithSm3 = "1.2.156.10197.1.501";
// A 1x1 PNG stands in for the seal's picture.
constexpr const char* kPicture =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// The codec takes non-const pointers, so these overloads cast const away for literals and strings.
unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }
unsigned char* U(Bytes& b) { return b.data(); }
long L(const Bytes& b) { return static_cast<long>(b.size()); }
// Leaves out the closing zero: "VORTDEMO-ES-0001" counts as 16.
long L(const char* s) { return static_cast<long>(std::strlen(s)); }
// A field without data becomes empty Bytes, which then fails the comparison or verification it is
// used in.
Bytes B(const buffer_struct& b) { return b.data ? Bytes(b.data, b.data + b.len) : Bytes(); }

Bytes Picture() {
    Bytes out(std::strlen(kPicture));
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(kPicture), static_cast<int>(out.size()));
    // EVP_DecodeBlock counts padding as decoded bytes: 92 characters give 69, of which 68 are the
    // picture. A failed decode returns a negative count and ends as empty Bytes.
    out.resize(n > 0 ? static_cast<size_t>(n) - 1 : 0);  // the text ends in one '=' of padding
    return out;
}

_tagSES_DATETIME Now(int addYears = 0) {
    SYSTEMTIME st{};
    GetSystemTime(&st);  // seal times carry no zone: written as UTC
    int day = st.wDay;
    // 29 February has no counterpart in the year after, so an end date made on 29 February 2028
    // becomes 28 February 2029.
    if (addYears && st.wMonth == 2 && day == 29) day = 28;
    return _tagSES_DATETIME{st.wYear + addYears, st.wMonth, day, st.wHour, st.wMinute, st.wSecond};
}

std::string Date(const _tagSES_DATETIME& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

// Two-call DER of a codec function: size, then bytes.
template <class Fn>
Bytes TwoCall(Fn fn, long& rv) {
    long n = 0;
    // rv returns the codec's status to the caller. An empty result alone does not tell an error
    // from a length of zero, so callers look at both.
    rv = fn(nullptr, &n);
    if (rv != 0 || n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    rv = fn(out.data(), &n);
    // The second call may set n to a smaller length than the first one announced, and the result
    // is cut to it.
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

bool StepSeal(Token& token) {
    Section("4. Electronic seal and seal signature (seal codec, SM2 on the software SKF token)");
    X509Ptr cert = CertFromDer(token.signCert);
    if (!cert) return Fail("the key's signing certificate", 0);
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());

    // The seal: a record filled as the seal maker does, its seal info signed on the key.
    C_QOR_Seal seal;
    seal.Ses_SetVerison(4);
    seal.Ses_SetVID(U("VORT"), 4);
    seal.Ses_SetESID(U("VORTDEMO-ES-0001"), L("VORTDEMO-ES-0001"));
    seal.Ses_SetSealType(1);
    std::string name = AnsiFromUtf8("Vort 演示专用章");
    seal.Ses_SetSealName(U(name.c_str()), static_cast<long>(name.size()));
    // The entry only points at the token's certificate bytes; it does not own them.
    buffer_struct certs[1] = {{static_cast<int32_t>(token.signCert.size()), token.signCert.data()}};
    seal.Ses_SetSealCertList(certs, 1);
    // The validity starts at the moment of creation and ends one year later.
    _tagSES_DATETIME created = Now(), until = Now(1);
    seal.Ses_SetSealCreateTime(&created);
    seal.Ses_SetSealValidStartTime(&created);
    seal.Ses_SetSealValidEndTime(&until);
    Bytes picture = Picture();
    seal.Ses_SetPictureType(U("PNG"), 3);
    seal.Ses_SetPictureData(U(picture), L(picture));
    seal.Ses_SetPictureSize(40, 40);
    seal.Ses_SetMakerCert(U(token.signCert), L(token.signCert));
    seal.Ses_SetMakerSignAlgo(U(kSm2WithSm3), L(kSm2WithSm3));
    long rv = 0;
    // The maker's signature covers exactly these bytes, so the seal info fields have to be filled
    // before this call and must not change after it.
    Bytes info = TwoCall([&](unsigned char* o, long* n) { return seal.Ses_GetSealInfoDerFromStruct(o, n); }, rv);
    if (rv != 0 || info.empty()) return Fail("C_QOR_Seal::Ses_GetSealInfoDerFromStruct", static_cast<unsigned long>(rv));
    // The key's signature is turned from raw r || s into DER, the form the codec stores and
    // Sm2Verify is given.
    Bytes makerSig = Sm2RsToDer(token.Sign(info, "maker signature on the key"));
    if (makerSig.empty()) return false;
    seal.Ses_SetMakerSignData(U(makerSig), L(makerSig));
    rv = seal.Ses_Encode();
    if (rv != 0) return Fail("C_QOR_Seal::Ses_Encode", static_cast<unsigned long>(rv));
    long derLen = 0;
    unsigned char* derPtr = seal.Ses_GetEncode(&derLen);
    // Copied into its own buffer, since the bytes are needed again when the seal goes into the
    // seal signature.
    Bytes sealDer(derPtr, derPtr + derLen);
    unsigned char* base64 = seal.Ses_GetEncodeBase64();
    Ok("seal encoded: " + std::to_string(sealDer.size()) + " bytes of DER (" +
       std::to_string(base64 ? std::strlen(reinterpret_cast<char*>(base64)) : 0) +
       " characters in the '>' Base64 form); seal info of " + std::to_string(info.size()) + " bytes signed on the key");

    // A second object sees nothing but the DER, so what it reports was really carried by the
    // encoding.
    C_QOR_Seal back;
    back.Ses_SetEncode(sealDer.data(), L(sealDer));
    rv = back.Ses_Decode();
    if (rv != 0) return Fail("C_QOR_Seal::Ses_Decode", static_cast<unsigned long>(rv));
    _tagSES_SEAL* r = back.Ses_GetSealStruct();
    const _tagSES_PROPERTY& prop = r->sealInfo.property;
    Ok("seal decoded: name \"" + Utf8FromAnsi(std::string(reinterpret_cast<char*>(prop.name.data), prop.name.len)) +
       "\", ID " + std::string(reinterpret_cast<char*>(r->sealInfo.esID.data), r->sealInfo.esID.len) + ", version " +
       std::to_string(r->sealInfo.header.version) + ", type " + std::to_string(prop.type) + ", certificate " +
       std::to_string(prop.certList[0].len) + " bytes, picture " +
       std::string(reinterpret_cast<char*>(r->sealInfo.picture.type.data), r->sealInfo.picture.type.len) + " " +
       std::to_string(r->sealInfo.picture.data.len) + " bytes at " + std::to_string(r->sealInfo.picture.width) + "x" +
       std::to_string(r->sealInfo.picture.height) + " mm, valid " + Date(prop.validStart) + " to " + Date(prop.validEnd));
    // This time the seal info comes from the decoded structure. It must equal the signed bytes
    // exactly, as one changed byte would break the signature.
    Bytes infoBack = TwoCall([&](unsigned char* o, long* n) { return back.Ses_GetSealInfoDerFromAns1(o, n); }, rv);
    if (rv != 0 || infoBack != info) return Fail("seal info read back from the decoded seal differs", static_cast<unsigned long>(rv));
    if (!Sm2Verify(pub, infoBack, B(r->signInfo.signData)))
        return Fail("OpenSSL does not verify the seal's maker signature", 0);
    Ok("OpenSSL verifies the decoded seal's maker signature with the certificate's key");

    // A seal signature over a document: its hash, the seal and the signer's certificate, signed on the key.
    const std::string document = "Vort walk-through document, sealed on the software SKF token";
    // An SM3 digest is 32 bytes long, so the buffer fits EVP_Digest's output.
    Bytes hash(32);
    unsigned int hashLen = 0;
    EVP_Digest(document.data(), document.size(), hash.data(), &hashLen, EVP_sm3(), nullptr);
    C_QOR_SealSign ss;
    _tagSES_DATETIME now = Now();
    ss.SetCreateTime(&now);
    ss.SetHash(U(hash), L(hash));
    ss.SetSignAlgo(U(kSm2WithSm3), L(kSm2WithSm3));
    ss.SetSignCert(U(token.signCert), L(token.signCert));
    ss.SetVerison(4);
    // The whole encoded seal goes in, maker signature included, so the signature made below also
    // binds the document to this very seal.
    ss.SetSealObject(U(sealDer), L(sealDer));
    ss.SetPropertyInfo(U("/Doc_0/Signs/Sign_0/Signature.xml"), L("/Doc_0/Signs/Sign_0/Signature.xml"));
    // The part to be signed can only be taken once the time, hash, algorithm, certificate, seal
    // and property are set; the signature value follows afterwards.
    Bytes tbs = TwoCall([&](unsigned char* o, long* n) { return ss.GetSignDerFromStruct(o, n); }, rv);
    if (rv != 0 || tbs.empty()) return Fail("C_QOR_SealSign::GetSignDerFromStruct", static_cast<unsigned long>(rv));
    Bytes sig = Sm2RsToDer(token.Sign(tbs, "seal signature on the key"));
    if (sig.empty()) return false;
    ss.SetSignData(U(sig), L(sig));
    rv = ss.Encode();
    if (rv != 0) return Fail("C_QOR_SealSign::Encode", static_cast<unsigned long>(rv));
    long sigLen = 0;
    unsigned char* sigPtr = ss.GetEncode(&sigLen);
    Bytes signature(sigPtr, sigPtr + sigLen);
    Ok("seal signature encoded: " + std::to_string(signature.size()) + " bytes over SM3 of the document (" +
       Hex(hash).substr(0, 16) + "...), the seal and the certificate");

    C_QOR_SealSign reader;
    reader.SetEncode(signature.data(), L(signature));
    rv = reader.Decode();
    if (rv != 0) return Fail("C_QOR_SealSign::Decode", static_cast<unsigned long>(rv));
    _tagDATA_SIGNATURE* d = reader.GetSealSignStruct();
    Bytes signedPart = TwoCall([&](unsigned char* o, long* n) { return reader.GetSignDerFromAns1(o, n); }, rv);
    // A valid signature alone would not show what was signed, so the seal and the hash are first
    // compared with the originals.
    if (rv != 0 || B(d->toSign.eseal) != sealDer || B(d->toSign.dataHash) != hash)
        return Fail("decoded seal signature does not carry the seal and the document hash", static_cast<unsigned long>(rv));
    // Verified over the bytes taken from the decoded object, not over tbs, so the check covers the
    // encoding as well as the key's signature.
    if (!Sm2Verify(pub, signedPart, B(d->signature)))
        return Fail("OpenSSL does not verify the seal signature", 0);
    Ok("seal signature decoded: it carries the seal and the document's hash; OpenSSL verifies its signature");
    return true;
}

}  // namespace demo
