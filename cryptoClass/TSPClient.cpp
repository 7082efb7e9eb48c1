/*
 * Runs both ends of a time-stamp exchange. CTSPRequest hashes data into an imprint, encodes the
 * request record as DER, posts it over WinINet and keeps the raw reply; Decode fills the same
 * record from received bytes. CTSPResponse takes such a reply apart: status first, then the
 * token's signature, the signer's certificate and chain, and last the imprint against the request.
 * In the other direction its SignResponse builds a reply from m_status and m_tst. Both classes mix
 * owned buffers with pointers borrowed from callers, so their copy and free routines tell the two
 * apart by comparing pointers.
 */
#include "cryptoClass/TSPClient.h"

#include "cryptoClass/CryptMessage.h"
#include "cryptoClass/QV_ASN1.h"
#include "cryptoClass/QV_DateTime.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/TimeStampCode.h"

#include <wininet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

const char kAgent[] = "VORT Time Stampe Requester";
// Inner content type a token must declare before DecodeAndVerify looks at its signature.
// SignResponse writes the same value from an array of its own, so the two have to stay equal.
const char kTokenContentType[] = "1.2.840.113549.1.9.16.1.4";
// Connect, send and receive time-out of an exchange with a time-stamp authority.
const DWORD kTimeoutMs = 30000;

// ESS signing-certificate attribute (RFC 2634), which RFC 3161 asks of every token.
const char kOidSigningCertificate[] = "1.2.840.113549.1.9.16.2.12";

// Appends one DER element to out. Content below 128 bytes gets a single length byte; longer
// content gets 0x80 plus the number of length bytes, then the length with its high byte first. For
// 300 bytes (0x012C) the loop stores 2C, 01, k becomes 2, and 82 01 2C is written.
void PutDer(std::vector<unsigned char>& out, unsigned char tag, const std::vector<unsigned char>& content) {
    out.push_back(tag);
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        // One byte for each byte of size_t is enough for any length, so the loop cannot run past
        // the array.
        unsigned char len[sizeof(std::size_t)];
        int k = 0;
        for (std::size_t v = n; v != 0; v >>= 8) len[k++] = static_cast<unsigned char>(v);
        out.push_back(static_cast<unsigned char>(0x80 | k));
        while (k > 0) out.push_back(len[--k]);
    }
    out.insert(out.end(), content.begin(), content.end());
}

// Gives the element as a new vector, so that calls can be nested from the innermost element
// outwards; PutDer is for adding a further element behind existing ones.
std::vector<unsigned char> Der(unsigned char tag, const std::vector<unsigned char>& content) {
    std::vector<unsigned char> out;
    PutDer(out, tag, content);
    return out;
}

// SigningCertificate { certs SEQUENCE OF ESSCertID { certHash (SHA-1 of the certificate),
// issuerSerial { GeneralNames { directoryName [4] issuer }, serialNumber } } }; false with the
// platform's last error.
bool SigningCertificate(const CERT_CONTEXT* cert, std::vector<unsigned char>& out) {
    unsigned char hash[20];
    DWORD n = sizeof hash;
    // n goes in as the buffer size and comes back as the size of the property; anything other than
    // the 20 bytes of a SHA-1 hash is refused.
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &n) || n != sizeof hash) return false;
    const CERT_INFO* info = cert->pCertInfo;
    // The issuer blob is already a DER-encoded name, so it is used whole, with its own tag and
    // length.
    std::vector<unsigned char> issuer(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData);
    // The certificate info keeps the serial least significant byte first.
    std::vector<unsigned char> serial(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
    // A DER INTEGER has its most significant byte first: a serial stored as 05 3A must be written
    // as 3A 05.
    std::reverse(serial.begin(), serial.end());
    // The inner call wraps the name in tag [4], the outer one in the GeneralNames SEQUENCE. The
    // serial is then appended to the same vector, which thereby holds the content of issuerSerial
    // and gets its own SEQUENCE header when it is put behind the hash.
    std::vector<unsigned char> issuerSerial = Der(0x30, Der(0xA4, issuer));  // GeneralNames
    PutDer(issuerSerial, 0x02, serial);
    std::vector<unsigned char> certId = Der(0x04, std::vector<unsigned char>(hash, hash + sizeof hash));
    PutDer(certId, 0x30, issuerSerial);
    // From the inside out, the three SEQUENCEs are the ESSCertID, the list of certificates with
    // this one entry, and the SigningCertificate itself.
    out = Der(0x30, Der(0x30, Der(0x30, certId)));
    return true;
}

// View of one DER element. Both pointers refer to the caller's buffer, nothing is owned, and the
// view is good only as long as that buffer. total counts the header and the content, so p + total
// is where the next element begins.
struct Tlv {
    unsigned char tag = 0;
    unsigned char* p = nullptr;
    unsigned char* content = nullptr;
    std::uint32_t contentLen = 0;
    std::uint32_t total = 0;
};

// Reads the element at p without going beyond avail bytes. For 30 03 02 01 05 with avail 5, total
// is 5, the header 2 and contentLen 3. On failure t stays as it was.
bool ReadTlv(unsigned char* p, std::uint32_t avail, Tlv& t) {
    if (p == nullptr || avail < 2) return false;
    CQV_ASN1Decode d;
    std::uint32_t total = d.getLength(p, avail);
    std::uint32_t head = d.getHeadLength(p, avail);
    // The limits keep content and contentLen inside the buffer. As total is at least 2, a loop
    // that advances by total always moves on and ends.
    if (total < 2 || total > avail || head < 2 || head > total) return false;
    t.tag = p[0];
    t.p = p;
    t.content = p + head;
    t.contentLen = total - head;
    t.total = total;
    return true;
}

