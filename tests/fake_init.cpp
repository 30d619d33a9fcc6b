// fake-init: a stand-in for process 1, for tests and demonstrations.
//
//   fake-init [options] -- command [argument...]
//
// Makes a new PID namespace and a mount namespace (with a user namespace when
// not run as root), becomes process 1 there, mounts a /proc of the new PID
// namespace, runs the command as its only child and reports, one line each,
// what it sees:
//
//   pid1                       it is process 1 of the new namespace
//   argv empty                 the command starts with no arguments at all
//                              (--no-argv), as read back from its stack
//   sigterm <sender> <time>    SIGTERM arrived from that process ID, at that
//                              CLOCK_MONOTONIC time in nanoseconds
//   kill <caller> <pid> <sig> tcp <open>
//                              that process called kill(pid, sig) (--kills),
//                              holding <open> TCP sockets at that moment, or
//                              "?" if its descriptors could not be read: a
//                              watch must have closed its socket before it
//                              signals. An emulator's or valgrind's own
//                              descriptors are no TCP sockets, so under them
//                              the count is the program's too
//   kill <caller> <pid> <sig> refused
//                              a kill call (--kills) aimed at anything but
//                              process 1 or the caller itself: its process
//                              group (0), every process (-1), another group
//                              or process. It fails with EPERM, and reaches
//                              nobody
//   exited <status>            the command ended with that exit status
//   killed <signal>            the command was ended by that signal
//   error <text>               something failed; the command may not have run
//
// It runs nothing unless it is process 1 of a namespace it made itself, so a
// command that signals process 1 can reach nobody but this process. The
// command runs in a session and process group of its own, so that not even
// a signal to its own group reaches whoever started this. It runs
// from a chroot too, as root, where "/" need not be a mount point, and
// makes no mount outside its own namespace.
//
// Options:
//   --events FD     write the event lines to this descriptor
//   --argv0 NAME    argument 0 for the command (default: the command)
//   --no-argv       run the command with an empty argument vector: argument
//                   count 0, argument 0 a null pointer. The command must be
//                   a 64-bit program of this machine, run directly.
//   --user ID       run the command with this user and group ID
//   --nofile N      run the command under this descriptor limit
//   --kills         report every kill call of the command and its children,
//                   each held until reported: signals that wait for process 1
//                   to take them merge, so a second SIGTERM sent at once
//                   never shows as one that arrived. Calls aimed elsewhere
//                   than at process 1 or the caller are refused
//   --refuse-socket make every socket call of the command fail with EMFILE,
//                   as a descriptor limit would, even where an emulator or a
//                   dynamic loader needs descriptors of its own first
//   --bind SRC:DST  bind-mount SRC over DST for the command
//   --netns PATH    join this network namespace first
//   --verbose       also describe each event on standard error
//
// Exit status: 0 once the command has ended, 2 for wrong usage, 125 when the
// namespaces cannot be made, 126 when it is not process 1 after all.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <elf.h>
#include <grp.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Options {
    int events = -1;
    bool verbose = false;
    bool set_argv0 = false;
    std::string argv0;
    bool no_argv = false;
    bool kills = false;
    long user = -1;
    long nofile = -1;
    bool refuse_socket = false;
    std::vector<std::pair<std::string, std::string>> binds;
    std::string netns;
    std::vector<char *> command;
};

Options options;

// One write per line, so that a reader never sees half an event.
void event(const std::string &line) {
    if (options.events < 0)
        return;
    std::string text = line + "\n";
    ssize_t ignored = write(options.events, text.data(), text.size());
    (void)ignored;
}

void say(const std::string &words) {
    if (options.verbose)
        std::fprintf(stderr, "fake PID 1: %s\n", words.c_str());
}

void error(const std::string &text) {
    event("error " + text);
    if (options.events < 0)
        std::fprintf(stderr, "fake-init: %s\n", text.c_str());
}

void fail(const std::string &what) {
    error(what + ": " + std::strerror(errno));
}

