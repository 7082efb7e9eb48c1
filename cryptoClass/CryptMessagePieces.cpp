// CCryptMessage: signed messages over content handed in pieces, so that a file of any size signs
// through a few MiB of memory.
//
// The signature is made over the detached message in one walk of the content. The attached
// message differs from the detached one only in the content it carries inside the
// EncapsulatedContentInfo, its signer infos, certificates and digest algorithms are the same bytes;
// so it is the detached message with the lengths of the elements around the content made larger,
// written as the part before the content, the content (a second walk) and the part after it. The
// lengths are definite and minimal, as SignMessage writes them, so both give the same bytes.
// Signed and enveloped, the attached message's length is known once the signature is made, so
// the envelope's head is written then and the second walk goes through the content cipher.
// Verification goes the other way: the attached message read from its start is the detached one
// with the content left out, and the content is handed to the decoder after it.
#include "cryptoClass/CryptMessage.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "vort/crypt/DerPieces.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using vort::crypt::der::Element;
using vort::crypt::der::ElementAt;
using vort::crypt::der::PutHeader;
using vort::crypt::der::Wrapped;

// The parts of the attached message around a content of n bytes, from the detached message:
// ContentInfo { OID, [0] { SignedData { version, digestAlgorithms, EncapsulatedContentInfo { OID },
// rest } } } becomes the same with EncapsulatedContentInfo { OID, [0] { OCTET STRING content } }.
bool AttachedParts(const unsigned char* der, std::size_t size, std::uint64_t n, Bytes& head, Bytes& tail) {
    Element ci, type, wrap, sd, version, algs, eci, inner;
    if (!ElementAt(der, size, size, 0, ci) || ci.tag != 0x30 || ci.end() != size ||
        !ElementAt(der, size, size, ci.content, type) || type.tag != 0x06 ||
        !ElementAt(der, size, size, type.end(), wrap) || wrap.tag != 0xa0 || wrap.end() != ci.end() ||
        !ElementAt(der, size, size, wrap.content, sd) || sd.tag != 0x30 || sd.end() != wrap.end() ||
        !ElementAt(der, size, size, sd.content, version) || version.tag != 0x02 ||
        !ElementAt(der, size, size, version.end(), algs) || algs.tag != 0x31 ||
        !ElementAt(der, size, size, algs.end(), eci) || eci.tag != 0x30 ||
        !ElementAt(der, size, size, eci.content, inner) || inner.tag != 0x06 || inner.end() != eci.end())
        return false;
    const std::uint64_t eciLength = inner.end() - inner.at + Wrapped(Wrapped(n));
    const std::uint64_t sdLength = sd.length - (eci.end() - eci.at) + Wrapped(eciLength);
    const std::uint64_t ciLength = type.end() - type.at + Wrapped(Wrapped(sdLength));
    head.clear();
    PutHeader(head, 0x30, ciLength);
    head.insert(head.end(), der + type.at, der + type.end());
    PutHeader(head, 0xa0, Wrapped(sdLength));
    PutHeader(head, 0x30, sdLength);
    head.insert(head.end(), der + version.at, der + algs.end());
    PutHeader(head, 0x30, eciLength);
    head.insert(head.end(), der + inner.at, der + inner.end());
    PutHeader(head, 0xa0, Wrapped(n));
    PutHeader(head, 0x04, n);
    tail.assign(der + eci.end(), der + size);
    return true;
}

// The attached message to out: head, the content from a second walk of feed, tail. false as a
// feed; wrongLength tells that the walk handed another number of bytes than length.
bool CarryContent(const Bytes& head, std::uint64_t length, const CCryptMessage::PieceFeed& feed, const Bytes& tail,
                  const CCryptMessage::PieceSink& out, bool& wrongLength) {
    wrongLength = false;
    if (!out(head.data(), head.size())) return false;
    std::uint64_t carried = 0;
    if (!feed([&](const unsigned char* p, std::size_t n) {
            carried += n;
            return out(p, n);
        }))
        return false;
    // A walk that handed other bytes than the first was caught by the feed; one of another length here.
    if (carried != length) return wrongLength = true, false;
    return out(tail.data(), tail.size());
}

}  // namespace

