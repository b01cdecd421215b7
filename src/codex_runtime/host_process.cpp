// Starting, reading and stopping the agent host child.
#include "codex_runtime/host_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/runtime_files.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::codex_runtime {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::chrono::milliseconds kStopGrace{2000};
// The Linux counterparts of what the host and Codex need from our environment. Locale and XDG
// variables are not passed on: the program sets the few the runtime uses itself.
constexpr const char* kKeptNames[] = {"HOME", "USER", "LOGNAME", "TZ", "TMPDIR"};
// Text of every language in the commands' output, whatever locale the program was started in.
constexpr const char* kHostLocale = "C.UTF-8";

// XDG_RUNTIME_DIR, where the host keeps Codex's log in memory, when it is what that variable
// must be: an absolute folder of this user that no one else may enter.
std::optional<std::string> runtime_folder() {
    // lstat does not follow links, so a symlink to a valid folder is refused as well. The 077 mask
    // refuses any group or other permission bit: 0700 passes, while 0750 leaves 050 and is turned
    // down.
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (!value || value[0] != '/') return std::nullopt;
    struct stat info{};
    if (::lstat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return std::nullopt;
    return std::string(value);
}

// Hands over the whole batch and leaves `lines` empty either way; with no receiver in the slot the
// lines are dropped. The receiver runs while slot.mutex is held, so whoever else takes that lock
// waits until the call returns.
void deliver(MessageSlot& slot, std::vector<HostLine>& lines) {
    if (lines.empty()) return;
    std::lock_guard lock(slot.mutex);
    if (slot.send) slot.send(std::exchange(lines, {}));
    lines.clear();
}

// The deepest nesting of arrays and objects in a valid JSON text.
int nesting_of(std::string_view text) {
    // Brackets inside strings do not count: for {"a":[1,"]"]} the depth goes to 1, then 2, and the
    // quoted bracket is passed over, so the result is 2. A bare number or string gives 0.
    int depth = 0, deepest = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Steps over the escaped character, so that an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Matched byte for byte. An event written with other spacing, or with another member first, takes
// the full json::parse path in host_output_read.
constexpr std::string_view kEventStart = R"({"type":"event",)";
// The members a notification line holds, read by their declared names.
constexpr HostMember<"event"> kMethod = "method", kParams = "params", kRunId = "runId";
// json::parse takes 127 levels: the line's object and 126 inside it.
constexpr int kInnerNesting = 126;

// A notification line as its members and run id, when the line is one (see HostLine).
bool as_notification(std::string_view line, HostLine& out) {
    // Checks the line without building a JSON tree and keeps its member text as it was written.
    // {"type":"event","runId":"r1","method":"m","params":{}} gives run_id r1 and the members
    // "type":"event","method":"m","params":{}. False only means that the line does not have this
    // shape; the caller then parses it whole.
    if (!line.starts_with(kEventStart)) return false;
    try {
        json::TextReader reader(line);
        reader.eat();
        std::string scratch, members = R"("type":"event")";
        bool first = true, method = false, params = false;
        std::string_view key;
        (void)reader.next_key(first, key, scratch);
        // The prefix check has already fixed this first member, so its value is skipped; `members`
        // starts with a copy of it.
        reader.colon();
        reader.skip_ws();
        reader.eat();
        reader.skip_string();
        while (reader.next_key(first, key, scratch)) {
            const std::string name(key);
            reader.colon();
            const int c = reader.skip_ws();
            const std::size_t start = reader.index();
            // A second method or runId fails this test, falls to the last branch and makes the
            // line an ordinary value.
            if ((name == kMethod.name && !method) || (name == kRunId.name && !out.run_id)) {
                if (c != '"') return false;
                reader.eat();
                std::string text(reader.string(scratch));
                if (name == kRunId.name) {
                    out.run_id = std::move(text);
                    // The run id stays out of `members`; host_line_value puts it back after
                    // parsing.
                    continue;
                }
                out.method = std::move(text);
                method = true;
            } else if (name == kParams.name && !params) {
                reader.skip_value();
                // The text is parsed later inside one enclosing object, so params nested 127 deep
                // would make 128 levels and fail there. Such a line is refused here instead.
                if (nesting_of(line.substr(start, reader.index() - start)) > kInnerNesting) return false;
                params = true;
            } else {
                return false;
            }
            // The key can be joined without escaping because only the names "method" and "params"
            // reach this point. The value is copied raw, with its own escapes intact.
            members += ",\"" + name + "\":";
            members += line.substr(start, reader.index() - start);
        }
        reader.eat();
        reader.finish();
        // The method is required, params may be absent.
        if (!method) return false;
        out.members = std::move(members);
        return true;
    } catch (const json::Failure&) {
        return false;
    }
}

}  // namespace

// Rebuilds the object from the stored member text by adding the braces. A line that was parsed on
// arrival is returned as it is, and member text that does not parse gives null.
json::Value host_line_value(const HostLine& line) {
    if (!line.notification()) return line.value;
    auto value = json::parse("{" + line.members + "}");
    if (!value) return nullptr;
    if (line.run_id) (*value)["runId"] = *line.run_id;
    return std::move(*value);
}

HostWriter::~HostWriter() { close(); }

void HostWriter::close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    // With -1 a second close does nothing and a later write fails, instead of reaching a
    // descriptor number the system has since given to something else.
    fd_ = -1;
}