// Copy made with new[] and one extra zero element, which ends strings and makes an empty input
// give a non-null result. Null means either a null source or no memory. Release it with delete[].
template <typename T>
T* CopyArray(const T* p, std::uint32_t n) {
    if (p == nullptr) return nullptr;
    T* out = new (std::nothrow) T[n + 1];
    if (out == nullptr) return nullptr;
    if (n) memcpy(out, p, n * sizeof(T));
    out[n] = 0;
    return out;
}

// Closes whatever handles SendRequest has opened, on each way out of it. The order runs from the
// request to the session it was derived from, and the thread's last error is put back because
// closing handles may change it.
struct InetHandles {
    HINTERNET session = nullptr, connect = nullptr, request = nullptr;
    ~InetHandles() {
        DWORD err = GetLastError();
        if (request) InternetCloseHandle(request);
        if (connect) InternetCloseHandle(connect);
        if (session) InternetCloseHandle(session);
        SetLastError(err);
    }
};

}  // namespace

// ---- CTSPRequest ------------------------------------------------------------------------------

CTSPRequest::CTSPRequest()
    : m_req{}, m_dwEncodedLen(0), m_pbEncoded(nullptr), m_pbResponse(nullptr), m_dwResponseLen(0),
      m_dwErrorCode(0), m_szContentType{}, m_pbUnusedCopy(nullptr), m_pbNonceCopy(nullptr),
      m_pszPolicyCopy(nullptr), m_pbImprintCopy(nullptr), m_bImprint{}, m_nDecodeFlag(0) {
    m_req.version = 1;
}

// The record is copied as it is: its pointers still refer to the caller's buffers, which must
// outlive their use here and are not freed by this object.
CTSPRequest::CTSPRequest(_TimeStampReq req) : CTSPRequest() { m_req = req; }

// A constructor has no result to return, so a failed decoding shows in m_nDecodeFlag, which stays
// 0, and in m_dwErrorCode.
CTSPRequest::CTSPRequest(unsigned char* der, std::uint32_t length) : CTSPRequest() { Decode(der, length); }

CTSPRequest::CTSPRequest(const CTSPRequest& other) : CTSPRequest() { CopyFrom(other); }

// Free has to come first: CopyFrom overwrites the owning pointers without releasing what they
// held. The self test keeps Free from destroying the source.
CTSPRequest& CTSPRequest::operator=(const CTSPRequest& other) {
    if (this != &other) {
        Free();
        CopyFrom(other);
    }
    return *this;
}

CTSPRequest::~CTSPRequest() { Free(); }

// Copies every member; owned buffers are duplicated and the record's pointers that referred to
// the other object's buffers refer to this object's copies.
void CTSPRequest::CopyFrom(const CTSPRequest& o) {
    // At first the record still has the other object's pointers. The comparisons at the end
    // redirect those that meant a buffer owned by that object; pointers to a caller's memory stay
    // shared.
    m_req = o.m_req;
    m_dwErrorCode = o.m_dwErrorCode;
    memcpy(m_szContentType, o.m_szContentType, sizeof m_szContentType);
    memcpy(m_bImprint, o.m_bImprint, sizeof m_bImprint);
    m_nDecodeFlag = o.m_nDecodeFlag;
    // The length is taken over only when the allocation worked, so a null buffer goes with length
    // 0. The response below follows the same rule.
    if (o.m_pbEncoded && (m_pbEncoded = static_cast<unsigned char*>(std::malloc(o.m_dwEncodedLen))) != nullptr) {
        memcpy(m_pbEncoded, o.m_pbEncoded, o.m_dwEncodedLen);
        m_dwEncodedLen = o.m_dwEncodedLen;
    }
    if (o.m_pbResponse && (m_pbResponse = static_cast<unsigned char*>(std::malloc(o.m_dwResponseLen))) != nullptr) {
        memcpy(m_pbResponse, o.m_pbResponse, o.m_dwResponseLen);
        m_dwResponseLen = o.m_dwResponseLen;
    }
    m_pbNonceCopy = CopyArray(o.m_pbNonceCopy, o.m_req.nonceLen);
    m_pbImprintCopy = CopyArray(o.m_pbImprintCopy, o.m_req.messageImprintLen);
    m_pszPolicyCopy = o.m_pszPolicyCopy ? CopyArray(o.m_pszPolicyCopy, static_cast<std::uint32_t>(strlen(o.m_pszPolicyCopy))) : nullptr;
    // m_bImprint is an array inside the object, so a pointer to the other object's array would
    // dangle once that object is gone.
    if (o.m_req.messageImprint == o.m_bImprint) m_req.messageImprint = m_bImprint;
    if (o.m_pbImprintCopy && o.m_req.messageImprint == o.m_pbImprintCopy) m_req.messageImprint = m_pbImprintCopy;
    if (o.m_pbNonceCopy && o.m_req.nonce == o.m_pbNonceCopy) m_req.nonce = m_pbNonceCopy;
    if (o.m_pszPolicyCopy && o.m_req.policy == o.m_pszPolicyCopy) m_req.policy = m_pszPolicyCopy;
}

