// The prompt registry: prompts by name, listed in name order.
#include "prompts/registry.hpp"

#include <fmt/format.h>

#include "textfmt/textfmt.hpp"

namespace movrel::prompts {

tellan::Result<void> Registry::RegisterStatic(const std::string& name, const std::string& description,
                                              std::vector<mcp::PromptArgument> arguments,
                                              std::vector<mcp::PromptMessage> messages) {
    Prompt p;
    p.Definition = {name, description, std::move(arguments)};
    p.Handler = [messages = std::move(messages)](const Arguments&) { return mcp::PromptResult{"", messages}; };
    Register(std::move(p));
    return {};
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
        return tellan::fail("PROMPTS", fmt::format("prompt {} not found. Available prompts: [{}]", textfmt::Quote(name), names));
    }
    return it->second.Handler(arguments);
}

}  // namespace movrel::prompts
