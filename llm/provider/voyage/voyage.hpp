// Voyage AI: text and multimodal embeddings and reranking; the model list is a fixed catalogue.
#pragma once

#include <optional>

#include "llm/llm.hpp"

namespace llm::voyage {

inline constexpr const char* DefaultBaseURL = "https://api.voyageai.com/v1";

// Settings of a multimodal-embedding or rerank request, passed in its Extensions.
struct Extension : ProviderExtension {
    std::string InputType;
    int OutputDimension = 0;
    std::optional<bool> Truncation;
    std::string OutputDtype;
    std::optional<bool> ReturnDocuments;
    std::string ProviderName() const override { return "voyage"; }
};

Result<std::unique_ptr<Client>> New(const Options& options);

}  // namespace llm::voyage
