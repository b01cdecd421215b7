// Reading a text/event-stream body: the data of each event, as the bytes arrive.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tellan::mcp {

class EventStream {
public:
    explicit EventStream(std::function<void(std::string_view data)> on_event) : on_event_(std::move(on_event)) {}

    void feed(std::string_view bytes);
    // The end of the body: an event not closed by an empty line is dropped, as the format says.
    void finish() { line_.clear(); data_.clear(); has_data_ = false; }

private:
    void line(std::string_view line);

    std::function<void(std::string_view)> on_event_;
    std::string line_;
    std::string data_;
    bool has_data_ = false;
    bool after_cr_ = false;
};

}  // namespace tellan::mcp
