// The component update index and the download and staging of runtime components.
#include "runtime_components/component_update.hpp"

#include "runtime_components/component_catalog.hpp"
#include "runtime_components/component_install.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::runtime_components {
namespace {

namespace stdfs = std::filesystem;

// Replaces the timeout of the copied update descriptor, for the index, the components and the
// installer alike.
constexpr auto kArtifactTimeout = std::chrono::seconds(600);
constexpr std::string_view kIndexInvalid = "更新运行环境清单无效。";

std::unexpected<CommandError> component_failure() { return std::unexpected(component_check_error()); }

void send(const ProgressSink& progress, json::Value message) {
    if (progress) progress(message);
}

// Errors of the install steps carry the update flow's code.
CommandError as_update_error(const CommandError& error) {
    // Only the general component error is exchanged; an error with another code or message passes
    // unchanged.
    return error == component_update_error() ? component_check_error() : error;
}

}  // namespace

// Uses kComponentCode, a different constant from the kComponentsCode of the address and index
// errors below.
CommandError component_check_error() { return CommandError(std::string(kComponentCode), std::string(kComponentsMessage)); }

// Starts from a copy of the available update, so fields that are not set here, `max_bytes` among
// them, keep its values. The result describes one download; nothing is fetched yet.
Result<platform::UpdateDescriptor> artifact_update_descriptor(const platform::UpdateDescriptor& available,
                                                              const records::Artifact& artifact,
                                                              const ProxyResolver& resolver) {
    auto url = http::parse_url(artifact.url);
    if (!url || url->scheme != "https" || !url->username.empty() || url->password)
        return fail(std::string(kComponentsCode), "更新运行环境地址无效。");
    // The resolver can fail, name no proxy or give a proxy URL. A URL that cannot be parsed is an
    // error and does not fall back to a direct connection.
    auto proxy = resolver(artifact.url);
    if (!proxy) return std::unexpected(proxy.error());
    if (*proxy && !http::parse_url(**proxy)) return fail("UPDATE_NETWORK", "更新代理地址不可读。");
    platform::UpdateDescriptor descriptor = available;
    descriptor.url = artifact.url;
    descriptor.signature = artifact.signature;
    descriptor.timeout = kArtifactTimeout;
    descriptor.proxy = *proxy;
    return descriptor;
}

// `count` is the running total over several artifacts. Progress continues from it, and it moves on
// only after the body has passed its checks. With 1000 bytes counted and a body of 500, the
// reports climb to 1500 and `count` then becomes 1500; on a failure it stays at 1000.
Result<std::string> download_update_artifact(const platform::UpdateDescriptor& available,
                                             const records::Artifact& artifact, const ProgressSink& progress,
                                             const ProxyResolver& resolver, std::uint64_t& count) {
    auto descriptor = artifact_update_descriptor(available, artifact, resolver);
    if (!descriptor) return std::unexpected(descriptor.error());
    // The artifact names its exact size: a body past it is refused while it arrives.
    descriptor->max_bytes = artifact.bytes;
    std::uint64_t received = count;
    auto body = platform::update_download(
        *descriptor,
        [&](std::size_t n) {
            received += n;
            send(progress, json::object({{"downloaded", json::Value(received)}, {"phase", json::Value("downloading")}}));
        },
        [&] { send(progress, json::object({{"phase", json::Value("verifying")}})); });
    if (!body) {
        // A body past the named size is reported as a wrong component, not as a failed download or
        // signature.
        if (body.error() == platform::DownloadFailure::too_large) return component_failure();
        return fail("UPDATE_VERIFY", "更新下载或签名验证失败，请重新检查后重试。");
    }
    // Refuses a body that is too short as well, since the size must match exactly.
    if (!verify_component_archive(*body, artifact)) return component_failure();
    count = received;
    return std::move(*body);
}

// Takes the packages in order and stops at the first failure. Packages installed before it stay in
// place, and a later run finds them intact in the seeding step and counts them as reused, without
// a download.
Result<ComponentCount> update_runtime_components(const platform::UpdateDescriptor& available,
                                                 const records::UpdateIndex& index, const stdfs::path& components_root,
                                                 const stdfs::path& resource_dir, const ProgressSink& progress,
                                                 const ProxyResolver& resolver, std::uint64_t start) {
    ComponentCount count{start, 0};
    for (const auto& package : index.runtimes) {
        auto reused = seed_component_from_resources(components_root, resource_dir, package);
        if (!reused) return std::unexpected(as_update_error(reused.error()));
        if (*reused) {
            ++count.reused;
            continue;
        }
        auto archive = download_update_artifact(available, package.artifact, progress, resolver, count.bytes);
        if (!archive) return std::unexpected(archive.error());
        auto staged = install_component_archive(components_root, package, *archive);
        if (!staged) return std::unexpected(as_update_error(staged.error()));
    }
    return count;
}

// Succeeds in one of two ways. With no component index to apply, it returns the given descriptor
// unchanged and no index. Otherwise it returns the index and a descriptor for its application once
// the components are in place; the application itself is not downloaded here.
Result<ComponentPhase> component_update_phase(const platform::UpdateDescriptor& available,
                                              const json::Value& update_manifest, const stdfs::path& components_root,
                                              const stdfs::path& resource_dir, const ProgressSink& progress,
                                              const ProxyResolver& resolver) {
    const json::Value* member = update_manifest.find("componentUpdate");
    if (!member) return ComponentPhase{available, std::nullopt, {}};
    auto artifact = json::from_value<records::Artifact>(*member);
    // The limit is applied before the download, because the whole index is then held in memory.
    if (!artifact || artifact->bytes > kMaxIndexBytes) return fail(std::string(kComponentsCode), std::string(kIndexInvalid));
    std::uint64_t count = 0;
    auto document = download_update_artifact(available, *artifact, progress, resolver, count);
    if (!document) return std::unexpected(document.error());
    auto parsed = json::parse(*document);
    if (!parsed) return fail(std::string(kComponentsCode), std::string(kIndexInvalid));
    // Looked at before the document is converted to an index, so that another schema is not
    // reported as invalid because its fields differ.
    const json::Value* schema = parsed->find("schema");
    // Only schema 1 is read; any other document is an update without components.
    if (!schema || !schema->is_integer() || !(schema->kind() == json::Kind::unsigned_integer && schema->as_u64() == 1))
        return ComponentPhase{available, std::nullopt, {document->size(), 0}};
    auto index = json::from_value<records::UpdateIndex>(*parsed);
    if (!index) return fail(std::string(kComponentsCode), std::string(kIndexInvalid));
    if (!records::update_index_usable(*index, available.version)) return component_failure();
    // Starting from the document's size lets the reported progress go on from where the index
    // download ended.
    auto counted = update_runtime_components(available, *index, components_root, resource_dir, progress, resolver,
                                             document->size());
    if (!counted) return std::unexpected(counted.error());
    // Built last, so a refused installer address is reported after the components have been
    // installed.
    auto installer = artifact_update_descriptor(available, index->application, resolver);
    if (!installer) return std::unexpected(installer.error());
    return ComponentPhase{std::move(*installer), std::move(*index), *counted};
}

}  // namespace tellan::runtime_components
