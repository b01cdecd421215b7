// The descriptions of a conversation's attachments: documents and audio transcripts with
// their stored form (which adds the published flag), and images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

// Members stand in the same order as the fields in json_record below. The array form goes by
// position, so a new member belongs at the end, marked defaulted(), if shorter arrays are still to
// be read.
struct DocumentAttachment {
    std::string id;
    std::string conversationId;
    std::string name;
    std::string extension;
    std::string kind;  // "audio" for a transcript
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string textSha256;
    std::uint64_t characters = 0;
    std::uint64_t units = 0;
    std::string unitLabel;
    std::string excerpt;
    bool truncated = false;
    std::vector<std::string> warnings;
    // Three states: none is left out when written, while false is written as a value.
    std::optional<bool> transcriptEdited;
    // An empty list is not the same as none: it is written as [], whereas none leaves the member
    // out.
    std::optional<std::vector<std::uint64_t>> ocrPages;
    std::optional<std::string> ocrEngine;
    // Compares member by member, so the order of warnings and pages counts too.
    friend bool operator==(const DocumentAttachment&, const DocumentAttachment&) = default;
};
// The tag parameter lets one function name serve many types. Keep the overload in the type's
// namespace, where argument-dependent lookup can find it.
constexpr auto json_record(json::tag<DocumentAttachment>) {
    using namespace json::decl;
    using D = DocumentAttachment;
    // The last three may also be missing from the end of the array form.
    return record<D>("DocumentAttachment", skipping, field("id", &D::id), field("conversationId", &D::conversationId),
                     field("name", &D::name), field("extension", &D::extension), field("kind", &D::kind),
                     field("bytes", &D::bytes), field("sha256", &D::sha256), field("textSha256", &D::textSha256),
                     field("characters", &D::characters), field("units", &D::units),
                     field("unitLabel", &D::unitLabel), field("excerpt", &D::excerpt),
                     field("truncated", &D::truncated), field("warnings", &D::warnings),
                     field("transcriptEdited", &D::transcriptEdited).defaulted().skip_if_none(),
                     field("ocrPages", &D::ocrPages).defaulted().skip_if_none(),
                     field("ocrEngine", &D::ocrEngine).defaulted().skip_if_none());
}

// The stored description file of a document or transcript.
struct DocumentAttachmentRecord {
    // Nested rather than merged: the text has the form {"attachment":{...},"published":false}.
    DocumentAttachment attachment;
    // The initialiser serves records built in code; the JSON field is not marked defaulted().
    bool published = false;
    friend bool operator==(const DocumentAttachmentRecord&, const DocumentAttachmentRecord&) = default;
};
constexpr auto json_record(json::tag<DocumentAttachmentRecord>) {
    using namespace json::decl;
    using R = DocumentAttachmentRecord;
    // The name given here is "Record", not the C++ type's name, so a search for the type will not
    // find it.
    return record<R>("Record", skipping, field("attachment", &R::attachment), field("published", &R::published));
}

// Unlike documents, images have no optional members, and no field is marked defaulted().
struct ImageAttachment {
    std::string id;
    std::string conversationId;
    std::string name;
    std::string mimeType;
    std::uint64_t bytes = 0;
    // Widen before multiplying by the height: 65536 by 65536 pixels is 2^32, which wraps to 0 in
    // 32 bits.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string sha256;
    friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};
constexpr auto json_record(json::tag<ImageAttachment>) {
    using namespace json::decl;
    using I = ImageAttachment;
    return record<I>("ImageAttachment", skipping, field("id", &I::id), field("conversationId", &I::conversationId),
                     field("name", &I::name), field("mimeType", &I::mimeType), field("bytes", &I::bytes),
                     field("width", &I::width), field("height", &I::height), field("sha256", &I::sha256));
}

}  // namespace tellan::records
