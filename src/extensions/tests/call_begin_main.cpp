// A process reserving one execution id: exit 0 when it reserved it, 3 when the id was taken.
#include <cstdio>
#include <string>

#include "extensions/mcp_call_records.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    tellan::mcp_credentials::ExtensionState state;
    state.file = argv[1];
    std::optional<tellan::json::Value> replay;
    auto begun = tellan::extensions::mcp_call_begin(state, argv[2], std::string("alice"), std::string("conv-race-1"),
                                                    std::string(64, 'a'), replay);
    if (begun) return replay ? 1 : 0;
    if (begun.error().code == "MCP_RESULT_UNKNOWN") return 3;
    std::fprintf(stderr, "%s\n", begun.error().message.c_str());
    return 1;
}
