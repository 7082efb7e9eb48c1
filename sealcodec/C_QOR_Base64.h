// Base64 and PEM text of the encoding library: the '>' single-line form that the seal classes
// hand out, and reading certificate or request files given as DER or Base64.
#pragma once

#include "sealcodec/QOR_Types.h"

class SEALCODEC_API C_QOR_Base64 {
public:
    C_QOR_Base64();
    C_QOR_Base64(const C_QOR_Base64& other);
    C_QOR_Base64& operator=(const C_QOR_Base64& other);
    virtual ~C_QOR_Base64();

    // Base64 text (line breaks, '>' and blanks allowed) to bytes; a null out only measures.
    // 0, -1 bad text, -3, -5 null or empty text.
    long B2D(char* text, unsigned char* out, long* length);
    // Bytes to Base64 in 64-character lines, each ending in a line feed, zero-terminated. out must
    // hold length / 48 + (length / 3) * 4 + 9 bytes. 0, -3.
    long D2B(unsigned char* data, long length, char* out);
    // CR LF and lone LF become '>'.
    long MultiLine2SingleLine(char* text, char* out);
    // '>' becomes a line feed.
    long SingleLine2MultiLine(char* text, char* out);
    // DER or PEM certificate (or certificate request) file to bytes. 0, -1, -3.
    long ReadCertificateFile(char* path, unsigned char* out, long* length);
};
