// The kinds of a command body's parameters besides its JSON arguments: managed state looked
// up by type, the calling window, and a per-call channel to the calling page. Each kind
// reads itself from the call and names itself for the command vocabulary.
#pragma once

#include <map>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dispatch.hpp"
#include "managed_state.hpp"
#include "tellan/base/json/args.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::app {

// A body parameter taken from the managed-state registry by type.
template <class T>
class Managed {
public:
    explicit Managed(T& value) : value_(&value) {}
    T& get() const { return *value_; }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    T* value_;
};

// The window whose page made the call.
struct CallingWindow {
    std::string label;
};

// Managed state of the window shell: delivers one channel message to the page load `page` of
// a window; false when that page is gone (reloaded, navigated elsewhere, closed).
struct ChannelSink {
    std::function<bool(std::string_view window, std::uint64_t page, std::uint32_t channel, std::string json)> send;
};

// Managed state of the window shell: sends a program event ("tellan:...") to every page.
struct EventSink {
    std::function<void(std::string_view event, std::string payload_json)> emit;
};

// Sends a program event; dropped while no window shell runs.
inline void emit_program_event(const ManagedState& state, std::string_view event, std::string payload_json) {
    if (const auto* sink = state.try_get<EventSink>(); sink && sink->emit) sink->emit(event, std::move(payload_json));
}

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A channel that the calling page created for this call; messages go to that page, in the
// order sent. A send gives false, and nothing is sent, once that page is gone or while no
// window shell runs.
class Channel {
public:
    Channel(std::uint32_t id, std::string window, const ManagedState* state, std::uint64_t page = 0)
        : id_(id), window_(std::move(window)), state_(state), page_(page) {}
    std::uint32_t id() const { return id_; }
    const std::string& window() const { return window_; }
    bool send(std::string json) const {
        const auto* sink = state_ ? state_->try_get<ChannelSink>() : nullptr;
        return sink && sink->send && sink->send(window_, page_, id_, std::move(json));
    }

private:
    std::uint32_t id_;
    std::string window_;
    const ManagedState* state_;
    std::uint64_t page_;
};

// The channel number of "__CHANNEL__:<u32>", or nothing.
std::optional<std::uint32_t> parse_channel_reference(std::string_view text);

// Rejection texts of the parameter kinds.
std::string state_not_managed(std::string_view key, std::string_view command);
inline constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";
std::string invalid_channel_value(std::string_view text);

// Short name of a type for the vocabulary: the demangled name without its namespaces.
std::string short_type_name(const std::type_info& type);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using inner = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
    using inner = T;
};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {
    using inner = T;
};
template <class T>
struct is_managed : std::false_type {};
template <class T>
struct is_managed<Managed<T>> : std::true_type {
    using inner = T;
};

}  // namespace detail

// How the vocabulary writes a parameter's type: "string", "boolean", "u8" ... "i64",
// "number", "date-time", "any", "list of T", "map of T", a record's name, "T or null" for an optional
// argument, "state T", "window" and "channel".
template <class A>
std::string param_type() {
    if constexpr (detail::is_managed<A>::value) return "state " + short_type_name(typeid(typename detail::is_managed<A>::inner));
    else if constexpr (std::is_same_v<A, CallingWindow>) return "window";
    else if constexpr (std::is_same_v<A, Channel>) return "channel";
    else if constexpr (detail::is_optional<A>::value) return param_type<typename detail::is_optional<A>::inner>() + " or null";
    else if constexpr (detail::is_vector<A>::value) return "list of " + param_type<typename detail::is_vector<A>::inner>();
    else if constexpr (detail::is_string_map<A>::value) return "map of " + param_type<typename detail::is_string_map<A>::inner>();
    else if constexpr (std::is_same_v<A, std::string>) return "string";
    else if constexpr (std::is_same_v<A, bool>) return "boolean";
    else if constexpr (std::is_integral_v<A>) return std::string(json::detail::integer_name<A>());
    else if constexpr (std::is_floating_point_v<A>) return "number";
    else if constexpr (std::is_same_v<A, UtcTime>) return "date-time";
    else if constexpr (std::is_same_v<A, json::Value>) return "any";
    else if constexpr (requires { json::Codec<A>::decl.name; }) return std::string(json::Codec<A>::decl.name);
    else return short_type_name(typeid(A));
}

// Reads one parameter of kind A for `command` from the call. `args` reads the payload.
template <class A>
std::expected<A, json::Rejection> read_param(const ManagedState& state, const InvokeCall& call, const json::Args& args,
                                             std::string_view key) {
    if constexpr (detail::is_managed<A>::value) {
        using T = typename detail::is_managed<A>::inner;
        if (T* value = state.try_get<T>()) return A(*value);
        return std::unexpected(json::Rejection{state_not_managed(key, call.command)});
    } else if constexpr (std::is_same_v<A, CallingWindow>) {
        if (call.window.empty()) return std::unexpected(json::Rejection{std::string(kNotAWindow)});
        return CallingWindow{call.window};
    } else if constexpr (std::is_same_v<A, Channel>) {
        auto text = args.required<std::string>(key);
        if (!text) return std::unexpected(text.error());
        auto id = parse_channel_reference(*text);
        if (!id) return std::unexpected(json::Rejection{invalid_channel_value(*text)});
        return Channel(*id, call.window, &state, call.page);
    } else if constexpr (detail::is_optional<A>::value) {
        return args.optional<typename detail::is_optional<A>::inner>(key);
    } else {
        return args.required<A>(key);
    }
}

}  // namespace tellan::app
