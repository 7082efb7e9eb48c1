// CVORTLDAP: the crypto control's client for the authority's certificate directory (an LDAP
// server, through OpenLDAP's libldap): a user's certificate by serial number, the authority's
// root certificate and CRL, and a general search over the user entries, read into
// CLdapCertEntry records. The control library exports the class (its engine is the only caller
// inside the suite: one client per fetch).
//
// The client speaks protocol version 3 (servers refuse version 2 binds), binds anonymously, and
// waits a bounded time for everything: the connection and the bind at most kNetworkTimeoutSeconds,
// a search at most the seconds its caller gives. A serial number is escaped before it goes into
// a filter; a caller's filter to SearchCertificate is a filter and is sent as given.
//
// A reply is bounded too: a search asks for at most kMaxEntries entries and reads the reply one
// message at a time, counting entries and the bytes of their values; one value above the value
// bound, more entries, or values above the reply bound in all abandon the search with
// LDAP_SIZELIMIT_EXCEEDED, and what came is let go. A single message of the server larger than
// the reply bound is not read at all (the connection fails).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

struct ldap;
struct ldapmsg;

// One user entry of the directory: its certificates as parallel lists (types, statuses,
// positions among the certificate values, serial numbers), with a cursor over them.
class __attribute__((visibility("default"))) CLdapCertEntry {
public:
    // Items of a number list at most; a list with more, or with anything but digits and commas,
    // refuses the entry.
    static constexpr std::size_t kMaxListItems = 2048;

    CLdapCertEntry() = default;
    virtual ~CLdapCertEntry() = default;
    CLdapCertEntry(const CLdapCertEntry&) = delete;
    CLdapCertEntry& operator=(const CLdapCertEntry&) = delete;

    void Reset();
    std::uint32_t GetCount() const { return m_dwCount; }
    std::uint32_t GetValueCount() const { return static_cast<std::uint32_t>(m_Values.size()); }
    // -1 when empty / at the end / out of range, else the new cursor (MoveFirst: 0).
    int MoveFirst();
    int MoveNext();
    int MoveTo(int index);
    // The item at the cursor; 15000 when that list is missing or has no item there.
    std::int32_t GetUserType() const;
    std::int32_t GetUserStatus() const;
    std::int32_t GetCertPos() const;
    std::string GetUid() const;
    // The certificate value at the cursor's position (a pointer into the record), or null and 0
    // when the entry has no value there.
    const unsigned char* GetCertificate(std::uint32_t* length) const;
    std::string GetDN() const { return m_strDN; }
    std::string GetCN() const { return m_strCN; }
    std::string GetMail() const { return m_strMail; }
    // The index of the first certificate whose uid equals the serial in lower case (the cursor
    // stays there), or -1.
    int FindUid(const char* serial);

    // The setters of the walk. A number list: true when it reads (digits and commas only, at most
    // kMaxListItems items, each within 32 bits); an empty text gives no items.
    static bool ParseNumberList(const std::string& text, std::vector<std::int32_t>& out);
    bool SetTypes(const std::string& text);
    bool SetStatuses(const std::string& text);
    bool SetPositions(const std::string& text);
    void AddUid(const std::string& uid) { m_Uids.push_back(uid); }
    void SetDN(const std::string& dn) { m_strDN = dn; }
    void SetCN(const std::string& cn) { m_strCN = cn; }
    void SetMail(const std::string& mail) { m_strMail = mail; }
    // The certificate values in the server's order.
    void SetCertificates(std::vector<std::string> values) { m_Values = std::move(values); }

private:
    std::uint32_t m_dwCursor = 0;
    std::uint32_t m_dwCount = 0;
    std::vector<std::string> m_Values;
    std::vector<std::int32_t> m_Positions;
    std::vector<std::int32_t> m_Statuses;
    std::vector<std::int32_t> m_Types;
    std::vector<std::string> m_Uids;
    std::string m_strCN;
    std::string m_strDN;
    std::string m_strMail;
};

