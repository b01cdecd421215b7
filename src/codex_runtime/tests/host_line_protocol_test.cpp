// The program's side of the host line protocol against its one declaration
// (host/host-lines.json, embedded with the host's modules): the turn loop has an entry of its
// own for exactly the line types the host is declared to write.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codex_runtime/runtime_files.hpp"
#include "codex_runtime/turn.hpp"
#include "tellan/base/json/reader.hpp"

namespace {

using namespace tellan;
using namespace tellan::codex_runtime;

std::vector<std::string> declared_host_lines() {
    auto declaration = json::parse(embedded_host_file("host-lines.json"));
    EXPECT_TRUE(declaration) << "host-lines.json is not embedded or not JSON";
    std::vector<std::string> types;
    if (!declaration || !declaration->is_object()) return types;
    const json::Value* lines = declaration->find("host");
    if (!lines || !lines->is_object()) return types;
    for (const auto& [type, line] : lines->as_object()) {
        const json::Value* members = line.is_object() ? line.find("members") : nullptr;
        EXPECT_TRUE(members && members->is_array()) << type << " declares no members";
        types.push_back(type);
    }
    return types;
}

TEST(HostLineProtocol, TheTurnLoopServesExactlyTheDeclaredHostLines) {
    std::vector<std::string> declared = declared_host_lines();
    std::vector<std::string> served = turn_served_host_lines();
    std::ranges::sort(declared);
    std::ranges::sort(served);
    ASSERT_FALSE(declared.empty());
    EXPECT_EQ(served, declared);
}

}  // namespace