Result<void> HostWriter::write_text(std::string_view text) {
    // Held for the whole text, so lines from several threads do not mix and close() cannot take
    // the descriptor away in the middle of a write.
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || !process::write_all(fd_, text)) return fail("CODEX_PROCESS_ERROR", "Codex 进程不可用");
    return {};
}

Result<void> host_write_line(HostWriter& writer, const json::Value& value) {
    std::string text = json::to_text(value);
    // The limit applies to the text without its newline, so a text of exactly kHostLineLimit bytes
    // is still sent.
    if (text.size() > kHostLineLimit) return fail("CODEX_COMMAND_INVALID", "Codex 响应过大");
    text += '\n';
    return writer.write_text(text);
}

// Runs until end of output, a read error, an overlong line or invalid UTF-8, and closes `fd`
// itself. The complete lines of one read are delivered as one batch before the next read can
// block; an unfinished line stays in `line` and grows with the next chunk.
void host_output_read(int fd, MessageSlot& slot, std::size_t limit, std::atomic<bool>* alive) {
    std::string line;
    char buffer[kReadBuffer];
    bool reading = true;
    std::vector<HostLine> lines;
    while (reading) {
        deliver(slot, lines);
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            // A line is never held beyond one byte past the limit (a carriage return allowed).
            if (line.size() + piece.size() > limit + 1) {
                reading = false;
                break;
            }
            line.append(piece);
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The earlier check let one extra byte in for a carriage return. If that byte was
            // something else, the line is still limit + 1 long and ends the reading here.
            if (line.size() > limit || !text::valid_utf8(line)) {
                reading = false;
                break;
            }
            HostLine taken;
            if (as_notification(line, taken)) {
                // A line that is not valid JSON is dropped and reading goes on.
                lines.push_back(std::move(taken));
            } else if (auto value = json::parse(line)) {
                taken.value = std::move(*value);
                lines.push_back(std::move(taken));
            }
            line.clear();
        }
    }
    // Lines completed before the end still reach the receiver ahead of the "failed" line below.
    deliver(slot, lines);
    ::close(fd);
    // Cleared before the last message, so a receiver handling "failed" already sees the process as
    // not alive.
    if (alive) alive->store(false);
    std::function<void(std::vector<HostLine>)> last;
    {
        std::lock_guard lock(slot.mutex);
        // The receiver is taken out under the lock but called after it is released, so it may take
        // the lock itself. Emptying the slot also means this receiver gets nothing after "failed".
        last = std::move(slot.send);
        slot.send = nullptr;
    }
    if (last) {
        std::vector<HostLine> failed(1);
        failed[0].value = json::object({{"type", "failed"}, {"error", "Codex 进程已退出"}});
        last(std::move(failed));
    }
}

HostProcess::~HostProcess() {
    // Closing the host's input comes first, so it can see the end of its input before it is
    // signalled.
    if (writer) writer->close();
    // The reaper sweeps on SIGTERM; whatever is left in the group then gets SIGKILL.
    if (child) child->stop(kStopGrace);
}

// Returns the pid to pass to host_turn_leftovers_wait, or 0 when there is no reaper, the output
// has ended or the signal could not be sent; the wait returns at once on 0.
pid_t host_turn_leftovers_end(HostProcess& host) {
    if (!host.keeper || !host.child || !host.alive->load()) return 0;
    const pid_t keeper = host.child->pid();
    return ::kill(keeper, SIGUSR1) == 0 ? keeper : 0;
}