void CTSPRequest::FreeResponse() {
    std::free(m_pbResponse);
    m_pbResponse = nullptr;
    m_dwResponseLen = 0;
}

// Releases the owned buffers and leaves the object ready for reuse. Record fields are cleared only
// where they point to a copy deleted here; pointers to m_bImprint or to a caller's memory remain
// valid and are kept. The comparisons must come before the deletes.
void CTSPRequest::Free() {
    std::free(m_pbEncoded);
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
    FreeResponse();
    if (m_pbNonceCopy && m_req.nonce == m_pbNonceCopy) {
        m_req.nonce = nullptr;
        m_req.nonceLen = 0;
    }
    if (m_pbImprintCopy && m_req.messageImprint == m_pbImprintCopy) {
        m_req.messageImprint = nullptr;
        m_req.messageImprintLen = 0;
    }
    if (m_pszPolicyCopy && m_req.policy == m_pszPolicyCopy) m_req.policy = nullptr;
    delete[] m_pbUnusedCopy;
    delete[] m_pbNonceCopy;
    delete[] m_pszPolicyCopy;
    delete[] m_pbImprintCopy;
    m_pbUnusedCopy = m_pbNonceCopy = m_pbImprintCopy = nullptr;
    m_pszPolicyCopy = nullptr;
}

// Hashes the data and makes the record point to m_bImprint, which lives as long as the object. On
// failure the record keeps its former imprint. An encoding made earlier is not renewed until
// Encode runs.
int CTSPRequest::setMessage(unsigned char* data, std::uint32_t length, char* hashOid) {
    CCryptMessage msg;
    if (!msg.HashMessage(data, length, hashOid, 1)) return 0;
    // Every hash the platform offers gives an imprint that fits the buffer.
    if (msg.m_dwDataLen == 0 || msg.m_dwDataLen > sizeof m_bImprint) return 0;
    memcpy(m_bImprint, msg.m_pbData, msg.m_dwDataLen);
    m_req.messageImprint = m_bImprint;
    m_req.messageImprintLen = msg.m_dwDataLen;
    return 1;
}

// Builds the request from the current record. The old encoding and the old response go first, so
// after a failure there is no encoding left and no response stands beside a request it did not
// answer.
int CTSPRequest::Encode() {
    std::free(m_pbEncoded);
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
    FreeResponse();
    if (m_req.messageImprint == nullptr || m_req.messageImprintLen == 0) {
        m_dwErrorCode = TSPERR_NO_IMPRINT;
        return 0;
    }
    CQV_ASN1 a;
    // DER allows only 0xFF for a true BOOLEAN, so any nonzero certReq is written as that value.
    unsigned char certReq = m_req.certReq ? 0xFF : 0x00;
    // The parts are gathered in a in the order of the request's fields; Enclose has to be last
    // because it wraps what was gathered before it. The first step that fails ends the chain.
    if (!a.Version(m_req.version) || !a.Append(0, m_req.messageImprint, m_req.messageImprintLen) ||
        !a.Append(0x01, &certReq, 1) || !a.Enclose(QV_ASN1_SEQUENCE)) {
        m_dwErrorCode = TSPERR_ENCODE;
        return 0;
    }
    m_pbEncoded = static_cast<unsigned char*>(std::malloc(a.m_dwDataLen));
    if (m_pbEncoded == nullptr) {
        m_dwErrorCode = TSPERR_ALLOC;
        return 0;
    }
    memcpy(m_pbEncoded, a.m_pbData, a.m_dwDataLen);
    m_dwEncodedLen = a.m_dwDataLen;
    m_dwErrorCode = 0;
    return 1;
}

