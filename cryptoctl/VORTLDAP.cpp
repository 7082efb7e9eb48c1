// CVORTLDAP and CLdapCertEntry: see VORTLDAP.h.
//
// Departures from the obvious reading of the directory's rules, each because the plain form
// would misreport: a fetch that finds nothing (no user entry, no CA entry, no certificate at the
// entry's position) fails with 15000, never "null with code 0"; the CA entry's attribute is
// looked up by its name without regard to case; a value that is not one DER certificate (or CRL)
// is refused with -6001 instead of being handed on as one; a list item is read only where the
// list has one.
#include "VORTLDAP.h"

#include <ldap.h>

#include <windows.h>
#include <wincrypt.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "CryptoCtrlErrors.h"
#include "QV_CodeChange.h"

using cryptoctl::kDataInvalid;
using cryptoctl::kMemory;
using cryptoctl::kParam;

namespace {

// Stands in when a caller passes 0 or negative seconds, so a search still has a deadline.
constexpr int kDefaultSearchSeconds = 60;
constexpr char kQorErrorText[] = "QOR System Error!";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// ASCII letters to lower case; both bytes of a double-byte character of the system code page
// stay as they are (its second byte may look like a letter).
std::string LowerAscii(const char* text) {
    // Works byte by byte on a copy. A lead byte 0x81 to 0xFE makes the loop step over its partner:
    // C1 41 stays C1 41, although 41 alone is "A" and would become "a". A lead byte at the very
    // end has no partner and is left as it is.
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < out.size()) {
            ++i;
        } else if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// A host name or address that goes into the server URL as it stands: letters, digits, ".", "-"
// and "_", or an IPv6 address (written in brackets). Anything else could add servers or change
// the scheme, and is refused.
bool HostUrl(const char* host, std::uint32_t port, std::string& url) {
    if (port == 0 || port > 65535) return false;
    const std::string h(host);
    if (h.empty() || h.size() > 255) return false;
    // Both readings are tested in one pass and exclude each other: a colon rules out the name, and
    // without a colon the IPv6 reading starts out false. A zone suffix with "%" fails both.
    bool name = true, v6 = h.find(':') != std::string::npos;
    for (char c : h) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!(alnum || c == '.' || c == '-' || c == '_')) name = false;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!(hex || c == ':' || c == '.')) v6 = false;
    }
    if (!name && !v6) return false;
    // The brackets keep the colons of an IPv6 address apart from the one before the port; port 389
    // ends the URL with ":389/".
    url = "ldap://" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(port) + "/";
    return true;
}

// Decodes the bytes just to learn whether they parse as a certificate; the context is dropped at
// once. Signature, validity dates and issuer are not looked at here.
bool IsCertificate(const unsigned char* der, std::uint32_t length) {
    const CERT_CONTEXT* c = CertCreateCertificateContext(kEncoding, der, length);
    if (c == nullptr) return false;
    CertFreeCertificateContext(c);
    return true;
}

// The counterpart of IsCertificate for a revocation list; FetchCa picks one of the two by its crl
// flag.
bool IsCrl(const unsigned char* der, std::uint32_t length) {
    const CRL_CONTEXT* c = CertCreateCRLContext(kEncoding, der, length);
    if (c == nullptr) return false;
    CertFreeCRLContext(c);
    return true;
}

// Used by Gather both for the limit sent with the request and for its own deadline, so the two
// agree.
timeval Seconds(int seconds) { return timeval{seconds > 0 ? seconds : kDefaultSearchSeconds, 0}; }

// A byte bound of the machine (REG_DWORD above 0), else the default.
std::size_t BoundSetting(const char* name, std::size_t fallback) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\cryptoctl", 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
    DWORD value = 0, type = 0, size = sizeof value;
    // Type and size are checked as well as the return code, since a value of another type could
    // also fit into four bytes. A stored 0 counts as not set; otherwise it would forbid any value
    // with content.
    const bool set = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                     type == REG_DWORD && size == sizeof value && value > 0;
    RegCloseKey(key);
    return set ? value : fallback;
}

