// General building blocks: one ASN.1 string of a chosen universal type (C_QOR_ENC_String; a
// UTF8String is held as GB2312 text) and a constructed element of items, each optionally under an
// EXPLICIT context tag (C_QOR_Set).
#pragma once

#include "sealcodec/QOR_Types.h"

class SEALCODEC_API C_QOR_ENC_String {
public:
    C_QOR_ENC_String();
    C_QOR_ENC_String(const C_QOR_ENC_String& other);
    C_QOR_ENC_String& operator=(const C_QOR_ENC_String& other);
    virtual ~C_QOR_ENC_String();

    long SetStr(unsigned char* data, long len, long type);  // type: the universal tag number
    buffer_struct* GetStr();
    long GetType();

    long Encode(unsigned char* out);
    // Returns the number of bytes read (header and content), not 0.
    long Decode(long len, unsigned char* der);

private:
    buffer_struct* str;
    int32_t type;
};

// One item of a C_QOR_Set: its bytes (length and owned data).
class SEALCODEC_API C_QOR_Set {
public:
    // tag: universal tag number of the outer element (16 SEQUENCE, 17 SET); capacity: items held.
    C_QOR_Set(long tag, long capacity);
    C_QOR_Set(const C_QOR_Set& other);
    C_QOR_Set& operator=(const C_QOR_Set& other) = delete;
    virtual ~C_QOR_Set();

    long GetCount();
    buffer_struct* GetItem(long index, long* tag);  // 1 to the count; tag -1 for an untagged item
    long SetItem(buffer_struct* item, long tag);   // appends; tag -1 for none, else [tag] EXPLICIT

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();
    long Append(const unsigned char* data, long len, long tag);

    int32_t capacity;
    int32_t outerTag;
    buffer_struct* items;  // capacity entries
    long* itemTags;        // capacity entries, -1 each
    int32_t lastError;
    int32_t count;
};
