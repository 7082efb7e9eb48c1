// An application's detection library: Detect() tells whether the application is installed.
// The answer comes from the library's file name, so one library serves both cases: a name whose
// last character before the extension is "0" answers 0, every other name 1 ("Detect1.dll",
// "Detect0.dll").
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

__attribute__((visibility("default"))) int Detect(void) {
    Dl_info info;
    if (dladdr((void*)&Detect, &info) == 0 || info.dli_fname == NULL) return 1;
    const char* name = info.dli_fname;
    const char* slash = strrchr(name, '/');
    if (slash != NULL) name = slash + 1;
    const char* dot = strrchr(name, '.');
    const size_t stem = dot != NULL ? (size_t)(dot - name) : strlen(name);
    return stem > 0 && name[stem - 1] == '0' ? 0 : 1;
}
