/*
 * Moves whole files between disk and memory: reading goes through a PieceFile, whose status is
 * passed on, and writing truncates the target in place.
 */
#include "FileBytes.h"

#include <cstdio>

#include "FilePieces.h"
#include "PathText.h"

namespace keyctl {

FileRead ReadFileBytes(const std::string& ansiPath, std::vector<unsigned char>& bytes, PathFrom from) {
    bytes.clear();
    PieceFile file;
    const FileRead opened = file.Open(ansiPath, from);
    if (opened != FileRead::Ok) return opened;
    return file.ReadAll(bytes) ? FileRead::Ok : FileRead::NotOpened;
}

bool WriteFileBytes(const std::string& ansiPath, const unsigned char* data, size_t length) {
    std::string path;
    if (ansiPath.empty() || !PageFilePath(ansiPath, path)) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = length == 0 || std::fwrite(data, 1, length, f) == length;
    // fclose stands first so that it runs after a failed write too; its flush can be what fails.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace keyctl
