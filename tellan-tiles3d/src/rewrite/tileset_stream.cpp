// Tileset documents rewritten from their text, one tile at a time: only the members of the
// tiles on the path from the root to the tile at hand are held as values, never the whole
// tree. The output is the same compact, key-ordered text the tree rewriting writes; with a
// spill it leaves as it is written, but for what a dropped tile may still take back.
#include "rewrite/tileset_stream.hpp"

#include <algorithm>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d::detail {
namespace {

using json::TextReader;

// Spans read again after the whole text was checked carry no nesting limit of their own.
constexpr int kChecked = 1 << 30;
constexpr std::string_view kChildren = "children";
// Rewritten text held before it is handed to the spill.
constexpr std::size_t kSpillBytes = 256u << 10;

bool digit(int c) { return c >= '0' && c <= '9'; }

// The same grammar and nesting limit as the value reader, building nothing.
void check_value(TextReader& r) {
    const int c = r.skip_ws();
    switch (c) {
        case TextReader::eof: r.fail_next("EOF while parsing a value");
        case 'n': r.eat(); r.ident("ull"); return;
        case 't': r.eat(); r.ident("rue"); return;
        case 'f': r.eat(); r.ident("alse"); return;
        case '"': r.eat(); (void)r.string(r.scratch); return;
        case '[': {
            r.enter();
            r.eat();
            bool first = true;
            while (r.has_element(first)) check_value(r);
            r.leave();
            r.end_array();
            return;
        }
        case '{': {
            r.enter();
            r.eat();
            bool first = true;
            std::string_view key;
            while (r.next_key(first, key, r.scratch)) {
                r.colon();
                check_value(r);
            }
            r.leave();
            r.end_object();
            return;
        }
        default:
            if (c == '-' || digit(c)) {
                (void)r.number();
                return;
            }
            r.fail_next("expected value");
    }
}

// The value ahead of `r`, passed over, as a span of `text` (the text `r` reads).
std::string_view skipped(TextReader& r, std::string_view text) {
    r.skip_ws();
    const std::size_t start = r.index();
    r.skip_value();
    return text.substr(start, r.index() - start);
}

// The members of the object ahead of `r`, but for `held`, whose last value is kept as a span.
struct Members {
    json::Object values;
    std::optional<std::string_view> held;
};

// Hands each member's key of the object ahead of `r` to `each`, which reads its value; the
// key may be held in the reader's scratch text, which the value's reading may reuse.
template <class Each>
void read_object(TextReader& r, Each&& each) {
    r.skip_ws();
    r.eat();
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key, r.scratch)) {
        r.colon();
        each(key);
    }
    r.end_object();
}

Members read_members(TextReader& r, std::string_view text, std::string_view held) {
    Members m;
    read_object(r, [&](std::string_view key) {
        if (key == held) {
            m.held = skipped(r, text);
            return;
        }
        std::string name(key);
        m.values.insert_or_assign(std::move(name), r.value());
    });
    return m;
}

void put_key(std::string& out, bool& any, std::string_view key) {
    if (any) out += ',';
    any = true;
    json::append_string(out, key);
    out += ':';
}

void put_value(std::string& out, const json::Value& value) {
    json::Writer w(out);
    w.value(value);
}

// The rewritten text: `base` bytes already spilled, then the held `text`. Positions count
// from the start of the document.
struct Output {
    std::string text;
    std::size_t base = 0;
    std::size_t size() const { return base + text.size(); }
    void resize(std::size_t at) { text.resize(at - base); }
};

struct TileStream {
    ReferenceContext& context;
    Output& out;
    // Positions the text may still be cut back to, ascending: held text from the first of
    // them on cannot be spilled yet. A selected tile is kept, and so is every tile above it,
    // so its selection clears them all.
    std::vector<std::size_t> cuts;

    std::size_t hold(std::size_t at) {
        cuts.push_back(at);
        return cuts.size() - 1;
    }
    void release(std::size_t depth) { cuts.resize(std::min(cuts.size(), depth)); }

