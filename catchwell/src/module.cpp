// The plug-in the host loads: init, attach and detach.

#include "plugin.h"

extern "C" {
__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) { return 8; }
__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    return catchwell::define_exports(env, exports);
}
}