class __attribute__((visibility("default"))) CVORTLDAP {
public:
    // The client's own codes.
    static constexpr std::int32_t kNoRootConnection = -1;
    static constexpr std::int32_t kConnectFailed = -391;
    static constexpr std::int32_t kNoCrlConnection = -392;
    static constexpr std::int32_t kQorError = 15000;
    static constexpr int kNetworkTimeoutSeconds = 10;
    static constexpr std::size_t kMaxFilterLength = 2000;
    // The reply's bounds: entries of one search (also the size limit the server is asked for),
    // and by default bytes of one value and of all values of one search.
    static constexpr int kMaxEntries = 1000;
    static constexpr std::size_t kDefaultMaxValueBytes = 16u << 20;
    static constexpr std::size_t kDefaultMaxReplyBytes = 64u << 20;
    // The machine's byte bounds, read by Connect: HKLM\SOFTWARE\Vort\cryptoctl "LdapMaxValueBytes"
    // and "LdapMaxReplyBytes" (REG_DWORD; absent or 0 keeps the default).
    static std::size_t MaxValueBytesSetting();
    static std::size_t MaxReplyBytesSetting();
    // The directory's bases.
    static constexpr const char* kUserBase = "c=cn";
    static constexpr const char* kCaBase =
        "CN=VORT,OU=vort,O=Kestra Digital Certificate Authority Management Co.Ltd,L=Dornholt,ST=Kestra,C=CN";

    CVORTLDAP() = default;
    virtual ~CVORTLDAP();
    CVORTLDAP(const CVORTLDAP&) = delete;
    CVORTLDAP& operator=(const CVORTLDAP&) = delete;

    // 1 when connected and bound anonymously; 0 otherwise (empty host or port 0 leave the code).
    int Connect(const char* host, std::uint32_t port);
    void DisConnect();
    static void FreeMem(void* p);
    // The code of the last operation, negative codes in their two's complement.
    std::uint32_t getErrorCode() const;
    // "QOR System Error!" for 15000, else the library's text for the code; null when empty.
    const char* getErrorMsg();

    int setTimeLimit(int value);
    int getTimeLimit(int* value);
    int setSizeLimit(int value);
    int getSizeLimit(int* value);
    int setProtocolVersion(int value);
    int getProtocolVersion(int* value);
    int setOption(int option, const void* value);
    int getOption(int option, void* value);

    // 1 when the search under base (subtree) for "qorUser" entries that also match the filter
    // ended with result code 0; a reply that ended is held in either case (one that did not end,
    // in time or within the bounds, is not).
    int SearchCertificate(const char* base, const char* filter, int seconds);
    int getEntriesCount();
    int getFirstEntry(CLdapCertEntry* entry);
    int getNextEntry(CLdapCertEntry* entry);

    // Copies (malloc, released by FreeMem) of the certificate with the serial number, the root
    // certificate and the CRL; null with the code recorded. Each value must be one DER
    // certificate (or CRL).
    unsigned char* getCertificate(const char* serial, std::uint32_t* length, std::int32_t* type, std::int32_t* status,
                                  int seconds);
    unsigned char* getVortRootCert(std::uint32_t* length, int seconds);
    unsigned char* getVortCRL(std::uint32_t* length, int seconds);

    // RFC 4515: "*", "(", ")", "\" and NUL as "\xx".
    static std::string EscapeFilterValue(const std::string& value);

private:
    // A search's reply as read: its entries, one message each, and the message that ended it.
    struct Reply {
        std::vector<ldapmsg*> entries;
        ldapmsg* done = nullptr;
        Reply() = default;
        ~Reply() { Clear(); }
        Reply(const Reply&) = delete;
        Reply& operator=(const Reply&) = delete;
        void Clear();
    };
    // Runs the search (subtree) and reads its reply within the bounds; the search's result code,
    // or the code that stopped the reading (the reply is then empty).
    int Gather(const char* base, const char* filter, char** attributes, int seconds, Reply& reply);
    // Counts the entry's values against the bounds; false when one is passed.
    bool WithinBounds(ldapmsg* entry, std::size_t& total) const;
    int ReadEntry(std::size_t index, CLdapCertEntry* record);
    // The final result code of the held search.
    int FinalCode() const;
    void ReleaseResult();
    unsigned char* FetchCa(const char* filter, const char* attribute, bool crl, std::uint32_t* length, int seconds);
    int OptionResult(int rc);

    static constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
    Reply m_Reply;
    std::size_t m_nEntry = kNoEntry;
    std::size_t m_nMaxValueBytes = kDefaultMaxValueBytes;
    std::size_t m_nMaxReplyBytes = kDefaultMaxReplyBytes;
    std::int32_t m_nErrorCode = 0;
    std::string m_strErrorText;
    ldap* m_pLdap = nullptr;
};