// Microseconds of the monotonic clock.
long long NowMicroseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Whole microseconds, the rest cut off: 2 s and 5000 ns give 2000005. Because the clock is
    // monotonic, setting the system time cannot stretch or cut a running search.
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// What a single message of the server may hold beyond the values of a whole reply: its DN,
// attribute names and encoding.
constexpr std::size_t kMessageOverhead = 64u << 10;

// The first value of the attribute as text, or nothing when it has none.
bool FirstValue(LDAP* ld, LDAPMessage* entry, const char* name, std::string& out) {
    // Values are counted byte strings without a promised closing zero, so the length is taken from
    // bv_len. The array is freed even when it holds no value, and out keeps its former content
    // when the result is false.
    berval** values = ldap_get_values_len(ld, entry, name);
    const bool have = values != nullptr && values[0] != nullptr;
    if (have) out.assign(values[0]->bv_val, values[0]->bv_len);
    if (values != nullptr) ldap_value_free_len(values);
    return have;
}

}  // namespace

// ---- CLdapCertEntry ---------------------------------------------------------------------------------

void CLdapCertEntry::Reset() {
    // ReadEntry calls this before filling a record, so a record reused along a walk carries
    // nothing over from the entry before, even where the new entry lacks an attribute.
    m_dwCursor = 0;
    m_dwCount = 0;
    m_Values.clear();
    m_Positions.clear();
    m_Statuses.clear();
    m_Types.clear();
    m_Uids.clear();
    m_strCN.clear();
    m_strDN.clear();
    m_strMail.clear();
}

int CLdapCertEntry::MoveFirst() {
    if (m_dwCount == 0) return -1;
    m_dwCursor = 0;
    return 0;
}

int CLdapCertEntry::MoveNext() {
    // Written as cursor + 1 so that an empty record fails too (1 >= 0). With three certificates
    // the calls return 1, 2 and then -1, the cursor staying on 2.
    if (m_dwCursor + 1 >= m_dwCount) return -1;
    return static_cast<int>(++m_dwCursor);
}

int CLdapCertEntry::MoveTo(int index) {
    // The sign is tested before the cast; as an unsigned number -1 would be a huge index.
    if (index < 0 || static_cast<std::uint32_t>(index) >= m_dwCount) return -1;
    m_dwCursor = static_cast<std::uint32_t>(index);
    return index;
}

namespace {
// The lists come from separate attributes and may differ in length, while the cursor is bounded by
// the type list alone. Hence the check against the list actually read.
std::int32_t ItemAt(const std::vector<std::int32_t>& list, std::uint32_t cursor) {
    return cursor < list.size() ? list[cursor] : CVORTLDAP::kQorError;
}
}  // namespace

std::int32_t CLdapCertEntry::GetUserType() const { return ItemAt(m_Types, m_dwCursor); }
std::int32_t CLdapCertEntry::GetUserStatus() const { return ItemAt(m_Statuses, m_dwCursor); }
std::int32_t CLdapCertEntry::GetCertPos() const { return ItemAt(m_Positions, m_dwCursor); }

std::string CLdapCertEntry::GetUid() const { return m_dwCursor < m_Uids.size() ? m_Uids[m_dwCursor] : std::string(); }

const unsigned char* CLdapCertEntry::GetCertificate(std::uint32_t* length) const {
    if (length != nullptr) *length = 0;
    // Without a position list there is no position (its "missing" value is no index).
    if (m_dwCursor >= m_Positions.size()) return nullptr;
    // The position, not the cursor, selects the value: with positions "2,0" the cursor 0 yields
    // the third certificate value and the cursor 1 the first.
    const std::int32_t pos = m_Positions[m_dwCursor];
    if (pos < 0 || static_cast<std::size_t>(pos) >= m_Values.size()) return nullptr;
    const std::string& v = m_Values[static_cast<std::size_t>(pos)];
    if (length != nullptr) *length = static_cast<std::uint32_t>(v.size());
    // Points into m_Values, so it is good until the record is reset, given new certificates or
    // destroyed; getCertificate copies the bytes for that reason.
    return reinterpret_cast<const unsigned char*>(v.data());
}

