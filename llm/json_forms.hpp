// The JSON forms of the client model's records, members in declaration order and the
// members marked "omitted when empty" left out when empty.
#pragma once

#include "llm/llm.hpp"
#include "tellan/base/json/writer.hpp"

namespace llm {

void WriteJSON(tellan::json::Writer& w, const TokenUsage& u);
void WriteJSON(tellan::json::Writer& w, const ToolUse& t);
void WriteJSON(tellan::json::Writer& w, const ContentBlock& b);
void WriteJSON(tellan::json::Writer& w, const StreamChunk& c);
void WriteJSON(tellan::json::Writer& w, const ModelInfo& m);

}  // namespace llm