bool write_file(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Whether "/" is missing from the mount points this process sees, as in a
// chroot into a folder; false where that cannot be read.
bool root_is_no_mount_point() {
    std::ifstream table("/proc/self/mountinfo");
    bool any = false;
    for (std::string line; std::getline(table, line);) {
        any = true;
        // ID, parent ID, device, root, then the mount point.
        std::istringstream fields(line);
        std::string skip, point;
        fields >> skip >> skip >> skip >> skip >> point;
        if (point == "/")
            return false;
    }
    return any;
}

[[noreturn]] void usage() {
    std::fputs(
        "Usage: fake-init [--events FD] [--argv0 NAME | --no-argv] [--user ID] [--nofile N]\n"
        "                 [--kills] [--refuse-socket] [--bind SRC:DST]... [--netns PATH]\n"
        "                 [--verbose] -- command [arg...]\n",
        stderr);
    std::exit(2);
}

long number(const char *text) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0)
        usage();
    return value;
}

void parse(int argc, char **argv) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--no-argv") {
            options.no_argv = true;
        } else if (arg == "--kills") {
            options.kills = true;
        } else if (arg == "--refuse-socket") {
            options.refuse_socket = true;
        } else if (!has_value) {
            usage();
        } else if (arg == "--events") {
            options.events = static_cast<int>(number(argv[++i]));
        } else if (arg == "--argv0") {
            options.set_argv0 = true;
            options.argv0 = argv[++i];
        } else if (arg == "--user") {
            options.user = number(argv[++i]);
        } else if (arg == "--nofile") {
            options.nofile = number(argv[++i]);
        } else if (arg == "--bind") {
            std::string pair = argv[++i];
            std::size_t colon = pair.find(':');
            if (colon == std::string::npos)
                usage();
            options.binds.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
        } else if (arg == "--netns") {
            options.netns = argv[++i];
        } else {
            usage();
        }
    }
    for (; i < argc; ++i)
        options.command.push_back(argv[i]);
    if (options.command.empty())
        usage();
}

// The filter knows this machine's system calls only, and that is enough for
// an emulated program too: qemu-user makes each of the program's calls as a
// call of its own, so a socket call of any guest reaches the kernel as this
// machine's socket(2), and its EMFILE goes back to the guest.
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "unknown architecture for the socket filter"
#endif

// A filter whose every kill call waits for process 1, which holds the
// descriptor it returns; -1 if it cannot be made.
int hold_kills() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return -1;
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

bool send_descriptor(int socket, int fd) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof fd)] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

int receive_descriptor(int socket) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// How many TCP sockets a process holds, as text; "?" if its descriptors
// cannot be read. The socket's own name for its protocol tells, whatever
// its state: a socket that was reset is in no table of /proc/net.
std::string tcp_sockets_of(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(folder.c_str());
    if (!fds)
        return "?";
    int count = 0;
    bool unreadable = false;
    while (dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = folder + "/" + entry->d_name;
        char target[64];
        ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
        if (size < 0) {
            unreadable = unreadable || errno != ENOENT; // ENOENT: closed meanwhile
            continue;
        }
        target[size] = '\0';
        if (std::strncmp(target, "socket:", 7) != 0)
            continue;
        char protocol[32] = {};
        if (getxattr(path.c_str(), "system.sockprotoname", protocol, sizeof protocol - 1) < 0)
            unreadable = true;
        else if (std::strstr(protocol, "TCP"))
            ++count;
    }
    closedir(fds);
    return unreadable ? "?" : std::to_string(count);
}

