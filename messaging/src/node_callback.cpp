// Placeholder until the service node lands.
#include "messaging/ipc_binding.h"

extern "C" int32_t TALVEN_WINAPI NodeCallback(void*, void*, uint32_t) { return 0; }
