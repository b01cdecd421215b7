#include "mcp_client/event_stream.hpp"

namespace tellan::mcp {

void EventStream::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') continue;  // CR LF is one line end
        }
        if (c == '\r' || c == '\n') {
            after_cr_ = c == '\r';
            line(line_);
            line_.clear();
        } else {
            line_.push_back(c);
        }
    }
}

void EventStream::line(std::string_view line) {
    if (line.empty()) {
        if (has_data_) on_event_(data_);
        data_.clear();
        has_data_ = false;
        return;
    }
    if (line.front() == ':') return;
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field != "data") return;
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
}

}  // namespace tellan::mcp