// The same, read as the command's own user where it runs as another: root
// without CAP_SYS_PTRACE, as in a container, may not look at the
// descriptors of another user's process, but that user may.
std::string tcp_sockets_as_command_user(pid_t pid) {
    if (options.user < 0)
        return tcp_sockets_of(pid);
    int result[2];
    if (pipe2(result, O_CLOEXEC) < 0)
        return "?";
    pid_t reader = fork();
    if (reader == 0) {
        close(result[0]);
        const auto id = static_cast<gid_t>(options.user);
        std::string count =
            setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(static_cast<uid_t>(id)) == 0
                ? tcp_sockets_of(pid)
                : "?";
        ssize_t ignored = write(result[1], count.data(), count.size());
        (void)ignored;
        _exit(0);
    }
    close(result[1]);
    std::string count;
    char buffer[32];
    for (ssize_t n; reader > 0 && (n = read(result[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            count.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(result[0]);
    if (reader > 0)
        waitpid(reader, nullptr, 0);
    return count.empty() ? "?" : count;
}

// One held kill call: reported, then let through as it was made if it is
// aimed at process 1 or at the caller itself (an emulator ends itself so
// when its program dies of a signal), and refused otherwise. The namespace
// and the command's own session already keep such a signal in here; the
// refusal keeps it from anything at all, and the report names the call.
void report_kill(int held) {
    seccomp_notif call{};
    if (ioctl(held, SECCOMP_IOCTL_NOTIF_RECV, &call) < 0)
        return; // the caller died meanwhile
    const auto target = static_cast<pid_t>(call.data.args[0]);
    const bool allowed = target == 1 || target == static_cast<pid_t>(call.pid);
    // The caller waits, so its descriptors are those it holds at the call;
    // still valid afterwards means its process ID was not someone else's.
    std::string tcp = allowed ? tcp_sockets_as_command_user(static_cast<pid_t>(call.pid)) : "";
    if (ioctl(held, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) < 0)
        return;
    event("kill " + std::to_string(call.pid) + " " + std::to_string(target) + " " +
          std::to_string(static_cast<int>(call.data.args[1])) +
          (allowed ? " tcp " + tcp : " refused"));
    seccomp_notif_resp answer{};
    answer.id = call.id;
    if (allowed) {
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
        answer.error = -EPERM;
        say("refused kill(" + std::to_string(target) + ", " +
            std::to_string(static_cast<int>(call.data.args[1])) + ")");
    }
    ioctl(held, SECCOMP_IOCTL_NOTIF_SEND, &answer);
}

bool refuse_socket() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Linux 5.18 and later start a program given an empty argument vector with
// one empty argument instead (fs/exec.c), so a program's branch for argument
// count 0 would never run. The command is traced to its first instruction
// (of the dynamic loader, or of a static program), where the stack pointer
// points at the argument count, and its stack is made what older kernels
// made: count 0, the null pointer that ends the empty vector, then the
// environment and the auxiliary vector, each one word lower than the kernel
// put them. The stack pointer stays: the ABI wants it aligned at the entry,
// and glibc's dynamic loader crashes if it moves by a word.

constexpr unsigned long kWord = sizeof(unsigned long);
// A bound on what is read, far above any environment the tests give.
constexpr std::size_t kMostWords = 1 << 20;

bool peek(pid_t pid, unsigned long address, unsigned long &value) {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
    value = static_cast<unsigned long>(word);
    return errno == 0;
}

// Empties the stopped command's vector; false, with the reason reported,
// if that cannot be done.
bool rewrite_start(pid_t child) {
    user_regs_struct regs{};
    iovec io{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, child, NT_PRSTATUS, &io) < 0) {
        fail("Cannot trace the command, reading its registers");
        return false;
    }
    if (io.iov_len != sizeof regs) {
        error("Cannot empty the argument vector of a command that is not a 64-bit program");
        return false;
    }
#if defined(__x86_64__)
    const unsigned long sp = regs.rsp;
#elif defined(__aarch64__)
    const unsigned long sp = regs.sp;
#else
#error "unknown architecture for the stack pointer"
#endif

    // From the stack pointer on: the count, the vector and its null, the
    // environment and its null, the auxiliary vector up to its AT_NULL pair.
    std::vector<unsigned long> words;
    auto read_word = [&] {
        unsigned long value = 0;
        if (words.size() >= kMostWords) {
            errno = E2BIG;
            return false;
        }
        if (!peek(child, sp + kWord * words.size(), value))
            return false;
        words.push_back(value);
        return true;
    };
    if (!read_word() || !read_word()) {
        fail("Cannot trace the command, reading its stack");
        return false;
    }
    const unsigned long count = words[0];
    if (count == 0 && words[1] == 0)
        return true;         // a kernel older than 5.18
    unsigned long first = 1; // the first byte is the low one: both are little-endian
    if (count != 1 || !read_word() || !peek(child, words[1], first) || (first & 0xff) != 0 ||
        words[2] != 0) {
        error("The command did not start with one empty argument: argument count " +
              std::to_string(count));
        return false;
    }
    do {
        if (!read_word()) {
            fail("Cannot trace the command, reading its environment");
            return false;
        }
    } while (words.back() != 0);
    do {
        if (!read_word() || !read_word()) {
            fail("Cannot trace the command, reading its auxiliary vector");
            return false;
        }
    } while (words[words.size() - 2] != AT_NULL);

    std::vector<unsigned long> wanted = {0};
    wanted.insert(wanted.end(), words.begin() + 2, words.end());
    wanted.push_back(0); // the word left over at the end
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (ptrace(PTRACE_POKEDATA, child, sp + kWord * i, reinterpret_cast<void *>(wanted[i])) <
            0) {
            fail("Cannot trace the command, writing its stack");
            return false;
        }
    }
    // Read back, so that the event reports what the command will find.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        unsigned long value = 0;
        if (!peek(child, sp + kWord * i, value)) {
            fail("Cannot trace the command, reading its stack");
            return false;
        }
        if (value != wanted[i]) {
            error("The command's stack did not keep the empty argument vector");
            return false;
        }
    }
    return true;
}

// Waits for the command to stop at its start, empties its vector and lets it
// run on. Returns its status if it ended instead (its exec failed). Where
// the vector cannot be emptied the command is killed before it runs, so it
// never runs with a vector other than the one asked for.
std::optional<int> start_with_empty_vector(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("Cannot wait for the command");
            kill(child, SIGKILL);
            return std::nullopt;
        }
    }
    if (!WIFSTOPPED(status))
        return status;
    bool emptied = false;
    if (WSTOPSIG(status) != SIGTRAP)
        error("The command stopped on signal " + std::to_string(WSTOPSIG(status)) +
              " before it ran");
    else
        emptied = rewrite_start(child);
    if (emptied && ptrace(PTRACE_DETACH, child, nullptr, nullptr) == 0) {
        event("argv empty");
        say("started the command with an empty argument vector");
    } else {
        if (emptied)
            fail("Cannot trace the command, letting it go");
        kill(child, SIGKILL);
    }
    return std::nullopt;
}

