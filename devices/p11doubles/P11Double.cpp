// PKCS#11 modules for the callers' error paths and slot numbering. Each forwards to SoftHSM2 and
// changes one thing, chosen when it is built:
//   P11DOUBLE_PIN_LOCKED           C_Login answers CKR_PIN_INCORRECT once, then CKR_PIN_LOCKED
//   P11DOUBLE_NO_FUNCTION_LIST     no C_GetFunctionList at all (only C_Initialize is exported)
//   P11DOUBLE_ALREADY_INITIALIZED  C_Initialize initialises SoftHSM2 and answers
//                                  CKR_CRYPTOKI_ALREADY_INITIALIZED, as when another part of the
//                                  process got there first
//   P11DOUBLE_SLOT_SHIM            not failing: the slots are shown as 0..n-1 in the order
//                                  SoftHSM2 lists them (all slots, with or without a token), so
//                                  that callers holding 16-bit slot numbers reach SoftHSM2's
//                                  31-bit IDs; slot IDs coming back are renumbered the same way,
//                                  and the numbering is taken afresh on every C_GetSlotList
//   P11DOUBLE_FIND_FAILS           C_FindObjects answers CKR_DEVICE_ERROR, as a token pulled out
//                                  in the middle of a search
//   P11DOUBLE_VENDOR_CODE          C_Initialize answers CKR_VENDOR_DEFINED (0x80000000), a vendor
//                                  code whose low 16 bits are 0, and initialises nothing
// The double initialises SoftHSM2 on its caller's behalf, so it finalises what is still open when
// it is unloaded; a caller that never finalises (it was told someone else initialised) leaves
// nothing behind.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <vector>

#define P11DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void* g_target = nullptr;
CK_FUNCTION_LIST_PTR g_real = nullptr;
[[maybe_unused]] CK_FUNCTION_LIST g_list{};
bool g_initialised = false;
[[maybe_unused]] int g_logins = 0;
#if P11DOUBLE_SLOT_SHIM
std::vector<CK_SLOT_ID> g_slots;  // index = the slot ID shown, value = SoftHSM2's
#endif

CK_FUNCTION_LIST_PTR Real() {
    if (g_real != nullptr) return g_real;
    if (g_target == nullptr) g_target = dlopen(P11DOUBLE_TARGET, RTLD_NOW | RTLD_LOCAL);
    if (g_target == nullptr) return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_target, "C_GetFunctionList"));
    if (get == nullptr || get(&g_real) != CKR_OK) g_real = nullptr;
    return g_real;
}

CK_RV Initialize(CK_VOID_PTR args) {
#if P11DOUBLE_VENDOR_CODE
    (void)args;
    return CKR_VENDOR_DEFINED;
#endif
    CK_FUNCTION_LIST_PTR real = Real();
    if (real == nullptr) return CKR_GENERAL_ERROR;
    const CK_RV rv = real->C_Initialize(args);
    if (rv == CKR_OK) g_initialised = true;
#if P11DOUBLE_SLOT_SHIM
    g_slots.clear();
#endif
#if P11DOUBLE_ALREADY_INITIALIZED
    if (rv == CKR_OK) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
#endif
    return rv;
}

[[maybe_unused]] CK_RV Finalize(CK_VOID_PTR reserved) {
    CK_FUNCTION_LIST_PTR real = Real();
    if (real == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv = real->C_Finalize(reserved);
    if (rv == CKR_OK) g_initialised = false;
#if P11DOUBLE_SLOT_SHIM
    g_slots.clear();
#endif
    return rv;
}

[[maybe_unused]] CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return g_logins++ == 0 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
}

#if P11DOUBLE_SLOT_SHIM
CK_RV Refresh() {
    CK_ULONG n = 0;
    CK_RV rv = g_real->C_GetSlotList(CK_FALSE, nullptr, &n);
    if (rv != CKR_OK) return rv;
    std::vector<CK_SLOT_ID> slots(n);
    if (n && (rv = g_real->C_GetSlotList(CK_FALSE, slots.data(), &n)) != CKR_OK) return rv;
    slots.resize(n);
    g_slots = std::move(slots);
    return CKR_OK;
}

// SoftHSM2's ID of a shown slot; false for a number outside the list.
bool ToReal(CK_SLOT_ID shown, CK_SLOT_ID& real) {
    if (g_slots.empty() && Refresh() != CKR_OK) return false;
    if (shown >= g_slots.size()) return false;
    real = g_slots[shown];
    return true;
}

