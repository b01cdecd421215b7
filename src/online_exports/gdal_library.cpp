// Loading GDAL by its shared-object name and resolving the functions the export uses.
#include "online_exports/gdal_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace tellan::online_exports {

const Gdal* gdal_library() {
    static const Gdal* const loaded = []() -> const Gdal* {
        // Local symbols: nothing else in the process resolves against GDAL's copies of the
        // libraries it shares with the program (SQLite, PROJ, GEOS).
        // Lazy binding: of the thousands of symbols GDAL and its libraries import, the export
        // reaches a few.
        void* handle = ::dlopen(TELLAN_GDAL_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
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
        // The drivers of the snapshots and outputs only: registering them all loads every
        // plug-in GDAL has, which takes longer than most exports.
        bool registered = true;
        for (const char* name : {"RegisterOGRGML", "RegisterOGRGeoJSON", "RegisterOGRESRIJSON", "RegisterOGRTopoJSON",
                                 "RegisterOGRGeoPackage"}) {
            auto add = reinterpret_cast<void (*)()>(::dlsym(handle, name));
            if (add) add();
            registered = registered && add;
        }
        if (!registered) gdal.GDALAllRegister();
        return &gdal;
    }();
    return loaded;
}

}  // namespace tellan::online_exports
