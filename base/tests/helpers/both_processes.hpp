// Runs one piece of work in this process and in a forked child at the same moment.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace tellan::testing {

struct BothProcesses {
    bool parent = false;   // the parent's work held
    int child_exit = -1;   // the child's exit code, -1 when it did not exit normally
};

// `work("child-")` in a child of fork() and `work("parent-")` here, released together. The
// child leaves by exit(), so its exit handlers close what it opened itself.
inline BothProcesses run_in_both_processes(const std::function<bool(const std::string&)>& work) {
    BothProcesses result;
    int go[2];
    if (pipe(go) != 0) return result;
    const pid_t child = fork();
    if (child < 0) return result;
    if (child == 0) {
        close(go[1]);
        char byte;
        (void)!read(go[0], &byte, 1);
        std::exit(work("child-") ? 0 : 1);
    }
    close(go[0]);
    (void)!write(go[1], "x", 1);
    result.parent = work("parent-");
    close(go[1]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) result.child_exit = WEXITSTATUS(status);
    return result;
}

}  // namespace tellan::testing
