// The file scope of an agent task: where its folder lies, relative paths resolved inside a
// root without ever following a link, bounded reads, the listing of a task workspace, and
// writes made by a temporary file and a rename. A resolution walks the levels with descriptors
// opened without following links, and reads and writes go through the descriptor of the last
// folder reached, so a link swapped in after the check is never followed either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::agent_tasks {

inline constexpr std::size_t kTextReadLimit = 1'048'576;
inline constexpr std::size_t kSnapshotLimit = 33'554'432;
inline constexpr std::size_t kMaxTaskEntries = 256;

// An open descriptor, closed when dropped.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A resolved path: the canonical root joined with the relative path, the folder holding its
// last component (opened) and that component's name.
struct TaskPath {
    std::filesystem::path path;
    Descriptor folder;
    std::string leaf;
};

struct TaskFileEntry {
    std::string path;
    std::uint64_t bytes = 0;
    friend bool operator==(const TaskFileEntry&, const TaskFileEntry&) = default;
};
constexpr auto json_record(json::tag<TaskFileEntry>) {
    using namespace json::decl;
    return record<TaskFileEntry>("TaskFileEntry", skipping, field("path", &TaskFileEntry::path),
                                 field("bytes", &TaskFileEntry::bytes));
}

// The folder of a task under `root` (the agent-task root): the owner key then the task id.
// AGENT_NOT_FOUND "子任务不存在" when the id is not a UUID.
Result<std::filesystem::path> agent_task_folder(const std::filesystem::path& root, const std::string& owner,
                                                const std::string& task_id);

// Whether a relative path has the shape a task path must have.
bool task_path_shape_valid(std::string_view relative);

// Resolves `relative` inside `root`; with `create`, the missing folders on the way are made
// one level at a time (never the file itself).
Result<TaskPath> resolve_task_path(const std::filesystem::path& root, std::string_view relative, bool create);

// The whole file when it is a regular file of at most `limit` bytes.
Result<std::string> read_file_limited(const TaskPath& file, std::size_t limit);

// {path, text}: a UTF-8 text file of at most 1 MiB.
Result<json::Value> read_task_text_file(const std::filesystem::path& root, std::string_view relative);

// Every file of the workspace, sorted by path; folders are walked, links refused.
Result<std::vector<TaskFileEntry>> list_task_files(const std::filesystem::path& root);

// Replaces the file by a temporary file and a rename in its folder; `failure` is the error
// any step gives.
Result<void> write_task_file(const TaskPath& file, std::string_view bytes, const CommandError& failure);

// Copies the input files from the conversation's workspace into the task workspace, keeping
// their relative places, at most 32 MiB together.
Result<void> snapshot_inputs(const std::filesystem::path& source, const std::filesystem::path& workspace,
                             const std::vector<std::string>& files);

}  // namespace tellan::agent_tasks
