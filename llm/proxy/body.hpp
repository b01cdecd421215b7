// Reading the proxy's JSON request bodies: one value is read and the rest ignored; member
// names match exactly or else regardless of letter case; null reads as absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/llm.hpp"
#include "tellan/base/json/value.hpp"

namespace llm::proxy::body {

namespace json = tellan::json;

// A body that cannot be read; `text` is the reader's error text.
struct BadBody {
    std::string text;
};

// The body's value (an object); throws BadBody.
json::Value Parse(const std::string& text);

const json::Value* Field(const json::Value& obj, std::string_view key);
std::string String(const json::Value& obj, std::string_view key);
std::optional<std::int64_t> Integer(const json::Value& obj, std::string_view key);
std::optional<double> Number(const json::Value& obj, std::string_view key);
std::vector<std::string> Strings(const json::Value& obj, std::string_view key);
// Elements of an array member (absent or null: none).
std::vector<const json::Value*> Objects(const json::Value& obj, std::string_view key);

std::vector<Message> Messages(const json::Value& obj, std::string_view key);
std::vector<Tool> Tools(const json::Value& obj, std::string_view key);
std::optional<ResponseFormat> ResponseFormatOf(const json::Value& obj, std::string_view key);
std::optional<ToolChoice> ToolChoiceOf(const json::Value& obj, std::string_view key);

}  // namespace llm::proxy::body
