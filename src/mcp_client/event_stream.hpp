// Reading a text/event-stream body as the bytes arrive: the events with their type, the last
// event id and the reconnection time the stream names, each line and each event's data bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tellan::mcp {

struct Event {
    std::string_view type;  // "message" when the stream named none
    std::string_view data;
};

class EventStream {
public:
    // `last_event_id`: where an earlier stream of the same source stopped.
    EventStream(std::function<void(const Event&)> on_event, std::size_t max_bytes, std::string last_event_id = {})
        : on_event_(std::move(on_event)), max_bytes_(max_bytes), id_buffer_(last_event_id),
          last_event_id_(std::move(last_event_id)) {}

    // False once a line or an event's data grew past the bound; nothing more is read then.
    bool feed(std::string_view bytes);
    // The end of the body: an event not closed by an empty line is dropped, as the format says.
    void finish() {
        line_.clear();
        data_.clear();
        type_.clear();
    }

    // The id of the last event dispatched (an event without data sets it too); empty for none.
    const std::string& last_event_id() const { return last_event_id_; }
    // The reconnection time the stream asked for, if it did.
    std::optional<std::chrono::milliseconds> retry() const { return retry_; }

private:
    bool line(std::string_view line);

    std::function<void(const Event&)> on_event_;
    std::size_t max_bytes_;
    std::string line_;
    std::string data_;
    std::string type_;
    std::string id_buffer_;
    std::string last_event_id_;
    std::optional<std::chrono::milliseconds> retry_;
    bool after_cr_ = false;
    bool failed_ = false;
};

}  // namespace tellan::mcp
