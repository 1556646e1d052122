// Running another program and reading what it prints.
#include "platform/Platform.h"

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kx::platform {

namespace {

// The child gets the pipe's write end as standard output and /dev/null as standard input; its
// standard error is inherited. Returns -1 when the spawn fails. Both pipe ends stay the caller's
// to close.
pid_t SpawnWithPipe(const std::vector<std::string>& argv, int writeEnd, int readEnd) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    // The actions run in the child in the order they are added, so the dup2 has to come before the
    // close of the descriptor it copies.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
    posix_spawn_file_actions_addclose(&actions, readEnd);
    posix_spawn_file_actions_addclose(&actions, writeEnd);
    std::vector<char*> args;
    // The pointers borrow argv's strings, so argv must outlive the spawn call; the array ends with
    // the null pointer that exec expects.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

void ReadAll(int fd, std::string& output) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) return;
    }
}

}  // namespace

bool RunProgramReadingOutput(const std::vector<std::string>& argv, std::string& output, int& exitStatus) {
    output.clear();
    exitStatus = -1;
    if (argv.empty()) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // The parent closes its write end straight after the spawn: while a copy stays open, read
    // never reports end of file and ReadAll would wait for ever.
    const pid_t pid = SpawnWithPipe(argv, fds[1], fds[0]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    // Reading comes before waitpid, since a child that fills the pipe blocks until somebody reads
    // and would never exit.
    ReadAll(fds[0], output);
    ::close(fds[0]);
    // A child that exits with 3 gives 3; one killed by signal 9 gives 128 + 9 = 137.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 127 with nothing printed is how a child whose program could not be executed ends.
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A program that prints something and then exits with 127 still counts as run.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 127 && output.empty());
}

}  // namespace kx::platform
