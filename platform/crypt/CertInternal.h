// Inner objects behind certificate contexts, stores and their properties.
//
// A certificate context handed out is the CERT_CONTEXT at the start of one CertElement; the
// element lives in exactly one store (CertCreateCertificateContext makes a private memory store
// for it). Every context handed out counts once on the element and once on its store, so a store
// stays alive while contexts from it are in use, as the platform does.
#pragma once

#include <wincrypt.h>

#include "CertDer.h"

#include <openssl/types.h>

#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vort::crypt::cert {

using certder::Bytes;

struct StoreImpl;

// The public key of a DER SubjectPublicKeyInfo, decoded once for the process: the last keys asked
// for are kept, matched on their exact bytes. A new reference for the caller (EVP_PKEY_free), or
// null when the bytes are no key.
EVP_PKEY* KeptPublicKey(const unsigned char* spki, size_t len);

// Decoded fields of one certificate, owning the memory that CERT_INFO points into.
struct DecodedCert {
    CERT_INFO info{};
    Bytes serialLsb;
    std::string sigAlgOid;
    Bytes sigAlgParams;
    std::string keyAlgOid;
    Bytes keyAlgParams;
    Bytes publicKey;
    Bytes issuerUid, subjectUid;
    std::vector<std::string> extOids;
    std::vector<Bytes> extValues;
    std::vector<CERT_EXTENSION> exts;
    size_t issuerOff = 0, issuerLen = 0, subjectOff = 0, subjectLen = 0;
    size_t spkiOff = 0, spkiLen = 0;  // SubjectPublicKeyInfo inside the encoding
};

struct CertElement {
    CERT_CONTEXT ctx{};  // first member: a PCCERT_CONTEXT points here
    Bytes der;
    DecodedCert dec;
    std::map<DWORD, Bytes> props;  // persisted and plain properties, as stored bytes
    int refs = 0;                  // contexts handed out
    bool inStore = false;
    StoreImpl* store = nullptr;
    HCRYPTPROV cachedProv = 0;     // CRYPT_ACQUIRE_CACHE_FLAG or CERT_KEY_CONTEXT_PROP_ID
    DWORD cachedKeySpec = 0;
    bool releaseCachedProv = true;
    size_t removedAt = 0;          // position it had when deleted, for an enumeration going on
    uint64_t storeId = 0;          // its records' number in a persistent store's file, 0 until written
    size_t pos = 0;                // its index in the store's order while in a store
    Bytes sha1;                    // SHA-1 of the encoding, computed once (ElementSha1)
    std::string lowerSubject, lowerIssuer;  // simple name texts in lower case, computed once
    bool namesLowered = false;
    bool fromMachine = false;      // a machine "Root" certificate shown read-only in the user's "ROOT"
};

// The CRLs of an open store: one context of each, given back when the store goes.
struct StoreCrls {
    std::vector<PCCRL_CONTEXT> list;
    StoreCrls() = default;
    StoreCrls(const StoreCrls&) = delete;
    StoreCrls& operator=(const StoreCrls&) = delete;
    ~StoreCrls() {
        // A context the caller still holds no longer names the store that is going.
        for (PCCRL_CONTEXT c : list) {
            const_cast<CRL_CONTEXT*>(c)->hCertStore = nullptr;
            CertFreeCRLContext(c);
        }
    }
};

struct StoreImpl {
    StoreCrls crls;                  // store order
    int refs = 0;                    // open handles plus contexts handed out
    std::vector<CertElement*> certs; // store order; each element's pos is its index here
    std::unordered_multimap<std::string, CertElement*> bySha1;  // the elements by SHA-1
    std::string systemName;          // upper-case name of a persistent system store, else empty
    std::string file;                // its file
    bool readOnly = false;
    bool machine = false;            // the machine's "Root" store (no consent asked)
    // The file as this process read it last: which file (inode and file id), how far it is known,
    // its records and the numbers of the certificates alive in it.
    bool fileKnown = false;
    uint64_t fileDev = 0, fileIno = 0, fileEnd = 0;
    uint32_t fileVersion = 0;
    std::vector<uint8_t> fileId;  // empty for a file of a layout without one
    uint64_t fileRecords = 0, fileMaxId = 0;
    std::set<uint64_t> fileLive;
};

