// Command argument reading and its rejection texts.
#include "tellan/base/json/args.hpp"

#include "tellan/base/command_error_json.hpp"

namespace tellan::json {

Value Rejection::to_value() const {
    if (const auto* text = std::get_if<std::string>(&value)) return Value(*text);
    return json::to_value(std::get<CommandError>(value));
}

CommandError routed_bytes_payload() { return {"BACKGROUND_INPUT", "后台任务需要结构化参数"}; }

namespace {
Rejection invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return {std::string("invalid args `") + std::string(key) + "` for command `" + std::string(command) +
            "`: " + std::string(reason)};
}
Rejection background_input(std::string_view key) {
    return {CommandError("BACKGROUND_INPUT", "后台参数 " + std::string(key) + " 无效")};
}
}  // namespace

const Value* Args::lookup(std::string_view key) const {
    static const Value null_value;
    if (!args_) return nullptr;
    const Value* v = args_->find(key);
    if (!v && mode_ == Mode::routed) return &null_value;
    return v;
}

Rejection Args::missing(std::string_view key) const {
    if (mode_ == Mode::routed) {
        if (!args_) return {routed_bytes_payload()};
        return background_input(key);
    }
    if (!args_)
        return invalid_args(key, command_,
                            "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload");
    return invalid_args(key, command_, "command " + std::string(command_) + " missing required key " + std::string(key));
}

Rejection Args::unreadable(std::string_view key, const std::string& reason) const {
    if (mode_ == Mode::routed) return background_input(key);
    return invalid_args(key, command_, reason);
}

}  // namespace tellan::json
