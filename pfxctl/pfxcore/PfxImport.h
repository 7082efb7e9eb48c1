// The PFX import rules that the file-certificate control and the tax PFX installer share: the
// authority's PFX password setting, the lenient Base64 reader, the extension text of a
// certificate, the import of a PFX's keyed certificate into the user's "MY" store and the read of
// an extension from a PFX that is not installed. Texts are in the system code page.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <string>

namespace pfxcore {

// Import status codes.
enum ImportStatus : long {
    kInstalled = 0,
    kBadProviderType = 100,  // the key's CSP answered NTE_BAD_PROV_TYPE
    kKeyNotOpened = 101,
    kStoreAddFailed = 102,
    kNoKeyedCertificate = 103,
    kPfxNotOpened = 106,
};
// ReadPfxExtension's codes.
enum ExtensionStatus : long { kExtensionRead = 0, kExtensionPfxNotOpened = 201, kExtensionNoCertificate = 202 };

// HKLM\SOFTWARE\Vort\pfxctl "PfxPassword" (REG_SZ, at most 255 bytes), "739426" when absent or empty.
std::string PfxPassword();

// The standard alphabet; every other byte but '=' is skipped; each '=' met lowers the bytes taken
// from every later group. Fails (length untouched) when the output would pass *capacity; on
// success *capacity is the number of bytes written.
bool DecodeBase64Table(const char* input, size_t inputLength, unsigned char* output, size_t* capacity);
// The whole text decoded (empty when nothing decodes).
std::string DecodeBase64Text(const std::string& text);

// The value of the extension `oid` as text: the content of the DER string the value holds (short
// or long form length, bounded by the bytes there are), up to its first zero byte, at most 255
// bytes. Empty when absent or without value bytes; with wholeString, also empty when the string's
// length runs past the extension's value.
std::string ExtensionText(PCCERT_CONTEXT cert, const char* oid, bool wholeString = false);

// Imports the first certificate of the PFX (Base64 text) that has a private key into the user's
// "MY" store, its key into the user's containers. Key containers the PFX brought for anything
// not installed (other keyed certificates, a failed import) are deleted again.
long ImportPfxToStore(const std::string& base64);
// The same for the PFX's DER bytes, as read from a file.
long ImportPfxDerToStore(const unsigned char* der, size_t length);

// The extension text of `oid` of the PFX's first certificate; keys are not kept.
long ReadPfxExtension(std::string& text, const std::string& base64, const std::string& oid);

// UTF-16 text (a provider or container name) in the system code page; empty for null.
std::string NarrowText(LPCWSTR text);

// Deletes the key containers named by the certificates of a store (as PFXImportCertStore made
// them), except the one of `keep`.
void DeletePfxContainers(HCERTSTORE store, PCCERT_CONTEXT keep = nullptr);

}  // namespace pfxcore