int CLdapCertEntry::FindUid(const char* serial) {
    if (serial == nullptr) return -1;
    // Just the serial is lowered; the stored uids are compared as the server sent them. A match
    // moves the cursor, which makes the other getters speak of that certificate; without a match
    // the cursor stays where it was.
    const std::string wanted = LowerAscii(serial);
    for (std::uint32_t i = 0; i < m_dwCount; ++i) {
        if (i < m_Uids.size() && m_Uids[i] == wanted) {
            m_dwCursor = i;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Builds each number digit by digit, stores it at the comma and stores the last one after the
// loop: "3,12" gives 3 and 12. An item without digits counts as 0, so "1,,2" gives 1, 0, 2. A
// refused text leaves the list empty, not half filled.
bool CLdapCertEntry::ParseNumberList(const std::string& text, std::vector<std::int32_t>& out) {
    out.clear();
    if (text.empty()) return true;
    std::int64_t item = 0;
    for (char c : text) {
        if (c == ',') {
            // A comma promises one more item after the one being stored, hence the + 1. With 2046
            // items stored the comma is accepted and the list can end at 2048; with 2047 stored it
            // would reach 2049 and is refused.
            if (out.size() + 1 >= kMaxListItems) return out.clear(), false;
            out.push_back(static_cast<std::int32_t>(item));
            item = 0;
        } else if (c >= '0' && c <= '9') {
            item = item * 10 + (c - '0');
            // Checked after each digit, so item is at most INT32_MAX before the next
            // multiplication and the 64-bit sum cannot overflow, however long the digits run.
            if (item > INT32_MAX) return out.clear(), false;
        } else {
            return out.clear(), false;  // signs, blanks and anything else
        }
    }
    out.push_back(static_cast<std::int32_t>(item));
    return true;
}

bool CLdapCertEntry::SetTypes(const std::string& text) {
    if (!ParseNumberList(text, m_Types)) return false;
    // The type list alone decides how many certificates the record has. Statuses, positions and
    // uids are matched to it by index and do not change the count.
    m_dwCount = static_cast<std::uint32_t>(m_Types.size());
    return true;
}

bool CLdapCertEntry::SetStatuses(const std::string& text) { return ParseNumberList(text, m_Statuses); }

bool CLdapCertEntry::SetPositions(const std::string& text) { return ParseNumberList(text, m_Positions); }

// ---- CVORTLDAP --------------------------------------------------------------------------------------

CVORTLDAP::~CVORTLDAP() { DisConnect(); }

// The counterpart of the malloc in getCertificate and FetchCa; buffers from those calls must come
// back here and not go to delete.
void CVORTLDAP::FreeMem(void* p) { std::free(p); }

// The cast maps negative codes to the top of the range: -391 reads as 4294966905.
std::uint32_t CVORTLDAP::getErrorCode() const { return static_cast<std::uint32_t>(m_nErrorCode); }

std::size_t CVORTLDAP::MaxValueBytesSetting() { return BoundSetting("LdapMaxValueBytes", kDefaultMaxValueBytes); }
std::size_t CVORTLDAP::MaxReplyBytesSetting() { return BoundSetting("LdapMaxReplyBytes", kDefaultMaxReplyBytes); }

void CVORTLDAP::Reply::Clear() {
    // Gather receives the reply message by message, so each entry is freed on its own. Setting
    // done to null and emptying the list makes a second call, such as the one in the destructor,
    // harmless.
    for (LDAPMessage* m : entries) ldap_msgfree(m);
    entries.clear();
    if (done != nullptr) ldap_msgfree(done);
    done = nullptr;
}

// m_nEntry is an index into the held entries and means nothing without them, so both go together.
void CVORTLDAP::ReleaseResult() {
    m_Reply.Clear();
    m_nEntry = kNoEntry;
}

// Leaves m_nErrorCode alone, which Connect relies on when it records a code and then disconnects.
// The null pointer makes repeated calls harmless, the destructor's included.
void CVORTLDAP::DisConnect() {
    ReleaseResult();
    if (m_pLdap != nullptr) ldap_unbind_ext_s(m_pLdap, nullptr, nullptr);
    m_pLdap = nullptr;
}

int CVORTLDAP::Connect(const char* host, std::uint32_t port) {
    // The old session ends before the arguments are looked at, so even a refused call leaves the
    // client disconnected.
    DisConnect();
    if (host == nullptr || host[0] == 0 || port == 0) return 0;
    std::string url;
    LDAP* ld = nullptr;
    // ldap_initialize prepares a handle without contacting the server. An unreachable host
    // therefore shows up at the bind below, with the library's code instead of kConnectFailed.
    if (!HostUrl(host, port, url) || ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || ld == nullptr) {
        m_nErrorCode = kConnectFailed;
        return 0;
    }
    // From here the object owns the handle, and DisConnect can release it on the failure path
    // below.
    m_pLdap = ld;
    m_nMaxValueBytes = MaxValueBytesSetting();
    m_nMaxReplyBytes = MaxReplyBytesSetting();
    // No message of the server larger than a whole reply may be is read; the session's searches
    // ask for at most kMaxEntries entries.
    Sockbuf* sb = nullptr;
    // With the default bound this is 67108864 + 65536 = 67174400 bytes. It is set before the bind,
    // so the server's first answer is covered as well.
    ber_len_t incoming = m_nMaxReplyBytes + kMessageOverhead;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr ||
        ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &incoming) != 1) {
        m_nErrorCode = kConnectFailed;
        DisConnect();
        return 0;
    }
    // Sent along with later searches, because Gather passes -1 as its own size limit, which means
    // the session's value.
    int entries = kMaxEntries;
    ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &entries);
    // Version 3 before the bind (the library's default, 2, is refused by current servers); the
    // connection and every synchronous call (the bind) wait a bounded time; referrals name other
    // servers and are not followed.
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    timeval network{kNetworkTimeoutSeconds, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &network);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // An empty name with an empty password is the anonymous form of a simple bind. If it fails,
    // the handle stays until the next Connect, DisConnect or the destructor.
    berval none{0, nullptr};
    m_nErrorCode = ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);
    return m_nErrorCode == LDAP_SUCCESS ? 1 : 0;
}

