/*
 * Cuts arriving bytes into lines and lines into events, however the chunks fall. An unfinished
 * line waits in a buffer for the next chunk; finished lines add to the pending event, which an
 * empty line hands to the callback during feed(). The event's views point into buffers cleared
 * right afterwards, so the callback must copy what it keeps.
 */
#include "mcp_client/event_stream.hpp"

#include <algorithm>

namespace tellan::mcp {

bool EventStream::feed(std::string_view bytes) {
    if (failed_) return false;
    std::size_t i = 0;
    if (after_cr_ && !bytes.empty()) {
        after_cr_ = false;
        if (bytes.front() == '\n') i = 1;  // CR LF is one line end
    }
    while (i < bytes.size()) {
        std::size_t end = bytes.find_first_of("\r\n", i);
        std::string_view piece = bytes.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (line_.size() + piece.size() > max_bytes_) {
            failed_ = true;
            return false;
        }
        line_.append(piece);
        if (end == std::string_view::npos) break;
        if (bytes[end] == '\r') {
            // The line feed of this pair may open the next chunk, where it must not count as an
            // empty line.
            if (end + 1 == bytes.size()) after_cr_ = true;
            else if (bytes[end + 1] == '\n') ++end;
        }
        i = end + 1;
        if (!line(line_)) {
            failed_ = true;
            return false;
        }
        line_.clear();
    }
    return true;
}

bool EventStream::line(std::string_view line) {
    if (line.empty()) {
        // Takes effect only here, so an event cut off midway leaves the earlier id to resume from.
        last_event_id_ = id_buffer_;
        if (!data_.empty()) {
            // "data: a" and "data: b" arrive as "a", a line feed and "b".
            data_.pop_back();  // the line feed after the last data line
            on_event_(Event{type_.empty() ? std::string_view("message") : std::string_view(type_), data_});
        }
        data_.clear();
        type_.clear();
        return true;
    }
    if (line.front() == ':') return true;
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (data_.size() + value.size() > max_bytes_) return false;
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "event") {
        type_ = value;
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) id_buffer_ = value;
    } else if (field == "retry") {
        // Nine digits at most, so the conversion cannot overflow; other values are ignored.
        if (!value.empty() && value.size() <= 9 && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
            retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
    return true;
}

}  // namespace tellan::mcp
