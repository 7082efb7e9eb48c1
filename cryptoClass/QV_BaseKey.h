// Base of the older key classes: a toolbox over the providers (default and certificate provider
// names, provider and provider-type lists, algorithm and container enumeration, PINs, container
// deletion, key export, key parameters, UUID container names) that reports every failure
// through a C_VORT_Error holder, its own or one shared by the caller.
#pragma once

#include "cryptoClass/VORT_Error.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CQV_BaseKey {
public:
    CQV_BaseKey();
    // A copy gets its own buffers and lists and borrows the holder.
    CQV_BaseKey(const CQV_BaseKey& other);
    CQV_BaseKey& operator=(const CQV_BaseKey& other);
    virtual ~CQV_BaseKey();

    void SetErrorPtr(C_VORT_Error* holder);
    void SetShowError(std::int32_t mode);
    std::int32_t GetErrorCode();
    char* GetErrorMessage();
    void FreeTemp();
    void FreeExportKey();
    void FreeProvider(HCRYPTPROV* provider);
    void FreeKey(HCRYPTKEY* key);

    std::string GetDefaultProvider();
    std::string GetCertProviderName(PCCERT_CONTEXT cert);
    std::int32_t EnumProviders();
    std::string GetProviderName(std::int32_t index);
    std::int32_t GetProviderType(std::int32_t index);
    std::int32_t EnumProviderTypes();
    std::string GetProviderTypeName(std::int32_t index);
    std::int32_t GetProviderTypeValue(std::int32_t index);
    std::int32_t EnumProviderAlg(HCRYPTPROV provider, std::uint32_t* algId, std::string* oid, std::string* name,
                                 std::uint32_t* bits, std::uint32_t flags);
    std::int32_t EnumProviderAlgFromCert(PCCERT_CONTEXT cert, std::uint32_t* algId, std::string* oid,
                                         std::string* name, std::uint32_t* bits, std::uint32_t flags);
    // which 1: the key-exchange PIN, any other value: the signature PIN. Nothing is set for the
    // platform's three software providers.
    std::int32_t SetProviderPin(const std::string& providerName, const std::string& pin, std::uint32_t which);
    std::int32_t GetKeyLength(const char* oid, const char* providerName, std::uint32_t providerType);

    std::int32_t GetContainerCount(HCRYPTPROV provider);
    std::int32_t GetContainerCount(const std::string& providerName);
    std::int32_t GetContainerCountFromCert(PCCERT_CONTEXT cert);
    // Index 0: a listing of all names; n >= 1: the n-th name; empty when there is none.
    std::string GetContainerName(HCRYPTPROV provider, std::uint32_t index);
    std::string GetContainerName(const std::string& providerName, std::uint32_t index);
    std::string GetContainerNameFromCert(PCCERT_CONTEXT cert, std::uint32_t index);
    std::int32_t DeleteKeyContainer(const std::string& providerName, const std::string& container);
    std::int32_t CreateContainerName(std::string& out);

    unsigned char* ExportKeyData(HCRYPTKEY key, HCRYPTKEY exchangeKey, std::uint32_t blobType,
                                 std::uint32_t* outLength);

    int GetKP_ALGID(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_BLOCKLEN(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_KEYLEN(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_PADDING(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_MODE(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_MODE_BITS(HCRYPTKEY key, std::uint32_t* value, std::uint32_t* size);
    int GetKP_IV(HCRYPTKEY key, unsigned char* bytes, std::uint32_t* size);
    int GetKP_SALT(HCRYPTKEY key, unsigned char* bytes, std::uint32_t* size);
    int GetKP_CERTIFICATE(HCRYPTKEY key, unsigned char* bytes, std::uint32_t* size);
    int SetKP_ALGID(HCRYPTKEY key, char* data, std::uint32_t flags);
    int SetKP_PADDING(HCRYPTKEY key, std::uint32_t value);
    int SetKP_MODE(HCRYPTKEY key, std::uint32_t value);
    int SetKP_MODE_BITS(HCRYPTKEY key, std::uint32_t value);
    int SetKP_IV(HCRYPTKEY key, unsigned char* bytes);
    int SetKP_SALT(HCRYPTKEY key, unsigned char* bytes, std::uint32_t size);
    int SetKP_CERTIFICATE(HCRYPTKEY key, unsigned char* bytes, std::uint32_t size);

    std::string ChangeHex(const unsigned char* bytes, std::uint32_t length, int spaced);
    std::string GetSystemErrorMessage(std::uint32_t code);

protected:
    // Error recording through the holder (safe without one): clear, an application error with a
    // code, a system error with the thread's last error (code 0) or a given one.
    void ClearError();
    std::int32_t UserError(const char* text, std::uint32_t code);
    std::int32_t SystemError(const char* text, std::uint32_t code = 0);
    // The certificate's private-key provider (flags 0, no parameters).
    static bool AcquireCertProvider(PCCERT_CONTEXT cert, HCRYPTPROV& prov, DWORD& keySpec, BOOL& mustFree);
    // The same with the failures recorded (failText for a failed acquisition).
    bool OpenCertProvider(PCCERT_CONTEXT cert, HCRYPTPROV& prov, BOOL& mustFree, const char* failText);

    C_VORT_Error* m_pError;
    unsigned char* m_pbTemp;
    std::uint32_t m_dwTempLen;
    unsigned char* m_pbExport;
    std::uint32_t m_dwExportLen;
    std::vector<std::pair<std::string, std::uint32_t>> m_Providers;
    std::vector<std::pair<std::string, std::uint32_t>> m_ProviderTypes;
    std::vector<std::string> m_Containers;
    int m_bOwnError;

private:
    void NewError();
    void FreeError();
    int GetKeyDword(HCRYPTKEY key, DWORD param, bool twoStep, std::uint32_t* value, std::uint32_t* size,
                    const char* lengthText, const char* valueText);
    int GetKeyBytes(HCRYPTKEY key, DWORD param, unsigned char* bytes, std::uint32_t* size, const char* text);
    int SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags, const char* text);
    std::string ContainerNameAt(HCRYPTPROV provider, std::uint32_t index);
};