// The text lives in m_strErrorText: the pointer is good until the next call or the end of the
// object. 15000 is handled first because it is this client's own code, not one of the library's.
const char* CVORTLDAP::getErrorMsg() {
    if (m_nErrorCode == kQorError) {
        m_strErrorText = kQorErrorText;
    } else {
        const char* text = ldap_err2string(m_nErrorCode);
        m_strErrorText = text != nullptr ? text : "";
    }
    return m_strErrorText.empty() ? nullptr : m_strErrorText.c_str();
}

// Shared end of the option calls: records the library's code and turns it into the class's 1 or 0.
int CVORTLDAP::OptionResult(int rc) {
    m_nErrorCode = rc;
    return rc == LDAP_OPT_SUCCESS ? 1 : 0;
}

int CVORTLDAP::setOption(int option, const void* value) { return OptionResult(ldap_set_option(m_pLdap, option, value)); }
int CVORTLDAP::getOption(int option, void* value) { return OptionResult(ldap_get_option(m_pLdap, option, value)); }
int CVORTLDAP::setTimeLimit(int value) { return setOption(LDAP_OPT_TIMELIMIT, &value); }
int CVORTLDAP::getTimeLimit(int* value) { return getOption(LDAP_OPT_TIMELIMIT, value); }
// Gather reads this value back when it counts entries: 200 stops the reading after 200, while 0 or
// 5000 counts as kMaxEntries.
int CVORTLDAP::setSizeLimit(int value) { return setOption(LDAP_OPT_SIZELIMIT, &value); }
int CVORTLDAP::getSizeLimit(int* value) { return getOption(LDAP_OPT_SIZELIMIT, value); }
int CVORTLDAP::setProtocolVersion(int value) { return setOption(LDAP_OPT_PROTOCOL_VERSION, &value); }
int CVORTLDAP::getProtocolVersion(int* value) { return getOption(LDAP_OPT_PROTOCOL_VERSION, value); }

std::string CVORTLDAP::EscapeFilterValue(const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // These characters have a meaning in filter syntax; unescaped, a "*" in a serial would
        // match other users. "a*b" becomes "a\2ab", from the two halves 2 and 10 of the byte 0x2A.
        // Other bytes pass unchanged.
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            const unsigned char b = static_cast<unsigned char>(c);
            out += {'\\', kHex[b >> 4], kHex[b & 15]};
        } else {
            out.push_back(c);
        }
    }
    return out;
}

