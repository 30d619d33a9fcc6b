// Support for the end-to-end tests: runs the program under test as the only
// child of a fake process 1 in a fresh PID namespace, and provides the
// loopback services it watches.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for an emulated or instrumented program to start; a test that
// works never waits for it.
constexpr milliseconds kPatience{20000};

// How to start one run.
struct Launch {
    Launch(std::vector<std::string> arguments = {}) : args(std::move(arguments)) {}

    std::vector<std::string> args;      // after argument 0
    std::optional<std::string> program; // instead of the program under test
    std::optional<std::string> argv0;
    bool no_argv = false;
    std::optional<unsigned> user;
    std::optional<unsigned> nofile;
    bool refuse_socket = false;                             // every socket call fails with EMFILE
    std::vector<std::pair<std::string, std::string>> binds; // file over path
    std::string netns;                                      // a network namespace to join
    // Run from a chroot into a folder below a shared tmpfs (tests/chroot-run),
    // in a mount namespace of the run's own.
    bool from_chroot = false;
};

// What a finished run left behind.
struct Outcome {
    bool finished = false; // false: still running at the deadline and killed
    int exit_status = -1;  // -1 when it ended by a signal
    int signal = 0;
    std::string out, err;
    std::vector<long> sigterm_from; // sender of each SIGTERM that reached process 1
    std::vector<long long> sigterm_ns;
    // The signal of each kill call made at process 1, arrived or not: two
    // SIGTERMs sent at once arrive as one.
    std::vector<int> kills_of_process1;
    std::string events; // everything the fake process 1 reported
    // Each kill call aimed at anything but process 1 or the caller itself,
    // as "kill(PID, SIGNAL)": its process group, every process, another.
    // fake-init refused them all.
    std::vector<std::string> other_kills;
    // The TCP sockets the caller held at each kill call made at process 1,
    // as fake-init counted them ("?": unreadable).
    std::vector<std::string> tcp_at_kills;
    // For a run from a chroot: the mounts it left in the mount namespace
    // around the chroot, as tests/chroot-run counted them; empty if it did not.
    std::string outer_mounts;
    // The program started with no arguments at all: fake-init read count 0
    // and a null argument 0 back from its stack before letting it run.
    bool argv_emptied = false;
    // Why the program could not be traced to empty its vector, if it could not.
    std::string untraceable;
    // What the launcher wrote to its log, where the launcher names one as
    // {log}, less what a clean run of valgrind writes there.
    std::string launcher_complaints;

    bool process1_signalled() const {
        return !sigterm_from.empty();
    }
};

// Everything about a run, for the message of a failed test.
std::string describe(const Outcome &outcome);

// Whether a skip is a failure: under CI=true every case must run.
bool skips_fail();

std::string program();
std::vector<std::string> launcher();
std::string describe_launcher();
bool program_is_static();
// Whether argument 0 can be chosen through the launcher in use.
bool argv0_supported();
// Empty when the program can be given an empty argument vector here;
// otherwise why not.
std::string empty_argv_unavailable();
// Empty when runs can be made here; otherwise why not.
std::string namespaces_unavailable();
// Whether "/" is a mount point here, as it is but in a chroot into a folder.
bool root_is_mount_point();
// Whether this user ID exists in the user namespace the tests run in.
bool user_id_mapped(unsigned id);

class Session {
  public:
    // A probe runs "true" instead of the program, to see whether namespaces
    // can be made.
    explicit Session(const Launch &launch, bool probe = false);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    // Waits up to the deadline for the program to end; kills it otherwise.
    Outcome finish(milliseconds patience = kPatience);
    // True if the program is still running after waiting this long.
    bool still_running_after(milliseconds wait);
    bool sigterm_seen();
    // Host process ID of the program under test, or -1 if not found.
    pid_t program_pid();

  private:
    void pump(int timeout_ms);
    void parse_events();

    pid_t pid_ = -1; // the outer fake-init process
    std::string folder_, log_;
    int out_ = -1, err_ = -1, events_ = -1;
    bool done_ = false;
    std::string event_buf_;
    Outcome outcome_;
};

Outcome run_to_end(const Launch &launch, milliseconds patience = kPatience);

