// Adding a document attachment: the name, Base64 and size checks, the document runtime and its
// verification, and the extractor child that reads the text (the password on its standard
// input only).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_components/gis_python.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/records/attachment_records.hpp"

namespace tellan::attachment_inputs {

// The extraction script and the runtime manifest this build was made with.
std::string_view extraction_script();
std::string_view builtin_document_manifest();

// Where the extractor runs: the interpreter (empty: the Python runtime component) and the
// folders that may hold the document runtime, in order of preference.
struct DocumentRuntime {
    runtime_components::GisRuntime python;
    std::vector<std::filesystem::path> candidates;
};
// The candidates of this process: the `document-runtime` component, then the folder beside
// the executable.
std::vector<std::filesystem::path> document_runtime_candidates();

// The verified runtime folder. Its manifest must equal the built-in copy, every listed file
// its digest, and nothing unlisted may lie in it. A verified folder is checked again on every
// call by the sizes, times and inodes of its files, and hashed again when any changed.
Result<std::filesystem::path> verify_document_runtime(const std::vector<std::filesystem::path>& candidates);

struct DocumentAddRequest {
    std::string conversation_id;
    std::string name;
    std::string base64;
    std::optional<std::string> password;
};

// The body of document_attachment_add. `current_user` answers the signed-in user id; it is
// asked before and again after the extraction.
Result<records::DocumentAttachment> add_document_attachment(const std::filesystem::path& data_dir,
                                                            const std::function<Result<std::string>()>& current_user,
                                                            const DocumentRuntime& runtime,
                                                            const DocumentAddRequest& request);

}  // namespace tellan::attachment_inputs
