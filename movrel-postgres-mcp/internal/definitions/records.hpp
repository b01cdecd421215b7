// Records of the custom definitions file that other packages take as they are.
#pragma once

#include <string>

namespace movrel::definitions {

struct ArgumentDef {
    std::string name, description;
    bool required = false;
    std::string type;
};

struct ContentDef {
    std::string type, text, data, mimeType, uri;
};

struct MessageDef {
    std::string role;
    ContentDef content;
};

}  // namespace movrel::definitions
