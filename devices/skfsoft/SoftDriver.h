// Entry points of the software SKF driver as the provisioning tool calls them when linked with
// the driver's code (the shared library exports the same functions by their SKF names).
#pragma once

#include "skfapi.h"

#define SKF_DECLARE_EXPORT(name, args) extern "C" uint32_t name args;
SKF_FUNCTION_LIST(SKF_DECLARE_EXPORT)
SKF_OPTIONAL_FUNCTION_LIST(SKF_DECLARE_EXPORT)
SKF_EXTENSION_LIST(SKF_DECLARE_EXPORT)
#undef SKF_DECLARE_EXPORT

namespace skfsoft {
// The provisioning tool runs without the fault hooks of faults.conf.
void DisableFaultHooks();
}  // namespace skfsoft
