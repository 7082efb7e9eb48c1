// Reader of the SM2 enveloped keys that the key management centre sends: a DER tag-and-length
// reader, object-identifier texts, the GM/T 0010 enveloped-data decoder that its user feeds piece
// by piece, and the fixed-position reader of the GM/T 0009 SM2 enveloped key. Plain parsing of
// memory, nothing here calls a driver; every length and position is checked against the bytes at
// hand before it is used.
#pragma once

#include "enrolhost/SmartBuffer.h"

#include <cstdint>
#include <vector>

// Reader codes.
constexpr uint32_t SKFENV_BAD_STRUCTURE = 0xE0000001;  // unexpected tag, bad identifier, unknown algorithm
constexpr uint32_t SKFENV_BAD_INPUT = 0xE0000003;      // missing input or a tag outside the admitted set
constexpr uint32_t SKFENV_NO_BODY = 0xE0000008;        // WrapContentInfo without a body
constexpr uint32_t SKFENV_MORE_DATA = 0xE0000083;      // input too short: more bytes are needed

// One DER element as ReadTLV found it.
struct SKF_TLV {
    uint8_t Tag = 0;
    uint32_t Length = 0;        // content length
    uint32_t HeaderLength = 0;  // 2, or 2 + n for the long form with n length bytes
};

// Reads the element at input. Without strict the content may run past the bytes at hand (headers
// are read before their content has arrived).
uint32_t ReadTLV(const uint8_t* input, uint32_t available, uint32_t* headerLength, SKF_TLV* tlv, bool strict);

// A wide text in a CSmartBuffer with its terminating zero.
struct IQorStringT {
    virtual uint32_t Append(const char16_t* text) = 0;  // the length in characters afterwards
    virtual void Clear() = 0;
    virtual const char16_t* GetString() const = 0;
    virtual uint32_t GetLength() const = 0;
    virtual bool Equals(const IQorStringT& other, bool ignoreCase) const = 0;
    virtual ~IQorStringT() = default;
};

class CQorStringT : public IQorStringT {
public:
    CQorStringT();
    explicit CQorStringT(const char16_t* text);
    CQorStringT(const CQorStringT& other);
    CQorStringT& operator=(const CQorStringT& other);

    uint32_t Append(const char16_t* text) override;
    void Clear() override;
    const char16_t* GetString() const override { return m_pText; }
    uint32_t GetLength() const override;
    bool Equals(const IQorStringT& other, bool ignoreCase) const override;
    bool operator==(const char16_t* text) const;

private:
    enrolhost::CSmartBuffer m_Buffer;
    const char16_t* m_pText;
};

// "1.2.156..." from the content bytes of an OBJECT IDENTIFIER.
uint32_t OidBytesToText(const uint8_t* content, uint32_t length, IQorStringT& text);
// The complete DER OBJECT IDENTIFIER (tag, length, content) of a dotted text; false (sink empty)
// for a text that is not one.
bool OidTextToDer(const char16_t* text, enrolhost::IBuffer& sink);
// Empties the sink, then writes tag (0x30 or 0xA0), the shortest definite length and the content.
uint32_t WriteTLV(uint8_t tag, const uint8_t* content, uint32_t length, enrolhost::IBuffer& sink);
// ContentInfo { 1.2.156.10197.6.1.4.2.3, [0] { body } } around a bare enveloped-data body.
uint32_t WrapContentInfo(const uint8_t* body, uint32_t length, enrolhost::CSmartBuffer& out);

// One recipient of an enveloped key.
struct tag_QOR_EVP_RECIPIENT_INFO {
    CQorStringT SerialNumber;  // the recipient certificate's serial, upper-case hexadecimal
    CQorStringT KeyEncAlg;     // dotted identifier of the key-encryption algorithm
    enrolhost::CSmartBuffer EncryptedKey;

    tag_QOR_EVP_RECIPIENT_INFO() = default;
    tag_QOR_EVP_RECIPIENT_INFO(const tag_QOR_EVP_RECIPIENT_INFO& other);
    tag_QOR_EVP_RECIPIENT_INFO& operator=(const tag_QOR_EVP_RECIPIENT_INFO& other);
    // Both texts equal ignoring case and the key bytes equal.
    bool Matches(const tag_QOR_EVP_RECIPIENT_INFO& other) const;
};

template <class T>
struct ISmartList {
    virtual uint32_t Add(const T& item) = 0;
    virtual uint32_t GetCount() const = 0;
    virtual void RemoveAll() = 0;
    virtual uint32_t GetAt(uint32_t index, T& item) const = 0;
    virtual T& GetItem(uint32_t index) = 0;
    virtual void Remove(const T& item) = 0;
    virtual void RemoveAt(uint32_t index) = 0;
    virtual T& ItemAt(uint32_t index) = 0;
    virtual ~ISmartList() = default;
};

