// Support for the container tests: podman and the Docker engine started with
// private state in a temporary folder, commands run against them with a
// deadline, and a teardown that leaves nothing behind on any path.
//
// Both engines run inside namespaces of their own that a keeper process
// holds: a PID namespace, so that every process the engines start (daemons,
// shims, conmon, containers) dies with it, even when everything is killed;
// and a mount namespace with private /run, /var/lib, /var/tmp, /dev/shm,
// /etc/containers, /etc/docker and /etc/cni, so that no mount the engines
// make and no file they write to a fixed path reaches the host. What is left
// to remove by hand is the folder and the cgroups the engines made.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace engines {

using Seconds = double;

double now(); // CLOCK_MONOTONIC, in seconds

struct Result {
    int status = -1; // exit status; -1 if ended by a signal or never started
    bool timed_out = false;
    std::string out, err;
    Seconds seconds = 0;

    bool ok() const {
        return status == 0 && !timed_out;
    }
    std::string describe() const;
};

// A child process with its output captured, in a process group of its own
// that is killed at its deadline and no later than the destructor.
class Process {
  public:
    Process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
            const std::string &cwd = "");
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    // Waits up to the deadline, then kills what is left of the group.
    Result finish(Seconds patience);
    // True once the process has ended (does not wait).
    bool ended();

  private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    double started_ = 0;
    bool reaped_ = false;
    Result result_;
};

Result run(const std::vector<std::string> &argv, Seconds patience,
           const std::vector<std::string> &env = {}, const std::string &cwd = "");

// The programs that go into the test image.
struct Programs {
    std::string watchdog, service, worker;
};

// One run's engines, as start() records them in a state file.
struct Home {
    std::string folder; // empty when nothing was started
    pid_t keeper = -1;  // the keeper, in the host's PID namespace
    unsigned long long keeper_start = 0;
    pid_t pid1 = -1; // process 1 of the engines' PID namespace
    unsigned long long pid1_start = 0;
    std::string mount_ns;           // its mount namespace, as /proc names it
    std::string podman, docker;     // empty when usable, otherwise why not
    std::string why;                // why nothing could be started at all
    std::vector<std::string> swept; // what earlier runs that died had left (not saved)

    static Home load(const std::string &state_file);
    void save(const std::string &state_file) const;

    // The environment that every engine command gets.
    std::vector<std::string> environment() const;
    // Runs argv inside the engines' namespaces, killed at the deadline.
    Result run(const std::vector<std::string> &argv, Seconds patience,
               const std::string &cwd = "") const;
    // The same, started in the background.
    std::vector<std::string> command(const std::vector<std::string> &argv, Seconds patience,
                                     const std::string &cwd = "") const;
    // Host process ID of the process the engines see as ns_pid, or -1.
    pid_t host_pid(pid_t ns_pid) const;
    bool alive() const;
};

// The name of the test image, in both engines.
extern const char *const kImage;

// Starts both engines and imports the test image into each. The keeper
// tears everything down by itself if the process `watched` ends first (the
// CTest run that started it, killed, or a test program run by hand).
Home start(const std::string &state_file, const Programs &programs, pid_t watched);

// Stops what start() recorded, then removes what earlier runs that died
// left behind. Returns what is still left afterwards (empty: nothing).
std::vector<std::string> stop(const std::string &state_file, std::string &log);

// Leftovers of runs whose keeper is gone; removes them and says what it did.
std::vector<std::string> sweep();

// Times from a service's end to the end of the watching container, one line
// per run, and the table of their medians that the suite prints.
void record_timing(const std::string &file, const std::string &engine, const std::string &scenario,
                   Seconds process1, Seconds engine_wait);
std::string timing_table(const std::string &file);

// Files the engines might leave on the host, in the folders they use by
// default, for a before-and-after comparison.
std::set<std::string> host_footprint();

} // namespace engines
