/*
 * Writes a message or a whole compaction response as JSON through a streaming writer.
 * WriteResponse calls WriteMessage for each message, then adds the summary if there is one, the
 * token estimate and the figures. Members appear in the order of the calls, and each Begin needs
 * its matching End.
 */
#include "compactor/types.hpp"

namespace movrel::compactor {
namespace {

void writeStrings(jsontext::Out& out, std::string_view key, const std::vector<std::string>& list) {
    out.Key(key);
    out.BeginArray();
    // An empty list still gives its key with an empty array.
    for (const auto& s : list) out.String(s);
    out.EndArray();
}

void writeInt(jsontext::Out& out, std::string_view key, std::int64_t v) {
    out.Key(key);
    out.Int(v);
}

}  // namespace

void WriteMessage(jsontext::Out& out, const Message& m) {
    out.BeginObject();
    out.Member("role", m.Role);
    out.MemberValue("content", m.Content);
    // Content is written even when null, but a null cache_control leaves out its key.
    if (!m.CacheControl.is_null()) out.MemberValue("cache_control", m.CacheControl);
    out.EndObject();
}

void WriteResponse(jsontext::Out& out, const CompactResponse& r) {
    out.BeginObject();
    out.Key("messages");
    out.BeginArray();
    for (const auto& m : r.Messages) WriteMessage(out, m);
    out.EndArray();
    // Without a summary the key is missing altogether, not null.
    if (r.Summary) {
        out.Key("summary");
        out.BeginObject();
        writeStrings(out, "topics", r.Summary->Topics);
        writeStrings(out, "tables", r.Summary->Tables);
        writeStrings(out, "tools", r.Summary->Tools);
        out.Member("description", r.Summary->Description);
        out.EndObject();
    }
    writeInt(out, "token_estimate", r.TokenEstimate);
    out.Key("compaction_info");
    out.BeginObject();
    const auto& i = r.CompactionInfo;
    writeInt(out, "original_count", i.OriginalCount);
    writeInt(out, "compacted_count", i.CompactedCount);
    writeInt(out, "dropped_count", i.DroppedCount);
    writeInt(out, "anchor_count", i.AnchorCount);
    writeInt(out, "tokens_saved", i.TokensSaved);
    out.Key("compression_ratio");
    out.Float(i.CompressionRatio);
    out.EndObject();
    out.EndObject();
}

}  // namespace movrel::compactor
