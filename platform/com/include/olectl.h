// The COM runtime (vort/com/Com.h).
#pragma once
#include "vort/com/Com.h"

// The stock dispatch id of a control's about box.
#define DISPID_ABOUTBOX (-552)
