// Error codes of the crypto class library: the platform message lookup shared by all classes.
#include "cryptoClass/QV_ErrorCode.h"

#include <windows.h>

bool QV_LookupSystemMessage(std::uint32_t code, std::string* text) {
    char* buffer = nullptr;
    // Allocate-buffer and from-system only, the user's default language, no arguments.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                  nullptr, code, 0x0400, reinterpret_cast<LPSTR>(&buffer), 0,
                                  nullptr);
    if (length == 0 || buffer == nullptr) {
        if (buffer != nullptr) LocalFree(buffer);
        return false;
    }
    // The platform ends every message with CR LF; drop those two characters.
    std::string message(buffer, length);
    LocalFree(buffer);
    message.resize(message.size() >= 2 ? message.size() - 2 : 0);
    if (text != nullptr) *text = std::move(message);
    return true;
}

std::string QV_GetSystemErrorMessage(std::uint32_t code) {
    if (code == QV_USE_LAST_ERROR) code = GetLastError();
    std::string text;
    QV_LookupSystemMessage(code, &text);
    return text;
}

std::uint32_t QV_SetPlatformError(std::uint32_t& code, std::string& text, const char* standardText) {
    const std::uint32_t lastError = GetLastError();
    if (standardText != nullptr) return QV_SetError(code, text, lastError, standardText);
    return QV_SetError(code, text, lastError, QV_GetSystemErrorMessage(lastError));
}
