// A library for the module tests to load by its Windows name.
#include "platform/native_abi.h"

extern "C" TALVEN_EXPORT int TALVEN_WINAPI PlatTestAnswer() { return 42; }