int CCryptMessage::SignedPieceParts(std::uint64_t length, const PieceFeed& feed, const CERT_CONTEXT* signer,
                                    int includeCert, char* hashOid, char* innerOid, FILETIME* signingTime, int detached,
                                    Bytes& head, Bytes& tail) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    m_bStopped = false;
    if (!feed || length == 0 || length > 0xFFFFFFFFull) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    if (hashOid == nullptr || *hashOid == 0) return Fail(QVERR_PARAM, QVTXT_ALG_PARAM_EMPTY);
    if (signer == nullptr) return Fail(QVERR_PARAM, QVTXT_CERT_PARAM_EMPTY);
    if (!EncodeSignedMessage(nullptr, static_cast<unsigned long>(length), signer, includeCert, hashOid, innerOid,
                             signingTime, nullptr, 0, detached, CCryptMessageSettings::PIN_SIGNING_TIME, nullptr, 0,
                             &feed))
        return 0;
    // The detached message is the result no longer: what goes out is the message asked for.
    Bytes message(m_pbData, m_pbData + m_dwDataLen);
    Free();
    tail.clear();
    if (detached) {
        head.swap(message);
        return 1;
    }
    if (!AttachedParts(message.data(), message.size(), length, head, tail)) return Fail(QVERR_PARAM, QVTXT_PARAM_INVALID);
    return 1;
}

int CCryptMessage::SignMessagePieces(std::uint64_t length, const PieceFeed& feed,
                                     const std::function<bool(std::uint64_t)>& sized, const PieceSink& out,
                                     const CERT_CONTEXT* signer, int includeCert, char* hashOid, char* innerOid,
                                     FILETIME* signingTime, int detached) {
    Bytes head, tail;
    if (!SignedPieceParts(length, feed, signer, includeCert, hashOid, innerOid, signingTime, detached, head, tail))
        return 0;
    const auto stop = [this] {
        m_bStopped = true;
        return 0;
    };
    if (detached) {
        if (!sized(head.size()) || !out(head.data(), head.size())) return stop();
        return 1;
    }
    if (!sized(head.size() + length + tail.size())) return stop();
    bool wrongLength = false;
    if (!CarryContent(head, length, feed, tail, out, wrongLength))
        return wrongLength ? Fail(QVERR_PARAM, QVTXT_PARAM_INVALID) : stop();
    return 1;
}

int CCryptMessage::SignEncryptMessagePieces(std::uint64_t length, const PieceFeed& feed,
                                            const std::function<bool(std::uint64_t)>& sized, const PieceSink& out,
                                            const CERT_CONTEXT* signer, const CERT_CONTEXT** recipients,
                                            unsigned long count, char* hashOid, int includeCert, FILETIME* signingTime,
                                            char* cipherOid, unsigned long prov, int keyIdFlag) {
    // The inner message is the DER itself; its Base64 text (m_nBase64Inner) is made whole only.
    if (m_nBase64Inner) {
        QV_ClearError(m_dwErrorCode, m_strErrorMsg);
        m_bStopped = false;
        return Fail(QVERR_PARAM, QVTXT_PARAM_INVALID);
    }
    Bytes head, tail;
    if (!SignedPieceParts(length, feed, signer, includeCert, hashOid, nullptr, signingTime, 0, head, tail)) return 0;
    bool wrongLength = false;
    const PieceFeed inner = [&](const PieceSink& sink) { return CarryContent(head, length, feed, tail, sink, wrongLength); };
    if (EncryptMessagePieces(head.size() + length + tail.size(), inner, sized, out, recipients, count, cipherOid, prov,
                             keyIdFlag))
        return 1;
    if (!wrongLength) return 0;
    m_bStopped = false;
    return Fail(QVERR_PARAM, QVTXT_PARAM_INVALID);
}

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The message's start read to find its content; the parts after the content (certificates, CRLs,
// signer infos) are read whole up to this bound.
constexpr std::size_t kHeadBytes = 64 * 1024;
constexpr std::uint64_t kTailBytes = 16u << 20;
constexpr unsigned char kSignedDataOid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};

