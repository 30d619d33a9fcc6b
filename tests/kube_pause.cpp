// kube-pause: the sandbox process of the Kubernetes tests' Pods.
//
//   kube-pause
//
// Holds the Pod's namespaces open and does nothing else, as the kubelet's
// usual pause image does: it reaps every child that ends (with
// shareProcessNamespace it is process 1 of the whole Pod, so orphans of the
// other containers come to it) and exits 0 on SIGINT or SIGTERM. Static, so
// that it runs in an image that holds nothing else.
//
// Standard error gets one line when it stops:
//   pause: shutting down on signal S

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

void say(const std::string &words) {
    std::string line = "pause: " + words + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

} // namespace

int main(int argc, char *[]) {
    if (argc > 1) {
        std::fputs("Usage: kube-pause\n", stderr);
        return 2;
    }

    // Blocked and collected with sigwaitinfo: as process 1 the kernel would
    // drop SIGTERM and SIGINT while their action is the default one.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGCHLD, SIGINT, SIGTERM})
        sigaddset(&signals, s);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) < 0) {
        std::perror("pause: sigprocmask");
        return 1;
    }

    for (;;) {
        const int sig = sigwaitinfo(&signals, nullptr);
        if (sig < 0) {
            if (errno == EINTR)
                continue;
            std::perror("pause: sigwaitinfo");
            return 1;
        }
        if (sig != SIGCHLD) {
            say("shutting down on signal " + std::to_string(sig));
            return 0;
        }
        // One SIGCHLD may stand for several children that ended.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}
