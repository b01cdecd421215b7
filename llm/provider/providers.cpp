// The one place that registers the built-in providers. Each provider lives in a static
// library, where objects that only register themselves at start-up would be dropped by
// the linker; the registry calls this function instead, once, when it is first used.
#include "llm/llm.hpp"
#include "llm/provider/anthropic/anthropic.hpp"
#include "llm/provider/gemini/gemini.hpp"
#include "llm/provider/ollama/ollama.hpp"
#include "llm/provider/openai/openai.hpp"
#include "llm/provider/voyage/voyage.hpp"

namespace llm {

void RegisterBuiltinProviders(const std::function<void(const std::string&, ProviderConstructor)>& add) {
    add("anthropic", anthropic::New);
    add("gemini", gemini::New);
    add("ollama", ollama::New);
    add("openai", openai::New);
    add("voyage", voyage::New);
}

}  // namespace llm
