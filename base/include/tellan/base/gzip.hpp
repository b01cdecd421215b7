// gzip streams (RFC 1952): the one reader and writer of every road that meets them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tellan::gzip {

// Why a stream did not inflate.
enum class Fault {
    Unopened,   // the inflater could not start
    Corrupt,    // a member's header, data or trailer is wrong, or what follows a member is none
    Truncated,  // the bytes end inside a member
};

// Whether the bytes begin as a gzip stream does: at least two bytes, 1F 8B.
bool starts_stream(std::string_view bytes);

// The stream inflated: every member in turn, their outputs joined. A member that does not
// inflate fails the whole stream, a last byte 1F being a member cut short. After a member comes
// another, the end, or zero bytes to the end (padding, which `gzip -d` accepts too); anything
// else is `Corrupt`, where `gzip -d` warns of trailing garbage and keeps what came before. At
// most `cap` bytes of output are read: reading stops there and the rest of the stream is not
// looked at, so a caller that must refuse more than `limit` bytes asks for `limit` + 1 and a
// small stream never expands without bound.
std::expected<std::string, Fault> inflate(std::string_view bytes, std::size_t cap);

// One gzip member of the bytes: deflate level 6 and the ten-byte header
// 1F 8B 08 00 00000000 00 FF (no optional fields, time stamp 0, operating system 255).
std::string member(std::string_view bytes);

}  // namespace tellan::gzip
