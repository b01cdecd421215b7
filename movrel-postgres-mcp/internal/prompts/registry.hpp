// The prompt registry and the four built-in prompts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mcp/protocol.hpp"

namespace movrel::prompts {

using Arguments = std::map<std::string, std::string>;

struct Prompt {
    mcp::Prompt Definition;
    std::function<mcp::PromptResult(const Arguments&)> Handler;
};

class Registry : public mcp::PromptProvider {
public:
    void Register(Prompt prompt) { prompts_[prompt.Definition.name] = std::move(prompt); }
    tellan::Result<void> RegisterStatic(const std::string& name, const std::string& description,
                                        std::vector<mcp::PromptArgument> arguments,
                                        std::vector<mcp::PromptMessage> messages);
    std::vector<mcp::Prompt> List() override;
    tellan::Result<mcp::PromptResult> Execute(const std::string& name, const Arguments& arguments) override;

private:
    std::map<std::string, Prompt> prompts_;
};

Prompt ExploreDatabase();
Prompt SetupSemanticSearch();
Prompt DiagnoseQueryIssue();
Prompt DesignSchema();

}  // namespace movrel::prompts
