/*
 * Writes the client model's records as JSON objects through a streaming writer. The small helpers
 * decide what an empty string turns into, and the overloads call one another for nested records,
 * each writing one complete object. A caller that nests one must therefore write its key first,
 * and the order of the statements is the order of the members in the output.
 */
#include "llm/json_forms.hpp"

#include "tellan/base/base64.hpp"

namespace llm {

namespace json = tellan::json;

namespace {
// An empty value drops its key as well, so a reader can't tell an empty member from an absent one.
void str(json::Writer& w, const char* k, const std::string& v) {
    if (v.empty()) return;
    w.key(k);
    w.string(v);
}
// Unlike `str`, keeps the key when `v` is empty and writes null. A filled `v` must already be JSON
// text, since it isn't written as a string.
void raw(json::Writer& w, const char* k, const std::string& v) {
    w.key(k);
    if (v.empty()) w.null();
    else w.raw(v);
}
// Raw bytes can't stand in a JSON string as they are, so they go out as base64: the three bytes
// "abc" become "YWJj".
void bytes(json::Writer& w, const char* k, const std::string& v) {
    if (v.empty()) return;
    w.key(k);
    w.string(tellan::base64::encode(v));
}
}  // namespace

// The three main counts are written even at zero, the cache counts only when nonzero. The total is
// the stored one, not a sum worked out here.
void WriteJSON(json::Writer& w, const TokenUsage& u) {
    w.begin_object();
    w.key("prompt_tokens");
    w.i64(u.PromptTokens);
    w.key("completion_tokens");
    w.i64(u.CompletionTokens);
    w.key("total_tokens");
    w.i64(u.TotalTokens);
    if (u.CacheCreationInputTokens) {
        w.key("cache_creation_input_tokens");
        w.i64(u.CacheCreationInputTokens);
    }
    if (u.CacheReadInputTokens) {
        w.key("cache_read_input_tokens");
        w.i64(u.CacheReadInputTokens);
    }
    w.end_object();
}

void WriteJSON(json::Writer& w, const ToolUse& t) {
    w.begin_object();
    w.key("id");
    w.string(t.ID);
    w.key("name");
    w.string(t.Name);
    raw(w, "input", t.Input);
    str(w, "signature", t.Signature);
    w.end_object();
}

// The test for an image or a document is whether it is set, not whether it holds anything: one
// with no filled member still gives `"image":{}`.
void WriteJSON(json::Writer& w, const ContentBlock& b) {
    w.begin_object();
    w.key("type");
    w.string(b.Type);
    str(w, "text", b.Text);
    if (b.Image) {
        w.key("image");
        w.begin_object();
        str(w, "url", b.Image->URL);
        bytes(w, "data", b.Image->Data);
        str(w, "media_type", b.Image->MediaType);
        w.end_object();
    }
    if (b.Document) {
        w.key("document");
        w.begin_object();
        str(w, "url", b.Document->URL);
        bytes(w, "data", b.Document->Data);
        str(w, "media_type", b.Document->MediaType);
        str(w, "filename", b.Document->Filename);
        w.end_object();
    }
    if (b.ToolUse) {
        w.key("tool_use");
        WriteJSON(w, *b.ToolUse);
    }
    str(w, "tool_use_id", b.ToolUseID);
    if (b.IsError) {
        w.key("is_error");
        w.boolean(true);
    }
    if (b.CacheControl) {
        w.key("cache_control");
        w.begin_object();
        w.key("type");
        w.string(b.CacheControl->Type);
        w.end_object();
    }
    w.end_object();
}

// `usage` also depends on being set: a usage of all zeros is still written, with its three main
// members.
void WriteJSON(json::Writer& w, const StreamChunk& c) {
    w.begin_object();
    w.key("type");
    w.string(c.Type);
    str(w, "text", c.Text);
    if (c.ToolUse) {
        w.key("tool_use");
        WriteJSON(w, *c.ToolUse);
    }
    str(w, "partial", c.Partial);
    if (c.Usage) {
        w.key("usage");
        WriteJSON(w, *c.Usage);
    }
    w.end_object();
}

// Zero sizes are left out, so a missing `context_window` means that no value was given.
void WriteJSON(json::Writer& w, const ModelInfo& m) {
    w.begin_object();
    w.key("id");
    w.string(m.ID);
    if (m.ContextWindow) {
        w.key("context_window");
        w.i64(m.ContextWindow);
    }
    if (m.MaxOutput) {
        w.key("max_output");
        w.i64(m.MaxOutput);
    }
    if (m.Dimensions) {
        w.key("dimensions");
        w.i64(m.Dimensions);
    }
    if (!m.Capabilities.empty()) {
        w.key("capabilities");
        w.begin_array();
        for (const auto& c : m.Capabilities) w.string(c);
        w.end_array();
    }
    if (m.Deprecated) {
        w.key("deprecated");
        w.boolean(true);
    }
    w.end_object();
}

}  // namespace llm
