// The open-file and save-file dialogs of the file stream.
#include "cryptoClass/stdFileStream.h"

#include <windows.h>
#include <commdlg.h>

#include <cstring>

int stdFileStream::ShowFileDialog(std::string* resultPath, int open, std::string initialDirectory,
                                  std::string filter, std::string fileName, std::string /*unused*/)
{
    // Enable sizing, explorer style, extension different, long names, no validate, share aware;
    // the open dialog wants an existing file and path, the save dialog asks before overwriting.
    constexpr DWORD kCommon = OFN_ENABLESIZING | OFN_EXPLORER | OFN_EXTENSIONDIFFERENT |
                              OFN_LONGNAMES | OFN_NOVALIDATE | OFN_SHAREAWARE;  // 0xA84500
    char file[1024] = {};
    std::strncpy(file, fileName.c_str(), sizeof file - 1);

    OPENFILENAMEA ofn;
    std::memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrInitialDir = initialDirectory.empty() ? nullptr : initialDirectory.c_str();
    ofn.lpstrTitle = fileName.empty() ? nullptr : fileName.c_str();
    ofn.lpstrDefExt = "txt";
    ofn.Flags = open ? kCommon | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST : kCommon | OFN_OVERWRITEPROMPT;

    const BOOL chosen = open ? GetOpenFileNameA(&ofn) : GetSaveFileNameA(&ofn);
    if (!chosen)
        return -1;
    if (resultPath != nullptr)
        *resultPath = file;
    return 0;
}