[[noreturn]] void run_command(const sigset_t &old_mask, int kills_to) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // A session and process group of its own: a kill(0, ...) of the
    // command, or a terminal's signal, reaches its own processes only.
    if (setsid() < 0) {
        fail("Cannot give the command a session of its own");
        _exit(127);
    }
    // First, while a descriptor can still be made and passed on.
    if (kills_to >= 0) {
        int held = hold_kills();
        if (held < 0 || !send_descriptor(kills_to, held)) {
            fail("Cannot hold the command's kill calls");
            _exit(127);
        }
        close(held);
    }
    if (options.nofile >= 0) {
        rlimit limit{static_cast<rlim_t>(options.nofile), static_cast<rlim_t>(options.nofile)};
        if (setrlimit(RLIMIT_NOFILE, &limit) < 0) {
            fail("Cannot set the descriptor limit");
            _exit(127);
        }
    }
    if (options.user >= 0) {
        gid_t id = static_cast<gid_t>(options.user);
        if (setgroups(0, nullptr) < 0 || setgid(id) < 0 || setuid(static_cast<uid_t>(id)) < 0) {
            fail("Cannot change to user " + std::to_string(options.user));
            _exit(127);
        }
    }
    if (options.refuse_socket && !refuse_socket()) {
        fail("Cannot install the socket filter");
        _exit(127);
    }
    std::vector<char *> argv;
    if (!options.no_argv) {
        argv = options.command;
        if (options.set_argv0)
            argv[0] = options.argv0.data();
    }
    argv.push_back(nullptr);
    // The command gets standard input, output and error and nothing else, so
    // that any further descriptor it holds at its end is its own. The events
    // stay open until the exec, which closes them, to report its failure.
    const unsigned events = options.events > 2 ? static_cast<unsigned>(options.events) : 0;
    if (events > 3)
        syscall(SYS_close_range, 3U, events - 1, 0U);
    syscall(SYS_close_range, events > 2 ? events + 1 : 3U, ~0U, 0U);
    // Stopped once the exec has succeeded, for its stack to be rewritten.
    if (options.no_argv && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) {
        fail("Cannot trace the command, to empty its argument vector");
        _exit(127);
    }
    execvp(options.command[0], argv.data());
    fail(std::string("Cannot run ") + options.command[0]);
    _exit(127);
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new mount namespace starts with copies of the outer one's mounts, and
// those of shared mounts are peers of theirs: a mount made on one appears in
// both. Made private first, they keep what is mounted here in here.
bool make_mounts_private() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // "/" is a folder, not a mount point: a chroot. A bind of it onto itself
    // would be a mount made while the copies are still peers, and would show
    // in the outer namespace too. Instead, the whole namespace is made
    // private from its own root, which the chroot hides: climbed to through
    // a chroot into a folder below, which leaves the working folder outside
    // the root, so that ".." goes past it. Both descriptors are of this
    // namespace's copies, for the way back.
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = root >= 0 && here >= 0 && chdir("/") == 0 && chroot("proc") == 0;
    struct stat dot, dotdot;
    // A bound on the climb, however deep the chroot.
    for (int step = 0; ok && step < 4096; ++step) {
        ok = stat(".", &dot) == 0 && stat("..", &dotdot) == 0;
        if (!ok || same_file(dot, dotdot))
            break;
        ok = chdir("..") == 0;
    }
    if (ok && !same_file(dot, dotdot)) {
        errno = ELOOP;
        ok = false;
    }
    ok = ok && chroot(".") == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const int saved = errno;
    // Back into the chroot, whatever happened: the command runs there or not
    // at all.
    const bool back =
        root >= 0 && here >= 0 && fchdir(root) == 0 && chroot(".") == 0 && fchdir(here) == 0;
    if (root >= 0)
        close(root);
    if (here >= 0)
        close(here);
    if (!back) {
        fail("Cannot go back into the chroot");
        _exit(125);
    }
    errno = saved;
    return ok;
}

