// Running a runtime script with a deadline and the caller's flags.
#include "export_crs/script_run.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tellan::export_crs {

ScriptRun run_script(process::Launch launch, const std::string& request, const ScriptWatch& watch) {
    ScriptRun run;
    launch.in = process::Stream::Pipe;
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Null;
    launch.die_with_owner = true;
    auto child = process::Child::start(launch);
    if (!child) {
        run.end = ScriptRun::End::start_failed;
        return run;
    }
    // A script that ends without reading all its input (EPIPE, never SIGPIPE) is judged by what
    // it wrote and how it ended.
    if (!process::write_all(child->in(), request) && errno != EPIPE) {
        run.end = ScriptRun::End::write_failed;
        child->kill();
        return run;
    }
    // Signals end of input; a script that reads until EOF would otherwise wait until the deadline.
    child->close_in();

    const auto start = std::chrono::steady_clock::now();
    std::array<char, 16384> buffer;
    // Its destructor runs on each return below while buffer still exists, as locals are destroyed
    // in reverse order. OPENSSL_cleanse is used because a plain memset of a dying buffer may be
    // optimised away.
    struct Zeroed {
        std::array<char, 16384>& buffer;
        bool secret;
        ~Zeroed() {
            if (secret) OPENSSL_cleanse(buffer.data(), buffer.size());
        }
    } zeroed{buffer, watch.secret_output};
    // Room for the whole cap up front, so no append has to move the string and leave a copy in
    // freed memory.
    if (watch.secret_output) run.out.reserve(watch.output_cap);
    bool out_open = true;
    for (;;) {
        // Tested before pause, so a caller that set both flags gets cancelled.
        if (watch.cancel && watch.cancel->load()) {
            run.end = ScriptRun::End::cancelled;
            child->kill();
            return run;
        }
        if (watch.pause && watch.pause->load()) {
            run.end = ScriptRun::End::paused;
            child->kill();
            return run;
        }
        // After EOF poll() would report the closed pipe at once and the loop would spin; waiting
        // for the exit takes over as the delay between looks at the flags.
        if (!out_open) {
            if (auto exit = child->wait_for(watch.poll)) {
                run.exit = *exit;
                return run;
            }
        } else {
            pollfd fd{child->out(), POLLIN, 0};
            // The timeout brings control back to the flags and the deadline while the script is
            // silent; an interrupted call is simply another pass.
            int ready = ::poll(&fd, 1, static_cast<int>(watch.poll.count()));
            if (ready < 0 && errno != EINTR) {
                run.end = ScriptRun::End::collect_failed;
                child->kill();
                return run;
            }
            if (ready > 0) {
                ssize_t n = ::read(child->out(), buffer.data(), buffer.size());
                if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    run.end = ScriptRun::End::collect_failed;
                    child->kill();
                    return run;
                }
                if (n == 0) out_open = false;
                if (n > 0) {
                    // Past the cap the output is drained but not kept.
                    std::size_t keep = static_cast<std::size_t>(n);
                    // With a cap of 65,536, 65,000 bytes held and 1,000 read, 536 are kept.
                    // Reading on past the cap keeps the script from blocking on a full pipe.
                    if (watch.output_cap && run.out.size() + keep > watch.output_cap) {
                        run.over_cap = true;
                        keep = run.out.size() < watch.output_cap ? watch.output_cap - run.out.size() : 0;
                    }
                    run.out.append(buffer.data(), keep);
                }
            }
        }
        if (std::chrono::steady_clock::now() - start > watch.deadline) {
            run.end = ScriptRun::End::timed_out;
            child->kill();
            return run;
        }
    }
}

}  // namespace tellan::export_crs
