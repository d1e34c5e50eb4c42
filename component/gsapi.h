#pragma once
// The interpreter library's entry points, as its installed headers declare them.
// Their display header uses size_t without declaring it.
#include <cstddef>

#include <ghostscript/gdevdsp.h>
#include <ghostscript/iapi.h>
#include <ghostscript/ierrors.h>

#include <vector>

// What an instance held by a child process needs beyond the library's calls.
#include "child/Remote.h"

// The argument vector handed to gsapi_init_with_args.
using PPChar = std::vector<char*>;

// The version-1.0 display callback table.
using TDisplayCallbackV1 = display_callback_v1_s;