// Fills the record from a DER request, which must take up exactly length bytes. Values are
// collected in r and reach m_req only at the end, so a malformed request does not leave a
// half-filled record. The copies made on the way belong to the object and are released by the next
// Free.
int CTSPRequest::Decode(unsigned char* der, std::uint32_t length) {
    Free();
    m_nDecodeFlag = 0;
    Tlv seq;
    if (!ReadTlv(der, length, seq) || seq.total != length || seq.tag != QV_ASN1_SEQUENCE) {
        m_dwErrorCode = TSPERR_DER;
        return 0;
    }
    // Expected tags in the order of the fields. The order tells the two INTEGERs apart: the one in
    // slot 0 is the version, the one in slot 3 the nonce.
    static const struct {
        unsigned char tag;
        bool required;
    } kSlots[] = {{0x02, true}, {0x30, true}, {0x06, false}, {0x02, false}, {0x01, false}, {0xA0, false}};
    // certReq is BOOLEAN DEFAULT FALSE: a request that leaves it out asks for no certificate.
    _TimeStampReq r = m_req;
    r.certReq = 0;
    std::uint32_t pos = 0;
    int slot = 0;
    CQV_ASN1Decode d;
    while (slot < 6 && pos < seq.contentLen) {
        Tlv e;
        if (!ReadTlv(seq.content + pos, seq.contentLen - pos, e)) {
            m_dwErrorCode = TSPERR_ELEMENT;
            return 0;
        }
        // On a mismatch an optional slot is skipped while pos stays, so the same element is tried
        // against the next slot. With version, imprint and certReq only, tag 0x01 fails against
        // slots 2 (0x06) and 3 (0x02) and is taken by slot 4.
        if (e.tag != kSlots[slot].tag) {
            if (kSlots[slot].required) {
                m_dwErrorCode = TSPERR_DER;
                return 0;
            }
            ++slot;
            continue;
        }
        switch (slot) {
        case 0:
            if (e.contentLen != 1) {
                m_dwErrorCode = TSPERR_DER;
                return 0;
            }
            r.version = e.content[0];
            break;
        case 1: {
            // The imprint is kept as the whole element with its header, algorithm and hash, not as
            // the bare hash. DecodeAndVerify compares it byte by byte with the imprint of the
            // token.
            m_pbImprintCopy = CopyArray(e.p, e.total);
            if (m_pbImprintCopy == nullptr) {
                m_dwErrorCode = TSPERR_ALLOC;
                return 0;
            }
            r.messageImprint = m_pbImprintCopy;
            r.messageImprintLen = e.total;
            CMessageImprint mi;
            char* oid = nullptr;
            std::uint32_t hashLen = 0;
            if (!mi.Decode(e.p, e.total, &oid, nullptr, &hashLen)) {
                m_dwErrorCode = TSPERR_IMPRINT;
                return 0;
            }
            // The decoded OID text is a new[] array that belongs to this call; the holder frees it
            // on each of the returns that follow.
            std::unique_ptr<char[]> holder(oid);
            // Algorithm and hash size are tested as a pair: MD5 with 16 bytes or SHA-1 with 20. A
            // known OID with a hash of another size is refused like an unknown OID.
            bool allowed = (strcmp(oid, "1.2.840.113549.2.5") == 0 && hashLen == 16) ||
                           (strcmp(oid, "1.3.14.3.2.26") == 0 && hashLen == 20);
            if (!allowed) {
                m_dwErrorCode = TSPERR_IMPRINT_ALG;
                return 0;
            }
            break;
        }
        case 2: {
            std::string text = d.ObjectID(e.p, e.total);
            m_pszPolicyCopy = CopyArray(text.c_str(), static_cast<std::uint32_t>(text.size()));
            if (text.empty() || m_pszPolicyCopy == nullptr) {
                m_dwErrorCode = TSPERR_ELEMENT;
                return 0;
            }
            r.policy = m_pszPolicyCopy;
            break;
        }
        case 3:
            m_pbNonceCopy = CopyArray(e.content, e.contentLen);
            if (m_pbNonceCopy == nullptr) {
                m_dwErrorCode = TSPERR_IMPRINT_ALG;
                return 0;
            }
            r.nonce = m_pbNonceCopy;
            r.nonceLen = e.contentLen;
            break;
        case 4:
            if (e.contentLen != 1) {
                m_dwErrorCode = TSPERR_DER;
                return 0;
            }
            r.certReq = e.content[0];
            break;
        default:
            break;
        }
        pos += e.total;
        ++slot;
    }
    if (slot < 2) {  // the content ended before the message imprint
        m_dwErrorCode = TSPERR_DER;
        return 0;
    }
    m_req = r;
    m_nDecodeFlag = 1;
    m_dwErrorCode = 0;
    return 1;
}

// Compares the complete header value, trimmed and without regard to case, so
// "Application/Timestamp-Reply " passes, while a value with a parameter behind the type does not.
int CTSPRequest::VerifyResponseContentType() {
    std::string type = CQV_DateTime::Trim(m_szContentType);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    if (type != "application/timestamp-reply") {
        m_dwErrorCode = TSPERR_CONTENT_TYPE;
        return 0;
    }
    return 1;
}

// Accepts the reply only as a SEQUENCE that passes the ASN.1 check. A bad reply is freed, so a
// response buffer that remains after SendRequest has passed this test. It relies on
// m_dwResponseLen being set beforehand.
int CTSPRequest::CheckResponseConsistency() {
    CQV_ASN1 a;
    if (m_pbResponse == nullptr || m_dwResponseLen == 0 || m_pbResponse[0] != QV_ASN1_SEQUENCE ||
        !a.Check(m_pbResponse, m_dwResponseLen)) {
        m_dwErrorCode = TSPERR_DER;
        FreeResponse();
        return 0;
    }
    return 1;
}

