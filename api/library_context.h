// The holder behind ZAVlib_initialize and ZAVlib_destroy: one share of the process-wide library
// context (foundation/library_context.h) while the calls are not balanced.
#pragma once

#include "foundation/library_context.h"

// The number of ZAVlib_initialize calls not yet matched by ZAVlib_destroy (for tests).
int zavlib_initialize_count();
