// Vector input requests and feature selections: which source to read and which
// features to take from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/records/boundary.hpp"

namespace tellan::records {

// One attribute condition; `op` and `value` are judged where the filter is applied.
struct Filter {
    std::string field;
    std::string op;
    json::Value value;
    friend bool operator==(const Filter&, const Filter&) = default;
};
constexpr auto json_record(json::tag<Filter>) {
    using namespace json::decl;
    // Unknown members are refused, so a misspelt key cannot quietly change a condition. Only
    // `value` has a default: {"field":"a","op":"b"} still reads, while a condition without `field`
    // or `op` does not.
    return record<Filter>("Filter", rejecting, field("field", &Filter::field), field("op", &Filter::op),
                          field("value", &Filter::value).defaulted());
}

struct Selection {
    std::vector<Filter> filters;
    std::optional<Bounds> bounds;
    // No value and 0 are different states, so testing the optional alone does not tell a zero
    // limit from a positive one.
    std::optional<std::uint64_t> maxFeatures;
    friend bool operator==(const Selection&, const Selection&) = default;
};
constexpr auto json_record(json::tag<Selection>) {
    using namespace json::decl;
    // A missing `filters` reads as the empty list, so code can loop over it without a presence
    // check; the two optionals stay empty instead.
    return record<Selection>("Selection", rejecting, field("filters", &Selection::filters).defaulted(),
                             field("bounds", &Selection::bounds), field("maxFeatures", &Selection::maxFeatures));
}

// A file handed over with a request; `base64` is decoded by the data inputs.
struct InputFile {
    std::string name;
    // Held as undecoded text, four characters for every three bytes: a file of 3,000,000 bytes
    // takes 4,000,000 characters here.
    std::string base64;
    friend bool operator==(const InputFile&, const InputFile&) = default;
};
constexpr auto json_record(json::tag<InputFile>) {
    using namespace json::decl;
    return record<InputFile>("InputFile", skipping, field("name", &InputFile::name),
                             field("base64", &InputFile::base64));
}

// Every member optional; the data inputs require exactly one source.
struct InputRequest {
    // An absent list and an empty one stay distinct, so has_value() alone does not prove that
    // there is a file.
    std::optional<std::vector<InputFile>> files;
    std::optional<std::string> url;
    std::optional<std::string> relativePath;
    std::optional<std::string> connectionId;
    std::optional<std::string> handle;
    std::optional<std::string> layer;
    std::optional<std::string> sourceCrs;
    std::optional<std::string> onlineConnectionId;
    std::optional<Bounds> bounds;
    std::optional<json::usize> maxFeatures;
    std::optional<json::usize> pageSize;
    // Optional here but a plain list in Selection, so code that builds a Selection from a request
    // has to handle the absent case.
    std::optional<std::vector<Filter>> filters;
    friend bool operator==(const InputRequest&, const InputRequest&) = default;
};
constexpr auto json_record(json::tag<InputRequest>) {
    using namespace json::decl;
    // Unknown members of the request are skipped, but each element of `filters` is read by
    // Filter's own description, which still refuses them. Nothing here relates the sources to each
    // other, so a request naming two of them, or none, reads without error.
    return record<InputRequest>(
        "InputRequest", skipping, field("files", &InputRequest::files), field("url", &InputRequest::url),
        field("relativePath", &InputRequest::relativePath), field("connectionId", &InputRequest::connectionId),
        field("handle", &InputRequest::handle), field("layer", &InputRequest::layer),
        field("sourceCrs", &InputRequest::sourceCrs), field("onlineConnectionId", &InputRequest::onlineConnectionId),
        field("bounds", &InputRequest::bounds), field("maxFeatures", &InputRequest::maxFeatures),
        field("pageSize", &InputRequest::pageSize), field("filters", &InputRequest::filters));
}

}  // namespace tellan::records
