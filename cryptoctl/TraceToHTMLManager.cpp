// The trace channel. Only as many bytes as the text needs are mapped, so a section smaller than
// the text is left alone instead of being written past its end, and the caller is not held up:
// there is no pause after the write.
#include "TraceToHTMLManager.h"

#include <windows.h>
#include <winuser.h>

#include <cstdarg>
#include <cstring>

void TraceToHTMLManager(const char* format, ...) {
    char text[1024] = {0};
    va_list args;
    va_start(args, format);
    const size_t length = static_cast<size_t>(wvsprintfA(text, format, args));
    va_end(args);
    if (length == 0) return;
    HANDLE section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "HTMLManager");
    if (section == nullptr) return;
    if (void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, length + 1)) {
        memcpy(view, text, length + 1);
        UnmapViewOfFile(view);
    }
    CloseHandle(section);
}
