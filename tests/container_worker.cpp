// container-worker: the application of the container tests, a main process
// that handles SIGTERM itself and so can be process 1 of a container.
//
//   worker [--serve] [--start-ms N] [--grace-ms N] [--status N]
//
// Waits for SIGTERM and then exits with status 143 (or N), as a program
// stopped by SIGTERM would. With a start time it takes that long before it
// handles SIGTERM at all, as a program that is slow to start does. With a
// grace time it takes that long to wind down, as real programs do, and a
// second SIGTERM in that time makes it stop at once: that is what a second
// signal means to many programs. --serve is accepted and ignored, so that
// examples can name a real-looking command.
//
// Standard output gets one line per event, written whole:
//   worker: started as process P
//   worker: SIGTERM number K from process S
//   worker: stopping with status N

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const std::string &words) {
    std::string line = "worker: " + words + "\n";
    ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

} // namespace

int main(int argc, char *argv[]) {
    long start_ms = 0, grace_ms = 0;
    int status = 143;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--start-ms") == 0 && i + 1 < argc)
            start_ms = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--grace-ms") == 0 && i + 1 < argc)
            grace_ms = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--status") == 0 && i + 1 < argc)
            status = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--serve") != 0) {
            std::fputs("Usage: worker [--serve] [--start-ms N] [--grace-ms N] [--status N]\n",
                       stderr);
            return 2;
        }
    }

    // Until here, as process 1, it would not even see a SIGTERM.
    if (start_ms > 0)
        poll(nullptr, 0, static_cast<int>(start_ms));

    // A handler of any kind is what makes process 1 receive the signal at
    // all; a signalfd also tells who sent it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    const int fd = signalfd(-1, &term, SFD_CLOEXEC);
    if (fd < 0) {
        std::perror("worker: signalfd");
        return 1;
    }
    say("started as process " + std::to_string(getpid()));

    int received = 0;
    auto deadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        int timeout = -1;
        if (received > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            timeout = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout) <= 0)
            continue;
        signalfd_siginfo info{};
        if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        ++received;
        say("SIGTERM number " + std::to_string(received) + " from process " +
            std::to_string(info.ssi_pid));
        if (received == 1)
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
        else
            break;
    }
    say("stopping with status " + std::to_string(status));
    return status;
}
