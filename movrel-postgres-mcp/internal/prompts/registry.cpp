// The prompt registry: prompts by name, listed in name order.
#include "prompts/registry.hpp"

#include <fmt/format.h>

#include "textfmt/textfmt.hpp"

namespace movrel::prompts {

// Arguments are applied in name order, each to the text left by the one before. The search resumes
// after the inserted value, so a value that contains its own placeholder cannot loop forever.
// Placeholders without a supplied argument stay in the text as they are.
std::string interpolateTemplate(std::string text, const Arguments& arguments) {
    for (const auto& [name, value] : arguments) {
        const std::string placeholder = "{{" + name + "}}";
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

void Registry::RegisterStatic(const std::string& name, const std::string& description,
                              const std::vector<definitions::ArgumentDef>& arguments,
                              std::vector<definitions::MessageDef> messages) {
    Prompt p;
    p.Definition = {name, description, {}};
    for (const auto& a : arguments) p.Definition.arguments.push_back({a.name, a.description, a.required, a.type});
    // The handler owns its copies of the description and messages, so it does not depend on the
    // caller's definitions after registration. Only content of type "text" is interpolated; the
    // text of other types passes through unchanged.
    p.Handler = [description, messages = std::move(messages)](const Arguments& args) {
        mcp::PromptResult out{description, {}};
        for (const auto& m : messages) {
            const auto& c = m.content;
            out.messages.push_back({m.role, {c.type, c.type == "text" ? interpolateTemplate(c.text, args) : c.text}});
        }
        return out;
    };
    Register(std::move(p));
}

std::vector<mcp::Prompt> Registry::List() {
    std::vector<mcp::Prompt> out;
    for (const auto& [_, p] : prompts_) out.push_back(p.Definition);
    return out;
}

tellan::Result<mcp::PromptResult> Registry::Execute(const std::string& name, const Arguments& arguments) {
    auto it = prompts_.find(name);
    if (it == prompts_.end()) {
        std::string names;
        for (const auto& [n, _] : prompts_) names += (names.empty() ? "" : " ") + n;
        // The map keeps the names sorted, so the list in the message has a stable order; with no
        // prompts registered the brackets are empty.
        return tellan::fail("PROMPTS", fmt::format("prompt {} not found. Available prompts: [{}]", textfmt::Quote(name), names));
    }
    return it->second.Handler(arguments);
}

}  // namespace movrel::prompts