// Writes down how long after a watched connection's end process 1 had its
// SIGTERM, for the current test and build, where CONN_WATCHDOG_MEASURED
// names a folder: a line of reaction.tsv there.
void record_reaction(double seconds);

class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    Connection(Connection &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Connection &operator=(Connection &&) = delete;
    ~Connection();

    bool valid() const {
        return fd_ >= 0;
    }
    int fd() const {
        return fd_;
    }
    // Sends this many bytes of a repeating pattern; false on a send error.
    bool send_bytes(std::uint64_t count);
    void close_now();
    void reset();          // close with an RST instead of a FIN
    void shutdown_write(); // FIN, while still reading
    // Reads until the peer closes; returns the bytes received, or nullopt if
    // the peer did not close in time.
    std::optional<std::uint64_t> drain(milliseconds patience = kPatience);

  private:
    int fd_;
};

// A TCP socket bound to a loopback address (IPv4, or IPv6 if it has a colon)
// and an ephemeral port. Unless it listens, it only keeps the port taken, so
// connecting to it is refused.
class Listener {
  public:
    explicit Listener(const char *address = "127.0.0.1", bool listening = true,
                      std::uint16_t port = 0);
    Listener(const Listener &) = delete;
    ~Listener();
    std::uint16_t port() const {
        return port_;
    }
    std::string port_text() const {
        return std::to_string(port_);
    }
    // The next connection, or an invalid one if none arrives in time.
    Connection accept(milliseconds patience = kPatience);
    bool has_pending_connection(milliseconds wait);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A temporary file that is removed when it goes.
class TempFile {
  public:
    explicit TempFile(const std::string &content);
    ~TempFile();
    const std::string &path() const {
        return path_;
    }

  private:
    std::string path_;
};

// A network namespace of its own whose only interface is loopback, so that
// no address but a loopback one can be reached from it. Needs root.
class PrivateNetwork {
  public:
    PrivateNetwork();
    PrivateNetwork(const PrivateNetwork &) = delete;
    ~PrivateNetwork();
    bool ok() const {
        return fd_ >= 0;
    }
    // For Launch::netns.
    std::string path() const;
    // Runs f on a thread inside the namespace: sockets it makes belong there.
    void inside(const std::function<void()> &f) const;
    // Takes the loopback interface down or up again.
    bool set_loopback(bool up) const;

  private:
    int fd_ = -1;
};

// Counts the TCP connection attempts (SYN without ACK) to one port that
// cross a private network's loopback from its making on, as the packets
// themselves, so that no quick retry can hide. Needs root.
class SynCounter {
  public:
    SynCounter(const PrivateNetwork &net, std::uint16_t port);
    SynCounter(const SynCounter &) = delete;
    ~SynCounter();
    bool ok() const {
        return fd_ >= 0;
    }
    // Every attempt seen so far.
    int count();

  private:
    int fd_ = -1;
    std::uint16_t port_;
    int seen_ = 0;
};

// The options of the TCP socket a process holds, each as "NAME VALUE" (and
// its file status flags), read from a copy of its descriptor: what the
// program itself set is there, whatever set it. Empty if it holds none, or
// the copy could not be made (why, in *why).
std::vector<std::string> tcp_socket_options_of(pid_t pid, std::string *why = nullptr);
// The same, of a descriptor of this process's own.
std::vector<std::string> tcp_socket_options(int fd);
// Bytes waiting to be read on that process's TCP socket, or -1.
int unread_bytes_of(pid_t pid);

// A name server on a loopback address of its own that answers every question
// with "no such name", on a thread of its own. Needs root for port 53.
class NoSuchNameServer {
  public:
    NoSuchNameServer();
    ~NoSuchNameServer();
    bool ok() const {
        return fd_ >= 0;
    }
    // Port 53 is not ours to take here: root in a user namespace of its own,
    // as in a rootless container, is not root for the ports of the host's.
    bool not_permitted() const {
        return bind_error_ == EACCES;
    }
    const std::string &address() const {
        return address_;
    }
    int questions() const {
        return questions_.load();
    }

  private:
    int fd_ = -1;
    int bind_error_ = 0;
    int stop_[2] = {-1, -1};
    std::string address_;
    std::thread thread_;
    std::atomic<int> questions_{0};
};

} // namespace harness
