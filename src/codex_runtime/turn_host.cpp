/*
 * Ends a turn's hold on its host and on its receipt, largely through destructors, so that an early
 * return is covered as well. The host pool is touched only under its mutex, and an entry counts as
 * this turn's only while its writer is the very object the turn holds, since the key may by then
 * name a newer host.
 */
#include "codex_runtime/turn_host.hpp"

#include "codex_runtime/execution_review.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/turn_parts.hpp"
#include "execution_receipts/receipt_store.hpp"

namespace tellan::codex_runtime {
namespace {

// How long a turn's end waits for the keeper to end what the turn left behind.
constexpr auto kLeftoversWait = std::chrono::seconds(2);

}  // namespace

// A failed result gives false, so a caller that also drops the host on failure must test for that
// itself.
bool interrupted_outcome(const Result<json::Value>& result) {
    const std::string* status = result ? text_member(*result, "status") : nullptr;
    return status && *status == "interrupted";
}

void end_host_turn(CodexState& codex, const std::string& key, const std::shared_ptr<HostWriter>& writer, bool drop) {
    if (drop) (void)host_write_line(*writer, program_line<"interrupt">({}));
    pid_t keeper = 0;
    std::unique_ptr<HostProcess> stopped;
    {
        std::lock_guard lock(codex.hosts->mutex);
        if (auto it = codex.hosts->hosts.find(key); it != codex.hosts->hosts.end() && it->second->writer == writer) {
            if (drop) {
                // Moved out so that the host is destroyed when the function returns; erasing it in
                // place would run its destructor with the pool locked.
                stopped = std::move(it->second);
                codex.hosts->hosts.erase(it);
            } else {
                keeper = host_turn_leftovers_end(*it->second);
            }
        }
    }
    // Waits outside the lock, so other turns can use the pool meanwhile. After a drop, or when the
    // entry is no longer this turn's, keeper is still 0.
    host_turn_leftovers_wait(keeper, kLeftoversWait);
}

EarlyHost::~EarlyHost() {
    // The host goes before its home: members are destroyed only after this body, so without the
    // reset the folder would be removed under a live host.
    host.reset();
    std::error_code ec;
    if (!made_home.empty()) std::filesystem::remove_all(made_home, ec);
}

ReceiptRun::~ReceiptRun() {
    if (armed_) (void)execution_receipts::receipt_run_finish(store_, owner_, run_, "failed");
}

Result<void> ReceiptRun::finish(const std::string& status, const std::vector<std::chrono::milliseconds>& waits) {
    // Disarmed before the write, so when all the tries fail the destructor does not write "failed"
    // over the turn's own ending.
    armed_ = false;
    return write_retried([&] { return execution_receipts::receipt_run_finish(store_, owner_, run_, status); }, waits);
}

HostUse::~HostUse() {
    std::lock_guard lock(codex_.hosts->mutex);
    // The entry may already be gone, since end_host_turn erases a dropped host.
    if (auto it = codex_.hosts->hosts.find(key_); it != codex_.hosts->hosts.end() && it->second->writer == writer_) {
        it->second->in_use = false;
        it->second->last_used = std::chrono::steady_clock::now();
    }
}

}  // namespace tellan::codex_runtime
