// The COM runtime (vort/com/Com.h).
#pragma once
#include "vort/com/Com.h"
