// isoupdate's one scriptable class VuruR (CVuruR): the key's CD-ROM image rewrite, the checks of
// the key maker's CSP and device library, the key's serial number, and the certificate request
// and installation on the key. Every method gives its result in its [out,retval] value and
// returns S_OK. A page's rewrite of the CD area (every call) and its replacement of a signature key
// that the container already holds and this object did not make ask the user first
// (vort/ui/PageConsent.h).
#pragma once

#include <windows.h>

#include <objbase.h>

#include <string>

#include "vort/com/Server.h"
#include "vort/ui/PageConsent.h"

namespace isoupdate {

inline constexpr GUID LIBID_PRYMCERTXLib = {0xC1A41031, 0x4474, 0x4EE0, {0xB5, 0x4E, 0x11, 0x5C, 0x1A, 0x49, 0xEE, 0xF3}};
inline constexpr CLSID CLSID_VuruR = {0x8388E2AB, 0x0E58, 0x4C0C, {0xA7, 0x5E, 0x8B, 0x6B, 0xC8, 0xA3, 0xA8, 0x80}};
inline constexpr IID IID_IVuruR = {0x293B2AE8, 0x6A1A, 0x4A7F, {0x9E, 0xC6, 0x44, 0x4F, 0x12, 0xB1, 0xF0, 0x3A}};

inline constexpr int kRegistryScript = 102;
inline constexpr int kImageResource = 201;
inline constexpr char kProviderName[] = "QJ Cryptographic Service Provider v1.0";
inline constexpr char kContainerName[] = "USBKey-ContainerName";
inline constexpr char kDeviceLibrary[] = "QJ_COS_VPN.dll";
// The consent question's name of the control.
inline constexpr char kConsentObject[] = "证书更新控件";

}  // namespace isoupdate

// The dual interface IVuruR, in the order of its dispatch ids 1 to 7.
struct IVuruR : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE CreatePKCS10X(BSTR szSN, BSTR* szPKCSData) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateVuruR(BSTR szCert, INT* nRet) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevNum(BSTR* szRet) = 0;
    virtual HRESULT STDMETHODCALLTYPE HD_CheckCSP(INT* nRet) = 0;
    virtual HRESULT STDMETHODCALLTYPE HD_CheckUSBKey(INT* nRet) = 0;
    virtual HRESULT STDMETHODCALLTYPE QJ_GetDevSN(INT DeviceHandle, BSTR* szDevSN) = 0;
    virtual HRESULT STDMETHODCALLTYPE UpdateUSBKeyISO(INT* nRet) = 0;
};

class CVuruR : public vort::com::ScriptableObject<CVuruR, IVuruR, isoupdate::IID_IVuruR> {
public:
    VORT_COM_UNKNOWN

    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);

    HRESULT STDMETHODCALLTYPE CreatePKCS10X(BSTR szSN, BSTR* szPKCSData) override;
    HRESULT STDMETHODCALLTYPE CreateVuruR(BSTR szCert, INT* nRet) override;
    HRESULT STDMETHODCALLTYPE GetDevNum(BSTR* szRet) override;
    HRESULT STDMETHODCALLTYPE HD_CheckCSP(INT* nRet) override;
    HRESULT STDMETHODCALLTYPE HD_CheckUSBKey(INT* nRet) override;
    HRESULT STDMETHODCALLTYPE QJ_GetDevSN(INT DeviceHandle, BSTR* szDevSN) override;
    HRESULT STDMETHODCALLTYPE UpdateUSBKeyISO(INT* nRet) override;

    // Safe for scripting on IDispatch and for initialisation on the persistence interfaces.
    HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                                        DWORD* pdwEnabledOptions) override;
    HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                                        DWORD dwEnabledOptions) override;

private:
    vort::ui::PageConsent m_consent;
    // The container's signature key is the one this object's last request made.
    bool m_ownKey = false;
};

namespace isoupdate {
// The type library PRYMCERTXLib 1.0 (TYPELIB 1).
const vort::com::TypeLibInfo& VuruRTypeLib();
// Standard Base64 (white space ignored, padding honoured); false for anything else.
bool DecodeBase64(const std::string& text, std::string& out);
}  // namespace isoupdate
