// The program's side of the host line protocol against its one declaration
// (host/host-lines.json, embedded with the host's modules): the turn loop has an entry of its
// own for exactly the line types the host is declared to write, the tables the program's lines
// are built and read by at compile time are the declaration's, and a line from elsewhere is
// held to it when it is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codex_runtime/line_protocol.hpp"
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

// Each side of the compiled tables as {type, members in order}, and the same of the embedded
// declaration.
using Sides = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Sides compiled_sides() {
    Sides sides;
    const auto add = [&](const std::string& side, std::span<const line_declaration::Line> lines) {
        for (const auto& line : lines) {
            auto& members = sides[side][std::string(line.type)];
            for (std::size_t i = line.first; i < line.first + line.count; ++i)
                members.emplace_back(line_declaration::kMembers[i]);
        }
    };
    add("host", line_declaration::kHost);
    add("program", line_declaration::kProgram);
    return sides;
}

Sides declared_sides() {
    Sides sides;
    auto declaration = json::parse(embedded_host_file("host-lines.json"));
    if (!declaration) return sides;
    for (const char* side : {"host", "program"})
        for (const auto& [type, line] : (*declaration)[side].as_object()) {
            auto& members = sides[side][type];
            for (const auto& member : line["members"].as_array()) members.push_back(member.as_string());
        }
    return sides;
}

TEST(HostLineProtocol, TheCompiledTablesAreTheDeclaration) {
    const Sides declared = declared_sides();
    ASSERT_EQ(declared.size(), 2u);
    EXPECT_EQ(compiled_sides(), declared);
}

TEST(HostLineProtocol, ALineIsDeclaredOnlyUnderItsSidesTypeWithItsTypesMembers) {
    struct Case {
        LineSide side;
        json::Value line;
        std::optional<std::string> undeclared;
    };
    const Case cases[] = {
        {LineSide::program, json::object({{"type", "response"}, {"requestId", "r"}, {"error", "e"}, {"errorCode", "C"}}), std::nullopt},
        {LineSide::program, json::object({{"type", "close"}}), std::nullopt},
        {LineSide::program, json::object({{"type", "close"}, {"runId", "r"}}), "close.runId"},
        {LineSide::program, json::object({{"type", "response"}, {"requestId", "r"}, {"result", 1}}), "response.result"},
        // A host line's type is not one the program writes, nor the other way round.
        {LineSide::program, json::object({{"type", "done"}, {"runId", "r"}}), "done"},
        {LineSide::host, json::object({{"type", "steer"}, {"runId", "r"}}), "steer"},
        {LineSide::host, json::object({{"type", "tool"}, {"runId", "r"}, {"userStep", true}}), std::nullopt},
        {LineSide::host, json::object({{"type", "heartbeat"}, {"runId", "r"}, {"at", 1}}), "heartbeat.at"},
        {LineSide::program, json::object({{"requestId", "r"}}), "type"},
        {LineSide::program, json::Value("response"), "type"},
    };
    for (const auto& c : cases) EXPECT_EQ(undeclared_line_part(c.side, c.line), c.undeclared) << json::to_text(c.line);
}

TEST(HostLineProtocol, TheProgramsLinesAreBuiltUnderTheirTypeWithTheMembersGiven) {
    EXPECT_EQ(json::to_text(program_line<"userInputState">({{"requestId", "r"}, {"waiting", true}})),
              R"({"requestId":"r","type":"userInputState","waiting":true})");
    EXPECT_EQ(json::to_text(program_line<"interrupt">({})), R"({"type":"interrupt"})");
    const json::Value line = json::object({{"type", "failed"}, {"error", 7}, {"runId", "r"}});
    EXPECT_EQ(host_text<"failed">(line, "error"), nullptr);
    EXPECT_EQ(*host_text<"failed">(line, "runId"), "r");
    EXPECT_EQ(host_member<"failed">(json::Value("failed"), "error"), nullptr);
}

}  // namespace
