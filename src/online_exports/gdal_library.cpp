// Loading GDAL by its shared-object name and resolving the functions the export uses.
#include "online_exports/gdal_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace tellan::online_exports {

const Gdal* gdal_library() {
    static const Gdal* const loaded = []() -> const Gdal* {
        // Local symbols: nothing else in the process resolves against GDAL's copies of the
        // libraries it shares with the program (SQLite, PROJ, GEOS).
        void* handle = ::dlopen(TELLAN_GDAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "Tellan GDAL unavailable: %s\n", ::dlerror());
            return nullptr;
        }
        static Gdal gdal;
        bool complete = true;
#define TELLAN_GDAL_RESOLVE(name)                                                              \
    gdal.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                   \
    if (!gdal.name) {                                                                          \
        std::fprintf(stderr, "Tellan GDAL unavailable: %s is missing\n", #name);               \
        complete = false;                                                                      \
    }
        TELLAN_GDAL_FUNCTIONS(TELLAN_GDAL_RESOLVE)
#undef TELLAN_GDAL_RESOLVE
        if (!complete) return nullptr;
        gdal.GDALAllRegister();
        return &gdal;
    }();
    return loaded;
}

}  // namespace tellan::online_exports