void host_turn_leftovers_wait(pid_t keeper, std::chrono::milliseconds limit) {
    if (keeper <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string children = "/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children";
    for (;;) {
        std::ifstream in(children);
        if (!in) return;
        std::size_t count = 0;
        long pid = 0;
        while (in >> pid) ++count;
        // One child may remain, because the reaper was started with the host's command as its own.
        // Three pids in the list mean another look after 10 ms; one pid ends the wait, as does the
        // deadline.
        if (count <= 1 || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::filesystem::path> codex_reaper_locate(const std::filesystem::path& resource_dir) {
    std::error_code ec;
    // The resource folder wins over the program's own folder. If the link cannot be read, its path
    // is empty and is skipped.
    for (const auto& folder : {resource_dir, std::filesystem::read_symlink("/proc/self/exe", ec).parent_path()}) {
        if (folder.empty()) continue;
        const auto candidate = folder / "tellan-codex-reaper";
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> host_path_variable(const std::filesystem::path& node, bool isolated, const char* own_path) {
    std::vector<std::string> folders;
    if (node.has_parent_path()) folders.push_back(node.parent_path().string());
    if (isolated) {
        folders.emplace_back("/usr/bin");
        folders.emplace_back("/bin");
    } else if (own_path) {
        std::string_view rest(own_path);
        while (true) {
            const auto colon = rest.find(':');
            folders.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string joined;
    for (const auto& folder : folders) {
        // PATH has no way to escape a colon. Only the folder of `node` can contain one, since the
        // others are fixed or were split at colons. With node at /opt/n/bin/node and `isolated`
        // set, the result is /opt/n/bin:/usr/bin:/bin.
        if (folder.find(':') != std::string::npos) return std::nullopt;
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    return joined;
}

namespace {

// Whether `program` can be run: a path, or a name found in PATH.
bool runnable(const std::filesystem::path& program, const std::string& path) {
    if (program.string().find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string folder(rest.substr(0, colon));
        if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// The window tests' tool deadline in milliseconds; 0: the host's own.
std::atomic<std::int64_t> test_tool_deadline{0};

}  // namespace

void use_test_tool_deadline(std::chrono::milliseconds deadline) {
    std::int64_t unset = 0;
    // The first call wins, since the exchange succeeds only from 0. A deadline of 0 or less is
    // stored as 1, because 0 means unset.
    test_tool_deadline.compare_exchange_strong(unset, std::max<std::int64_t>(1, deadline.count()));
}

json::Value host_tool_deadline_option() {
    const auto deadline = test_tool_deadline.load();
    return deadline > 0 ? json::Value(deadline) : json::Value();
}

Result<std::unique_ptr<HostProcess>> host_process_start(const HostStart& start) {
    process::Launch launch;
    launch.argv = {start.node.string(), start.script.string()};
    // The host's preload, beside it, starts Codex as soon as the run is described (codex-start.mjs).
    std::error_code ec;
    // The ./ in the import is resolved against the working directory, which is start.folder, so
    // the option is added only when the script lies there too.
    if (start.script.parent_path() == start.folder && std::filesystem::is_regular_file(start.folder / kStartModule, ec))
        launch.argv.insert(launch.argv.begin() + 1, std::string("--import=./") + kStartModule);
    // Goes in front last, giving reaper, node, the import option, then the script.
    if (!start.reaper.empty()) launch.argv.insert(launch.argv.begin(), start.reaper.string());
    launch.keep_env.assign(std::begin(kKeptNames), std::end(kKeptNames));
    const auto path = host_path_variable(start.node, start.isolated, std::getenv("PATH"));
    if (path) launch.env.emplace_back("PATH", *path);
    launch.env.emplace_back("LANG", kHostLocale);
    if (auto folder = runtime_folder()) launch.env.emplace_back("XDG_RUNTIME_DIR", std::move(*folder));
    // With a reaper in front, a successful start says only that the reaper ran. A missing node is
    // therefore looked for beforehand.
    if (!start.reaper.empty() && !runnable(start.node, path.value_or(std::string())))
        return fail("CODEX_NODE_UNAVAILABLE", std::string("无法启动配套 Codex 运行环境：") + std::strerror(ENOENT));
    launch.directory = start.folder;
    launch.in = process::Stream::Pipe;
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Null;
    launch.die_with_owner = true;
    launch.new_session = true;
    // With die_with_owner the base helper forks from its own long-lived thread.
    std::optional<std::expected<process::Child, process::Child::StartFailure>> child =
        process::Child::start_with_code(launch);
    if (!*child) {
        const std::string text =
            (*child).error().os_code ? std::strerror((*child).error().os_code) : (*child).error().message;
        return fail("CODEX_NODE_UNAVAILABLE", "无法启动配套 Codex 运行环境：" + text);
    }
    auto host = std::make_unique<HostProcess>();
    host->owner = start.owner;
    host->fingerprint = start.fingerprint;
    process::Child& started = **child;
    // The writer and the reading thread get descriptors of their own, apart from those of the
    // Child. Closing the original input leaves the writer's copy, so HostWriter::close ends the
    // host's input.
    const int in = ::fcntl(started.in(), F_DUPFD_CLOEXEC, 0);
    const int out = ::fcntl(started.out(), F_DUPFD_CLOEXEC, 0);
    started.close_in();
    host->writer = std::make_shared<HostWriter>(in);
    host->slot = std::make_shared<MessageSlot>();
    host->alive = std::make_shared<std::atomic<bool>>(true);
    host->child.emplace(std::move(started));
    host->keeper = !start.reaper.empty();
    // The thread shares the slot and the alive flag and holds no pointer to the HostProcess, so it
    // may outlast it.
    std::thread([out, slot = host->slot, alive = host->alive] {
        host_output_read(out, *slot, kHostLineLimit, alive.get());
    }).detach();
    return host;
}

}  // namespace tellan::codex_runtime
