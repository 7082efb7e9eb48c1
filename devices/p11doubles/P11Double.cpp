// Failing PKCS#11 modules for the callers' error paths. Each forwards to SoftHSM2 and changes one
// thing, chosen when it is built:
//   P11DOUBLE_PIN_LOCKED           C_Login answers CKR_PIN_INCORRECT once, then CKR_PIN_LOCKED
//   P11DOUBLE_NO_FUNCTION_LIST     no C_GetFunctionList at all (only C_Initialize is exported)
//   P11DOUBLE_ALREADY_INITIALIZED  C_Initialize initialises SoftHSM2 and answers
//                                  CKR_CRYPTOKI_ALREADY_INITIALIZED, as when another part of the
//                                  process got there first
// The double initialises SoftHSM2 on its caller's behalf, so it finalises what is still open when
// it is unloaded; a caller that never finalises (it was told someone else initialised) leaves
// nothing behind.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#define P11DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void* g_target = nullptr;
CK_FUNCTION_LIST_PTR g_real = nullptr;
[[maybe_unused]] CK_FUNCTION_LIST g_list{};
bool g_initialised = false;
[[maybe_unused]] int g_logins = 0;

CK_FUNCTION_LIST_PTR Real() {
    if (g_real != nullptr) return g_real;
    if (g_target == nullptr) g_target = dlopen(P11DOUBLE_TARGET, RTLD_NOW | RTLD_LOCAL);
    if (g_target == nullptr) return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_target, "C_GetFunctionList"));
    if (get == nullptr || get(&g_real) != CKR_OK) g_real = nullptr;
    return g_real;
}

CK_RV Initialize(CK_VOID_PTR args) {
    CK_FUNCTION_LIST_PTR real = Real();
    if (real == nullptr) return CKR_GENERAL_ERROR;
    const CK_RV rv = real->C_Initialize(args);
    if (rv == CKR_OK) g_initialised = true;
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
    return rv;
}

[[maybe_unused]] CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return g_logins++ == 0 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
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
    *list = &g_list;
    return CKR_OK;
}
#endif
