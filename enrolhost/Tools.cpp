// Container names and hex dumps of the CSP enrollment classes.
#include "enrolhost/Tools.h"

#include <cstdio>
#include <new>

#include "vort/com/Com.h"

namespace QORIPC {

void CreateContainerName(std::u16string& name) {
    GUID g;
    if (FAILED(CoCreateGuid(&g))) return;
    char text[37];
    std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    name.assign(text, text + 36);
}

std::string HexDump(const uint8_t* data, uint32_t length) {
    if (!data || length == 0) return "NULL";
    std::string text;
    try {
        text.reserve(size_t{length} * 5 + 2);
    } catch (const std::bad_alloc&) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "记录二进制日志时，需要原buffer的5倍空间，目前不能分配这么大的内存：5倍(%lu),原大小(%lu)",
                      static_cast<unsigned long>(size_t{length} * 5 + 2), static_cast<unsigned long>(length));
        return message;
    }
    char item[8];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(item, sizeof item, "0x%.2X ", data[i]);
        text += item;
    }
    text.pop_back();
    return text;
}

}  // namespace QORIPC
