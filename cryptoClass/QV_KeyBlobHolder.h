// The error-log holder of the key blob decoders: owned or borrowed, with the report mode, the
// code and the text (shared by CQV_PrivateKey and CQV_PublicKey).
#pragma once

#include "cryptoClass/QV_Error.h"

#include <cstdint>
#include <string>

class QV_KeyBlobHolder {
public:
    QV_KeyBlobHolder() { New(); }
    // A copy borrows the holder of the original.
    QV_KeyBlobHolder(const QV_KeyBlobHolder& other) : error_(other.error_), owned_(false) {}
    QV_KeyBlobHolder& operator=(const QV_KeyBlobHolder& other) {
        if (this != &other) {
            Free();
            error_ = other.error_;
        }
        return *this;
    }
    ~QV_KeyBlobHolder() { Free(); }

    void New() {
        Free();
        error_ = new CQV_Error();
        owned_ = true;
    }
    void Free() {
        if (owned_) delete error_;
        if (owned_) error_ = nullptr;
        owned_ = false;
    }
    void Set(CQV_Error* holder) {
        Free();
        error_ = holder;
    }
    CQV_Error* Get() const { return error_; }
    std::uint32_t Code() const { return error_ ? error_->GetErrorCode() : 0; }
    std::string Text() const { return error_ ? error_->GetErrorMsg() : std::string(); }

    // The record cleared and the informational entry of a decode ("Decode()").
    void Begin(const char* file) {
        if (!error_) return;
        error_->Free();
        error_->WriteLogInfo("Decode()", __LINE__, file, __DATE__ " " __TIME__);
    }
    std::uint32_t User(const char* text, std::uint32_t code, std::uint32_t line, const char* file) {
        return error_ ? error_->GetUserLastError(text, code, "", line, file, __DATE__ " " __TIME__) : code;
    }
    std::uint32_t System(const char* text, std::uint32_t code, const char* function, std::uint32_t line,
                         const char* file) {
        return error_ ? error_->GetSystemLastError(text, code, function, line, file, __DATE__ " " __TIME__) : code;
    }

private:
    CQV_Error* error_ = nullptr;
    bool owned_ = false;
};