    std::expected<void, std::string> spill() {
        if (!context.spill || out.text.size() < kSpillBytes) return {};
        const std::size_t n = (cuts.empty() ? out.size() : cuts.front()) - out.base;
        if (n == 0) return {};
        if (auto spilled = context.spill(std::string_view(out.text).substr(0, n)); !spilled) return spilled;
        out.text.erase(0, n);
        out.base += n;
        return {};
    }

    // Rewrites the tile ahead of `r` onto `out`; false when the tile is dropped (its text is
    // then taken off `out` again, but for the root, which stays as a bare tile).
    std::expected<bool, std::string> tile(TextReader& r, std::string_view text, const WorldTransform& parent, int depth,
                                          bool root) {
        if (depth > kMaxTileLevels) return std::unexpected("Tileset hierarchy exceeds 128 levels");
        // A tile that is not an object has no bounding volume.
        if (r.skip_ws() != '{') return std::unexpected("Tile is missing its bounding volume");
        Members m = read_members(r, text, kChildren);
        json::Object& values = m.values;
        const auto* extensions = find(values, "extensions");
        if (find(values, "implicitTiling") ||
            (extensions && extensions->is_object() && extensions->find("3DTILES_implicit_tiling")))
            return std::unexpected("Implicit 3D Tiles require subtree expansion and are not yet supported by this exporter");
        auto transform = compose_transform(parent, find(values, "transform"));
        if (!transform) return std::unexpected(transform.error());
        const auto* volume = find(values, "boundingVolume");
        if (!volume) return std::unexpected("Tile is missing its bounding volume");
        auto selected = select_volume(context.selection_area, *volume, *transform);
        if (!selected) return std::unexpected(selected.error());
        if (*selected) cuts.clear();

        const std::size_t start = out.size();
        out.text += '{';
        bool any = false;
        auto member = values.begin();
        for (; member != values.end() && std::string_view(member->first) < kChildren; ++member) {
            put_key(out.text, any, member->first);
            put_value(out.text, member->second);
        }
        std::size_t kept = 0;
        if (m.held) {
            if (m.held->front() != '[') return std::unexpected("Tile children is not an array");
            const std::size_t before = out.size();
            const std::size_t held = hold(before);
            const bool any_before = any;
            put_key(out.text, any, kChildren);
            out.text += '[';
            TextReader children(*m.held, kChecked);
            children.skip_ws();
            children.eat();
            bool first = true;
            while (children.has_element(first)) {
                const std::size_t mark = out.size();
                const std::size_t marked = hold(mark);
                if (kept > 0) out.text += ',';
                auto retained = tile(children, *m.held, *transform, depth + 1, false);
                release(marked);
                if (!retained) return std::unexpected(retained.error());
                if (*retained)
                    ++kept;
                else
                    out.resize(mark);
                if (auto spilled = spill(); !spilled) return std::unexpected(spilled.error());
            }
            release(held);
            if (kept > 0) {
                out.text += ']';
            } else {
                out.resize(before);
                any = any_before;
            }
        }
        if (*selected) ++context.selected_tiles;
        for (; member != values.end(); ++member) {
            const std::string_view name = member->first;
            if (name == "content" || name == "contents") {
                if (!*selected) continue;
                if (name == "content") {
                    auto retained = rewrite_tile_content(member->second, *transform, context);
                    if (!retained) return std::unexpected(retained.error());
                    if (!*retained) continue;
                } else {
                    if (!member->second.is_array()) return std::unexpected("Tile contents is not an array");
                    json::Array entries;
                    for (auto& entry : member->second.as_array()) {
                        auto retained = rewrite_tile_content(entry, *transform, context);
                        if (!retained) return std::unexpected(retained.error());
                        if (*retained) entries.push_back(std::move(entry));
                    }
                    member->second = json::Value(std::move(entries));
                }
            }
            put_key(out.text, any, name);
            put_value(out.text, member->second);
        }
        out.text += '}';
        if (*selected || kept > 0 || root) return *selected || kept > 0;
        out.resize(start);
        return false;
    }

