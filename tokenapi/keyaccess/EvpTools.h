// Three-part envelope container: a 30-character header of three "%10ld" lengths followed by the
// three parts back to back. The container knows nothing of what the parts mean.
#pragma once

#include <vector>

class CEvpTools {
public:
    CEvpTools();
    virtual ~CEvpTools();
    CEvpTools(const CEvpTools&) = delete;
    CEvpTools& operator=(const CEvpTools&) = delete;

    // 0; -1 when the bytes are null or the length is 0 or less. Each replaces its part.
    int SetSysKey(const unsigned char* data, long length);
    int SetParam(const unsigned char* data, long length);
    int SetEncData(const unsigned char* data, long length);

    // With a non-null length pointer and the item present: the length is written, and the bytes
    // too when the buffer is not null. Otherwise nothing is written.
    void GetSysKey(unsigned char* buffer, long* length) const;
    void GetParam(unsigned char* buffer, long* length) const;
    void GetEncData(unsigned char* buffer, long* length) const;

    // 0, building the packed form from the three parts; -1 when a part is missing.
    int Encode();
    void GetEvpDer(unsigned char* buffer, long* length) const;
    // 0, or -1 for null input, a short header, a header length of 0 or less, or a length that
    // runs past the bytes given. Parts set before a failure stay set.
    int Decode(const unsigned char* data, long length);
    void Clear();

private:
    // Absent, or the bytes followed by one zero byte.
    struct Item {
        bool present = false;
        std::vector<unsigned char> bytes;
    };
    static int SetItem(Item& item, const unsigned char* data, long length);
    static void GetItem(const Item& item, unsigned char* buffer, long* length);

    long m_lEvpLen = 0;
    Item m_evp;
    Item m_sysKey;
    Item m_param;
    Item m_encData;
};
