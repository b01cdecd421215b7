// The entry point through which the shell hands every web-view call to the program.
// A call is answered exactly once: resolved with a JSON text, or rejected with a JSON
// text (a CommandError object, or a plain JSON string for arguments that cannot be read).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tellan/base/json/value.hpp"

namespace tellan::app {

// Bytes sent by the web view without JSON encoding.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

// The arguments of a call: normally a JSON object parsed by the shell.
using InvokePayload = std::variant<json::Value, RawBytes>;

struct InvokeReply {
    bool ok = false;   // true: resolve the call; false: reject it
    std::string json;  // JSON text of the result or of the rejection value
};

// Called once per call, on any thread.
using InvokeAnswer = std::function<void(InvokeReply)>;

struct InvokeCall {
    std::string command;
    InvokePayload payload;
    std::string window;  // label of the calling window, "main" for the main window
    std::uint64_t page = 0;  // the calling page's load in that window, 0 when not known
};

class CommandTable;
class ManagedState;

// Takes every call from the shell; the call is handed on at once and its command runs on
// the blocking pool. Safe to call from any thread.
class Dispatcher {
public:
    Dispatcher(ManagedState& state, const CommandTable& table, bool daemon);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void invoke(InvokeCall call, InvokeAnswer answer);
    void invoke(std::string_view command, InvokePayload payload, InvokeAnswer answer) {
        invoke(InvokeCall{std::string(command), std::move(payload), "main"}, std::move(answer));
    }

    // Waits for every call handed on so far to be answered (used at shutdown and by tests).
    void drain();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellan::app
