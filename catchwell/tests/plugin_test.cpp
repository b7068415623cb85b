// The built plug-in as a loader sees it, before any Node-API function is bound.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testsupport/process.h"

namespace {

// Each build is opened, checked and closed in turn; SCOPED_TRACE adds the file name to any
// failure, so a report shows which build broke.
TEST(CatchwellPlugin, bothBuildsAnswerNodeApiVersion8) {
    for (const char* name : {"catchwell/catchwell.node", "catchwell/catchwell_stage.node"}) {
        SCOPED_TRACE(name);
        const std::string path = testsupport::built(name);
        // RTLD_LOCAL keeps each build's exports out of the global symbol scope, so the two builds,
        // which export the same names, are looked up apart.
        void* plugin = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << ::dlerror();
        auto version = reinterpret_cast<std::int32_t (*)()>(::dlsym(plugin, "node_api_module_get_api_version_v1"));
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version(), 8);
        EXPECT_NE(::dlsym(plugin, "napi_register_module_v1"), nullptr);
        ::dlclose(plugin);
    }
}

}  // namespace