int CVORTLDAP::SearchCertificate(const char* base, const char* filter, int seconds) {
    if (base == nullptr || base[0] == 0) return m_nErrorCode = kParam, 0;
    if (m_pLdap == nullptr) return m_nErrorCode = kDataInvalid, 0;
    const std::size_t filterLength = filter != nullptr ? std::strlen(filter) : 0;
    // Measured on the caller's text, before the class condition and brackets are added.
    if (filterLength > kMaxFilterLength) return m_nErrorCode = kParam, 0;
    std::string sent;
    if (filterLength == 0) {
        sent = "objectclass=qorUser";
    } else {
        // Brackets are added when the caller left them out: "uid=01ab" is sent as
        // "(&(objectclass=qorUser)(uid=01ab))", and "(uid=01ab)" gives the same.
        sent = "(&(objectclass=qorUser)";
        sent += filter[0] == '(' ? std::string(filter) : "(" + std::string(filter) + ")";
        sent += ")";
    }
    // LDAP version 3 carries names and filters in UTF-8, while callers pass text of the system
    // code page. Each text has its own converter, as both results are needed together in the
    // Gather call.
    CLdapCodeChange baseCoder, filterCoder;
    const char* base8 = baseCoder.AnsiToUtf8(base, static_cast<std::uint32_t>(std::strlen(base)));
    const char* filter8 = filterCoder.AnsiToUtf8(sent.data(), static_cast<std::uint32_t>(sent.size()));
    if (base8 == nullptr || filter8 == nullptr) return m_nErrorCode = kDataInvalid, 0;
    // Comes after the checks and conversions, so a call refused earlier leaves the former result
    // and its walk in place.
    ReleaseResult();
    m_nErrorCode = Gather(base8, filter8, nullptr, seconds, m_Reply);
    return m_nErrorCode == LDAP_SUCCESS ? 1 : 0;
}

bool CVORTLDAP::WithinBounds(LDAPMessage* entry, std::size_t& total) const {
    bool within = true;
    BerElement* ber = nullptr;
    // Once a bound is passed no more values are fetched, but the loop runs on, since each
    // attribute name has to be freed.
    for (char* name = ldap_first_attribute(m_pLdap, entry, &ber); name != nullptr;
         name = ldap_next_attribute(m_pLdap, entry, ber)) {
        if (within) {
            if (berval** values = ldap_get_values_len(m_pLdap, entry, name)) {
                for (berval** v = values; *v != nullptr && within; ++v) {
                    // total belongs to Gather and grows over the whole reply, so many small
                    // entries are caught as well as one large value. A value or sum exactly at its
                    // bound still passes.
                    total += (*v)->bv_len;
                    within = (*v)->bv_len <= m_nMaxValueBytes && total <= m_nMaxReplyBytes;
                }
                ldap_value_free_len(values);
            }
        }
        ldap_memfree(name);
    }
    // The 0 says that the buffer is not to be freed with the element: it belongs to the message.
    if (ber != nullptr) ber_free(ber, 0);
    return within;
}

