// The platform layer's base services under their Windows names: types, last error and message
// texts, time, code pages, files and paths, libraries, the registry, resources, the debug sink,
// INI profiles, processes and file copies, file and device handles, named shared-memory sections, machine facts, and the message box
// (defined in vort_ui).
#pragma once

#include "vort/win/Types.h"
#include "winerror.h"
#include "vort/win/Error.h"
#include "vort/win/Heap.h"
#include "vort/win/Time.h"
#include "vort/win/CodePage.h"
#include "vort/win/Module.h"
#include "vort/win/Registry.h"
#include "vort/win/Resource.h"
#include "vort/win/Debug.h"
#include "vort/win/Profile.h"
#include "vort/win/User.h"
#include "vort/win/Message.h"
#include "vort/win/Process.h"
#include "vort/win/FileMapping.h"
#include "vort/win/File.h"
#include "vort/win/SystemInfo.h"
#include "vort/win/SystemFacts.h"
#include "vort/win/Security.h"
