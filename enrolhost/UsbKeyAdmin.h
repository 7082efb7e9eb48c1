// One PKCS#11 module loaded for one administrative operation on USB keys: slot count and list,
// a token's serial, PIN change and unlock, and the token holding a certificate of a serial.
// Create it on the stack, Load the module, run one operation; the destructor unloads it. Every
// operation initialises the module at its start and finalises it at its end.
//
// A slot is named by its position in the module's slot list (C_GetSlotList, tokens present or
// not, in the module's order): modules hand out slot IDs of 32 bits or more, which the 16-bit
// numbers of the callers cannot carry. GetDevInfo lists the slots by these positions; a position
// past the list is CKR_SLOT_ID_INVALID and changes nothing.
//
// The module is named by a bare file name (no separator, drive or "..") of a library in the
// system directory; any other name is refused as not found, so that a page cannot have a
// library of its choosing loaded.
#pragma once

#include <p11-kit/pkcs11.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class CUSBKeyAdmin {
public:
    CUSBKeyAdmin() = default;
    ~CUSBKeyAdmin();
    CUSBKeyAdmin(const CUSBKeyAdmin&) = delete;
    CUSBKeyAdmin& operator=(const CUSBKeyAdmin&) = delete;

    // Kind 1 (PKCS#11): 0, the Windows error of the load (ERROR_MOD_NOT_FOUND also for a refused
    // name) or of GetProcAddress, or the code of C_GetFunctionList; on failure nothing stays loaded.
    uint32_t Load(const std::u16string& fileName, uint32_t type);

    // Each returns 1 without a loaded module, else 0 or the first failing CK_RV. Texts are in the
    // system code page.
    uint32_t GetP11DevCount(uint32_t& count);
    // "n(0:1,1:0,...)": every slot's position with 1 when it holds a token; replaced only on success.
    uint32_t GetDevInfo(std::string& info);
    // Appends the token's 16-byte serial field, blank padding included.
    uint32_t GetTokenSerial(uint16_t position, std::string& serial);
    // Logs in as user (userType 1) or security officer (otherwise) with oldPin and changes that PIN.
    uint32_t SetPIN(uint16_t position, const std::string& oldPin, const std::string& newPin, uint16_t userType);
    // Logs in as security officer and sets a new user PIN.
    uint32_t UnlockPIN(uint16_t position, const std::string& soPin, const std::string& newUserPin);
    // Searches every slot's certificates for the serial (hexadecimal, most significant byte first,
    // as the certificate object renders it); on a match keySerial gets that token's serial field.
    // A slot without certificates or without the match is passed over: not found is 0 with an
    // empty keySerial. log gets the search's account (slots named by the module's IDs).
    uint32_t FindCertBySN(const std::string& serial, std::string& log, std::string& keySerial);

private:
    template <class Work>
    uint32_t Framed(Work work);
    // Inside a frame: every slot ID in the module's order; the slot ID at a position.
    CK_RV SlotList(std::vector<CK_SLOT_ID>& slots);
    CK_RV SlotAt(uint16_t position, CK_SLOT_ID& slot);

    HMODULE m_hLib = nullptr;
    CK_FUNCTION_LIST_PTR m_P11FunList = nullptr;
    uint32_t m_nType = 0;
};
