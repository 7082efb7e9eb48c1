// Enveloped messages of a content handed in pieces: the same message CryptEncryptMessage writes
// for the content whole, made through a few MiB of memory whatever the content's size.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vort::crypt {

using EnvelopeSink = std::function<bool(const unsigned char* data, std::size_t length)>;
// Hands the content's bytes to the sink in order; false when it could not or the sink refused.
using EnvelopeFeed = std::function<bool(const EnvelopeSink& sink)>;

// CryptEncryptMessage of length bytes that feed hands in pieces: the recipient infos and the
// content cipher's parameters are made first and sized gets the message's length, then out the
// DER in pieces (the content enciphered as it passes). FALSE with the last error set; *stopped
// (when given) tells that feed, sized or out gave false, whose failure is theirs to record.
BOOL EncryptMessagePieces(PCRYPT_ENCRYPT_MESSAGE_PARA para, DWORD count, PCCERT_CONTEXT recipients[],
                          std::uint64_t length, const EnvelopeFeed& feed, const std::function<bool(std::uint64_t)>& sized,
                          const EnvelopeSink& out, bool* stopped = nullptr);

// Where the enciphered content of an EnvelopedData ContentInfo of size bytes lies, from its start
// (the avail bytes at head): everything before the content must be there, every length definite
// and the content one primitive [0] that ends the EncryptedContentInfo. message gets the same
// message without the content, which DecryptMessagePieces decodes as CryptDecryptMessage decodes
// the whole. False when the message is not laid out so (CryptDecryptMessage of the whole then
// gives its answer).
bool EnvelopeContentPlace(const unsigned char* head, std::size_t avail, std::uint64_t size,
                          std::vector<unsigned char>& message, std::uint64_t& contentAt, std::uint64_t& contentLength);

// CryptDecryptMessage of a message split by EnvelopeContentPlace: the recipient is found and the
// content key opened as there, then feed hands the contentLength enciphered bytes and out gets the
// content deciphered in pieces. The last block's padding is checked at the end: what out got is
// the content only once this returns TRUE. FALSE with the last error set (the codes of
// CryptDecryptMessage); *stopped (when given) tells that feed or out gave false.
BOOL DecryptMessagePieces(PCRYPT_DECRYPT_MESSAGE_PARA para, const unsigned char* message, std::size_t messageLength,
                          std::uint64_t contentLength, const EnvelopeFeed& feed, const EnvelopeSink& out,
                          PCCERT_CONTEXT* xchg, bool* stopped = nullptr);

// A test's seam: called with every new content key and IV (after they are drawn), so that it can
// set them to known bytes. Empty: none.
void SetEnvelopeKeySource(std::function<void(unsigned char* key, std::size_t keyLength, unsigned char* iv,
                                             std::size_t ivLength)> source);

}  // namespace vort::crypt