// An ordered vector of records (copies). GetItem and ItemAt expect an index below GetCount;
// GetAt with an index out of range leaves the caller's record unchanged.
template <class T>
class CSmartList : public ISmartList<T> {
public:
    uint32_t Add(const T& item) override {
        m_Items.push_back(item);
        return GetCount();
    }
    uint32_t GetCount() const override { return static_cast<uint32_t>(m_Items.size()); }
    void RemoveAll() override { m_Items.clear(); }
    uint32_t GetAt(uint32_t index, T& item) const override {
        if (index < m_Items.size()) item = m_Items[index];
        return GetCount();
    }
    T& GetItem(uint32_t index) override { return m_Items.at(index); }
    void Remove(const T& item) override {
        for (auto it = m_Items.begin(); it != m_Items.end(); ++it) {
            if (it->Matches(item)) {
                m_Items.erase(it);
                return;
            }
        }
    }
    void RemoveAt(uint32_t index) override {
        if (index < m_Items.size()) m_Items.erase(m_Items.begin() + index);
    }
    T& ItemAt(uint32_t index) override { return GetItem(index); }

private:
    std::vector<T> m_Items;
};

// The GM/T 0010 enveloped data (ContentInfo { 1.2.156.10197.6.1.4.2.3, [0] EnvelopedData }),
// decoded as its user feeds it: Feed(null) asks for 10 bytes, those give the total length, and
// every later call appends the bytes asked for and parses again from the start until the header
// of the encrypted content is complete. The user keeps the whole input: the encrypted content is
// found there at the offset reported last (consumed) with EncryptedContentLength() bytes.
class SKFEnvelopeDecoder {
public:
    struct EncryptedContentPart {
        CQorStringT ContentType;
        CQorStringT ContentEncAlg;
        enrolhost::CSmartBuffer IV;
    };

    SKFEnvelopeDecoder() = default;
    SKFEnvelopeDecoder(const SKFEnvelopeDecoder&) = delete;
    SKFEnvelopeDecoder& operator=(const SKFEnvelopeDecoder&) = delete;

    uint32_t Feed(const uint8_t* data, uint32_t length, uint32_t* consumed, uint32_t* needed);
    bool HeaderComplete() const { return m_bHeaderComplete != 0; }
    CSmartList<tag_QOR_EVP_RECIPIENT_INFO>& Recipients() { return m_Recipients; }
    const EncryptedContentPart& EncryptedContent() const { return m_EncryptedContent; }
    const CQorStringT& OuterContentType() const { return m_OuterContentType; }
    uint32_t EncryptedContentLength() const { return m_EncryptedContentLength; }

    // The table entry of the content-encryption algorithm: its index and type value.
    uint32_t LookupSymmAlg(uint32_t* index, uint32_t* typeValue) const;
    static uint32_t LookupSymmAlg(const char16_t* algorithm, uint32_t* index, uint32_t* typeValue, bool* ivExpected);
    // Appends the 180-byte ECCCIPHERBLOB (X, Y, HASH, CipherLen, 16 cipher bytes) of an SM2
    // recipient's encrypted key; for another algorithm nothing is appended and the result is 0.
    static uint32_t ToEccCipherBlob(const tag_QOR_EVP_RECIPIENT_INFO& recipient, enrolhost::IBuffer& out);

private:
    uint32_t Parse(uint32_t* contentStart);

    CSmartList<tag_QOR_EVP_RECIPIENT_INFO> m_Recipients;
    EncryptedContentPart m_EncryptedContent;
    uint32_t m_EncryptedContentLength = 0;
    CQorStringT m_OuterContentType;
    int32_t m_bHeaderComplete = 0;
    uint32_t m_Pos = 0;
    uint32_t m_ContentStart = 0;
    uint32_t m_ContentLength = 0;
    enrolhost::CSmartBuffer m_Input;
    uint32_t m_CallCount = 0;
    uint64_t m_TotalLength = 0;
};

// Sizes of the SM2 ciphertext as the key-pair import carries it: x | y | hash | cipher.
constexpr uint32_t kSm2CipherBytes = 112;
constexpr uint32_t kFixedKeyPairBytes = 128;  // X | Y | encrypted private key

// The GM/T 0009 SM2 enveloped key read at its fixed positions: the ciphertext of the symmetric
// key (112 bytes), X | Y | encrypted private key (128 bytes) and the symmetric algorithm
// (0x101, 0x201 or 0x401). Every position is checked against inputLength.
uint32_t ParseEnvelopedKeyFixed(const uint8_t* input, uint32_t inputLength, uint8_t cipher[kSm2CipherBytes],
                                uint32_t* cipherLength, uint8_t keyPair[kFixedKeyPairBytes], uint32_t* keyPairLength,
                                uint32_t* algorithm);

// An SM2 ciphertext in DER (SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING
// cipher }) as the 112 bytes x | y | hash | cipher: each value the last 32 (16 for the cipher)
// bytes of its content, a shorter x, y or hash zero-filled in front.
uint32_t ReadSm2CipherDer(const uint8_t* der, uint32_t length, uint8_t out[kSm2CipherBytes]);