CK_SLOT_ID ToShown(CK_SLOT_ID real) {
    for (size_t i = 0; i < g_slots.size(); ++i)
        if (g_slots[i] == real) return i;
    return real;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = Refresh()) return rv;
    std::vector<CK_SLOT_ID> shown;
    if (tokenPresent) {
        CK_ULONG n = 0;
        if (CK_RV rv = g_real->C_GetSlotList(CK_TRUE, nullptr, &n)) return rv;
        std::vector<CK_SLOT_ID> present(n);
        if (n)
            if (CK_RV rv = g_real->C_GetSlotList(CK_TRUE, present.data(), &n)) return rv;
        present.resize(n);
        for (CK_SLOT_ID real : present) shown.push_back(ToShown(real));
    } else {
        for (size_t i = 0; i < g_slots.size(); ++i) shown.push_back(i);
    }
    if (list == nullptr) {
        *count = shown.size();
        return CKR_OK;
    }
    if (*count < shown.size()) {
        *count = shown.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < shown.size(); ++i) list[i] = shown[i];
    *count = shown.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    CK_SLOT_ID real;
    return ToReal(slot, real) ? g_real->C_GetSlotInfo(real, info) : CKR_SLOT_ID_INVALID;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    CK_SLOT_ID real;
    return ToReal(slot, real) ? g_real->C_GetTokenInfo(real, info) : CKR_SLOT_ID_INVALID;
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    CK_SLOT_ID real;
    return ToReal(slot, real) ? g_real->C_GetMechanismList(real, list, count) : CKR_SLOT_ID_INVALID;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    CK_SLOT_ID real;
    return ToReal(slot, real) ? g_real->C_GetMechanismInfo(real, type, info) : CKR_SLOT_ID_INVALID;
}

CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
    CK_SLOT_ID real;
    return ToReal(slot, real) ? g_real->C_InitToken(real, pin, pinLen, label) : CKR_SLOT_ID_INVALID;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    CK_SLOT_ID real;
    return ToReal(slot, real) ? g_real->C_OpenSession(real, flags, app, notify, session) : CKR_SLOT_ID_INVALID;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    CK_SLOT_ID real;
    return ToReal(slot, real) ? g_real->C_CloseAllSessions(real) : CKR_SLOT_ID_INVALID;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    const CK_RV rv = g_real->C_GetSessionInfo(session, info);
    if (rv == CKR_OK && info != nullptr) info->slotID = ToShown(info->slotID);
    return rv;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    const CK_RV rv = g_real->C_WaitForSlotEvent(flags, slot, reserved);
    if (rv == CKR_OK && slot != nullptr) *slot = ToShown(*slot);
    return rv;
}

#endif

[[maybe_unused]] CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR found) {
    if (found != nullptr) *found = 0;
    return CKR_DEVICE_ERROR;
}

__attribute__((destructor)) void Unload() {
    if (g_real != nullptr && g_initialised) g_real->C_Finalize(nullptr);
    if (g_target != nullptr) dlclose(g_target);
    g_real = nullptr;
    g_target = nullptr;
}

}  // namespace

P11DOUBLE_EXPORT CK_RV C_Initialize(CK_VOID_PTR args) { return Initialize(args); }

#if !P11DOUBLE_NO_FUNCTION_LIST
P11DOUBLE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    CK_FUNCTION_LIST_PTR real = Real();
    if (real == nullptr) return CKR_GENERAL_ERROR;
    g_list = *real;
    g_list.C_Initialize = Initialize;
    g_list.C_Finalize = Finalize;
#if P11DOUBLE_PIN_LOCKED
    g_list.C_Login = Login;
#endif
#if P11DOUBLE_SLOT_SHIM
    g_list.C_GetSlotList = GetSlotList;
    g_list.C_GetSlotInfo = GetSlotInfo;
    g_list.C_GetTokenInfo = GetTokenInfo;
    g_list.C_GetMechanismList = GetMechanismList;
    g_list.C_GetMechanismInfo = GetMechanismInfo;
    g_list.C_InitToken = InitToken;
    g_list.C_OpenSession = OpenSession;
    g_list.C_CloseAllSessions = CloseAllSessions;
    g_list.C_GetSessionInfo = GetSessionInfo;
    g_list.C_WaitForSlotEvent = WaitForSlotEvent;
#endif
#if P11DOUBLE_FIND_FAILS
    g_list.C_FindObjects = FindObjects;
#endif
    *list = &g_list;
    return CKR_OK;
}
#endif
