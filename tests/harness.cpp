/*
 * Starts a program in a fresh PID namespace through a fake-init helper, behind an optional
 * launcher named in the environment, and gathers what happened into an Outcome. A Session forks
 * the helper with pipes for stdout, stderr and events; pump() moves bytes out of the pipes,
 * parse_events() turns whole event lines into fields, and finish() collects the rest and reaps the
 * child, so it comes last. The remaining types supply the network side of a test: TCP peers,
 * private network namespaces, a SYN counter, a look at another process's sockets and a small DNS
 * server.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace harness {

namespace {

// The fallback stands in only for an unset variable. One that is set but empty comes back as an
// empty string.
std::string env_or(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value ? value : fallback;
}

// Reads errno, so it must be called before anything else can overwrite the failed call's error.
[[noreturn]] void die(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". The cast cuts fractions
// off, so the last part of a millisecond already counts as expired.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool launcher_is_qemu() {
    auto words = launcher();
    if (words.empty())
        return false;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole word. Both
    // "/usr/bin/qemu-aarch64" and "qemu-aarch64" end up as "qemu-aarch64".
    std::string name = words[0].substr(words[0].rfind('/') + 1);
    return name.rfind("qemu-", 0) == 0;
}

// The kernel lists here the children that the process's main thread started. A process that is
// gone has no such file, and the result is then empty.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> result;
    long child;
    while (in >> child)
        result.push_back(static_cast<pid_t>(child));
    return result;
}

// A clean run under valgrind -q logs only its list of open descriptors, in
// which the log itself appears as inherited. Anything else is a complaint.
std::string complaints(const std::string &log, const std::string &log_path) {
    std::istringstream lines(log);
    std::string result;
    bool in_log_record = false;
    for (std::string line; std::getline(lines, line);) {
        std::string body = line;
        if (body.rfind("==", 0) == 0) {
            // Strips valgrind's "==PID== " prefix. In "==12== Open" the closing marks are found at
            // 4, and the text starts 3 further on, at 7. A line with nothing after the marks
            // counts as blank.
            std::size_t end = body.find("== ", 2);
            body = end == std::string::npos ? "" : body.substr(end + 3);
        }
        // A blank line ends a descriptor's record, so whatever follows is judged afresh.
        if (body.find_first_not_of(' ') == std::string::npos) {
            in_log_record = false;
            continue;
        }
        // A record belongs to the log when its first line ends in ": " and the log's path. The
        // lines below it, which say where the descriptor came from, are then skipped along with
        // it.
        if (body.rfind("Open file descriptor ", 0) == 0)
            in_log_record = body.size() > log_path.size() + 2 &&
                            body.compare(body.size() - log_path.size() - 2, std::string::npos,
                                         ": " + log_path) == 0;
        if (in_log_record || body.rfind("FILE DESCRIPTORS: ", 0) == 0)
            continue;
        // Keeps the line as logged, prefix included, since only the copy in body was stripped.
        result += line + "\n";
    }
    return result;
}

} // namespace

// Only the exact value "true" counts; "1" or an unset variable gives false.
bool skips_fail() {
    return env_or("CI", "") == std::string("true");
}

std::string program() {
    return env_or("CONN_WATCHDOG_PROGRAM", CONN_WATCHDOG_DEFAULT_PROGRAM);
}

// Splits at white space and knows no quoting, so no word can hold a space. An empty result means
// that the program is started directly.
std::vector<std::string> launcher() {
    std::istringstream words(env_or("CONN_WATCHDOG_LAUNCHER", ""));
    std::vector<std::string> result;
    for (std::string word; words >> word;)
        result.push_back(word);
    return result;
}

std::string describe_launcher() {
    std::string text;
    for (const auto &word : launcher())
        text += word + " ";
    return text + program();
}

// The release builds' own static check decides, so that there is one
// definition of a static executable.
bool program_is_static() {
    // Worked out once per test process and then remembered, since each check costs a process. A
    // check that cannot be started gives false, the same as a program that is not static.
    static const bool result = [] {
        std::vector<std::string> words = {CONN_WATCHDOG_CMAKE, "-DPROGRAM=" + program(), "-P",
                                          CONN_WATCHDOG_CHECK_STATIC};
        // These pointers lead into the strings of words, which must not change until the spawn is
        // over.
        std::vector<char *> argv;
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        // Descriptor 1 is already /dev/null at this point, because file actions run in the order
        // they were added.
        posix_spawn_file_actions_adddup2(&quiet, 1, 2);
        pid_t pid;
        int status = -1;
        bool ran = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) == 0 &&
                   waitpid(pid, &status, 0) == pid;
        posix_spawn_file_actions_destroy(&quiet);
        return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return result;
}

bool argv0_supported() {
    return launcher().empty() || launcher_is_qemu();
}

// fake-init empties the vector of the process it starts, which is the
// program only when no launcher stands between them.
std::string empty_argv_unavailable() {
    if (launcher().empty())
        return "";
    if (launcher_is_qemu())
        return "qemu always gives the program an argument 0 (its -0 only chooses it), so " +
               describe_launcher() + " cannot start with an empty argument vector";
    return "the launcher makes the program's argument vector itself, so " + describe_launcher() +
           " cannot start with an empty argument vector";
}

std::string namespaces_unavailable() {
    // Runs "true" under fake-init, without the launcher, and looks for "pid1" among the events.
    // The answer is kept for the whole process; an empty string means that namespaces work.
    static const std::string reason = [] {
        Session probe(Launch{}, true);
        Outcome outcome = probe.finish();
        if (outcome.events.find("pid1") != std::string::npos)
            return std::string();
        std::string why = outcome.events.empty() ? "no report" : outcome.events;
        // The reason goes into the middle of a sentence, so the line ends of the event text are
        // taken off.
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        return "cannot make a fresh PID namespace here (" + why +
               "); the program is never run outside one";
    }();
    return reason;
}

bool root_is_mount_point() {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // ID, parent ID, device, root, then the mount point.
        std::istringstream fields(line);
        std::string skip, point;
        // Splitting at spaces works because mountinfo writes a space inside a path as \040.
        fields >> skip >> skip >> skip >> skip >> point;
        if (point == "/")
            return true;
    }
    return false;
}

bool user_id_mapped(unsigned id) {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside, outside, count;
    // Each line maps count IDs starting at inside. With "0 100000 65536", ID 65535 is mapped and
    // 65536 is not. Subtracting first keeps the sum of start and count from overflowing.
    while (map >> inside >> outside >> count)
        if (id >= inside && id - inside < count)
            return true;
    return false;
}

// Builds the whole command line and environment before the fork, so that the child has nothing
// left to allocate. The command reads from the outside in: the chroot script if asked for,
// fake-init with its options, "--", the launcher, then the program and its arguments. A probe puts
// "true" in place of the last two parts.
Session::Session(const Launch &launch, bool probe) {
    // What cannot reach the program through the launcher is refused, never
    // dropped: a run without it would test something else.
    if (!probe && launch.no_argv && !empty_argv_unavailable().empty())
        throw std::logic_error(empty_argv_unavailable());
    if (!probe && launch.argv0 && !argv0_supported())
        throw std::logic_error("argument 0 cannot be chosen through " + describe_launcher());
    // Each run gets a temporary folder of its own, for TMPDIR and the
    // launcher's log: every program here is process 2, and valgrind, for
    // one, names its temporary files after the process ID.
    char folder[] = "/tmp/conn-watchdog-run.XXXXXX";
    // mkdtemp makes the folder for its owner alone. Mode 01777 lets a program running as another
    // user write there too, while the sticky bit keeps users from removing each other's files.
    if (!mkdtemp(folder) || chmod(folder, 01777) < 0)
        die("temporary folder");
    folder_ = folder;
    std::string run = launch.program.value_or(program());
    if (launch.user && !probe) {
        // Another user may not reach the program where it was built (a
        // checkout in root's home, mode 0700), but reaches this folder.
        std::string copy = folder_ + "/" + std::filesystem::path(run).filename().string();
        std::error_code failed;
        std::filesystem::copy_file(run, copy, failed);
        if (failed || chmod(copy.c_str(), 0755) < 0) {
            std::filesystem::remove_all(folder_);
            throw std::runtime_error("cannot copy " + run + " to " + copy + ": " +
                                     failed.message());
        }
        run = copy;
    }

    std::vector<std::string> words;
    if (launch.from_chroot) {
        // Bound into the chroot, parents first, so that a folder inside one
        // already bound is not bound again.
        std::vector<std::string> reached = {folder_};
        for (const std::string &path : {std::string(CONN_WATCHDOG_FAKE_INIT), run})
            reached.push_back(std::filesystem::path(path).parent_path().string());
        if (!launcher().empty() && launcher()[0][0] == '/')
            reached.push_back(std::filesystem::path(launcher()[0]).parent_path().string());
        // A path sorts before every longer path that begins with it, so "/a" comes ahead of
        // "/a/b".
        std::sort(reached.begin(), reached.end());
        words = {"/bin/sh", CONN_WATCHDOG_CHROOT_RUN, folder_ + "/outer"};
        words.insert(words.end(), reached.begin(), reached.end());
        words.push_back("--");
    }
    // The 3 must match the descriptor onto which the child copies its event pipe below.
    words.insert(words.end(), {CONN_WATCHDOG_FAKE_INIT, "--events", "3", "--kills"});
    auto prefix = launcher();
    bool qemu = launcher_is_qemu();
    // fake-init can shape the argument vector only of the process it starts itself. Behind qemu,
    // argument 0 is passed with qemu's own -0 further down. If both options are set, no_argv wins.
    if (!probe && prefix.empty()) {
        if (launch.no_argv)
            words.push_back("--no-argv");
        else if (launch.argv0)
            words.insert(words.end(), {"--argv0", *launch.argv0});
    }
    if (launch.user)
        words.insert(words.end(), {"--user", std::to_string(*launch.user)});
    if (launch.nofile)
        words.insert(words.end(), {"--nofile", std::to_string(*launch.nofile)});
    if (launch.refuse_socket)
        words.push_back("--refuse-socket");
    for (const auto &bind : launch.binds)
        words.insert(words.end(), {"--bind", bind.first + ":" + bind.second});
    if (!launch.netns.empty())
        words.insert(words.end(), {"--netns", launch.netns});
    // Ends fake-init's own options, so that words of the command starting with a dash are not
    // taken for them.
    words.push_back("--");
    if (probe) {
        words.push_back("true");
    } else {
        words.insert(words.end(), prefix.begin(), prefix.end());
        if (qemu && launch.argv0)
            words.insert(words.end(), {"-0", *launch.argv0});
        words.push_back(run);
        words.insert(words.end(), launch.args.begin(), launch.args.end());
    }
    // Puts the log's path in place of "{log}", the first one in each word. This has to come before
    // argv is built, since a longer word may move its text in memory. log_ stays empty when no
    // word asks for a log, and finish() then looks for none.
    for (auto &word : words) {
        std::size_t at = word.find("{log}");
        if (at == std::string::npos)
            continue;
        // Named, not made: the program may run as a user who must be able
        // to create it.
        log_ = folder_ + "/launcher.log";
        word.replace(at, 5, log_);
    }
    // From here on words must stay untouched: argv points into its strings.
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // An inherited TMPDIR is left out rather than followed by a second entry, as it would be up to
    // each reader which of the two counts.
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0)
            environment.push_back(*entry);
    environment.push_back("TMPDIR=" + folder_);
    std::vector<char *> envp;
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps these ends out of other processes that the test starts meanwhile. The
    // copies made with dup2 in the child do not carry the flag and so survive execve.
    int out[2], err[2], events[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0 || pipe2(events, O_CLOEXEC) < 0)
        die("pipe");
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        die("/dev/null");
    pid_ = fork();
    if (pid_ < 0)
        die("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here: the test may have threads.
        if (dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
            dup2(events[1], 3) < 0)
            _exit(127);
        // Drops every descriptor above the event pipe, including those the test opened without
        // close-on-exec, so that the program does not inherit them.
        syscall(SYS_close_range, 4U, ~0U, 0U);
        execve(argv[0], argv.data(), envp.data());
        // Nobody reads this status. The parent notices a failed start by the pipes closing without
        // an event that tells of an end.
        _exit(127);
    }
    close(null);
    // The parent must give up the write ends, or its own copies would keep the pipes open and
    // pump() would never see them end.
    close(out[1]);
    close(err[1]);
    close(events[1]);
    out_ = out[0];
    err_ = err[0];
    events_ = events[0];
}

Session::~Session() {
    // Still set only when finish() has not reaped the child, as after a failed assertion. The kill
    // and the wait come before the folder is removed, since the run may still be using it.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty())
        std::filesystem::remove_all(folder_);
    for (int fd : {out_, err_, events_})
        if (fd >= 0)
            close(fd);
}

// Reads from the three pipes until the time is up, all of them have closed, or an event says that
// the program ended. A timeout of 0 makes one pass over what has already arrived. Reading all
// three together keeps a full pipe from blocking the program while the test waits for another.
void Session::pump(int timeout_ms) {
    auto deadline = Clock::now() + milliseconds(timeout_ms);
    for (;;) {
        pollfd fds[3];
        // Closed pipes are left out of fds, so its slots do not match the members one to one.
        // owners leads from a slot back to its member, which can then be set to -1 on closing.
        int *owners[3];
        nfds_t count = 0;
        for (int *fd : {&out_, &err_, &events_}) {
            if (*fd >= 0) {
                fds[count] = pollfd{*fd, POLLIN, 0};
                owners[count++] = fd;
            }
        }
        if (count == 0)
            return;
        int ready = poll(fds, count, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            char buffer[65536];
            // A hang-up also sets revents, so data still in the pipe is read first; a result of 0
            // then marks its end.
            ssize_t n = read(*owners[i], buffer, sizeof buffer);
            if (n <= 0) {
                close(*owners[i]);
                *owners[i] = -1;
                continue;
            }
            std::string &sink = owners[i] == &out_   ? outcome_.out
                                : owners[i] == &err_ ? outcome_.err
                                                     : event_buf_;
            sink.append(buffer, static_cast<std::size_t>(n));
        }
        parse_events();
        // Returns at the end event even if pipes are still open, so that a waiting caller learns
        // of it at once. finish() calls again to get the rest of the output.
        if (done_ || remaining_ms(deadline) == 0)
            return;
    }
}

// Takes only whole lines from event_buf_; a line cut off by the end of a read waits there for its
// remainder. Each line also goes into outcome_.events as it stands, so lines of an unknown kind
// are still shown.
void Session::parse_events() {
    std::size_t end;
    while ((end = event_buf_.find('\n')) != std::string::npos) {
        std::string line = event_buf_.substr(0, end + 1);
        event_buf_.erase(0, end + 1);
        outcome_.events += line;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "sigterm") {
            long from = 0;
            long long ns = 0;
            // The sender and the time go into two lists that grow together, so equal positions
            // belong to the same signal.
            words >> from >> ns;
            outcome_.sigterm_from.push_back(from);
            outcome_.sigterm_ns.push_back(ns);
        } else if (kind == "exited") {
            words >> outcome_.exit_status;
            done_ = true;
        } else if (kind == "killed") {
            words >> outcome_.signal;
            done_ = true;
        } else if (kind == "kill") {
            long caller = 0, target = 0;
            int sig = 0;
            // "kill 2 1 15 tcp 1" adds 15 to kills_of_process1 and "1" to tcp_at_kills, two lists
            // that stay equally long. "kill 2 7 15 refused" adds "kill(7, 15)" to other_kills. A
            // kill of another process that was not refused appears only in the event text.
            words >> caller >> target >> sig;
            std::string word, tcp;
            words >> word >> tcp;
            if (word == "refused") {
                outcome_.other_kills.push_back("kill(" + std::to_string(target) + ", " +
                                               std::to_string(sig) + ")");
            } else if (target == 1) {
                outcome_.kills_of_process1.push_back(sig);
                outcome_.tcp_at_kills.push_back(word == "tcp" ? tcp : "(not counted)");
            }
        } else if (kind == "outer-mounts") {
            // "outer-mounts " is 13 characters long, and the newline makes the 14th to leave out:
            // "outer-mounts 7\n" gives "7".
            outcome_.outer_mounts = line.substr(13, line.size() - 14);
        } else if (line == "argv empty\n") {
            outcome_.argv_emptied = true;
        } else if (kind == "error" && line.find(" Cannot trace the command") == 5) {
            // Leaves out "error " in front, 6 characters, and the newline at the end.
            outcome_.untraceable = line.substr(6, line.size() - 7);
        }
    }
}

// Waits for all three pipes to close, not just for the end event, so that output written shortly
// before the end is not lost.
Outcome Session::finish(milliseconds patience) {
    auto deadline = Clock::now() + patience;
    while ((out_ >= 0 || err_ >= 0 || events_ >= 0) && remaining_ms(deadline) > 0)
        pump(remaining_ms(deadline));
    // Noted before the kill below, whose own aftermath may bring an end event. A run that had to
    // be stopped thus still counts as unfinished.
    outcome_.finished = done_;
    if (out_ >= 0 || err_ >= 0 || events_ >= 0) {
        // Past the deadline: ending the outer process ends the namespace.
        kill(pid_, SIGKILL);
        while (out_ >= 0 || err_ >= 0 || events_ >= 0)
            pump(1000);
    }
    waitpid(pid_, nullptr, 0);
    // Once reaped, the number may be given to another process, which the destructor must not kill.
    pid_ = -1;
    if (!log_.empty()) {
        // valgrind makes its log as it starts, and a clean run leaves it
        // empty: no log at all means it never looked, or looked elsewhere.
        std::ifstream in(log_);
        std::stringstream log;
        // Copying an empty file sets the fail bit on log, not on in, so in still tells whether the
        // file could be opened.
        log << in.rdbuf();
        outcome_.launcher_complaints =
            in ? complaints(log.str(), log_) : "the launcher wrote no log at " + log_ + "\n";
    }
    return outcome_;
}

// The events close only when both fake-init processes are gone, and with
// them the namespace and the program: a run whose events have closed is over,
// whether or not fake-init said how it ended.
bool Session::still_running_after(milliseconds wait) {
    auto deadline = Clock::now() + wait;
    // Waiting is done by pumping, so the program's output keeps flowing meanwhile.
    while (!done_ && events_ >= 0 && remaining_ms(deadline) > 0)
        pump(remaining_ms(deadline));
    return !done_ && events_ >= 0;
}

bool Session::sigterm_seen() {
    pump(0);
    return outcome_.process1_signalled();
}

// Goes down two levels from the forked process: its child, then that one's child. The result is
// the number seen from the test's own PID namespace, not the one the program sees. It is -1 while
// there is no such process, and after finish().
pid_t Session::program_pid() {
    for (pid_t init : children_of(pid_))
        for (pid_t child : children_of(init))
            return child;
    return -1;
}

// The command shown comes from the environment, so a program chosen through Launch is not named
// here.
std::string describe(const Outcome &outcome) {
    std::ostringstream text;
    text << "run of " << describe_launcher() << "\n  finished: " << outcome.finished
         << ", exit status: " << outcome.exit_status << ", signal: " << outcome.signal
         << "\n  stdout: \"" << outcome.out << "\"\n  stderr: \"" << outcome.err
         << "\"\n  events:\n"
         << outcome.events;
    return text.str();
}

Outcome run_to_end(const Launch &launch, milliseconds patience) {
    Session run(launch);
    return run.finish(patience);
}

// Adds a tab-separated line such as "dev", "Suite.Case", "0.012346" to reaction.tsv. Does nothing
// unless the environment names a folder for it.
void record_reaction(double seconds) {
    const std::string folder = env_or("CONN_WATCHDOG_MEASURED", "");
    if (folder.empty())
        return;
    // The build is the program's folder (dev, asan, release-arm64), and the
    // launcher's first word where one stands before it.
    std::string build = std::filesystem::path(program()).parent_path().filename().string();
    if (!launcher().empty())
        build += " under " + std::filesystem::path(launcher()[0]).filename().string();
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.6f", seconds);
    const std::string line = build + "\t" + name + "\t" + figure + "\n";
    // The error can be ignored: if the folder is not there, the open below fails and reports it.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // One write to a file opened for appending: the suites' processes run
    // side by side, and no line may cut into another.
    int fd =
        open((folder + "/reaction.tsv").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        die("cannot write down the reaction in " + folder);
    bool whole = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!whole)
        die("cannot write down the reaction in " + folder);
}

Connection::~Connection() {
    close_now();
}

// Returns true once the kernel has taken every byte, which does not mean that the peer has read
// them. The one deadline covers the whole amount, and a count of 0 succeeds without touching the
// socket.
bool Connection::send_bytes(std::uint64_t count) {
    static const std::string pattern = [] {
        std::string text(1 << 16, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>(i * 7 + 3);
        return text;
    }();
    auto deadline = Clock::now() + kPatience;
    while (count > 0) {
        pollfd writable{fd_, POLLOUT, 0};
        if (poll(&writable, 1, remaining_ms(deadline)) <= 0)
            return false;
        // 100000 bytes go out as at most 65536 first and then the remainder. send may take less
        // than it is offered, so count goes down by what it really took.
        std::size_t chunk =
            count < pattern.size() ? static_cast<std::size_t>(count) : pattern.size();
        // Without MSG_NOSIGNAL, a peer that has closed would end the test process with SIGPIPE
        // instead of making send fail.
        ssize_t n = send(fd_, pattern.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        count -= static_cast<std::uint64_t>(n);
    }
    return true;
}

void Connection::close_now() {
    if (fd_ >= 0)
        close(fd_);
    // Makes a second call harmless, such as the destructor's after close_now() or reset().
    fd_ = -1;
}

void Connection::reset() {
    // Lingering switched on with a time of 0 makes close drop the connection with a RST instead of
    // the usual FIN.
    linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close_now();
}

void Connection::shutdown_write() {
    // Sends the FIN but leaves the receiving side open, so drain() can still follow.
    shutdown(fd_, SHUT_WR);
}

// Reads and throws away until the peer ends the connection, and returns the number of bytes. No
// value means that it was still open when time ran out; what was counted until then is lost.
std::optional<std::uint64_t> Connection::drain(milliseconds patience) {
    auto deadline = Clock::now() + patience;
    std::uint64_t total = 0;
    for (;;) {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, remaining_ms(deadline)) <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // An end of stream and an error such as a reset both count as the end, so the result does
        // not tell them apart.
        if (n <= 0)
            return total;
        total += static_cast<std::uint64_t>(n);
    }
}

// Without listening the port is taken but connections to it are refused. Port 0 lets the kernel
// choose one, and port_ then holds its choice.
Listener::Listener(const char *address, bool listening, std::uint16_t port) {
    sockaddr_in where{};
    sockaddr_in6 where6{};
    const bool v6 = std::strchr(address, ':') != nullptr;
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where6.sin6_family = AF_INET6;
    where6.sin6_port = htons(port);
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address,
                  v6 ? static_cast<void *>(&where6.sin6_addr) : &where.sin_addr) != 1)
        throw std::runtime_error(std::string("not an address: ") + address);
    auto *any = v6 ? reinterpret_cast<sockaddr *>(&where6) : reinterpret_cast<sockaddr *>(&where);
    socklen_t size = v6 ? sizeof where6 : sizeof where;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        die("socket");
    if (bind(fd_, any, size) < 0)
        die(std::string("bind ") + address);
    if (listening && listen(fd_, 16) < 0)
        die("listen");
    // Overwrites the address that was bound with the real one, which is why the port is read back
    // from the same structure.
    if (getsockname(fd_, any, &size) < 0)
        die("getsockname");
    port_ = ntohs(v6 ? where6.sin6_port : where.sin_port);
}

Listener::~Listener() {
    close(fd_);
}

// A timeout and a failed accept both give a Connection that holds -1.
Connection Listener::accept(milliseconds patience) {
    if (!has_pending_connection(patience))
        return Connection(-1);
    return Connection(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

// Only looks: the connection stays in the queue for a later accept().
bool Listener::has_pending_connection(milliseconds wait) {
    pollfd readable{fd_, POLLIN, 0};
    return poll(&readable, 1, static_cast<int>(wait.count())) > 0;
}

TempFile::TempFile(const std::string &content) {
    char name[] = "/tmp/conn-watchdog-test.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        die("mkstemp");
    path_ = name;
    // A short write counts as a failure, so a test never runs with half its content.
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!ok)
        die("write " + path_);
}

TempFile::~TempFile() {
    unlink(path_.c_str());
}

namespace {

// Acts on the network namespace of the calling thread, where the socket is made. The socket serves
// only as a handle for the ioctls.
bool set_interface_up(const char *name, bool up) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    // The request starts out zeroed and the last byte is not written, so the name stays terminated
    // even if it is cut.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // The present flags are read first, so that only IFF_UP changes when they are written back.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        if (up)
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        else
            request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return ok;
}

} // namespace

PrivateNetwork::PrivateNetwork() {
    // The namespace is made on a thread of its own, which ends at once, so it
    // never needs to go back (and root in a user namespace of its own, as in
    // a rootless container, may not join the host's network namespace). The
    // descriptor keeps the namespace alive and lets others join it.
    std::thread maker([this] {
        // A new network namespace starts with its loopback down. The path must be thread-self,
        // since /proc/self would give the namespace of the main thread, which has not moved.
        if (unshare(CLONE_NEWNET) == 0 && set_interface_up("lo", true))
            fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
}

PrivateNetwork::~PrivateNetwork() {
    if (fd_ >= 0)
        close(fd_);
}

std::string PrivateNetwork::path() const {
    // Another process can open the namespace by this path, but only while this process lives and
    // the object keeps its descriptor open.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
}

// Runs f on a thread of its own, so the caller's thread never changes namespace. A socket that f
// opens belongs to the private network for good and can be used from any thread afterwards.
void PrivateNetwork::inside(const std::function<void()> &f) const {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            if (setns(fd_, CLONE_NEWNET) < 0)
                die("setns");
            f();
        } catch (...) {
            // An exception that left the thread would end the whole process, so it is carried
            // across the join and thrown again in the caller.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

bool PrivateNetwork::set_loopback(bool up) const {
    bool ok = false;
    inside([&] { ok = set_interface_up("lo", up); });
    return ok;
}

SynCounter::SynCounter(const PrivateNetwork &net, std::uint16_t port) : port_(port) {
    net.inside([this] {
        // Made inside the namespace, the socket goes on seeing that network's loopback after this
        // thread has ended. Packets queue up in it until count() reads them.
        int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
        if (fd < 0)
            return;
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_IP);
        where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0)
            fd_ = fd;
        else
            close(fd);
    });
}

SynCounter::~SynCounter() {
    if (fd_ >= 0)
        close(fd_);
}

// Empties the queue and returns the total since the counter was made, not just the new ones. Each
// SYN sent again counts again.
int SynCounter::count() {
    for (;;) {
        unsigned char packet[2048];
        sockaddr_ll from{};
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(fd_, packet, sizeof packet, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &size);
        if (n < 0)
            break;
        // Loopback hands each packet over twice, going out and coming in.
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        // Behind loopback's Ethernet header of zeros: IPv4, then TCP.
        const std::size_t ip = 14, length = static_cast<std::size_t>(n);
        if (length < ip + 20 || (packet[ip] >> 4) != 4 || packet[ip + 9] != IPPROTO_TCP)
            continue;
        // The low half of the first byte gives the IPv4 header's length in 4-byte words. A first
        // byte of 0x45 means 20 bytes, so TCP starts at 34, its port is at 36 and 37, and its
        // flags are at 47.
        const std::size_t tcp = ip + 4u * (packet[ip] & 0x0fu);
        if (length < tcp + 14)
            continue;
        // The port is sent high byte first: 0x1f and 0x90 make 8080.
        const unsigned destination = (unsigned{packet[tcp + 2]} << 8) | packet[tcp + 3];
        const unsigned flags = packet[tcp + 13];
        if (destination == port_ && (flags & 0x12u) == 0x02u) // SYN, no ACK
            ++seen_;
    }
    return seen_;
}

namespace {

// A descriptor of this process for the first TCP socket that process holds,
// or -1 (and why).
int copy_tcp_socket_of(pid_t pid, std::string *why) {
    // Lets each failure set the reason, if the caller wants one, and return -1 in a single
    // statement.
    auto said = [why](const std::string &text) {
        if (why)
            *why = text;
        return -1;
    };
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return said(std::string("pidfd_open: ") + std::strerror(errno));
    std::string failure = "process " + std::to_string(pid) + " holds no TCP socket";
    std::error_code unreadable;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", unreadable)) {
        std::error_code gone;
        // A socket's link reads like "socket:[12345]". A descriptor closed since the listing gives
        // an empty link and is passed over in the same way.
        if (std::filesystem::read_symlink(entry.path(), gone).string().rfind("socket:", 0) != 0)
            continue;
        const int number = std::stoi(entry.path().filename().string());
        // The copy refers to the same open socket, so what is read through it is the state of the
        // other process's socket. Closing the copy leaves the original open.
        const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, number, 0));
        if (copy < 0) {
            // Remembered, not returned: a later descriptor may still work. If none does, the last
            // such reason is reported.
            failure = std::string("pidfd_getfd: ") + std::strerror(errno);
            continue;
        }
        // Tells TCP sockets from the others a process may hold, such as UDP or Unix ones.
        int protocol = 0;
        socklen_t size = sizeof protocol;
        if (getsockopt(copy, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
            protocol == IPPROTO_TCP) {
            close(process);
            return copy;
        }
        close(copy);
    }
    close(process);
    return said(unreadable ? "cannot read its descriptors: " + unreadable.message() : failure);
}

} // namespace

// Gives one "name value" text per option in a fixed order, so that two sockets' lists can be
// compared entry by entry. An integer option that cannot be read keeps its place, with the error
// as its value.
std::vector<std::string> tcp_socket_options(int fd) {
    struct Option {
        const char *name;
        int level, option;
    };
    static const Option numbers[] = {
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE},
        {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR},
        {"SO_REUSEPORT", SOL_SOCKET, SO_REUSEPORT},
        {"SO_OOBINLINE", SOL_SOCKET, SO_OOBINLINE},
        {"SO_DONTROUTE", SOL_SOCKET, SO_DONTROUTE},
        {"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT},
        {"SO_PRIORITY", SOL_SOCKET, SO_PRIORITY},
        {"SO_MARK", SOL_SOCKET, SO_MARK},
        {"SO_TIMESTAMP", SOL_SOCKET, SO_TIMESTAMP},
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY},
        {"TCP_CORK", IPPROTO_TCP, TCP_CORK},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT},
        {"TCP_SYNCNT", IPPROTO_TCP, TCP_SYNCNT},
        {"TCP_LINGER2", IPPROTO_TCP, TCP_LINGER2},
        {"TCP_NOTSENT_LOWAT", IPPROTO_TCP, TCP_NOTSENT_LOWAT},
        {"IP_TOS", IPPROTO_IP, IP_TOS},
        {"IP_TTL", IPPROTO_IP, IP_TTL},
        {"IP_MTU_DISCOVER", IPPROTO_IP, IP_MTU_DISCOVER},
    };
    std::vector<std::string> found;
    for (const Option &o : numbers) {
        int value = 0;
        socklen_t size = sizeof value;
        found.push_back(std::string(o.name) + " " +
                        (getsockopt(fd, o.level, o.option, &value, &size) == 0
                             ? std::to_string(value)
                             : std::string("unreadable: ") + std::strerror(errno)));
    }
    // These two are read as a timeval, not an int, and so cannot be in the table above.
    for (const Option &o : {Option{"SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO},
                            Option{"SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO}}) {
        timeval value{};
        socklen_t size = sizeof value;
        getsockopt(fd, o.level, o.option, &value, &size);
        found.push_back(std::string(o.name) + " " + std::to_string(value.tv_sec) + "." +
                        std::to_string(value.tv_usec));
    }
    linger lingering{};
    socklen_t size = sizeof lingering;
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, &size);
    found.push_back("SO_LINGER " + std::to_string(lingering.l_onoff) + " " +
                    std::to_string(lingering.l_linger));
    char congestion[32] = {};
    // One byte less than the buffer, so that the name always ends in a zero.
    size = sizeof congestion - 1;
    getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion, &size);
    found.push_back(std::string("TCP_CONGESTION ") + congestion);
    // This flag belongs to the open socket, not to the descriptor, so a copy taken from another
    // process shows that process's setting.
    const int flags = fcntl(fd, F_GETFL);
    found.push_back(std::string("O_NONBLOCK ") + (flags >= 0 && (flags & O_NONBLOCK) ? "1" : "0"));
    return found;
}

std::vector<std::string> tcp_socket_options_of(pid_t pid, std::string *why) {
    const int copy = copy_tcp_socket_of(pid, why);
    if (copy < 0)
        return {};
    std::vector<std::string> found = tcp_socket_options(copy);
    close(copy);
    return found;
}

// Asks for the bytes waiting in the receive queue without taking them out. -1 means that there was
// no TCP socket to ask or that the question failed.
int unread_bytes_of(pid_t pid) {
    const int copy = copy_tcp_socket_of(pid, nullptr);
    if (copy < 0)
        return -1;
    int unread = -1;
    if (ioctl(copy, FIONREAD, &unread) < 0)
        unread = -1;
    close(copy);
    return unread;
}

NoSuchNameServer::NoSuchNameServer() {
    std::random_device entropy;
    // Tries up to 20 random addresses, since another server may hold the one chosen.
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        // An address of its own under 127.53/16, so that parallel tests
        // each have their own server.
        where.sin_addr.s_addr = htonl(0x7f350000u | (entropy() & 0xfffeu) | 1u);
        if (bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0) {
            fd_ = fd;
            char text[INET_ADDRSTRLEN];
            address_ = inet_ntop(AF_INET, &where.sin_addr, text, sizeof text);
        } else {
            // Saved before close(), which may change errno.
            bind_error_ = errno;
            close(fd);
        }
    }
    // The thread starts only with both a bound socket and a stop pipe, and the destructor
    // therefore checks for a thread before stopping it.
    if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) < 0)
        return;
    thread_ = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno == EINTR)
                continue;
            // The destructor writes to this pipe; without it, the poll, which has no timeout,
            // would never let the thread end.
            if (fds[1].revents != 0)
                return;
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t n =
                recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &size);
            // Answer with the header and the first question only.
            std::size_t end = 12;
            // A name is a row of labels, each led by its length, and ends with a zero. For
            // "a.test" the steps go from 12 to 14 to 19, where the zero is. Adding 5 covers that
            // zero and the two bytes each of type and class, so the answer is 24 bytes long.
            while (end < static_cast<std::size_t>(n) && packet[end] != 0)
                end += packet[end] + 1u;
            end += 5;
            if (n < 12 || end > static_cast<std::size_t>(n))
                continue;
            ++questions_;
            // Same ID and question; a response, recursion available, and
            // the answer code 3, no such name.
            packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));
            // 0x80 is the recursion bit and 3 the answer code. A query whose flag bytes are 01 00
            // gets 81 83 back.
            packet[3] = 0x83;
            // Sets the counts of answer, authority and additional records to zero. Any such
            // records in the query are cut off by sending only end bytes, so counts left standing
            // would promise data that is not there.
            std::memset(packet + 6, 0, 6);
            sendto(fd_, packet, end, 0, reinterpret_cast<sockaddr *>(&from), size);
        }
    });
}

NoSuchNameServer::~NoSuchNameServer() {
    if (thread_.joinable()) {
        ssize_t ignored = write(stop_[1], "x", 1);
        (void)ignored;
        // The thread polls and reads these descriptors, so it has to be over before they are
        // closed.
        thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0)
            close(fd);
}

} // namespace harness