int CVORTLDAP::Gather(const char* base, const char* filter, char** attributes, int seconds, Reply& reply) {
    reply.Clear();
    timeval limit = Seconds(seconds);
    int id = 0;
    // Null attributes ask for the user attributes of the entry. The time limit also goes to the
    // server, and -1 takes over the session's size limit.
    int rc = ldap_search_ext(m_pLdap, base, LDAP_SCOPE_SUBTREE, filter, attributes, 0, nullptr, nullptr, &limit, -1, &id);
    if (rc != LDAP_SUCCESS) return rc;
    // The session's size limit if a caller made it smaller, else kMaxEntries.
    int entries = 0;
    ldap_get_option(m_pLdap, LDAP_OPT_SIZELIMIT, &entries);
    const std::size_t most = static_cast<std::size_t>(entries > 0 && entries < kMaxEntries ? entries : kMaxEntries);
    // One deadline for the whole reply. A fresh wait for each message would let a server that
    // sends slowly hold the caller far beyond the limit.
    const long long deadline = NowMicroseconds() + static_cast<long long>(limit.tv_sec) * 1000000;
    std::size_t total = 0;
    // Abandoning tells the server and the library that no more of this search is wanted; clearing
    // drops what already came, so the caller gets no partial reply.
    auto stop = [&](int code) {
        ldap_abandon_ext(m_pLdap, id, nullptr, nullptr);
        reply.Clear();
        return code;
    };
    for (;;) {
        const long long left = deadline - NowMicroseconds();
        if (left <= 0) return stop(LDAP_TIMEOUT);
        // What is left of the deadline, split for the library: 1500000 microseconds become 1 s and
        // 500000.
        timeval wait{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
        LDAPMessage* message = nullptr;
        const int type = ldap_result(m_pLdap, id, LDAP_MSG_ONE, &wait, &message);
        // 0 means the wait ran out without a message; the check at the top of the loop then
        // decides whether time is really up.
        if (type == 0) continue;
        if (type < 0) {
            // The library keeps the reason in the handle. If it reports success there, LDAP_OTHER
            // is returned, so a failed read cannot pass for a finished search.
            int code = LDAP_OTHER;
            ldap_get_option(m_pLdap, LDAP_OPT_RESULT_CODE, &code);
            reply.Clear();
            return code != LDAP_SUCCESS ? code : LDAP_OTHER;
        }
        if (type == LDAP_RES_SEARCH_ENTRY) {
            // Stored before it is checked, so that the Clear in stop frees this message too. With
            // a limit of 1000 it is the 1001st entry that stops the search.
            reply.entries.push_back(message);
            if (reply.entries.size() > most || !WithinBounds(message, total)) return stop(LDAP_SIZELIMIT_EXCEEDED);
        } else if (type == LDAP_RES_SEARCH_RESULT) {
            // The closing message is kept, and the last argument 0 keeps the parser from freeing
            // it, because FinalCode reads it again. A result code other than success still leaves
            // the entries in the reply.
            reply.done = message;
            int code = LDAP_SUCCESS;
            rc = ldap_parse_result(m_pLdap, message, &code, nullptr, nullptr, nullptr, nullptr, 0);
            return rc == LDAP_SUCCESS ? code : rc;
        } else {
            ldap_msgfree(message);  // references are not followed
        }
    }
}

// Reads the code from the held message instead of m_nErrorCode, which option calls and fetches may
// have overwritten since the search.
int CVORTLDAP::FinalCode() const {
    if (m_Reply.done == nullptr || m_pLdap == nullptr) return LDAP_NO_RESULTS_RETURNED;
    int code = LDAP_SUCCESS;
    const int rc = ldap_parse_result(m_pLdap, m_Reply.done, &code, nullptr, nullptr, nullptr, nullptr, 0);
    return rc == LDAP_SUCCESS ? code : rc;
}

int CVORTLDAP::getEntriesCount() {
    if (m_Reply.done == nullptr || m_pLdap == nullptr) return 0;
    // Puts the search's own result code back as the current one; without a held result the code is
    // left untouched.
    m_nErrorCode = FinalCode();
    return static_cast<int>(m_Reply.entries.size());
}

int CVORTLDAP::getFirstEntry(CLdapCertEntry* entry) {
    if (m_Reply.done == nullptr || m_pLdap == nullptr || entry == nullptr) return 0;
    return ReadEntry(0, entry);
}

int CVORTLDAP::getNextEntry(CLdapCertEntry* entry) {
    // Needs an entry already read by getFirstEntry. Without the kNoEntry test, kNoEntry + 1 would
    // wrap to 0 and quietly deliver the first entry.
    if (m_Reply.done == nullptr || m_nEntry == kNoEntry || m_pLdap == nullptr || entry == nullptr) return 0;
    return ReadEntry(m_nEntry + 1, entry);
}

// Fills the record from one held message. On failure or past the last entry it returns 0 and
// releases the result, so the walk cannot be resumed without a new search.
int CVORTLDAP::ReadEntry(std::size_t index, CLdapCertEntry* record) {
    LDAPMessage* entry = index < m_Reply.entries.size() ? m_Reply.entries[index] : nullptr;
    // The walk ends with the code: the held result goes, the current entry with it.
    auto stop = [this](int code) {
        m_nErrorCode = code;
        ReleaseResult();
        return 0;
    };
    // Past the last entry the code is that of the search: returning 0 with code 0 is the normal
    // end of a walk, any other code a failure.
    if (entry == nullptr) return stop(FinalCode());
    record->Reset();
    // A missing attribute ends the walk only when the search itself did not end well.
    auto missing = [this](bool& ended) {
        const int code = FinalCode();
        ended = code != LDAP_SUCCESS;
        return code;
    };
    std::string text;
    bool ended = false;
    if (FirstValue(m_pLdap, entry, "qorusertype", text)) {
        if (!record->SetTypes(text)) return stop(kQorError);
    } else if (const int code = missing(ended); ended) {
        return stop(code);
    }
    // Without types the record has no certificates to step through, so a missing type list refuses
    // the entry, unlike the other attributes.
    if (record->GetCount() == 0) return stop(kQorError);
    if (FirstValue(m_pLdap, entry, "qoruserstatus", text)) {
        if (!record->SetStatuses(text)) return stop(kQorError);
    } else if (const int code = missing(ended); ended) {
        return stop(code);
    }
    for (const char* name : {"qordn", "cn"}) {
        if (FirstValue(m_pLdap, entry, name, text)) {
            CLdapCodeChange coder;
            const char* local = coder.Utf8ToAnsi(text.data(), static_cast<std::uint32_t>(text.size()));
            if (local == nullptr) return stop(kDataInvalid);
            // Of the two names in the loop just "qordn" starts with "q", so the first letter tells
            // them apart. Both are converted to the system code page; uid and mail are stored as
            // received.
            if (name[0] == 'q') {
                record->SetDN(std::string(local, coder.GetLength()));
            } else {
                record->SetCN(std::string(local, coder.GetLength()));
            }
        } else if (const int code = missing(ended); ended) {
            return stop(code);
        }
    }
    if (berval** uids = ldap_get_values_len(m_pLdap, entry, "uid")) {
        // Values are added in the order received: the uid at index i belongs to the type, status
        // and position at index i.
        for (berval** v = uids; *v != nullptr; ++v) record->AddUid(std::string((*v)->bv_val, (*v)->bv_len));
        ldap_value_free_len(uids);
    } else if (const int code = missing(ended); ended) {
        return stop(code);
    }
    if (FirstValue(m_pLdap, entry, "mail", text)) {
        record->SetMail(text);
    } else if (const int code = missing(ended); ended) {
        return stop(code);
    }
    if (FirstValue(m_pLdap, entry, "qorcertpos", text)) {
        if (!record->SetPositions(text)) return stop(kQorError);
    } else if (const int code = missing(ended); ended) {
        return stop(code);
    }
    if (berval** certs = ldap_get_values_len(m_pLdap, entry, "userCertificate;binary")) {
        // Gathered in a local list first, so the record gets the complete set or none. Catching
        // here also lets the library's array be freed below.
        try {
            std::vector<std::string> values;
            for (berval** v = certs; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
            record->SetCertificates(std::move(values));
        } catch (const std::bad_alloc&) {
            record->SetCertificates({});  // the record holds no certificate values; the walk goes on
        }
        ldap_value_free_len(certs);
    } else if (const int code = missing(ended); ended) {
        return stop(code);
    }
    // Moves on after the record is complete; getNextEntry continues from this index.
    m_nEntry = index;
    m_nErrorCode = 0;
    return 1;
}

// Runs a normal search and so replaces the held result and any walk over it. A null serial returns
// without touching the code; later failures set one and leave type and status unwritten.
unsigned char* CVORTLDAP::getCertificate(const char* serial, std::uint32_t* length, std::int32_t* type,
                                         std::int32_t* status, int seconds) {
    if (serial == nullptr) return nullptr;
    if (serial[0] == 0 || length == nullptr) return m_nErrorCode = kParam, nullptr;
    *length = 0;
    // Lowered first, as FindUid compares in lower case, then escaped so that the serial is taken
    // literally.
    const std::string filter = "uid=" + EscapeFilterValue(LowerAscii(serial));
    if (!SearchCertificate(kUserBase, filter.c_str(), seconds)) return nullptr;
    CLdapCertEntry record;
    if (!getFirstEntry(&record)) {
        // A search that matches nobody still ends with code 0, which would look like success
        // beside a null result.
        if (m_nErrorCode == 0) m_nErrorCode = kQorError;  // no entry carries the serial
        return nullptr;
    }
    // Not just a check: it sets the cursor that GetCertificate, GetUserType and GetUserStatus read
    // from. Without it they would describe the user's first certificate.
    if (record.FindUid(serial) < 0) return m_nErrorCode = kQorError, nullptr;
    std::uint32_t n = 0;
    const unsigned char* der = record.GetCertificate(&n);
    if (der == nullptr || n == 0) return m_nErrorCode = kQorError, nullptr;
    if (!IsCertificate(der, n)) return m_nErrorCode = kDataInvalid, nullptr;
    // der points into the local record, which is gone on return, so the caller gets a copy of its
    // own.
    auto* copy = static_cast<unsigned char*>(std::malloc(n));
    if (copy == nullptr) return m_nErrorCode = kMemory, nullptr;
    std::memcpy(copy, der, n);
    *length = n;
    if (type != nullptr) *type = record.GetUserType();
    if (status != nullptr) *status = record.GetUserStatus();
    m_nErrorCode = 0;
    return copy;
}

unsigned char* CVORTLDAP::FetchCa(const char* filter, const char* attribute, bool crl, std::uint32_t* length,
                                  int seconds) {
    if (m_pLdap == nullptr) return m_nErrorCode = crl ? kNoCrlConnection : kNoRootConnection, nullptr;
    if (length == nullptr) return m_nErrorCode = kParam, nullptr;
    *length = 0;
    char* attributes[] = {const_cast<char*>(attribute), nullptr};
    // A local reply, so fetching the root certificate or CRL leaves a held search and its walk
    // alone, though the error code changes.
    Reply reply;
    const int rc = Gather(kCaBase, filter, attributes, seconds, reply);
    unsigned char* copy = nullptr;
    if (rc != LDAP_SUCCESS) {
        m_nErrorCode = rc;
    } else if (reply.entries.size() != 1) {
        m_nErrorCode = kQorError;  // none, or more than one
    } else {
        // The library finds the attribute by its name without regard to case, wherever it is
        // among the entry's attributes.
        berval** values = ldap_get_values_len(m_pLdap, reply.entries[0], attribute);
        // An absent attribute gives kQorError, as for a missing entry; one that is present but
        // empty or not decodable gives kDataInvalid.
        if (values == nullptr) {
            m_nErrorCode = kQorError;
        } else if (values[0] == nullptr || values[0]->bv_len == 0) {
            m_nErrorCode = kDataInvalid;
        } else {
            const auto* der = reinterpret_cast<const unsigned char*>(values[0]->bv_val);
            const auto n = static_cast<std::uint32_t>(values[0]->bv_len);
            if (!(crl ? IsCrl(der, n) : IsCertificate(der, n))) {
                m_nErrorCode = kDataInvalid;
            } else if ((copy = static_cast<unsigned char*>(std::malloc(n))) == nullptr) {
                m_nErrorCode = kMemory;
            } else {
                std::memcpy(copy, der, n);
                *length = n;
                m_nErrorCode = 0;
            }
        }
        // Freed after the copy is made, because der points into this array.
        if (values != nullptr) ldap_value_free_len(values);
    }
    return copy;
}

unsigned char* CVORTLDAP::getVortRootCert(std::uint32_t* length, int seconds) {
    // The ";binary" option is part of the attribute name and asks for the value in its encoded
    // form; the same name serves for the request and the lookup.
    return FetchCa("CN=VORT", "cACertificate;binary", false, length, seconds);
}

unsigned char* CVORTLDAP::getVortCRL(std::uint32_t* length, int seconds) {
    // Searched under the same base as the root certificate, with the CRL check in place of the
    // certificate check.
    return FetchCa("CN=crl", "certificateRevocationList;binary", true, length, seconds);
}