// The exchange: https URLs go over TLS with the server's certificate verified; every wait is
// bounded; the reply is read to its Content-Length (or to the end of a chunked body) and never
// beyond the largest reply a time-stamp authority sends.
int CTSPRequest::SendRequest(char* url, char* verb) {
    FreeResponse();
    // Encoding anew sends the record as it is now, and it also clears an older response.
    if (!Encode()) return 0;
    // Reads the thread's last error, so it must be called straight after the failing call, or
    // after SetLastError, with no other platform call between them. The code is saved before the
    // response is freed.
    auto platformFailure = [this]() {
        m_dwErrorCode = GetLastError();
        FreeResponse();
        return 0;
    };
    if (url == nullptr || *url == 0) {
        m_dwErrorCode = ERROR_INTERNET_INVALID_URL;
        return 0;
    }
    DWORD attempt = InternetAttemptConnect(0);
    if (attempt != ERROR_SUCCESS) {
        m_dwErrorCode = attempt;
        return 0;
    }
    InetHandles h;
    h.session = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, "", nullptr, 0);
    if (h.session == nullptr) return platformFailure();
    DWORD timeout = kTimeoutMs;
    InternetSetOptionA(h.session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(h.session, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(h.session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);

    char host[256] = {}, path[256] = {};
    URL_COMPONENTSA uc{};
    // With buffers and sizes given, InternetCrackUrlA copies the host and the path into them, each
    // ended by a zero; a part that does not fit makes the call fail.
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = sizeof host;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = sizeof path;
    if (!InternetCrackUrlA(url, 0, ICU_ESCAPE, &uc)) return platformFailure();
    const bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    if (uc.nScheme != INTERNET_SCHEME_HTTP && !secure) {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return platformFailure();
    }
    h.connect = InternetConnectA(h.session, host, uc.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (h.connect == nullptr) return platformFailure();
    h.request = HttpOpenRequestA(h.connect, verb, path, "HTTP/1.0", nullptr, nullptr,
                                 INTERNET_FLAG_RELOAD | (secure ? INTERNET_FLAG_SECURE : 0), 0);
    if (h.request == nullptr) return platformFailure();
    const char* header = "Content-Type: application/timestamp-query\r\n";
    if (!HttpAddRequestHeadersA(h.request, header, static_cast<DWORD>(strlen(header)), HTTP_ADDREQ_FLAG_ADD))
        return platformFailure();
    if (!HttpSendRequestA(h.request, nullptr, 0, m_pbEncoded, m_dwEncodedLen)) return platformFailure();

    // n is the capacity on entry and is overwritten with the length by the query, so it is set
    // again before each further query.
    DWORD n = sizeof m_szContentType;
    memset(m_szContentType, 0, sizeof m_szContentType);
    if (!HttpQueryInfoA(h.request, HTTP_QUERY_CONTENT_TYPE, m_szContentType, &n, nullptr)) {
        // No Content-Type header (or one longer than the buffer): the platform's code.
        m_szContentType[0] = 0;
        return platformFailure();
    }
    if (!VerifyResponseContentType()) return 0;

    char lengthText[32] = {};
    n = sizeof lengthText;
    bool chunked = false;
    std::uint64_t announced = 0;
    if (HttpQueryInfoA(h.request, HTTP_QUERY_CONTENT_LENGTH, lengthText, &n, nullptr)) {
        const char* p = lengthText;
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') {
            m_dwErrorCode = TSPERR_DER;
            return 0;
        }
        // The cap at 2^40 keeps a long run of digits from wrapping round to a small length: 2^40 *
        // 10 + 9 still fits in 64 bits.
        for (; *p >= '0' && *p <= '9'; ++p) announced = std::min<std::uint64_t>(announced * 10 + (*p - '0'), 1ull << 40);
    } else {
        // Without a Content-Length only a chunked body has a known end.
        DWORD err = GetLastError();
        char te[64] = {};
        n = sizeof te;
        std::string enc;
        if (HttpQueryInfoA(h.request, HTTP_QUERY_TRANSFER_ENCODING, te, &n, nullptr)) enc = te;
        std::transform(enc.begin(), enc.end(), enc.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
        if (enc.find("chunked") == std::string::npos) {
            // The second query may have replaced the last error, so the one from the
            // Content-Length query is restored for platformFailure to report.
            SetLastError(err);
            return platformFailure();
        }
        chunked = true;
    }
    // This test comes before the narrowing to 32 bits and before the allocation, so a huge
    // announced length neither gets truncated nor reserves memory.
    if (announced > TSP_MAX_REPLY) {
        m_dwErrorCode = TSPERR_ALLOC;
        return 0;
    }
    std::uint32_t want = chunked ? TSP_MAX_REPLY : static_cast<std::uint32_t>(announced);
    // One byte more than the cap for a chunked body, to see that it goes beyond it.
    m_pbResponse = static_cast<unsigned char*>(std::malloc(want + 1));
    if (m_pbResponse == nullptr) {
        m_dwErrorCode = TSPERR_ALLOC;
        return 0;
    }
    std::uint32_t got = 0;
    const std::uint32_t limit = chunked ? want + 1 : want;
    // One read may deliver fewer bytes than asked for, hence the loop; a successful read of 0
    // bytes marks the end of the body. With an announced length of 0 nothing is read, and the
    // consistency check then refuses the empty reply.
    while (got < limit) {
        DWORD read = 0;
        if (!InternetReadFile(h.request, m_pbResponse + got, limit - got, &read)) return platformFailure();
        if (read == 0) break;
        got += read;
    }
    // limit is one byte above the cap here, so got can exceed want only when the body is too long.
    // Such a reply is dropped, not cut.
    if (chunked && got > want) {
        FreeResponse();
        m_dwErrorCode = TSPERR_ALLOC;
        return 0;
    }
    // The connection ended before the announced length was reached: 500 bytes of an announced 800
    // count as a failure, not as a shorter reply.
    if (!chunked && got < want) {
        FreeResponse();
        m_dwErrorCode = TSPERR_SHORT_REPLY;
        return 0;
    }
    // Set only after the complete body has arrived, and before the check, which treats length 0 as
    // no reply.
    m_dwResponseLen = got;
    if (!CheckResponseConsistency()) return 0;
    m_dwErrorCode = 0;
    return 1;
}

// ---- CTSPResponse -----------------------------------------------------------------------------

CTSPResponse::CTSPResponse()
    : m_pTSACert(nullptr), m_status{}, m_tst{}, m_dwEncodedLen(0), m_pbEncoded(nullptr), m_pStatusInfo(nullptr),
      m_pTSTInfo(nullptr), m_dwTokenLen(0), m_pbToken(nullptr), m_nDecodeAndVerifyFlag(0), m_dwErrorCode(0) {}

CTSPResponse::CTSPResponse(_TSPResponse resp) : CTSPResponse() {
    m_status = resp.statusInfo;
    m_tst = resp.tstInfo;
}

CTSPResponse::CTSPResponse(unsigned char*, std::uint32_t, _TimeStampReq, const CERT_CONTEXT*) : CTSPResponse() {}

// A copy owns what it shows: its own duplicates of the encoding and the certificate, and of the
// token and the TSTInfo fields that the other object's record points to (into that object's
// decoded TSTInfo, or into the bytes given to its DecodeAndVerify), so that it stays valid when
// the other object changes or goes.
CTSPResponse::CTSPResponse(const CTSPResponse& other) : CTSPResponse() { *this = other; }

CTSPResponse& CTSPResponse::operator=(const CTSPResponse& o) {
    if (this == &o) return *this;
    // Copies first: o's pointers may point into this object's own copies.
    std::string policy = o.m_tst.policy != nullptr ? o.m_tst.policy : "";
    const bool hasPolicy = o.m_tst.policy != nullptr;
    auto span = [](const unsigned char* p, std::uint32_t n) {
        return p != nullptr ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
    };
    std::vector<unsigned char> imprint = span(o.m_tst.messageImprint, o.m_tst.messageImprintLen);
    std::vector<unsigned char> serial = span(o.m_tst.serialNumber, o.m_tst.serialNumberLen);
    std::vector<unsigned char> token = span(o.m_pbToken, o.m_dwTokenLen);
    // ReleaseObjects can reset m_tst, so both calls have to precede the assignment of the new
    // record.
    Free();
    ReleaseObjects();
    m_status = o.m_status;
    m_tst = o.m_tst;
    m_ownPolicy = std::move(policy);
    m_ownImprint = std::move(imprint);
    m_ownSerial = std::move(serial);
    m_ownToken = std::move(token);
    // The pointers are taken after the moves, from the members themselves: moving a short string
    // may change where its characters are. Fields that were null in the source stay null, even
    // though their member then holds an empty value.
    if (hasPolicy) m_tst.policy = m_ownPolicy.data();
    if (o.m_tst.messageImprint != nullptr) m_tst.messageImprint = m_ownImprint.data();
    if (o.m_tst.serialNumber != nullptr) m_tst.serialNumber = m_ownSerial.data();
    m_dwTokenLen = o.m_dwTokenLen;
    m_pbToken = o.m_pbToken != nullptr ? m_ownToken.data() : nullptr;
    m_nDecodeAndVerifyFlag = o.m_nDecodeAndVerifyFlag;
    m_dwErrorCode = o.m_dwErrorCode;
    // Raises the certificate's reference count; Free gives that reference back.
    if (o.m_pTSACert) m_pTSACert = CertDuplicateCertificateContext(o.m_pTSACert);
    if (o.m_pbEncoded && (m_pbEncoded = static_cast<unsigned char*>(std::malloc(o.m_dwEncodedLen))) != nullptr) {
        memcpy(m_pbEncoded, o.m_pbEncoded, o.m_dwEncodedLen);
        m_dwEncodedLen = o.m_dwEncodedLen;
    }
    return *this;
}

CTSPResponse::~CTSPResponse() {
    Free();
    ReleaseObjects();
}

// Releases the encoding and the certificate only. m_pbToken is not freed because it points either
// into the bytes given to DecodeAndVerify or into m_ownToken.
void CTSPResponse::Free() {
    std::free(m_pbEncoded);
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
    if (m_pTSACert) CertFreeCertificateContext(m_pTSACert);
    m_pTSACert = nullptr;
}

// Deletes the decoded objects. The TSTInfo record is reset only when there is a decoded object it
// may point into; a record set by a constructor or by assignment is left alone.
void CTSPResponse::ReleaseObjects() {
    delete m_pStatusInfo;
    m_pStatusInfo = nullptr;
    if (m_pTSTInfo) {
        // The record must not keep pointers into the object released here.
        m_tst = _TSTInfo{};
        delete m_pTSTInfo;
        m_pTSTInfo = nullptr;
    }
}

// Reads the status information, the first element inside the outer SEQUENCE, into m_status. After
// a failure m_status keeps its earlier values, so the result has to be checked before they are
// used.
int CTSPResponse::GetResponseStatus(unsigned char* der, std::uint32_t length) {
    Tlv outer, info;
    if (!ReadTlv(der, length, outer) || outer.contentLen >= outer.total) return 0;
    if (!ReadTlv(outer.content, outer.contentLen, info)) return 0;
    CTSPPKIStatusInfo s;
    if (!s.Decode(info.p, info.total)) return 0;
    m_status.status = s.getStatus();
    m_status.failureInfo = s.getFailureInfo();
    // The decoder is local to this call, so no text of its own is handed on.
    m_status.freeText = nullptr;
    return 1;
}

// Returns what follows the status information: with 100 content bytes and 5 of them for the
// status, the token is the last 95. The pointer lies inside der, so it must not be freed and ends
// with that buffer. m_status is filled as a side effect; null comes back for any status other than
// 0 or when nothing follows the status.
unsigned char* CTSPResponse::GetResponseToken(unsigned char* der, std::uint32_t length, std::uint32_t* tokenLength) {
    if (!GetResponseStatus(der, length) || m_status.status != 0) return nullptr;
    Tlv outer, info;
    if (!ReadTlv(der, length, outer) || !ReadTlv(outer.content, outer.contentLen, info)) return nullptr;
    if (info.total >= outer.contentLen) return nullptr;
    if (tokenLength) *tokenLength = outer.contentLen - info.total;
    return outer.content + info.total;
}

namespace {
// Whether a certificate's extended key usage extension (a SEQUENCE OF OBJECT IDENTIFIER) lists
// id-kp-timeStamping.
bool NamesTimeStamping(const CERT_CONTEXT* cert) {
    static const unsigned char kTimeStamping[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08};
    const CERT_INFO* info = cert->pCertInfo;
    PCERT_EXTENSION ext = CertFindExtension("2.5.29.37", info->cExtension, info->rgExtension);
    Tlv seq;
    // A certificate without the extension, or with one that cannot be parsed, counts as not naming
    // the usage.
    if (ext == nullptr || !ReadTlv(ext->Value.pbData, ext->Value.cbData, seq) || seq.tag != 0x30) return false;
    for (std::uint32_t at = 0; at < seq.contentLen;) {
        Tlv oid;
        if (!ReadTlv(seq.content + at, seq.contentLen - at, oid)) return false;
        // The lengths are compared first, so memcmp never reads beyond the identifier found.
        if (oid.tag == 0x06 && oid.contentLen == sizeof kTimeStamping &&
            memcmp(oid.content, kTimeStamping, sizeof kTimeStamping) == 0)
            return true;
        at += oid.total;
    }
    return false;
}
}  // namespace

// Checks a reply against the request it should answer. Results of an earlier call are dropped
// first, and m_nDecodeAndVerifyFlag is set to 1 only on the ways that return 1. Returns 0 as soon
// as one check fails.
int CTSPResponse::DecodeAndVerify(unsigned char* der, std::uint32_t length, _TimeStampReq req,
                                  const CERT_CONTEXT* tsaCert) {
    Free();
    ReleaseObjects();
    m_nDecodeAndVerifyFlag = 0;
    m_pbToken = nullptr;
    m_dwTokenLen = 0;
    CQV_ASN1 a;
    if (der == nullptr || length == 0 || !a.Check(der, length)) return 0;
    if (!GetResponseStatus(der, length)) return 0;
    // A reply with a nonzero status is a complete answer without a token, so it succeeds here. A
    // result of 1 therefore does not mean that a time stamp exists; the caller has to look at
    // m_status too.
    if (m_status.status != 0) {
        m_nDecodeAndVerifyFlag = 1;
        return 1;
    }
    std::uint32_t tokenLen = 0;
    unsigned char* token = GetResponseToken(der, length, &tokenLen);
    if (token == nullptr) return 0;
    // Points into der, which must stay alive as long as the token is used.
    m_pbToken = token;
    m_dwTokenLen = tokenLen;

    CCryptMessage msg;
    std::unique_ptr<char[]> inner(msg.getMessageInnerOid(token, tokenLen));
    if (!inner || strcmp(inner.get(), kTokenContentType) != 0) return 0;
    const CERT_CONTEXT* signer = nullptr;
    // certReq decides where the signer's certificate comes from: when it is set, the call hands
    // back the signer found for the message; otherwise tsaCert is given to check the signature
    // with.
    if (!msg.VerifySignedMessage(token, tokenLen, req.certReq ? nullptr : tsaCert, req.certReq ? &signer : nullptr)) {
        m_dwErrorCode = static_cast<std::uint32_t>(msg.getErrorCode());
        return 0;
    }
    // With certReq 0 the given certificate is the signer that is checked and kept.
    if (signer == nullptr && tsaCert != nullptr) signer = CertDuplicateCertificateContext(tsaCert);
    if (signer == nullptr) return 0;
    // Owns the reference to the signer from here on, so each failing return below releases it.
    std::unique_ptr<const CERT_CONTEXT, BOOL (*)(PCCERT_CONTEXT)> signerHolder(signer, CertFreeCertificateContext);

    // The flag goes in as the check wanted and comes back cleared if it passed; a value left in
    // flags means that the certificate is outside its validity period.
    DWORD flags = CERT_STORE_TIME_VALIDITY_FLAG;
    if (!CertVerifySubjectCertificateContext(signer, nullptr, &flags) || flags != 0) return 0;
    // The certificates carried in the token serve as an additional store, so that intermediate
    // ones sent along by the authority can be found when the chain is built.
    HCERTSTORE carried = CryptGetMessageCertificates(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, token, tokenLen);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The signer must be a time-stamping authority (RFC 3161 section 2.3), not merely any
    // certificate that chains to a trusted root.
    char timeStamping[] = szOID_PKIX_KP_TIMESTAMP_SIGNING;
    LPSTR usages[] = {timeStamping};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    BOOL built = CertGetCertificateChain(nullptr, signer, nullptr, carried, &para, 0, nullptr, &chain);
    // A chain that could not be built is treated like an incomplete one, so it takes the error
    // branch below. The status is copied out before the chain context is freed.
    const DWORD status = built && chain != nullptr ? chain->TrustStatus.dwErrorStatus : CERT_TRUST_IS_PARTIAL_CHAIN;
    if (chain) CertFreeCertificateChain(chain);
    if (carried) CertCloseStore(carried, 0);
    if (status != CERT_TRUST_NO_ERROR) {
        m_dwErrorCode = static_cast<std::uint32_t>(status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE ? CERT_E_WRONG_USAGE
                                                                                            : CERT_E_CHAINING);
        return 0;
    }
    // A chain allows any usage where no certificate limits it; the signer itself must name it.
    if (!NamesTimeStamping(signer)) {
        m_dwErrorCode = static_cast<std::uint32_t>(CERT_E_WRONG_USAGE);
        return 0;
    }

    unsigned char* tst = msg.m_pbData;
    std::uint32_t tstLen = msg.m_dwDataLen;
    // The content may arrive bare or inside an OCTET STRING. For 04 05 followed by five bytes, tst
    // moves on by 2 and tstLen becomes 5. A TSTInfo is a SEQUENCE, so the first tag tells the two
    // forms apart.
    if (tstLen >= 2 && tst[0] == QV_ASN1_OCTETSTRING) {
        Tlv o;
        if (!ReadTlv(tst, tstLen, o) || o.total != tstLen) return 0;
        tst = o.content;
        tstLen = o.contentLen;
    }
    m_pTSTInfo = new (std::nothrow) CTSTInfo();
    if (m_pTSTInfo == nullptr || !m_pTSTInfo->Decode(tst, tstLen)) return 0;
    // The record points into m_pTSTInfo, which therefore has to live until ReleaseObjects resets
    // both together.
    m_tst = m_pTSTInfo->m_tst;
    // Ties the token to this request: without it, a correctly signed token for other data would be
    // accepted. The lengths are compared before memcmp, which reads that many bytes from both
    // sides.
    if (req.messageImprint == nullptr || m_tst.messageImprintLen != req.messageImprintLen ||
        memcmp(m_tst.messageImprint, req.messageImprint, req.messageImprintLen) != 0)
        return 0;
    // A failed call leaves no authority certificate: it is kept only now.
    m_pTSACert = signerHolder.release();
    m_nDecodeAndVerifyFlag = 1;
    return 1;
}

// Builds the reply from m_status and m_tst, which must be set beforehand. A nonzero status gives a
// reply with the status information alone and needs no certificate; status 0 adds a signed token.
int CTSPResponse::SignResponse(const CERT_CONTEXT* tsaCert, int includeCert, std::uint32_t) {
    CTSPPKIStatusInfo info(m_status.status, m_status.freeText, m_status.failureInfo);
    if (!info.Encode()) return 0;
    // From here on the former encoding is gone, so a later failure leaves none behind.
    std::free(m_pbEncoded);
    m_pbEncoded = nullptr;
    m_dwEncodedLen = 0;
    CQV_ASN1 out;
    if (m_status.status != 0) {
        if (!out.Sequence(info.m_pbEncoded, info.m_dwEncodedLen)) return 0;
    } else {
        CTSTInfo tst(m_tst);
        if (!tst.Encode()) return 0;
        if (tsaCert == nullptr) {
            m_dwErrorCode = QVERR_PARAM;
            return 0;
        }
        std::vector<unsigned char> ess;
        if (!SigningCertificate(tsaCert, ess)) {
            m_dwErrorCode = GetLastError();
            return 0;
        }
        // The blob and the attribute only point to ess and to the OID text; both must stay in
        // place until EncodeSignedMessage has returned.
        CRYPT_ATTR_BLOB essBlob{static_cast<DWORD>(ess.size()), ess.data()};
        CRYPT_ATTRIBUTE essAttr{const_cast<char*>(kOidSigningCertificate), 1, &essBlob};
        CCryptMessage msg;
        QV_ClearError(msg.m_dwErrorCode, msg.m_strErrorMsg);
        // The time stated in the TSTInfo is also the one handed to the signing call, so both come
        // from the same value.
        FILETIME genTime = m_tst.genTime;
        char hashOid[] = "1.3.14.3.2.26";
        char inner[] = "1.2.840.113549.1.9.16.1.4";
        if (!msg.EncodeSignedMessage(tst.m_pbEncoded, tst.m_dwEncodedLen, tsaCert, includeCert, hashOid, inner,
                                     &genTime, nullptr, 0, 0, CCryptMessageSettings::PIN_SIGNING_TIME, &essAttr, 1)) {
            m_dwErrorCode = static_cast<std::uint32_t>(msg.getErrorCode());
            return 0;
        }
        // Status information first, token directly behind it, then one SEQUENCE around both: the
        // layout that GetResponseToken relies on when it takes everything after the first element
        // as the token.
        std::vector<unsigned char> both;
        try {
            both.assign(info.m_pbEncoded, info.m_pbEncoded + info.m_dwEncodedLen);
            both.insert(both.end(), msg.m_pbData, msg.m_pbData + msg.m_dwDataLen);
        } catch (const std::bad_alloc&) {
            m_dwErrorCode = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        if (!out.Sequence(both.data(), static_cast<std::uint32_t>(both.size()))) return 0;
    }
    // out is local, so its bytes are copied into a malloc'd buffer that belongs to the object and
    // is released by Free.
    m_pbEncoded = static_cast<unsigned char*>(std::malloc(out.m_dwDataLen));
    if (m_pbEncoded == nullptr) {
        m_dwErrorCode = GetLastError();
        return 0;
    }
    memcpy(m_pbEncoded, out.m_pbData, out.m_dwDataLen);
    m_dwEncodedLen = out.m_dwDataLen;
    return 1;
}
