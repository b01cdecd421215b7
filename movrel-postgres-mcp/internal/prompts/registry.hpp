// The prompt registry and the four built-in prompts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "definitions/records.hpp"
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
    // A template prompt of the definitions file; replaces any prompt of the same name.
    void RegisterStatic(const std::string& name, const std::string& description,
                        const std::vector<definitions::ArgumentDef>& arguments,
                        std::vector<definitions::MessageDef> messages);
    std::vector<mcp::Prompt> List() override;
    tellan::Result<mcp::PromptResult> Execute(const std::string& name, const Arguments& arguments) override;

private:
    std::map<std::string, Prompt> prompts_;
};

// Replaces each "{{name}}" of a supplied argument with its value, verbatim.
std::string interpolateTemplate(std::string text, const Arguments& arguments);

Prompt ExploreDatabase();
Prompt SetupSemanticSearch();
Prompt DiagnoseQueryIssue();
Prompt DesignSchema();

}  // namespace movrel::prompts
