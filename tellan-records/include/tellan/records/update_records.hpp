// The component update index that arrives with an application release, its packages and
// downloads; the component catalogue entry and the speech runtime's lock text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

// The platform whose index the program uses (the counterpart of "windows-x86_64").
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Serves both as UpdateIndex::application and as the nested download of each RuntimePackage, so a
// change to its fields alters the JSON of both places.
struct Artifact {
    std::string url;
    std::string signature;
    std::uint64_t bytes = 0;
    // The digest is held as plain text; the type itself puts no rule on its length or letter case.
    std::string sha256;
    friend bool operator==(const Artifact&, const Artifact&) = default;
};
constexpr auto json_record(json::tag<Artifact>) {
    using namespace json::decl;
    // The quoted names are the JSON names, so a C++ member can be renamed while its string stays.
    // A member added to the struct without a field() entry would count in == yet have no place in
    // the JSON.
    return record<Artifact>("Artifact", rejecting, field("url", &Artifact::url),
                            field("signature", &Artifact::signature), field("bytes", &Artifact::bytes),
                            field("sha256", &Artifact::sha256));
}

// Carries two digests and two sizes: manifestSha256 and installedBytes stand on the package
// itself, artifact.sha256 and artifact.bytes on its nested download. Keep the pairs apart when
// comparing or adding up.
struct RuntimePackage {
    std::string id;
    std::string manifestSha256;
    std::uint64_t installedBytes = 0;
    Artifact artifact;
    friend bool operator==(const RuntimePackage&, const RuntimePackage&) = default;
};
constexpr auto json_record(json::tag<RuntimePackage>) {
    using namespace json::decl;
    using P = RuntimePackage;
    return record<P>("RuntimePackage", rejecting, field("id", &P::id), field("manifestSha256", &P::manifestSha256),
                     field("installedBytes", &P::installedBytes), field("artifact", &P::artifact));
}

// Reading gives the shape alone. A default-built index has schema 0 and an empty platform, which
// differs from kUpdatePlatform; pass an index through update_index_usable before acting on its
// contents.
struct UpdateIndex {
    std::uint32_t schema = 0;
    std::string version;
    std::string platform;
    Artifact application;
    // A vector keeps order and repeats, so the once-each rule for components is left to
    // update_index_usable, and two indexes with the same packages in another order are unequal.
    std::vector<RuntimePackage> runtimes;
    friend bool operator==(const UpdateIndex&, const UpdateIndex&) = default;
};
constexpr auto json_record(json::tag<UpdateIndex>) {
    using namespace json::decl;
    using U = UpdateIndex;
    return record<U>("UpdateIndex", rejecting, field("schema", &U::schema), field("version", &U::version),
                     field("platform", &U::platform), field("application", &U::application),
                     field("runtimes", &U::runtimes));
}

// Whether the runtime components may use the index of the release `release_version`: its
// platform and version, the six components once each, digests, sizes and https addresses.
bool update_index_usable(const UpdateIndex& index, std::string_view release_version);

// An entry of the runtime component catalogue.
struct Package {
    // Unlike RuntimePackage, the download's address, digest and size lie flat in the entry, and
    // there is no signature member.
    std::string id;
    std::string version;
    std::string filename;
    std::string url;
    std::string sha256;
    std::string manifestSha256;
    std::uint64_t downloadBytes = 0;
    std::uint64_t installedBytes = 0;
    friend bool operator==(const Package&, const Package&) = default;
};
constexpr auto json_record(json::tag<Package>) {
    using namespace json::decl;
    using P = Package;
    // Declared skipping, where the three update index records are declared rejecting; keep that
    // difference in mind when moving fields between the two families.
    return record<P>("Package", skipping, field("id", &P::id), field("version", &P::version),
                     field("filename", &P::filename), field("url", &P::url), field("sha256", &P::sha256),
                     field("manifestSha256", &P::manifestSha256), field("downloadBytes", &P::downloadBytes),
                     field("installedBytes", &P::installedBytes));
}

// The list may hold an id twice as far as this type goes, so a lookup by id has to settle which
// entry wins.
struct Catalog {
    std::vector<Package> components;
    friend bool operator==(const Catalog&, const Catalog&) = default;
};
constexpr auto json_record(json::tag<Catalog>) {
    using namespace json::decl;
    return record<Catalog>("Catalog", skipping, field("components", &Catalog::components));
}

// One speech model file of the speech runtime's lock text.
struct SpeechModelFile {
    std::string id;
    std::string filename;
    std::uint64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const SpeechModelFile&, const SpeechModelFile&) = default;
};
constexpr auto json_record(json::tag<SpeechModelFile>) {
    using namespace json::decl;
    using M = SpeechModelFile;
    // The record name "Model" differs from the C++ type name; the two are independent.
    return record<M>("Model", skipping, field("id", &M::id), field("filename", &M::filename),
                     field("bytes", &M::bytes), field("sha256", &M::sha256));
}

// One modelRevision covers the whole list, since a SpeechModelFile has no revision of its own.
struct RuntimeLock {
    std::string modelRevision;
    std::vector<SpeechModelFile> models;
    friend bool operator==(const RuntimeLock&, const RuntimeLock&) = default;
};
constexpr auto json_record(json::tag<RuntimeLock>) {
    using namespace json::decl;
    return record<RuntimeLock>("RuntimeLock", skipping, field("modelRevision", &RuntimeLock::modelRevision),
                               field("models", &RuntimeLock::models));
}

}  // namespace tellan::records
