// The provider streams the generation tests serve, one per protocol, in each provider's own
// wire format (the official clients read them too).
#pragma once

#include <string>
#include <vector>

namespace tellan::ai_channels::testing {

// Frames each string as one server-sent event: {"a", "b"} becomes "data: a", a blank line, "data:
// b", a blank line. The blank line ends the event, so a string must not contain a line break
// itself. An empty list gives an empty stream.
inline std::string sse(const std::vector<std::string>& data) {
    std::string out;
    for (const auto& d : data) out += "data: " + d + "\n\n";
    return out;
}

// "Hello", then two calls of `lookup` whose fragments arrive by index, the second first.
inline std::string chat_stream() {
    // Call 1 arrives whole with {"q":2}. Call 0 comes in two pieces, {"q": and 1}, which join to
    // {"q":1}; the second piece has no id or name, so only the index ties it to its call. The
    // usage chunk follows the finish reason and has an empty choices array, so a reader must not
    // assume a first choice. The closing [DONE] is not JSON and has to be recognised before
    // parsing.
    return sse({
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"content":"lo"}}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"lookup","arguments":"{\"q\":2}"}}]}}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"lookup","arguments":"{\"q\":"}}]}}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18,"prompt_tokens_details":{"cached_tokens":2}}})",
        "[DONE]"});
}

// The text "Hi" comes twice, once as a delta and once inside the completed response, so a reader
// that appends both would end up with "HiHi". Usage appears only in response.completed, which also
// ends the stream, as there is no [DONE] here.
inline std::string responses_stream() {
    return sse({
        R"({"type":"response.created","sequence_number":0,"response":{"id":"r1","object":"response","model":"m1","status":"in_progress","output":[]}})",
        R"({"type":"response.output_text.delta","sequence_number":1,"item_id":"msg1","output_index":0,"content_index":0,"delta":"Hi"})",
        R"({"type":"response.completed","sequence_number":2,"response":{"id":"r1","object":"response","model":"m1","status":"completed","output":[{"type":"message","id":"msg1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[]}]}],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}}})"});
}

// Thinking with its signature, then a tool call whose input arrives as partial JSON.
inline std::string anthropic_stream() {
    // This protocol names each event on a line of its own before the data, which sse() does not
    // write. The name must match the type inside the JSON.
    auto event = [](const std::string& name, const std::string& data) { return "event: " + name + "\ndata: " + data + "\n\n"; };
    // Block 0 is the thinking and block 1 the tool call, and each is opened, filled and stopped
    // before the next begins. The signature arrives as a separate delta after the thinking text.
    // The tool's input starts as an empty object and is replaced by the parsed partial JSON,
    // {"q":3}. Output tokens are reported as a running total, so the final count is 9, not 1 + 9.
    return event("message_start", R"({"type":"message_start","message":{"id":"msg1","type":"message","role":"assistant","model":"m1","content":[],"stop_reason":null,"usage":{"input_tokens":5,"output_tokens":1,"cache_read_input_tokens":2}}})") +
           event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
           event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})") +
           event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})") +
           event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"lookup","input":{}}})") +
           event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":3}"}})") +
           event("content_block_stop", R"({"type":"content_block_stop","index":1})") +
           event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})") +
           event("message_stop", R"({"type":"message_stop"})");
}

// The function call arrives whole, with its arguments as a JSON object and not as text, and it
// carries no id. Its finish reason is STOP, the same as for plain text, so a tool call can be told
// only from the functionCall part. The stream has no closing marker; the last event carries the
// finish reason and the usage, 4 + 6 = 10 tokens.
inline std::string gemini_stream() {
    return sse({
        R"({"responseId":"g1","modelVersion":"m1","candidates":[{"index":0,"content":{"role":"model","parts":[{"text":"Yo"}]}}]})",
        R"({"responseId":"g1","modelVersion":"m1","candidates":[{"index":0,"content":{"role":"model","parts":[{"functionCall":{"name":"lookup","args":{"q":4}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6,"totalTokenCount":10}})"});
}

}  // namespace tellan::ai_channels::testing
