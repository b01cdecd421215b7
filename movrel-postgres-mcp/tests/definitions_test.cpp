// The custom definitions file: paths, parsing and the first failing rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "definitions/definitions.hpp"
#include "jsontext/jsontext.hpp"

namespace movrel::definitions {
namespace {

namespace fs = std::filesystem;

class DefinitionsFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("defs-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "conf.d");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        auto p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(DefinitionsFile, PathsAndFormats) {
    EXPECT_TRUE(LoadDefinitions(write("upper.YAML", "")));
    EXPECT_TRUE(LoadDefinitions(write("short.yml", "")));
    struct Case {
        std::string name, want;
    };
    for (const auto& c : std::vector<Case>{
             {"defs.json", "unsupported file format: .json (expected .yaml or .yml)"},
             {"defs", "unsupported file format:  (expected .yaml or .yml)"},
             {"conf.d/defs", "unsupported file format:  (expected .yaml or .yml)"},
         }) {
        auto r = LoadDefinitions(write(c.name, "prompts: []\n"));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.want);
    }
    auto missing = LoadDefinitions((dir_ / "none.json").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("failed to read definitions file: ")) << missing.error().message;
    auto bad = LoadDefinitions(write("bad.yaml", "prompts: 3\n"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("failed to parse YAML: ")) << bad.error().message;
}

TEST_F(DefinitionsFile, ReadsEveryRecord) {
    auto r = LoadDefinitions(write("all.yaml", R"(
prompts:
  - name: show
    description: Shows a table
    arguments:
      - {name: table, description: the table, required: true, type: string}
    messages:
      - role: user
        content: {type: text, text: "Show {{table}}"}
resources:
  - {uri: "custom://n", name: n, type: sql, sql: "SELECT 1"}
  - uri: custom://s
    name: s
    type: static
    mimeType: text/plain
    data: {a: [1, 2.5, "3", true, null], b: plain}
tools:
  - name: f
    type: pl-func
    language: plpgsql
    code: "BEGIN RETURN 1; END"
    returns: TABLE(id integer, name text)
    timeout: 5s
    input_schema:
      properties:
        tags: {type: array, items: {type: string}, enum: [x, y]}
        n: {type: integer, default: 3}
      required: [n]
)"));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->prompts.size(), 1u);
    EXPECT_TRUE(r->prompts[0].arguments[0].required);
    EXPECT_EQ(r->prompts[0].messages[0].content.text, "Show {{table}}");
    ASSERT_EQ(r->resources.size(), 2u);
    EXPECT_EQ(r->resources[0].mimeType, "application/json");  // the default
    EXPECT_EQ(r->resources[1].mimeType, "text/plain");
    ASSERT_TRUE(r->resources[1].data);
    EXPECT_EQ(jsontext::Encode(*r->resources[1].data), R"({"a":[1,2.5,"3",true,null],"b":"plain"})");
    ASSERT_EQ(r->tools.size(), 1u);
    const auto& t = r->tools[0];
    EXPECT_EQ(t.timeout, "5s");
    EXPECT_EQ(t.input_schema.required, std::vector<std::string>{"n"});
    ASSERT_TRUE(t.input_schema.properties.at("tags").items);
    EXPECT_EQ(t.input_schema.properties.at("tags").items->type, "string");
    EXPECT_EQ(t.input_schema.properties.at("tags").enum_values, (std::vector<std::string>{"x", "y"}));
}

TEST_F(DefinitionsFile, FirstFailingRule) {
    const std::string msg = "messages: [{role: user, content: {type: text, text: hi}}]";
    struct Case {
        std::string name, yaml, want;
    };
    const std::vector<Case> cases = {
        {"duplicate prompt", "prompts:\n  - {name: a, " + msg + "}\n  - {name: a, " + msg + "}\n",
         "prompt 1: duplicate prompt name: a"},
        {"undefined placeholder", "prompts:\n  - name: a\n    messages: [{role: user, content: {type: text, text: 'Show {{table}}'}}]\n",
         "prompt 0: message 0: template references undefined argument: table"},
        {"braces around other text are plain", "prompts:\n  - name: a\n    messages: [{role: user, content: {type: text, text: '{{ x }} {{a-b}}'}}]\n", ""},
        {"no messages", "prompts: [{name: a}]\n", "prompt 0: at least one message is required"},
        {"argument without name", "prompts:\n  - {name: a, arguments: [{description: d}], " + msg + "}\n",
         "prompt 0: argument name is required"},
        {"bad role", "prompts:\n  - name: a\n    messages: [{role: bot, content: {type: text, text: hi}}]\n",
         "prompt 0: message 0: invalid role \"bot\" (must be user, assistant, or system)"},
        {"image without type", "prompts:\n  - name: a\n    messages: [{role: user, content: {type: image, data: AA}}]\n",
         "prompt 0: message 0: image content requires 'mimeType' field"},
        {"resource without uri", "prompts:\n  - name: a\n    messages: [{role: user, content: {type: resource}}]\n",
         "prompt 0: message 0: resource content requires 'uri' field"},
        {"resource without name", "resources: [{uri: u, type: sql, sql: x}]\n", "resource 0: name is required"},
        {"duplicate uri", "resources: [{uri: u, name: n, type: sql, sql: x}, {uri: u, name: m, type: sql, sql: y}]\n",
         "resource 1: duplicate resource URI: u"},
        {"bad resource type", "resources: [{uri: u, name: n, type: file}]\n",
         "resource 0: invalid type \"file\" (must be sql or static)"},
        {"static without data", "resources: [{uri: u, name: n, type: static, data: null}]\n",
         "resource 0: static type requires 'data' field"},
        {"missing required property", "tools: [{name: t, type: sql, sql: x, input_schema: {properties: {}, required: [x]}}]\n",
         "tool 0: input_schema: required property \"x\" not found in properties"},
        {"bad array items", "tools: [{name: t, type: sql, sql: x, input_schema: {properties: {a: {type: array, items: {type: list}}}}}]\n",
         "tool 0: input_schema: property \"a\": items: invalid type \"list\" (must be string, integer, number, boolean, array, or object)"},
        {"schema type", "tools: [{name: t, type: sql, sql: x, input_schema: {type: array}}]\n",
         "tool 0: input_schema: type must be 'object', got \"array\""},
        {"bad tool type", "tools: [{name: t, type: shell}]\n", "tool 0: invalid type \"shell\" (must be sql, pl-do, or pl-func)"},
        {"duplicate tool", "tools: [{name: t, type: sql, sql: x}, {name: t, type: sql, sql: y}]\n", "tool 1: duplicate tool name: t"},
        {"sql without sql", "tools: [{name: t, type: sql}]\n", "tool 0: sql type requires 'sql' field"},
        {"pl-do without language", "tools: [{name: t, type: pl-do, code: x}]\n", "tool 0: pl-do type requires 'language' field"},
        {"hyphen in language", "tools: [{name: t, type: pl-do, language: pl-python, code: x}]\n",
         "tool 0: invalid language \"pl-python\": must be alphanumeric (e.g., plpgsql, plpython3u)"},
        {"leading digit in language", "tools: [{name: t, type: pl-do, language: 3lang, code: x}]\n",
         "tool 0: invalid language \"3lang\": must be alphanumeric (e.g., plpgsql, plpython3u)"},
        {"pl-do without code", "tools: [{name: t, type: pl-do, language: plpython3u}]\n", "tool 0: pl-do type requires 'code' field"},
        {"pl-func without returns", "tools: [{name: t, type: pl-func, language: plpgsql, code: x}]\n",
         "tool 0: pl-func type requires 'returns' field"},
        {"returns with a dot", "tools: [{name: t, type: pl-func, language: plpgsql, code: x, returns: public.mytype}]\n",
         "tool 0: invalid returns \"public.mytype\": must be a valid SQL type (e.g., text, jsonb, TABLE(...))"},
        {"returns with a semicolon", "tools: [{name: t, type: pl-func, language: plpgsql, code: x, returns: 'text;'}]\n",
         "tool 0: invalid returns \"text;\": must be a valid SQL type (e.g., text, jsonb, TABLE(...))"},
        {"names are unique per kind only", "prompts: [{name: a, " + msg + "}]\nresources: [{uri: a, name: a, type: sql, sql: x}]\ntools: [{name: a, type: sql, sql: x}]\n", ""},
    };
    for (const auto& c : cases) {
        auto r = LoadDefinitions(write("case.yaml", c.yaml));
        if (c.want.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, "validation failed: " + c.want) << c.name;
        }
    }
    for (std::string returns : {"TABLE(id integer, name text)", "numeric(10,2)", "SETOF text", "text[]"}) {
        Definitions d;
        d.tools.push_back({.name = "t", .type = "pl-func", .language = "plpython3u", .code = "x", .returns = returns});
        EXPECT_TRUE(ValidateDefinitions(d)) << returns;
    }
}

}  // namespace
}  // namespace movrel::definitions
