/*
 * Checks a line that was built at run time against its side's declaration and names the first part
 * the declaration lacks.
 */
#include "codex_runtime/line_protocol.hpp"

namespace tellan::codex_runtime {

std::optional<std::string> undeclared_line_part(LineSide side, const json::Value& line) {
    const json::Value* type = line.is_object() ? line.find("type") : nullptr;
    if (!type || !type->is_string()) return std::string("type");
    using Side = std::span<const line_declaration::Line>;
    const line_declaration::Line* declared =
        declared_line(side == LineSide::host ? Side(line_declaration::kHost) : Side(line_declaration::kProgram),
                      type->as_string());
    if (!declared) return type->as_string();
    // "type" is exempt here, having been checked above; an undeclared member "x" of a "model" line
    // gives "model.x".
    for (const auto& [member, value] : line.as_object())
        if (member != "type" && !declares_member(*declared, member)) return type->as_string() + "." + member;
    return std::nullopt;
}

}  // namespace tellan::codex_runtime
