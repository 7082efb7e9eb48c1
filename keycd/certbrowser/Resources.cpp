// certbrowser's resource table: the string table (the About entry and the navigation prompts,
// "prompt\ntooltip", in the system code page) and the program icon (131).
#include <windows.h>

#include "keycd/certbrowser/IconData.h"

VORT_MODULE_RESOURCES {
    static const char about[] = "关于 浏览器(&A)...";
    static const char back[] = "后退\n后退到上一个网页";
    static const char forward[] = "向前\n向前到一个网页";
    static const char stop[] = "停止\n停止";
    static const char refresh[] = "刷新\n刷新";
    static const VortResource r[] = {
        {RT_STRING, MAKEINTRESOURCEA(101), about, sizeof about},
        {RT_STRING, MAKEINTRESOURCEA(32772), back, sizeof back},
        {RT_STRING, MAKEINTRESOURCEA(32773), forward, sizeof forward},
        {RT_STRING, MAKEINTRESOURCEA(32774), stop, sizeof stop},
        {RT_STRING, MAKEINTRESOURCEA(32775), refresh, sizeof refresh},
        {"PNG", MAKEINTRESOURCEA(131), kCertbrowserIcon, sizeof kCertbrowserIcon},
    };
    *count = sizeof r / sizeof r[0];
    return r;
}
