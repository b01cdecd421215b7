// A second process for the store tests: runs `count` store transactions on the store file,
// each adding the owner entry "<tag>-<n>".
#include <cstdio>
#include <string>

#include "mcp_credentials/connector_store.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    tellan::mcp_credentials::ExtensionState state;
    state.file = argv[1];
    const int count = std::stoi(argv[2]);
    const std::string tag = argv[3];
    for (int n = 0; n < count; ++n) {
        auto done = tellan::mcp_credentials::extension_store_transaction(
            state, [&](tellan::records::ExtensionStore& store) -> tellan::Result<void> {
                store.skillOwners[tag + "-" + std::to_string(n)] = tag;
                return {};
            });
        if (!done) {
            std::fprintf(stderr, "%s\n", done.error().message.c_str());
            return 1;
        }
    }
    return 0;
}
