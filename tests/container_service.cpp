// container-service: the watched service of the container tests.
//
//   container-service PORT [DELAY_MS]
//
// Listens on 127.0.0.1:PORT, after DELAY_MS milliseconds if given (a service
// that is slow to start), accepts every connection and keeps it open, reading
// and discarding what arrives. On SIGUSR1 it closes every connection, on
// SIGUSR2 it resets them (SO_LINGER 0), and it goes on listening either way,
// so that a restarted client can connect again. SIGTERM, SIGINT and SIGHUP
// end it with status 0, which closes what is open. It handles all of them
// itself, so it works as process 1 of a container too.
//
// Standard output gets one line per event, written whole:
//   service: listening on 127.0.0.1:PORT
//   service: accepted connection N
//   service: connection N ended by the peer
//   service: closed K connections | reset K connections
//   service: stopping on signal S

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(const std::string &words) {
    std::string line = "service: " + words + "\n";
    ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

[[noreturn]] void die(const std::string &what) {
    say(what + ": " + std::strerror(errno));
    std::exit(1);
}

struct Peer {
    int fd;
    long number;
};

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) {
        std::fputs("Usage: container-service PORT [DELAY_MS]\n", stderr);
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    const long delay_ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (port < 1 || port > 65535 || delay_ms < 0) {
        std::fputs("container-service: bad port or delay\n", stderr);
        return 2;
    }

    // Signals arrive as events in the loop, so that none is lost between
    // two polls and none interrupts a half-written line.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (sigfd < 0)
        die("signalfd");
    signal(SIGPIPE, SIG_IGN);

    int listener = -1;
    std::vector<Peer> peers;
    long accepted = 0;
    const auto listen_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    bool waiting = delay_ms > 0;

    for (;;) {
        if (!waiting && listener < 0) {
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (listener < 0)
                die("socket");
            int one = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
                die("bind");
            if (listen(listener, 16) < 0)
                die("listen");
            say("listening on 127.0.0.1:" + std::to_string(port));
        }

        std::vector<pollfd> fds;
        fds.push_back({sigfd, POLLIN, 0});
        if (listener >= 0)
            fds.push_back({listener, POLLIN, 0});
        const std::size_t first_peer = fds.size();
        for (const Peer &p : peers)
            fds.push_back({p.fd, POLLIN, 0});

        int timeout = -1;
        if (waiting) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                listen_at - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            die("poll");
        if (n <= 0) {
            waiting = waiting && std::chrono::steady_clock::now() < listen_at;
            continue;
        }

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(sigfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                die("read signal");
            const int sig = static_cast<int>(info.ssi_signo);
            if (sig == SIGUSR1 || sig == SIGUSR2) {
                for (const Peer &p : peers) {
                    if (sig == SIGUSR2) {
                        // Linger zero: close sends a reset instead of a FIN.
                        linger off{1, 0};
                        setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                    }
                    close(p.fd);
                }
                say(std::string(sig == SIGUSR1 ? "closed " : "reset ") +
                    std::to_string(peers.size()) + " connections");
                peers.clear();
                continue;
            }
            say("stopping on signal " + std::to_string(sig));
            return 0;
        }

        if (listener >= 0 && (fds[1].revents & POLLIN)) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                peers.push_back({fd, ++accepted});
                say("accepted connection " + std::to_string(accepted));
            }
        }

        // Walk backwards so that erasing keeps the indexes of the rest.
        for (std::size_t i = fds.size(); i-- > first_peer;) {
            if (!fds[i].revents)
                continue;
            char buffer[4096];
            if (read(fds[i].fd, buffer, sizeof buffer) > 0)
                continue;
            Peer &p = peers[i - first_peer];
            say("connection " + std::to_string(p.number) + " ended by the peer");
            close(p.fd);
            peers.erase(peers.begin() + static_cast<long>(i - first_peer));
        }
    }
}
