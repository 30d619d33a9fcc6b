// container-engines: starts and stops the engines of the container tests, as
// the set-up and clean-up steps of a CTest run.
//
//   container-engines start STATE WATCHDOG SERVICE WORKER
//   container-engines stop STATE
//
// start makes a private home for podman and dockerd, starts them, imports the
// test image built from the three programs, and records it all in STATE. The
// engines then live until stop, or until the process that ran start (CTest)
// ends, whichever comes first. stop tears them down, removes what earlier
// runs that died left behind, prints the table of measured times, and fails
// if anything at all is left.
//
// Where an engine cannot run, start says why and succeeds, and the tests
// that need it are skipped; with CI=true in the environment that is a failure.

#include "engines.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool under_ci() {
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

int start(const std::string &state, const engines::Programs &programs) {
    const double began = engines::now();
    engines::Home home = engines::start(state, programs, getppid());
    for (const std::string &line : home.swept)
        std::fputs(line.c_str(), stdout);
    bool all = home.why.empty() && home.podman.empty() && home.docker.empty();
    if (!home.why.empty())
        std::printf("No engine can run here: %s\n", home.why.c_str());
    else {
        std::printf("Engines' home: %s (keeper %d, process 1 of their namespace %d)\n",
                    home.folder.c_str(), static_cast<int>(home.keeper),
                    static_cast<int>(home.pid1));
        std::printf("podman: %s\n", home.podman.empty() ? "ready" : home.podman.c_str());
        std::printf("docker: %s\n", home.docker.empty() ? "ready" : home.docker.c_str());
    }
    std::printf("Started in %.1f s\n", engines::now() - began);
    if (!all && under_ci()) {
        std::printf("CI=true: the container tests must run, so this is a failure\n");
        return 1;
    }
    return 0;
}

int stop(const std::string &state) {
    const double began = engines::now();
    std::string log;
    auto left = engines::stop(state, log);
    std::fputs(log.c_str(), stdout);
    std::string table = engines::timing_table(state + ".timings");
    if (!table.empty())
        std::printf("\n%s\n", table.c_str());
    std::printf("Stopped and checked in %.1f s\n", engines::now() - began);
    if (left.empty()) {
        std::printf("Nothing is left: no process, mount, cgroup, folder or host file\n");
        return 0;
    }
    for (const std::string &item : left)
        std::printf("LEFT BEHIND: %s\n", item.c_str());
    return 1;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc == 6 && std::strcmp(argv[1], "start") == 0)
        return start(argv[2], {argv[3], argv[4], argv[5]});
    if (argc == 3 && std::strcmp(argv[1], "stop") == 0)
        return stop(argv[2]);
    std::fputs("Usage: container-engines start STATE WATCHDOG SERVICE WORKER\n"
               "       container-engines stop STATE\n",
               stderr);
    return 2;
}
