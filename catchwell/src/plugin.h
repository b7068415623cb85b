#pragma once
// The Node-API face of the drop receiver: init, attach and detach, and the thread-safe function
// that carries every event to the host's callback. Both builds of the plug-in register through
// define_exports(); the stage build adds its own object after it.

#define NAPI_VERSION 8
#include <node_api.h>

namespace catchwell {

// Defines "init", "attach" and "detach" on exports (default attributes, no data).
napi_value define_exports(napi_env env, napi_value exports);

}  // namespace catchwell
