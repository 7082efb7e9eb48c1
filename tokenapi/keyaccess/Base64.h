// Base64 over byte buffers (standard alphabet, "=" padding, no line breaks). A null output only
// counts; the out length receives the number of characters or bytes.
#pragma once

// 0, or -1 when the bytes or the length pointer is null or the length is 0 or less.
// Writes no terminating zero.
int Base64Encode(const unsigned char* data, long length, char* text, long* textLength);

// 0, or -1 under the same conditions. Characters outside the alphabet are skipped; the first
// "=" ends the text; a last group not closed by "=" gives no bytes.
int Base64Decode(const char* text, long length, unsigned char* data, long* dataLength);
