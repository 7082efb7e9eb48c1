// The library's window on the providers: installed providers and types, the machine default,
// provider handles by name or from a certificate's private key, provider parameters as reports or
// raw values, key containers, and PINs. Keeps the code and text of its last failure.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class stdProvider {
public:
    stdProvider();
    // A copy takes the lists, the error state and its own result buffer, and borrows the handle.
    stdProvider(const stdProvider& other);
    stdProvider& operator=(const stdProvider& other);
    virtual ~stdProvider();

    int FreeInsideProvider();
    int SetProviderPtr(HCRYPTPROV provider);
    // The flags come before the provider type.
    std::int32_t GetProviderHandle(HCRYPTPROV* outProvider, const char* container, const char* providerName,
                                   std::uint32_t flags, std::uint32_t providerType);
    std::int32_t GetProviderHandleFromCert(HCRYPTPROV* outProvider, std::uint32_t* outKeySpec, PCCERT_CONTEXT cert);
    char* GetProviderParam(HCRYPTPROV provider, std::uint32_t* outLength, std::uint32_t param);
    std::string GetProviderParam2(HCRYPTPROV provider, std::uint32_t param);
    char* GetProviderParamFromCert(PCCERT_CONTEXT cert, std::uint32_t* outLength, std::uint32_t param);
    std::string GetDefaultProvider();
    std::int32_t EnumProviders();
    std::int32_t EnumProviderTypes();
    int CompareProviderName(const char* name);
    std::int32_t EnumProviderAlg(HCRYPTPROV provider, std::uint32_t& algId, std::string& oid, std::string& name,
                                 std::uint32_t& bits, std::uint32_t flags);
    std::int32_t EnumProviderAlgFromCert(PCCERT_CONTEXT cert, std::uint32_t& algId, std::string& oid,
                                         std::string& name, std::uint32_t& bits, std::uint32_t flags);
    std::int32_t EnumProviderAlg_EX(HCRYPTPROV provider, std::uint32_t& algId, std::string& oid, std::string& name,
                                    std::string& longName, std::uint32_t& defaultLength, std::uint32_t& minLength,
                                    std::uint32_t& maxLength, std::uint32_t& protocols, std::uint32_t flags);
    std::int32_t EnumProviderAlg_EXFromCert(PCCERT_CONTEXT cert, std::uint32_t& algId, std::string& oid,
                                            std::string& name, std::string& longName, std::uint32_t& defaultLength,
                                            std::uint32_t& minLength, std::uint32_t& maxLength,
                                            std::uint32_t& protocols, std::uint32_t flags);
    std::int32_t GetContainerCount(HCRYPTPROV provider);
    std::int32_t GetContainerCountFromCert(PCCERT_CONTEXT cert);
    std::string GetContainerName(HCRYPTPROV provider, std::uint32_t index);
    std::string GetContainerNameFromCert(PCCERT_CONTEXT cert, std::uint32_t index);
    std::int32_t EnumProviderContainerName(HCRYPTPROV provider, std::string& name, std::uint32_t flags);
    // keyUsage 1: PP_KEYEXCHANGE_PIN, 2: PP_SIGNATURE_PIN. The PIN is neither kept nor logged.
    std::int32_t SetProviderUserPin(HCRYPTPROV provider, std::uint32_t keyUsage, const char* pin);
    std::uint32_t GetErrorCode();
    std::string GetErrorMsg();

    std::vector<std::pair<std::string, std::uint32_t>> m_Providers;
    std::vector<std::pair<std::string, std::uint32_t>> m_ProviderTypes;
    std::vector<std::string> m_Containers;

protected:
    void FreeTemp();

private:
    void Clear();
    std::int32_t Fail(std::uint32_t code, const char* text);
    // Runs op on the certificate's private-key provider, released afterwards when it must be.
    template <typename Op>
    bool WithCertProvider(PCCERT_CONTEXT cert, Op op);
    char* KeepResult(const std::vector<unsigned char>& bytes, std::uint32_t length, std::uint32_t* outLength);

    HCRYPTPROV m_hProv;
    int m_bOwner;
    std::uint32_t m_dwErrorCode;
    std::string m_strErrorMsg;
    char* m_pResult;
    std::uint32_t m_dwResultLen;
};
