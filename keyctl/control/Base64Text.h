// keyctl's own Base64 helpers (beside Base64Encode/Base64Decode of the key-access classes).
#pragma once

#include <string>
#include <vector>

namespace keyctl {

// Decodes text (length bytes) into out. Bytes outside the alphabet are skipped, "=" lowers the
// byte count of its group of four symbols; a group that would not fit in the capacity stops the
// decoding with false (the bytes decoded so far stay written). True with *capacity set to the
// decoded length. An incomplete last group gives no bytes.
bool DecodeBase64Table(const char* text, long length, unsigned char* out, long* capacity);
bool DecodeBase64TableText(const std::string& text, unsigned char* out, long* capacity);
// The bytes of a Base64 text (characters outside the alphabet skipped); none when it does not decode.
std::vector<unsigned char> DecodeBase64Bytes(const std::string& text);
// Base64 of the bytes into text (replacing its content): "=" padding, no line breaks.
void EncodeBase64Text(const unsigned char* data, long length, std::string& text);

}  // namespace keyctl