// The detached message and where the content lies in an attached one of size bytes whose start is
// head; false when it is not laid out so.
bool DetachedParts(const unsigned char* head, std::size_t avail, std::uint64_t size, const CCryptMessage::PieceRead& read,
                   Bytes& detached, std::uint64_t& contentAt, std::uint64_t& contentLength) {
    Element ci, type, wrap, sd, version, algs, eci, inner, carrier, octet;
    if (!ElementAt(head, avail, size, 0, ci) || ci.tag != 0x30 || ci.end() != size ||
        !ElementAt(head, avail, size, ci.content, type) || type.end() > avail ||
        type.end() - type.at != sizeof kSignedDataOid ||
        std::memcmp(head + type.at, kSignedDataOid, sizeof kSignedDataOid) != 0 ||
        !ElementAt(head, avail, size, type.end(), wrap) || wrap.tag != 0xa0 || wrap.end() != ci.end() ||
        !ElementAt(head, avail, size, wrap.content, sd) || sd.tag != 0x30 || sd.end() != wrap.end() ||
        !ElementAt(head, avail, size, sd.content, version) || version.tag != 0x02 ||
        !ElementAt(head, avail, size, version.end(), algs) || algs.tag != 0x31 || algs.end() > avail ||
        !ElementAt(head, avail, size, algs.end(), eci) || eci.tag != 0x30 || eci.end() > sd.end() ||
        !ElementAt(head, avail, size, eci.content, inner) || inner.tag != 0x06 || inner.end() > avail ||
        !ElementAt(head, avail, size, inner.end(), carrier) || carrier.tag != 0xa0 || carrier.end() != eci.end() ||
        !ElementAt(head, avail, size, carrier.content, octet) || octet.tag != 0x04 || octet.end() != carrier.end())
        return false;
    const std::uint64_t tailLength = size - eci.end();
    if (tailLength > kTailBytes) return false;
    const std::uint64_t eciLength = inner.end() - inner.at;
    const std::uint64_t sdLength = sd.length - (eci.end() - eci.at) + Wrapped(eciLength);
    const std::uint64_t ciLength = type.end() - type.at + Wrapped(Wrapped(sdLength));
    detached.clear();
    PutHeader(detached, 0x30, ciLength);
    detached.insert(detached.end(), head + type.at, head + type.end());
    PutHeader(detached, 0xa0, Wrapped(sdLength));
    PutHeader(detached, 0x30, sdLength);
    detached.insert(detached.end(), head + version.at, head + algs.end());
    PutHeader(detached, 0x30, eciLength);
    detached.insert(detached.end(), head + inner.at, head + inner.end());
    const std::size_t at = detached.size();
    detached.resize(at + static_cast<std::size_t>(tailLength));
    if (tailLength != 0 && !read(eci.end(), detached.data() + at, static_cast<std::size_t>(tailLength))) return false;
    contentAt = octet.content;
    contentLength = octet.length;
    return true;
}

}  // namespace

int CCryptMessage::VerifySignedMessagePieces(std::uint64_t size, const PieceRead& read, const PieceRange& range,
                                             const std::function<bool(std::uint64_t)>& sized, const PieceSink& content,
                                             const CERT_CONTEXT* expectedSigner, const CERT_CONTEXT** signerOut) {
    QV_ClearError(m_dwErrorCode, m_strErrorMsg);
    m_bStopped = false;
    Free();
    if (size == 0 || size > 0xFFFFFFFFull) return Fail(QVERR_PARAM, QVTXT_PARAM_EMPTY);
    Bytes head(static_cast<std::size_t>(size < kHeadBytes ? size : kHeadBytes));
    if (!read(0, head.data(), head.size())) {
        m_bStopped = true;
        return 0;
    }
    Bytes detached;
    std::uint64_t contentAt = 0, contentLength = 0;
    if (!DetachedParts(head.data(), head.size(), size, read, detached, contentAt, contentLength)) return -1;
    Bytes().swap(head);

    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    const auto close = [&] {
        const DWORD err = GetLastError();
        if (cert != nullptr) CertFreeCertificateContext(cert);
        if (store != nullptr) CertCloseStore(store, 0);
        if (msg != nullptr) CryptMsgClose(msg);
        SetLastError(err);
    };
    const auto platform = [&] {
        QV_SetPlatformError(m_dwErrorCode, m_strErrorMsg, nullptr);
        close();
        return 0;
    };
    if (msg == nullptr || !CryptMsgUpdate(msg, detached.data(), static_cast<DWORD>(detached.size()), TRUE))
        return platform();
    if (!sized(contentLength)) {
        m_bStopped = true;
        close();
        return 0;
    }
    bool refused = false;
    const bool walked = range(contentAt, contentLength, [&](const unsigned char* p, std::size_t n) {
        refused = n != 0 && !CryptMsgUpdate(msg, p, static_cast<DWORD>(n), FALSE);
        return !refused && content(p, n);
    });
    if (refused) return platform();
    if (!walked) {
        m_bStopped = true;
        close();
        return 0;
    }
    // The signer is looked for as VerifySignedMessage looks: the expected one alone, or among the
    // certificates the message carries.
    if (expectedSigner != nullptr) {
        store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, 0, nullptr);
        if (store == nullptr || !CertAddCertificateContextToStore(store, expectedSigner, CERT_STORE_ADD_ALWAYS, nullptr))
            return platform();
    } else if ((store = CryptGetMessageCertificates(kEncoding, 0, 0, detached.data(),
                                                    static_cast<DWORD>(detached.size()))) == nullptr) {
        return platform();
    }
    if (!CryptMsgGetAndVerifySigner(msg, 1, &store, CMSG_TRUSTED_SIGNER_FLAG, &cert, nullptr)) return platform();
    if (signerOut != nullptr && expectedSigner == nullptr) {
        const CERT_CONTEXT* copy = CertCreateCertificateContext(kEncoding, cert->pbCertEncoded, cert->cbCertEncoded);
        if (copy == nullptr) return platform();
        *signerOut = copy;
    }
    close();
    return 1;
}