int run_as_init(int parent_alive) {
    if (getpid() != 1) {
        errno = EPERM;
        fail("Not process 1 of a new PID namespace, refusing to run the command");
        return 126;
    }
    // If whoever started us goes, the namespace goes with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd gone{parent_alive, POLLIN, 0};
    if (poll(&gone, 1, 0) != 0)
        return 125;

    // The command sees the processes of its own namespace in /proc, as in
    // a container: what looks itself up there by process ID (a leak checker
    // reading /proc/2/task, say) finds itself and not process 2 outside.
    // Only process 1 can mount it: a /proc shows the namespace of whoever
    // mounts it.
    if (!make_mounts_private()) {
        fail("Cannot make the mounts private");
        return 125;
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
        fail("Cannot mount /proc for the new PID namespace");
        return 125;
    }
    for (const auto &bind : options.binds) {
        if (mount(bind.first.c_str(), bind.second.c_str(), nullptr, MS_BIND, nullptr) < 0) {
            fail("Cannot bind " + bind.first + " over " + bind.second);
            return 125;
        }
    }

    // Process 1 ignores every signal it has no handler for, so SIGTERM is
    // blocked and read from a signal descriptor instead.
    sigset_t wanted, old_mask;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGCHLD);
    sigprocmask(SIG_BLOCK, &wanted, &old_mask);
    const int signals = signalfd(-1, &wanted, SFD_CLOEXEC);
    if (signals < 0) {
        fail("Cannot make a signal descriptor");
        return 125;
    }
    int pass[2] = {-1, -1};
    if (options.kills && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pass) < 0) {
        fail("Cannot make a socket pair");
        return 125;
    }

    event("pid1");
    pid_t child = fork();
    if (child < 0) {
        fail("Cannot fork");
        return 125;
    }
    if (child == 0)
        run_command(old_mask, pass[1]);
    say("started " + std::string(options.command[0]) + " as process " + std::to_string(child));
    int held = -1; // stays -1 if the command failed first, which it reports
    if (options.kills) {
        close(pass[1]);
        held = receive_descriptor(pass[0]);
        close(pass[0]);
    }

    bool child_done = false;
    int status = 0;
    if (options.no_argv) {
        if (auto ended = start_with_empty_vector(child)) {
            child_done = true;
            status = *ended;
        }
    }
    for (;;) {
        pollfd ready[2] = {{signals, POLLIN, 0}, {held, POLLIN, 0}};
        // Once the command has ended, only what is pending still counts.
        int count = poll(ready, held >= 0 ? 2 : 1, child_done ? 0 : -1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        if (held >= 0 && (ready[1].revents & POLLIN)) {
            report_kill(held);
        } else if (held >= 0 && ready[1].revents != 0) {
            close(held); // nothing left that could call kill
            held = -1;
        }
        signalfd_siginfo info;
        if (!(ready[0].revents & POLLIN) || read(signals, &info, sizeof info) != sizeof info)
            continue;
        if (info.ssi_signo == SIGTERM) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
            event("sigterm " + std::to_string(info.ssi_pid) + " " + std::to_string(ns));
            say("SIGTERM received from process " + std::to_string(info.ssi_pid));
            continue;
        }
        pid_t pid;
        int st;
        while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
            if (pid == child && (WIFEXITED(st) || WIFSIGNALED(st))) {
                child_done = true;
                status = st;
            }
        }
    }
    // Never an "exited 0" for a command whose end was not seen.
    if (!child_done) {
        fail("Lost track of the command");
        return 125;
    }
    if (WIFSIGNALED(status)) {
        event("killed " + std::to_string(WTERMSIG(status)));
        say("the command was killed by signal " + std::to_string(WTERMSIG(status)));
    } else {
        event("exited " + std::to_string(WEXITSTATUS(status)));
        say("the command exited with status " + std::to_string(WEXITSTATUS(status)));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    parse(argc, argv);
    if (options.events >= 0 && fcntl(options.events, F_SETFD, FD_CLOEXEC) < 0) {
        std::perror("fake-init: --events");
        return 2;
    }

    if (!options.netns.empty()) {
        int fd = open(options.netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) < 0) {
            fail("Cannot join network namespace " + options.netns);
            return 125;
        }
        close(fd);
    }
    if (geteuid() != 0) {
        // Without root, a user namespace of our own grants what the PID and
        // mount namespaces need; we are its root and nobody else's.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER) < 0 || !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            if (errno == EPERM && root_is_no_mount_point())
                fail("Cannot create a user namespace in a chroot");
            else
                fail("Cannot create a user namespace");
            return 125;
        }
    }
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) < 0) {
        fail("Cannot create a PID and a mount namespace");
        return 125;
    }

    int alive[2];
    if (pipe2(alive, O_CLOEXEC) < 0) {
        fail("Cannot make a pipe");
        return 125;
    }
    pid_t init = fork();
    if (init < 0) {
        fail("Cannot fork");
        return 125;
    }
    if (init == 0) {
        close(alive[1]);
        _exit(run_as_init(alive[0]));
    }
    close(alive[0]);
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
