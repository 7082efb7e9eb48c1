// CVORT_CryptoCtrl: the engine's file reader. The file is opened for reading only, so that a
// read-only file can be read; the whole file lands in the result buffer.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"

#include "cryptoClass/stdFileStream.h"

#include <ios>

using namespace cryptoctl;

unsigned char* CVORT_CryptoCtrl::ReadFileData(const char* path, std::uint32_t* length) {
    ClearError();
    FreeTemp();
    if (path == nullptr || path[0] == 0) {
        Fail(kParam, kTxtFileNameEmpty);
        return nullptr;
    }
    stdFileStream stream;
    if (stream.Open(path, std::ios::in | std::ios::binary) != 0) {
        const std::string reason = stream.GetErrorMsg();
        Fail(stream.GetErrorCode(), reason.c_str());
        return nullptr;
    }
    unsigned n = 0;
    const char* data = stream.Read(&n, 0, 0);
    if (data == nullptr || n == 0) {
        // An empty file leaves the stream without a code of its own.
        const int code = stream.GetErrorCode();
        Fail(code != 0 ? code : kDataInvalid, kTxtReadFileFailed);
        return nullptr;
    }
    return reinterpret_cast<unsigned char*>(SetResult(data, n, length));
}