// One lock over every store and element of the process.
std::recursive_mutex& Lock();

// Decodes an X.509 certificate; false with a CRYPT_E_ASN1_* code in *err when malformed.
bool DecodeCertificate(const Bytes& der, DecodedCert& out, DWORD* err);

// Makes an element (not yet in a store); null with the last error set when the encoding is bad.
CertElement* NewElement(const BYTE* der, DWORD len);

// Hands out a context of an element (counts on element and store).
PCCERT_CONTEXT HandOut(CertElement* e);
// Releases one context.
void Release(PCCERT_CONTEXT ctx);
void DestroyElement(CertElement* e);
void DestroyStore(StoreImpl* s);

CertElement* ElementOf(PCCERT_CONTEXT ctx);

// SHA-1 of the certificate encoding.
Bytes Sha1Of(const Bytes& der);
// An element's SHA-1, computed at the first call.
const Bytes& ElementSha1(CertElement* e);

// The store's order, kept with each element's position and the SHA-1 index: an element added at
// the end, put in at a position, taken out of one, or put in place of the one there.
void StoreAppend(StoreImpl* s, CertElement* e);
void StoreInsertAt(StoreImpl* s, size_t at, CertElement* e);
void StoreEraseAt(StoreImpl* s, size_t at);
void StoreReplaceAt(StoreImpl* s, size_t at, CertElement* e);

// Records one change of a persistent system store in its file (nothing to do for memory
// stores), under the file's lock and merged with what other programs wrote meanwhile: Add a new
// element; Update an element's properties; Replace `old` by `e` in its place; Delete `e`. A change
// to a certificate that another program has deleted from the file does not bring it back. false
// with the last error set when the file cannot be written, the file then being as it was.
enum class StoreChange { Add, Update, Replace, Delete };
bool SaveChange(StoreImpl* s, StoreChange change, CertElement* e, CertElement* old = nullptr);

// The same for a CRL of a persistent system store: Add `crl`, Replace `old` by it, Delete it.
bool SaveCrlChange(StoreImpl* s, StoreChange change, PCCRL_CONTEXT crl, PCCRL_CONTEXT old = nullptr);

// A CRL context that store s keeps, made from its encoding; null when the encoding is no CRL.
PCCRL_CONTEXT NewStoreCrl(StoreImpl* s, const BYTE* der, DWORD len);
// The number of a store's CRL in its file's records (0 until written).
uint64_t& CrlStoreId(PCCRL_CONTEXT crl);

// Converts a FILETIME from ASN.1 time content; false when malformed.
bool AsnTimeToFileTime(uint8_t tag, certder::View content, FILETIME& out);

// UTF-16 to the ANSI code page for key-link names.
std::string WideToAnsi(const WCHAR* w);

// Text of a DER Name: the values only (CERT_SIMPLE_NAME_STR) or with X.500 keys, in the
// encoded order or reversed, joined by ", " (or the given separator). False with the
// CRYPT_E_ASN1_* code in *err (when given) for a name that does not decode.
bool NameToString(const BYTE* der, DWORD len, DWORD strType, std::string& out, DWORD* err = nullptr);

// Serialized form of a CRYPT_KEY_PROV_INFO (as it is kept and saved) and back.
Bytes PackKeyProvInfo(const CRYPT_KEY_PROV_INFO& info);
bool UnpackKeyProvInfoSize(const Bytes& packed, DWORD* size);
bool UnpackKeyProvInfo(const Bytes& packed, void* out, DWORD size);
// Key spec (AT_SIGNATURE or AT_KEYEXCHANGE) of an element: explicit property, key link, then cached key; 0 if none.
DWORD KeySpecOf(const CertElement* e);

// Reads an EnvelopedData (the SEQUENCE inside its ContentInfo) for the message parameters: its
// version and the type of the encrypted content. False with the last error set when malformed.
bool ReadEnvelopedData(const certder::Tlv& envelopedData, DWORD& version, std::string& innerOid);

}  // namespace vort::crypt::cert
