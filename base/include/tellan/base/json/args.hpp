// Reading a command's arguments one by one from the call's argument object.
//
// A command that the desktop process runs itself rejects an argument that cannot be
// read with the plain JSON string "invalid args `<key>` for command `<command>`: <reason>".
// A routed command (read by the background runtime) answers BACKGROUND_INPUT instead.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::json {

// The rejection of a call: a plain text (argument failures) or a coded error.
struct Rejection {
    std::variant<std::string, CommandError> value;

    bool is_text() const { return std::holds_alternative<std::string>(value); }
    Value to_value() const;
};

// The coded error for a routed call whose payload is raw bytes.
CommandError routed_bytes_payload();

class Args {
public:
    enum class Mode { local, routed };

    // A JSON payload; `args` must outlive the reader.
    Args(std::string_view command, const Value& args, Mode mode = Mode::local)
        : command_(command), args_(&args), mode_(mode) {}
    // A raw-bytes payload.
    static Args bytes(std::string_view command) { return Args(command); }

    template <class T>
    std::expected<T, Rejection> required(std::string_view key) const {
        const Value* v = lookup(key);
        if (!v) return std::unexpected(missing(key));
        auto r = from_value<T>(*v);
        if (!r) return std::unexpected(unreadable(key, r.error()));
        return std::move(*r);
    }

    template <class T>
    std::expected<std::optional<T>, Rejection> optional(std::string_view key) const {
        if (!args_) return std::unexpected(missing(key));
        const Value* v = args_->find(key);
        if (!v || v->is_null()) return std::optional<T>();
        auto r = from_value<T>(*v);
        if (!r) return std::unexpected(unreadable(key, r.error()));
        return std::optional<T>(std::move(*r));
    }

    std::string_view command() const { return command_; }
    // The whole argument object (null for a bytes payload).
    const Value* payload() const { return args_; }

private:
    explicit Args(std::string_view command) : command_(command), args_(nullptr), mode_(Mode::local) {}

    // The value read for `key`: routed calls read an absent member as null.
    const Value* lookup(std::string_view key) const;
    Rejection missing(std::string_view key) const;
    Rejection unreadable(std::string_view key, const std::string& reason) const;

    std::string_view command_;
    const Value* args_;
    Mode mode_;
};

}  // namespace tellan::json
