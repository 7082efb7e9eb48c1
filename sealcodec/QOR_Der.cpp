#include "sealcodec/QOR_Der.h"

namespace qor::der {

bool ReadHeader(const unsigned char* p, long avail, Elem& e, bool* fits)
{
    if (!p || avail < 2) return false;
    unsigned char tag = p[0];
    if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers are not used by these structures
    long pos = 1;
    unsigned char first = p[pos++];
    long len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        int n = first & 0x7F;
        if (n == 0 || n > 4) return false;  // indefinite length or a length beyond 32 bits
        if (avail - pos < n) return false;
        for (int i = 0; i < n; ++i) len = (len << 8) | p[pos++];
        if (len > 0x7FFFFFFFL) return false;
    }
    bool inside = len <= avail - pos;
    if (fits) *fits = inside;
    else if (!inside) return false;
    e.tag = tag;
    e.start = p;
    e.headerLen = pos;
    e.content = p + pos;
    e.contentLen = len;
    return true;
}

long HeaderSize(long contentLen)
{
    if (contentLen < 0x80) return 2;
    if (contentLen < 0x100) return 3;
    if (contentLen < 0x10000) return 4;
    if (contentLen < 0x1000000) return 5;
    return 6;
}

unsigned char* PutHeader(unsigned char* out, unsigned char tag, long contentLen)
{
    *out++ = tag;
    long n = HeaderSize(contentLen) - 2;
    if (n == 0) {
        *out++ = static_cast<unsigned char>(contentLen);
        return out;
    }
    *out++ = static_cast<unsigned char>(0x80 | n);
    for (long i = n - 1; i >= 0; --i) *out++ = static_cast<unsigned char>(contentLen >> (8 * i));
    return out;
}

}  // namespace qor::der
