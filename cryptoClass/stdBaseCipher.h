// Base of the cipher classes: the error code and text of the last failure (optionally echoed to
// the standard error stream), whole-file and part-file reading and writing, the name of the CSP
// that holds a certificate's private key, handing a PIN to a CSP, and hex dumps.
//
// File paths may be written the Windows way ("C:\dir\file"); they are mapped to this machine's
// paths by the platform layer.
#pragma once

#include <cstdint>
#include <string>

struct _CERT_CONTEXT;

class stdBaseCipher {
public:
    stdBaseCipher();
    // Copies take the code, the text and the print flag, and buffers of their own.
    stdBaseCipher(const stdBaseCipher& other);
    stdBaseCipher& operator=(const stdBaseCipher& other);
    virtual ~stdBaseCipher();

    // Nonzero: every failure text (but those of caught exceptions) also goes to stderr.
    void SetIsPrintInfo(int flag);
    void FreeTemp();
    void FreeMiWenData();
    void FreeRetSourceData();

    std::uint32_t GetErrorCode();
    std::string GetErrorMsg();
    // The platform's message for a code (88888888: the thread's last error), without line end.
    std::string GetSystemErrorMessage(std::uint32_t code);

    // "label:[" then "%02X " per byte, then "], 数据长度:[n]字节" and a line end, to stdout.
    void PrintHex(const char* label, const void* data, std::uint32_t length);

    // Size of a file; 0 when it cannot be opened (code -6002).
    std::uint32_t GetFileLength(char* path);
    // count bytes from offset (0/0: the whole file; count 0: to the end; else at most to the
    // end) into the temporary buffer, zero-terminated; an offset past the end is refused.
    unsigned char* ReadDataFromFile(std::uint32_t* outLength, char* path, std::uint32_t offset,
                                    std::uint32_t count);
    // Writes (append 0: creates or truncates) or appends the bytes; returns the code.
    std::int32_t WriteDataToFile(char* path, unsigned char* data, std::uint32_t length, int append);

    std::string GetCertProviderName(const _CERT_CONTEXT* certificate);
    // keySpec 1 (AT_KEYEXCHANGE) sets the exchange PIN, any other value the signature PIN.
    std::int32_t SetProviderPin(char* providerName, char* pin, std::uint32_t keySpec);

protected:
    // Records a failure (echoed when the print flag is set) and returns the code.
    std::uint32_t SetError(std::uint32_t code, const std::string& text, bool echo = true);

    std::uint32_t m_dwErrorCode;
    std::string m_strErrorMsg;
    unsigned char* m_pbTemp;
    std::uint32_t m_dwTempLen;
    unsigned char* m_pbMiWen;
    std::uint32_t m_dwMiWenLen;
    unsigned char* m_pbRetSource;
    std::uint32_t m_dwRetSourceLen;
    int m_bPrintInfo;
};