    static json::Value* find(json::Object& values, std::string_view key) {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
};

using ReferenceSink = std::function<bool(std::string_view)>;

bool content_reference(const json::Value& content, const ReferenceSink& each) {
    if (!content.is_object()) return true;
    const auto* uri = content.find("uri");
    const auto* reference = uri ? uri : content.find("url");
    return !reference || !reference->is_string() || each(reference->as_string());
}

// The members of a checked tile that name references, the last of each key kept: its
// content and contents as values, its children as a span; the others are passed over.
struct ReferenceMembers {
    std::optional<json::Value> content, contents;
    std::optional<std::string_view> held;
};

ReferenceMembers read_reference_members(TextReader& r, std::string_view text) {
    ReferenceMembers m;
    read_object(r, [&](std::string_view key) {
        if (key == kChildren) m.held = skipped(r, text);
        else if (key == "content") m.content = r.value();
        else if (key == "contents") m.contents = r.value();
        else r.skip_value();
    });
    return m;
}

// The references of the tile ahead of `r`: its content, its contents, then its children's.
bool tile_references(TextReader& r, std::string_view text, const ReferenceSink& each) {
    if (r.skip_ws() != '{') {
        r.skip_value();
        return true;
    }
    ReferenceMembers m = read_reference_members(r, text);
    if (m.content && !content_reference(*m.content, each)) return false;
    if (m.contents && m.contents->is_array())
        for (const auto& entry : m.contents->as_array())
            if (!content_reference(entry, each)) return false;
    if (!m.held || m.held->front() != '[') return true;
    TextReader children(*m.held, kChecked);
    children.skip_ws();
    children.eat();
    bool first = true;
    while (children.has_element(first))
        if (!tile_references(children, *m.held, each)) return false;
    return true;
}

}  // namespace

bool tileset_text_references(std::string_view text, const ReferenceSink& each) {
    TextReader r(text, kChecked);
    if (r.skip_ws() != '{') return true;
    Members m = read_members(r, text, "root");
    if (m.held) {
        TextReader root(*m.held, kChecked);
        if (!tile_references(root, *m.held, each)) return false;
    }
    if (const auto schema = m.values.find("schemaUri"); schema != m.values.end() && schema->second.is_string())
        return each(schema->second.as_string());
    return true;
}

std::optional<std::string> check_json_text(std::string_view text, int max_depth) {
    try {
        TextReader r(text, max_depth);
        check_value(r);
        r.finish();
        return std::nullopt;
    } catch (json::Failure& f) {
        return f.error.text();
    }
}

std::optional<TilesetText> read_tileset_text(std::string_view text) {
    TextReader r(text, kChecked);
    if (r.skip_ws() != '{') return std::nullopt;
    TilesetText document;
    Members m = read_members(r, text, "root");
    if (!m.held || !m.values.contains("asset")) return std::nullopt;
    document.members = std::move(m.values);
    document.root = *m.held;
    return document;
}

std::expected<std::string, std::string> stream_tileset(TilesetText document, ReferenceContext& context) {
    json::Object& values = document.members;
    const auto asset = values.find("asset");
    const auto* version = asset->second.is_object() ? asset->second.find("version") : nullptr;
    if (!version || !version->is_string()) return std::unexpected("Tileset asset version missing");
    if (version->as_string() != "1.0" && version->as_string() != "1.1")
        return std::unexpected("Unsupported 3D Tiles asset version");
    Output out{"{"};
    bool any = false;
    bool root_written = false;
    TileStream stream{context, out, {}};
    auto write_root = [&]() -> std::expected<void, std::string> {
        root_written = true;
        put_key(out.text, any, "root");
        TextReader r(document.root, kChecked);
        auto retained = stream.tile(r, document.root, context.current.transform, 0, true);
        if (!retained) return std::unexpected(retained.error());
        return {};
    };
    for (auto& [name, value] : values) {
        if (!root_written && std::string_view(name) > "root")
            if (auto w = write_root(); !w) return std::unexpected(w.error());
        if (name == "schemaUri" && value.is_string()) {
            auto local = register_resource_reference(context, value.as_string(), context.current.transform,
                                                     ResourceKind::Auxiliary);
            if (!local) return std::unexpected(local.error());
            value = json::Value(std::move(*local));
        }
        put_key(out.text, any, name);
        put_value(out.text, value);
    }
    if (!root_written)
        if (auto w = write_root(); !w) return std::unexpected(w.error());
    out.text += '}';
    return std::move(out.text);
}

}  // namespace tellan::tiles3d::detail
