// The engines of the data-download kinds ("vector", "tiles3d", "online", "raster"): each
// kind's owner registers how a request of that kind is prepared, checked, run and its
// output inspected. A kind without an engine is refused, never pretended.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/workspace.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::data_jobs {

inline constexpr std::string_view kKindUnavailable = "当前版本尚未提供此类数据下载";

// Why the agent's own address is refused (core::kPrivateAddressFailure): only a connection the
// user saves may name a service on this machine or a private network.
inline constexpr std::string_view kPrivateAddress =
    "智能体不会访问本机或内网地址；请在应用的数据连接中保存此服务，再使用该连接创建下载任务";

// Whether a plan's idempotency key is the execution key of an agent's tool call ("codex:" in a
// window's run, "ai:" in an AI schedule's); the page's own planners send keys of their own.
bool agent_execution_key(std::string_view key);

// Who plans, for which conversation, in which workspace.
struct DataRequester {
    std::filesystem::path ledger_path;
    std::string account_id;
    std::string conversation_id;
    WorkspaceSettings workspace;
};

// A request in the form that is stored and hashed, with its planned unit total.
struct ValidatedDataRequest {
    records::DataRequest request;
    std::uint64_t total = 0;
};

// What a run of one task is given.
struct DataRun {
    records::DataDownloadTask task;
    std::string account_id;
    std::filesystem::path ledger_path;
    std::filesystem::path cache_dir;
    std::optional<std::string> proxy;
    std::shared_ptr<std::atomic<bool>> cancel;
    // Reports progress; false once the task's row no longer takes progress (the task is
    // being cancelled elsewhere), which tells the run to stop.
    std::function<bool(const records::DataProgress&)> progress;
    // The agent planned the task: the addresses in its request reach public hosts only. Only
    // what the user typed or saved may name a local service.
    bool public_only = false;
};

// An address a request names itself, not through a saved connection, and the lookup the
// kind's downloads resolve its host with (empty: the system's; tests set their own).
struct OwnAddress {
    std::string url;
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)> lookup;
};

struct DataKindEngine {
    // Binds what the request refers to (saved connections, boundaries, source snapshots).
    // Optional; runs before the check.
    std::function<Result<records::DataRequest>(const DataRequester&, records::DataRequest)> prepare;
    // Whether a retry matches the account's task stored under the same key, judged before
    // `prepare` so that a retry need not reach the source: nothing when it matches, else the
    // kind's conflict. Optional; without it the key is checked after preparation only.
    std::function<Result<void>(const records::DataDownloadTask& stored, std::string_view title,
                               const records::DataRequest&)>
        match_stored;
    // The kind's own check and normalisation.
    std::function<Result<ValidatedDataRequest>(const records::DataRequest&)> validate;
    // The address of the validated request that a saved connection does not give. Planning
    // refuses the agent's request when it reaches this machine or a private network, as its
    // run would. Optional; nothing when the request names no address of its own.
    std::function<std::optional<OwnAddress>(const records::DataRequest&)> own_address;
    // Downloads into the task's output folder; the output manifest, or the failure text.
    std::function<std::expected<json::Value, std::string>(const DataRun&)> run;
    // Checks a finished task's output; the verified manifest. Optional: the online and
    // raster outputs have their checks here already (see inspect_task_output).
    std::function<Result<json::Value>(const records::DataDownloadTask&)> inspect;
    // Where a run that did not finish keeps its partial download (a folder beside the output
    // folder), or the message why it cannot be named. Optional; only kinds that stage.
    std::function<std::expected<std::filesystem::path, std::string>(const records::DataDownloadTask&)> staging_dir;
};

class DataKinds {
public:
    void add(std::string kind, DataKindEngine engine) { engines_[std::move(kind)] = std::move(engine); }
    // The kind's engine, or DATA_KIND_UNAVAILABLE.
    Result<const DataKindEngine*> engine(std::string_view kind) const;
    // What is registered for the kind, complete or not; null when nothing is.
    const DataKindEngine* find(std::string_view kind) const;

private:
    std::map<std::string, DataKindEngine, std::less<>> engines_;
};

// The output check of the task's kind: the manifest its output folder gives now, or the
// check's error. A check registered with the kind's engine comes first; otherwise vector
// bundles are verified here (a failure is VECTOR_DATA_ERROR), online and raster outputs
// too (DATA_INSPECTION_FAILED with the verifier's message), and the other kinds answer
// DATA_KIND_UNAVAILABLE. It needs no
// engine that runs downloads: an output of a kind that can no longer be planned is still
// checked.
Result<json::Value> inspect_task_output(const DataKinds& kinds, const records::DataDownloadTask& task);

}  // namespace tellan::data_jobs
