// stdCertExt: the table of identity extensions (display name and OID per entry; six defaults for
// the holder's identity numbers), the extensions of a certificate whose OID stands in the table,
// collected in certificate order, and their OIDs and value texts by index or by OID.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class stdCertExt {
public:
    stdCertExt();
    stdCertExt(const stdCertExt& other);
    stdCertExt& operator=(const stdCertExt& other);
    virtual ~stdCertExt();

    unsigned long GetErrorCode();

    // ---- The table ---------------------------------------------------------------------------
    void InitDefaultCompareCertExt();
    // A null name or OID is taken as an empty text.
    void SetCompareCertExt(char* name, char* oid);
    void AppendCompareCertExt(char* name, char* oid);
    int GetCompareCertExtSize();
    std::string GetCompareCertExtName(long index);
    std::string GetCompareCertExtOid(long index);

    // ---- Collected extensions --------------------------------------------------------------------
    void ClearCertExt();
    void SetCertExtInfo(char* oid, char* value);
    // Collects the certificate's extensions whose OID is in the table; their number (-6002 as an
    // unsigned value for a null context).
    unsigned long GetCertExtCount(const CERT_CONTEXT* cert);
    std::string GetCertExtKey(const CERT_CONTEXT* cert, int index);
    std::string GetCertExtKey(int index);
    std::string GetCertExtValue(const CERT_CONTEXT* cert, std::string oid);
    std::string GetCertExtValue(std::string oid);

protected:
    void FreeTemp();
    // OID text and value text of the extension at an index (see stdCertBasic).
    long GetCertExtensionInfoWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid, int* oidLength,
                                       char* value, int* valueLength);
    // The same into buffers of the given sizes; longer texts are cut at size - 1.
    long GetCertExtensionInfoWithIndex(const CERT_CONTEXT* cert, unsigned long index, char* oid,
                                       std::size_t oidSize, int* oidLength, char* value, std::size_t valueSize,
                                       int* valueLength);

    std::uint32_t m_nErrorCode;
    std::uint32_t m_dwTempLen;
    unsigned char* m_pTemp;
    std::vector<std::string> m_vecName;
    std::vector<std::string> m_vecOid;
    std::vector<std::string> m_vecExtOid;
    std::vector<std::string> m_vecExtValue;
    std::string m_strResult;

private:
    std::string Result(std::string text);
    std::string ValueOf(const std::string& oid);
};
