// The readers of GLB containers and binary tile formats shared by rewriting and listing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"

namespace tellan::tiles3d::detail {

// Words are little-endian, and the read fails when fewer than four bytes remain at the offset.
std::expected<std::uint32_t, std::string> read_header_word(std::string_view bytes, std::size_t offset);
std::expected<void, std::string> write_header_word(std::string& bytes, std::size_t offset, std::uint64_t value);

struct Glb2 {
    json::Value document;
    // Offset just past the JSON text, where the next chunk header or the binary body starts.
    std::size_t json_end = 0;
    std::size_t repair_offset = 0;  // BIN chunk header needing padding
    // Zero means no repair is needed, and repair_offset then holds nothing of use.
    std::uint32_t padding = 0;
};
std::expected<Glb2, std::string> read_glb2(std::string_view bytes, bool allow_repair);

struct Glb1 {
    json::Value document;
    std::size_t json_end = 0;
};
std::expected<Glb1, std::string> read_glb1(std::string_view bytes);

struct TileHeader {
    std::string magic;
    std::size_t tables_end = 0;
};
std::expected<TileHeader, std::string> read_tile_header(std::string_view bytes);
// The returned view points into the given bytes, so those must outlive it.
std::expected<std::string_view, std::string> embedded_glb(std::string_view bytes, std::size_t start);

// Appends to out and keeps what it already holds.
void gltf_references(const json::Value& document, std::vector<std::string>& out);

}  // namespace tellan::tiles3d::detail
