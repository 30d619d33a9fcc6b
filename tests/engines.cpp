/*
 * Runs podman and dockerd as root inside a mount and PID namespace of their own, with their state
 * under one temporary folder, so that tests can drive them and then remove what they made. start()
 * sweeps leftovers, writes the configuration and an image, and forks a keeper, which clones
 * process 1 of the namespaces. Commands enter through nsenter by way of Home::run(), and a state
 * file carries process IDs, start times and failure reasons to later calls. The keeper tears down
 * on a signal or when the watched process or process 1 ends; stop() requests this, finishes what
 * remains and compares the host with an earlier footprint. A lock on the folder tells a live run
 * from an abandoned one.
 */
#include "engines.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char **environ;

namespace engines {

// The localhost/ prefix makes the name fully qualified, so podman does not go through its
// short-name lookup. Both engines import the same tar under this name.
const char *const kImage = "localhost/cw-test:1";

namespace {

// Starts the name of the temporary folder and, through it, of docker's cgroup parent, so sweep()
// recognises leftovers of both kinds by this one prefix.
const char *const kPrefix = "conn-watchdog-containers.";

// Folders on the host where the engines keep state by default: inside the
// engines' mount namespace each of them is a private tmpfs.
const char *const kPrivateDirs[][2] = {
    {"/run", "0755"},     {"/var/lib", "0755"},        {"/var/tmp", "1777"},
    {"/dev/shm", "1777"}, {"/etc/containers", "0755"}, {"/etc/docker", "0755"},
    {"/etc/cni", "0755"},
};

// --- Files, processes, namespaces ---------------------------------------------

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string, so callers see missing and empty
    // files alike. Streaming to the end also suits /proc files, whose reported size is 0.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True only if the whole text went out in a single write and close() succeeded; a short write
// counts as failure. The mode is reduced by the umask and applies only when the file is created.
bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// O_APPEND places the text at the current end of the file, so what another process has written
// there before is kept.
bool append_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// lstat() makes a symbolic link to a directory count as no directory, which keeps dirs_below()
// from following links out of the tree or round in circles.
bool is_dir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dangling symbolic link exists here too, because the link itself is examined and not its
// target.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads errno at the moment of the call, so it has to come right after the failure, before another
// call can change the value.
std::string errno_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The casts matter: isspace() is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return text.substr(i);
}

// Home::save() writes one key per line, so a newline inside a reason would cut it short when
// Home::load() reads it back.
std::string one_line(std::string text) {
    text = trim(text);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// The size is compared before subtracting because the numbers are unsigned: 25 lines with 20
// wanted start at index 5, while 3 lines start at 0 instead of wrapping round.
std::string tail(const std::string &text, std::size_t lines) {
    auto all = lines_of(text);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += all[i] + "\n";
    return out;
}

// Gives a sorted snapshot, so callers may delete entries or close descriptors while they walk it.
// A folder that cannot be opened looks like an empty one.
std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Every directory below path (not path itself), parents before children.
void dirs_below(const std::string &path, std::vector<std::string> &out) {
    for (const std::string &name : list_dir(path)) {
        std::string child = path + "/" + name;
        if (is_dir(child)) {
            out.push_back(child);
            dirs_below(child, out);
        }
    }
}

// The sbin folders are appended so that tools there are found even when PATH leaves them out.
// Empty PATH entries are skipped rather than read as the current folder, and an empty result means
// not found.
std::string find_program(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Field 22 of /proc/PID/stat: tells a process from a later one with its ID.
unsigned long long start_time(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so counting
    // fields from the left would go wrong; the last ')' is the reliable mark.
    std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    // Skipping the parenthesis and the space makes the first word read field 3, so i is the field
    // number as /proc counts it and the start time is the twentieth word read.
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    for (int i = 3; i <= 22 && in >> field; ++i) {
        if (i == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

// A start time of 0 means unknown and never matches, and neither does an ID of 1 or below. That
// keeps a kill() guarded by this check from reaching process 0, a process group or init when the
// state file held no usable number.
bool same_process(pid_t pid, unsigned long long started) {
    return pid > 1 && started != 0 && start_time(pid) == started;
}

// Gives -1 when the process no longer exists. The kernel makes the descriptor close-on-exec, so
// commands started later do not inherit it.
int pidfd_of(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits for the process behind a pidfd to end; true if it did in time.
bool wait_pidfd(int fd, Seconds patience) {
    // No descriptor is taken to mean no process. A poll() cut short by a signal returns -1 and so
    // counts as not ended, which is why wait_gone() looks at the start time once more.
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(patience * 1000)) == 1;
}

// Works for processes that are not children of the caller, where waitpid() cannot be used. The
// start time is checked again after the wait because the ID may have been reused before the pidfd
// was opened; the pidfd would then belong to a stranger, but the start time no longer fits.
bool wait_gone(pid_t pid, unsigned long long started, Seconds patience) {
    if (!same_process(pid, started))
        return true;
    int fd = pidfd_of(pid);
    if (fd < 0)
        return !same_process(pid, started);
    bool gone = wait_pidfd(fd, patience) || !same_process(pid, started);
    close(fd);
    return gone;
}

// The link reads like "mnt:[4026532201]", so two processes share a namespace exactly when their
// texts are equal. A process that is gone or cannot be read gives an empty text.
std::string namespace_of(pid_t pid, const char *kind) {
    char target[128] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// Only a snapshot: a listed process may end before the caller looks at it, so whatever reads its
// /proc files must cope with empty results.
std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    for (const std::string &name : list_dir("/proc")) {
        if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
            pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    return pids;
}

std::vector<pid_t> processes_in_mount_ns(const std::string &ns) {
    std::vector<pid_t> found;
    // namespace_of() also returns an empty text for processes it cannot read, so comparing against
    // an empty name would match all of those.
    if (ns.empty())
        return found;
    for (pid_t pid : all_pids()) {
        if (namespace_of(pid, "mnt") == ns)
            found.push_back(pid);
    }
    return found;
}

// The colon is part of the comparison, so a key does not match a longer one that begins the same
// way. For "NSpid:\t4321\t17" the result is "4321\t17"; a missing process or key gives an empty
// text.
std::string status_field(pid_t pid, const std::string &key) {
    for (const std::string &line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return trim(line.substr(key.size() + 1));
    return "";
}

// A static executable has no program interpreter.
std::string static_problem(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    // Magic and class are checked before other header fields are used, because the offsets below
    // are right for the 64-bit layout only.
    if (!in.read(reinterpret_cast<char *>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return path + " is not a 64-bit ELF executable";
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr program{};
        // The program headers form a table of 56-byte entries starting at e_phoff. With e_phoff at
        // 64, entry 2 is read from 64 + 2 * 56 = 176.
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof program));
        if (!in.read(reinterpret_cast<char *>(&program), sizeof program))
            return path + ": cannot read its program headers";
        if (program.p_type == PT_INTERP)
            return path + " is dynamically linked; the test image holds static programs only";
    }
    return "";
}

// An unreadable or empty source counts as failure. The chmod() is needed because the umask can
// strip bits from the mode given to open(), and an existing file would keep its old mode.
bool copy_file(const std::string &from, const std::string &to, mode_t mode) {
    std::string data = read_file(from);
    return !data.empty() && write_file(to, data, mode) && chmod(to.c_str(), mode) == 0;
}

// An empty TMPDIR counts as unset. start() creates its folder here and sweep() searches here, so
// both must see the same value for leftovers to be found.
std::string tmpdir() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

std::string base_name(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- Mounts and folders ------------------------------------------------------------

std::vector<std::string> host_mounts_under(const std::string &folder) {
    // Reads the caller's own mount table, so mounts made inside the engines' namespace do not
    // appear unless they reached the host.
    std::vector<std::string> found;
    for (const std::string &line : lines_of(read_file("/proc/self/mountinfo"))) {
        std::istringstream in(line);
        std::string id, parent, device, root, point;
        in >> id >> parent >> device >> root >> point;
        // The added slash keeps a sibling out: for /tmp/a, the mount /tmp/a/b matches and /tmp/ab
        // does not.
        if (point == folder || point.compare(0, folder.size() + 1, folder + "/") == 0)
            found.push_back(point);
    }
    return found;
}

// What cannot be removed shows when the folder is checked afterwards.
int remove_entry(const char *path, const struct stat *, int type, FTW *) {
    // FTW_DP marks a directory whose contents have been visited already, so it can be empty by
    // now. Returning 0 keeps the walk going after a failed removal.
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

// rm -rf that never crosses into a mount: whatever is still mounted below
// is detached first.
bool remove_tree(const std::string &folder, std::string &log) {
    // Makes up to three passes, since mounts can be stacked on one point and entries can still
    // appear while the walk runs. A folder that does not exist counts as removed.
    for (int attempt = 0; attempt < 3 && exists(folder); ++attempt) {
        auto mounts = host_mounts_under(folder);
        // In descending order a path comes before its own prefix, so /f/a/b is detached before
        // /f/a.
        std::sort(mounts.rbegin(), mounts.rend());
        for (const std::string &point : mounts) {
            log += "detaching " + point + "\n";
            umount2(point.c_str(), MNT_DETACH);
        }
        // FTW_DEPTH hands over the contents before their folder, FTW_PHYS reports links instead of
        // following them, and FTW_MOUNT stays on one file system. At most 32 descriptors are held
        // open for the walk.
        nftw(folder.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }
    if (exists(folder)) {
        log += "could not remove " + folder + "\n";
        return false;
    }
    return true;
}

// --- Cgroups -----------------------------------------------------------------------

std::vector<std::string> cgroup_roots() {
    std::vector<std::string> roots;
    for (const std::string &line : lines_of(read_file("/proc/self/mountinfo"))) {
        // A mountinfo line has a varying number of optional fields before " - ", so the file
        // system type cannot be found by counting from the left; it is the first word after the
        // dash.
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream fields(line), after(line.substr(dash + 3));
        std::string id, parent, device, root, point, type;
        fields >> id >> parent >> device >> root >> point;
        after >> type;
        // Cgroup v1 mounts several hierarchies and v2 a single one. Collecting both kinds lets the
        // clean-up visit every place where an engine's group may sit.
        if (type == "cgroup" || type == "cgroup2")
            roots.push_back(point);
    }
    return roots;
}

// podman's cgroupfs manager puts everything under this fixed parent, shared
// with any other podman on the machine: what was there before is kept.
const char *const kPodmanParent = "libpod_parent";

// Called before the engines start, to record what is there, and again during teardown, where
// new_cgroups() takes the difference.
std::vector<std::string> podman_cgroups() {
    std::vector<std::string> dirs;
    for (const std::string &root : cgroup_roots()) {
        std::string parent = root + "/" + kPodmanParent;
        if (is_dir(parent)) {
            dirs.push_back(parent);
            dirs_below(parent, dirs);
        }
    }
    return dirs;
}

// Docker gets a parent of its own, named after the folder.
std::vector<std::string> docker_cgroups(const std::string &folder) {
    std::vector<std::string> dirs;
    for (const std::string &root : cgroup_roots()) {
        // This name has to match --cgroup-parent in dockerd_command(). The folder must not be
        // empty: the path would then be the cgroup root itself, and every group of the machine
        // would be listed.
        std::string parent = root + "/" + base_name(folder);
        if (is_dir(parent)) {
            dirs.push_back(parent);
            dirs_below(parent, dirs);
        }
    }
    return dirs;
}

// Docker's groups need no comparison, since their parent carries the unique name of the folder.
// Podman's parent is shared, so there only groups absent from the snapshot are taken as ours.
std::vector<std::string> new_cgroups(const std::string &folder,
                                     const std::set<std::string> &before) {
    std::vector<std::string> found = docker_cgroups(folder);
    for (const std::string &dir : podman_cgroups())
        if (!before.count(dir))
            found.push_back(dir);
    return found;
}

// The file lies inside the folder, so it has to be read before the folder is removed. Without it
// the set is empty and every podman group counts as new.
std::set<std::string> cgroup_snapshot(const std::string &folder) {
    std::set<std::string> before;
    for (const std::string &line : lines_of(read_file(folder + "/cgroups.before")))
        before.insert(line);
    return before;
}

// The kernel lets an empty cgroup go only once its last process is reaped,
// which may take a moment after a kill.
std::vector<std::string> remove_cgroups(std::vector<std::string> dirs, std::string &log) {
    // A cgroup with child groups cannot be removed, so the deepest paths go first: more slashes
    // means deeper, and /a/b/c comes before /a/b.
    std::sort(dirs.begin(), dirs.end(), [](const std::string &a, const std::string &b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    std::vector<std::string> left;
    // The ten seconds are shared by the whole list. Once they have passed, each remaining group
    // still gets one attempt.
    const double deadline = now() + 10;
    for (const std::string &dir : dirs) {
        // Only EBUSY is worth waiting for, as it can pass once processes are reaped; any other
        // error ends the attempts at once. The check afterwards looks at the path itself, so a
        // group that someone else removed counts as done.
        while (rmdir(dir.c_str()) != 0 && errno == EBUSY && now() < deadline)
            usleep(50000);
        if (exists(dir)) {
            left.push_back("cgroup " + dir);
            log += errno_text("cannot remove cgroup " + dir) + "\n";
        }
    }
    return left;
}

// --- Configuration -------------------------------------------------------------

std::string containers_conf(const std::string &f) {
    // Puts podman's events, temporary files, volumes and networks under the folder, so that
    // removing it removes them too. The cgroupfs manager is what makes podman use the parent that
    // podman_cgroups() searches.
    return "[containers]\n"
           "default_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
           "log_driver = \"k8s-file\"\n"
           "[engine]\n"
           "runtime = \"runc\"\n"
           "cgroup_manager = \"cgroupfs\"\n"
           "events_logger = \"file\"\n"
           "events_logfile_path = \"" +
           f + "/podman/events.log\"\n" + "tmp_dir = \"" + f + "/podman/tmp\"\n" +
           "image_copy_tmp_dir = \"" + f + "/tmp\"\n" + "volume_path = \"" + f +
           "/podman/volumes\"\n" + "[network]\n" + "network_config_dir = \"" + f +
           "/podman/networks\"\n";
}

// The vfs driver makes plain copies of the layers, so it needs no overlay mounts from the kernel
// or the file system below the folder.
std::string storage_conf(const std::string &f) {
    return "[storage]\n"
           "driver = \"vfs\"\n"
           "graphroot = \"" +
           f + "/podman/root\"\n" + "runroot = \"" + f + "/podman/run\"\n";
}

// Nothing is ever pulled: no registry is searched for a short name.
const char *const kRegistriesConf = "unqualified-search-registries = []\n"
                                    "short-name-mode = \"permissive\"\n";
// Podman wants a signature policy before it takes in an image. The test image is an unsigned local
// tar, so the policy must accept it; pid1_main() writes it to the private /etc/containers.
const char *const kPolicy = "{\"default\": [{\"type\": \"insecureAcceptAnything\"}]}\n";

// Home::environment() points clients at the socket in the folder; the one in /run serves those
// without DOCKER_HOST. Iptables and the bridge are turned off because the network namespace is
// still the host's, so dockerd's rules and interfaces would appear there. The cgroup parent
// carries the name of the folder so that docker_cgroups() and sweep() find it.
std::vector<std::string> dockerd_command(const std::string &f) {
    return {"dockerd",
            "--data-root=" + f + "/docker/root",
            "--exec-root=" + f + "/docker/exec",
            "--pidfile=" + f + "/docker/pid",
            "--config-file=" + f + "/docker/daemon.json",
            "--host=unix://" + f + "/docker/sock",
            "--host=unix:///run/docker.sock",
            "--iptables=false",
            "--ip6tables=false",
            "--bridge=none",
            "--storage-driver=vfs",
            "--default-ulimit=nofile=1024:1024",
            "--default-ulimit=nproc=1024:1024",
            "--cgroup-parent=/" + base_name(f)};
}

// --- Processes -----------------------------------------------------------------

std::vector<char *> c_strings(std::vector<std::string> &strings) {
    // The pointers lead into the given strings, which must stay alive and unchanged while the
    // result is in use. The final null ends the list for exec.
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Keying by name lets an extra entry replace the inherited one: TMPDIR=/tmp with an extra
// TMPDIR=/x leaves only the latter. Appending instead would leave two, and getenv() would find the
// old one first.
std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
    std::map<std::string, std::string> vars;
    for (char **e = environ; e && *e; ++e) {
        std::string entry = *e;
        vars[entry.substr(0, entry.find('='))] = entry;
    }
    for (const std::string &entry : extra)
        vars[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> out;
    for (auto &kv : vars)
        out.push_back(kv.second);
    return out;
}

// What a freshly started program expects: no blocked or ignored signals.
void reset_signals() {
    // A blocked mask and ignored signals survive exec. The keeper blocks SIGTERM and process 1
    // blocks SIGCHLD, so without this dockerd would inherit both and the SIGTERM sent at teardown
    // would never reach it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            signal(s, SIG_DFL);
}

void close_other_descriptors(std::initializer_list<int> keep) {
    // The numbers are collected first because closing while reading /proc/self/fd would hit the
    // descriptor doing the reading. That one is in the list as well, but list_dir() has closed it
    // already, so closing it again just fails.
    std::vector<int> fds;
    for (const std::string &name : list_dir("/proc/self/fd"))
        fds.push_back(std::atoi(name.c_str()));
    for (int fd : fds)
        if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end())
            close(fd);
}

void redirect_output(const std::string &log) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0)
        dup2(in, 0);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    // If the process began without standard streams, open() may have returned a number from 0 to
    // 2. Closing it would undo the redirection just made.
    if (in > 2)
        close(in);
    if (out > 2)
        close(out);
}

// --- Inside the engines' namespaces: process 1 ---------------------------------

// Process 1 of the engines' PID namespace. It makes the mount namespace,
// starts dockerd and then only reaps orphans, until the keeper goes; its end
// ends every process of the namespace.
[[noreturn]] void pid1_main(const std::string &folder, bool with_docker, int life, int ready) {
    // The reason travels through the ready pipe to the keeper and from there to start(), which
    // stores it in home.why.
    auto fail = [&](const std::string &what) {
        std::string line = "error " + errno_text(what) + "\n";
        ssize_t ignored = write(ready, line.data(), line.size());
        (void)ignored;
        _exit(1);
    };
    // Done here and not in the keeper, which has to stay in the host's mount namespace to remove
    // the folder there later.
    if (unshare(CLONE_NEWNS) != 0)
        fail("mount namespace");
    // Mounts are commonly shared between namespaces on current systems. Without this step the ones
    // made below would spread to the host and cover its real /run and /var/lib.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("private mounts");
    // The inherited /proc still shows the host's processes; a new mount shows the IDs of this PID
    // namespace, which the engines need for looking up their own.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail("mount /proc");
    for (const auto &dir : kPrivateDirs) {
        // A tmpfs needs an existing folder to sit on. One the host does not have is skipped, not
        // created, since creating it would change the host.
        if (!is_dir(dir[0]))
            continue;
        std::string options = std::string("mode=") + dir[1];
        if (mount("tmpfs", dir[0], "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            fail(std::string("tmpfs on ") + dir[0]);
    }
    // For the processes that do not get the environment, such as podman's
    // clean-up after a container ends and the restarts it makes.
    if (is_dir("/etc/containers")) {
        // Has to come after the mounts above: only then do these writes land in the tmpfs and not
        // in the host's own /etc/containers.
        write_file("/etc/containers/containers.conf", read_file(folder + "/containers.conf"));
        write_file("/etc/containers/storage.conf", read_file(folder + "/storage.conf"));
        write_file("/etc/containers/registries.conf", kRegistriesConf);
        write_file("/etc/containers/policy.json", kPolicy);
    }

    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // A signalfd reports only signals that are blocked. Blocking before the fork also means that
    // the end of an early child is not missed.
    sigprocmask(SIG_BLOCK, &child, nullptr);
    int sigfd = signalfd(-1, &child, SFD_CLOEXEC);

    if (with_docker) {
        std::vector<std::string> argv = dockerd_command(folder);
        std::string program = find_program("dockerd");
        // A failed exec is not reported through the ready pipe: "ok" says only that the namespaces
        // exist. Whether dockerd works is found out by start(), which keeps asking for its
        // version.
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            redirect_output(folder + "/docker/log");
            reset_signals();
            auto args = c_strings(argv);
            execv(program.c_str(), args.data());
            _exit(127);
        }
    }
    ssize_t ignored = write(ready, "ok\n", 3);
    (void)ignored;
    close(ready);

    for (;;) {
        // Nothing is ever written to life. It wakes the poll when the keeper's end closes, which
        // the kernel does even if the keeper is killed outright.
        pollfd fds[2] = {{life, POLLIN, 0}, {sigfd, POLLIN, 0}};
        poll(fds, 2, -1);
        if (fds[0].revents)
            _exit(0); // the keeper is gone
        if (fds[1].revents) {
            // Pending SIGCHLDs merge, so one record may stand for several ended children. That is
            // why the loop below reaps until nothing is left and does not count signals.
            signalfd_siginfo info;
            ssize_t n = read(sigfd, &info, sizeof info);
            (void)n;
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

// --- Teardown --------------------------------------------------------------------

// Asks the engines to remove what they made, so that their own clean-up runs.
void engines_remove_all(const Home &home, std::string &log) {
    auto step = [&](const std::vector<std::string> &argv, Seconds patience) {
        Result r = home.run(argv, patience);
        log += "$";
        for (const std::string &a : argv)
            log += " " + a;
        log += r.ok() ? "\n" : "\n" + r.describe();
        return r;
    };
    // home.podman and home.docker hold the reason why an engine cannot be used, so an empty text
    // means that it works and has to be cleaned up.
    if (home.podman.empty()) {
        // Pods go first because an infra container is removed through its pod.
        step({"podman", "pod", "rm", "--all", "--force", "--time", "0"}, 60);
        step({"podman", "rm", "--all", "--force", "--time", "0"}, 60);
    }
    if (home.docker.empty()) {
        Result ids = home.run({"docker", "ps", "--all", "--quiet"}, 20);
        std::vector<std::string> argv = {"docker", "rm", "--force"};
        for (const std::string &id : lines_of(ids.out))
            if (!trim(id).empty())
                argv.push_back(trim(id));
        // The first three words are the command itself. Without an ID behind them, docker rm would
        // fail for lack of arguments.
        if (argv.size() > 3)
            step(argv, 60);
        // The number in the pid file counts in the engines' PID namespace, which fits because the
        // command runs inside it. kill -0 fails once process 1 has reaped dockerd, which ends the
        // loop; otherwise the 30 seconds do.
        step({"sh", "-c",
              "p=$(cat " + home.folder +
                  "/docker/pid) && kill -TERM $p && while kill -0 $p 2>/dev/null; do sleep 0.1; "
                  "done"},
             30);
    }
}

// What remains once process 1 of the namespace is gone: the processes die
// with it, the mounts with the last of them; the cgroups and the folder stay.
std::vector<std::string> remove_remains(const Home &home, const std::set<std::string> &before,
                                        std::string &log) {
    std::vector<std::string> left;
    const double deadline = now() + 15;
    // Processes keep cgroups busy and mounts alive, so they must be gone before the groups and the
    // folder are tackled. With an unknown namespace the list is empty and nothing is waited for.
    while (!processes_in_mount_ns(home.mount_ns).empty() && now() < deadline)
        usleep(50000);
    for (pid_t pid : processes_in_mount_ns(home.mount_ns))
        left.push_back("process " + std::to_string(pid) + " still in the engines' namespace");
    auto cgroups = remove_cgroups(new_cgroups(home.folder, before), log);
    left.insert(left.end(), cgroups.begin(), cgroups.end());
    if (!remove_tree(home.folder, log))
        left.push_back("folder " + home.folder);
    return left;
}

// The keeper: holds the lock of the folder and the engines' namespaces, and
// tears everything down when told to or when the watched process ends.
[[noreturn]] void keeper_main(Home home, const std::string &state_file, pid_t watched, int lock,
                              int report) {
    // A session of its own keeps signals meant for the starter's terminal or process group from
    // ending the keeper before it has cleaned up.
    setsid();
    redirect_output(home.folder + "/keeper.log");
    // The lock lasts as long as a descriptor of it is open, so it must be kept here. Pipes
    // inherited from the starter must go, or their readers would see no end of file while the
    // keeper lives.
    close_other_descriptors({lock, report});
    // Sits beside the state file and not in the folder, which the teardown deletes; stop() reads
    // it afterwards.
    const std::string log_file = state_file + ".log";
    int watched_fd = pidfd_of(watched);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stop_signals, s);
    // A stop request that arrives during the setup stays pending and is seen at the first poll
    // below, so it cannot interrupt a half-made namespace.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    int sigfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    int life[2], ready[2];
    // Close-on-exec keeps the keeper's end of life out of the commands it runs at teardown. A copy
    // in one of them would hide the keeper's end from process 1.
    if (pipe2(life, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
        _exit(1);
    // A raw clone keeps the keeper itself in the host's PID namespace; the
    // child is process 1 of a new one.
    pid_t child = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0));
    // With no stack given, the raw clone behaves like fork(): the child goes on here with a copy
    // of memory. SIGCHLD as the exit signal lets the keeper use plain waitpid().
    if (child == 0) {
        // The child must drop its own copy of the writing end. Otherwise the pipe would never hang
        // up, and process 1 would outlive the keeper.
        close(life[1]);
        close(ready[0]);
        close(report);
        close(sigfd);
        if (watched_fd >= 0)
            close(watched_fd);
        pid1_main(home.folder, home.docker.empty(), life[0], ready[1]);
    }
    close(life[0]);
    // With this end closed, a child that dies without a word gives end of file at once, and the
    // answer becomes "error no answer" without the full wait.
    close(ready[1]);
    std::string answer;
    if (child < 0) {
        answer = "error " + errno_text("new PID namespace") + "\n";
    } else {
        char buffer[512];
        pollfd p{ready[0], POLLIN, 0};
        // These 30 seconds are shorter than the 60 for which start() waits, so a timeout here
        // still reaches it as a message.
        ssize_t n = poll(&p, 1, 30000) == 1 ? read(ready[0], buffer, sizeof buffer) : -1;
        answer = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "error no answer\n";
    }
    close(ready[0]);
    // The child sees itself as process 1, so the keeper supplies the ID that clone returned, which
    // is the one valid on the host.
    if (answer.rfind("ok", 0) == 0)
        answer = "ok " + std::to_string(child) + "\n";
    ssize_t ignored = write(report, answer.data(), answer.size());
    (void)ignored;
    close(report);

    if (answer.rfind("ok", 0) == 0) {
        // This copy of home dates from before the fork. The namespace link has to be read while
        // the child lives, since it cannot be read afterwards.
        home.pid1 = child;
        home.pid1_start = start_time(child);
        home.mount_ns = namespace_of(child, "mnt");
        int child_fd = pidfd_of(child);
        // poll() ignores a negative descriptor and would never report a watched process that is
        // already gone, so that case sets the event by hand.
        pollfd fds[3] = {{sigfd, POLLIN, 0}, {watched_fd, POLLIN, 0}, {child_fd, POLLIN, 0}};
        // A watched process that was gone before the keeper started counts
        // as ended.
        if (watched_fd < 0)
            fds[1].revents = POLLIN;
        else
            while (poll(fds, 3, -1) < 0 && errno == EINTR) {
            }
        std::string why = fds[0].revents   ? "asked to stop"
                          : fds[1].revents ? "the process that started the engines ended"
                                           : "process 1 of the engines' namespace ended";
        // The home file may have been completed by the starter since.
        Home saved = Home::load(state_file);
        // Comparing the folder guards against a state file that is missing or belongs to another
        // run. Only the reasons are taken over, as start() may have found an engine unusable after
        // the keeper was forked.
        if (saved.folder == home.folder) {
            home.podman = saved.podman;
            home.docker = saved.docker;
        }
        std::string log = "keeper: " + why + "; tearing down\n";
        // If process 1 has ended, there is no namespace left for nsenter to join, so asking the
        // engines would be pointless.
        if (!fds[2].revents)
            engines_remove_all(home, log);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // The snapshot is read as an argument, before remove_remains() deletes the folder that
        // holds it.
        for (const std::string &item : remove_remains(home, cgroup_snapshot(home.folder), log))
            log += "left: " + item + "\n";
        append_file(log_file, log);
    } else {
        // Never kill(-1): that would be every process of the machine.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        std::string log;
        remove_tree(home.folder, log);
    }
    _exit(0);
}

// Covers what both engines depend on; a reason given here stops start() before it makes anything.
// Home::command() needs nsenter and timeout, the image needs tar, and stopping dockerd needs sh.
std::string common_problem() {
    if (geteuid() != 0)
        return "the engines need root, and this runs as user " + std::to_string(geteuid());
    for (const char *tool : {"nsenter", "timeout", "tar", "sh"})
        if (find_program(tool).empty())
            return std::string(tool) + " is not installed";
    if (namespace_of(getpid(), "pid").empty())
        return "this kernel offers no PID namespaces";
    return "";
}

std::string podman_problem() {
    for (const char *tool : {"podman", "runc", "conmon"})
        if (find_program(tool).empty())
            return std::string(tool) + " is not installed (Debian: podman runc conmon)";
    if (!exists("/usr/libexec/podman/catatonit"))
        return "podman's init /usr/libexec/podman/catatonit is missing (Debian: catatonit)";
    // The private tmpfs can only be mounted on an existing folder. Without one, the configuration
    // for processes that lack the environment would have no place off the host.
    if (!is_dir("/etc/containers"))
        return "no /etc/containers to keep private";
    return "";
}

std::string docker_problem() {
    for (const char *tool :
         {"dockerd", "containerd", "containerd-shim-runc-v2", "docker", "docker-init", "runc"})
        if (find_program(tool).empty())
            return std::string(tool) + " is not installed (Debian: docker.io)";
    if (!is_dir("/etc/docker"))
        return "no /etc/docker to keep the engine's key file out of";
    return "";
}

// Returns an empty text once image.tar is packed, else the first reason against it. Every program
// is checked before a folder is made, and each must be static because the image holds neither
// libraries nor a loader.
std::string build_image_root(const std::string &folder, const Programs &programs) {
    const std::string busybox = "/bin/busybox";
    const std::string tini = "/usr/bin/tini-static";
    for (const std::string &path :
         {busybox, tini, programs.watchdog, programs.service, programs.worker}) {
        if (access(path.c_str(), X_OK) != 0)
            return path + " is missing (Debian: busybox-static, tini)";
        std::string problem = static_problem(path);
        if (!problem.empty())
            return problem;
    }
    const std::string root = folder + "/image";
    // Parents stand before their children. The results of mkdir are not looked at, as a missing
    // folder makes one of the copies below fail.
    for (const char *dir :
         {"", "/bin", "/etc", "/tmp", "/usr", "/usr/bin", "/usr/local", "/usr/local/bin"})
        mkdir((root + dir).c_str(), 0755);
    // mkdir() applies the umask, so the world-writable mode with the sticky bit has to be set
    // separately.
    chmod((root + "/tmp").c_str(), 01777);
    bool ok =
        copy_file(busybox, root + "/bin/busybox", 0755) &&
        copy_file(tini, root + "/usr/bin/tini-static", 0755) &&
        copy_file(programs.watchdog, root + "/usr/local/bin/conn-watchdog", 0755) &&
        copy_file(programs.service, root + "/usr/local/bin/container-service", 0755) &&
        copy_file(programs.worker, root + "/usr/local/bin/worker", 0755) &&
        write_file(root + "/etc/passwd",
                   "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n") &&
        write_file(root + "/etc/group", "root:x:0:\nnogroup:x:65534:\n");
    if (!ok)
        return errno_text("cannot fill the image folder");
    // Busybox picks its applet by the name it is called with, so each listed name becomes a link
    // to the one binary. The links are relative and therefore hold inside the container too.
    Result applets = run({busybox, "--list"}, 10);
    for (const std::string &name : lines_of(applets.out))
        if (!name.empty() && name != "busybox")
            symlink("busybox", (root + "/bin/" + name).c_str());
    // As Debian's tini package has it.
    symlink("tini-static", (root + "/usr/bin/tini").c_str());
    // Numeric ownership 0 gives the files to root in the image, whoever owns the programs on the
    // host.
    Result tar = run({"tar", "--owner=0", "--group=0", "--numeric-owner", "-C", root, "-cf",
                      folder + "/image.tar", "."},
                     60);
    return tar.ok() ? "" : "cannot pack the image: " + tar.describe();
}

} // namespace

// --- Public ------------------------------------------------------------------------

double now() {
    timespec t;
    // The monotonic clock does not jump when the system time is set, so deadlines and durations
    // stay right. Its values mean nothing apart from each other.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Quotes only the last 20 lines of each stream, so that a talkative command does not flood the
// reason in which this text ends up.
std::string Result::describe() const {
    std::ostringstream text;
    text << (timed_out ? "timed out" : "exit status " + std::to_string(status)) << " after "
         << seconds << " s\n";
    if (!out.empty())
        text << "stdout: " << tail(out, 20);
    if (!err.empty())
        text << "stderr: " << tail(err, 20);
    return text.str();
}

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &cwd) {
    int out[2], err[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    // The copies exist because exec wants writable, null-terminated arrays. Making them before the
    // fork leaves the child nothing to build.
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = merged_environment(env);
    auto c_args = c_strings(args);
    auto c_vars = c_strings(vars);
    started_ = now();
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // dup2() clears close-on-exec on the copy, so the program keeps 1 and 2 while the original
        // pipe ends vanish at exec.
        dup2(out[1], 1);
        dup2(err[1], 2);
        reset_signals();
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        // The program is searched for with the PATH of this process; the new variables apply only
        // from the exec on.
        execvpe(c_args[0], c_args.data(), c_vars.data());
        // Standard error is the pipe by now, so this message ends up in result_.err, with exit
        // status 127 beside it.
        dprintf(2, "cannot run %s: %s\n", c_args[0], std::strerror(errno));
        _exit(127);
    }
    // Parent and child both set the group, since either may run first. Without the parent's call,
    // an early kill(-pid_) could find no such group.
    if (pid_ > 0)
        setpgid(pid_, pid_);
    // The parent has to close its writing ends, or it would never read end of file from the pipes.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

// A command still running takes its whole process group with it, so helpers it started in that
// group do not linger. Once it has been reaped the group is left alone.
Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

// Takes at most one buffer from each stream per call. An end of file or an error closes the stream
// and sets it to -1, which poll() then ignores and finish() reads as done.
void Process::pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0)
        return;
    for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents)
            continue;
        char buffer[65536];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
        } else {
            close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
        }
    }
}

// Never blocks. A command that was not started counts as ended, and death by a signal gives status
// -1.
bool Process::ended() {
    if (pid_ <= 0 || reaped_)
        return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    reaped_ = true;
    result_.seconds = now() - started_;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // timeout(1) exits with 124 when its limit strikes. Home::command() wraps every command in it,
    // so this is how a limit inside the namespace becomes visible.
    result_.timed_out = result_.status == 124;
    return true;
}

// Reading and waiting take turns, because a command that fills a pipe nobody reads would block and
// never end.
Result Process::finish(Seconds patience) {
    if (pid_ <= 0) {
        result_.err = "could not start the command";
        return result_;
    }
    const double deadline = now() + patience;
    double ended_at = 0;
    for (;;) {
        if (!reaped_ && ended())
            ended_at = now();
        if (reaped_ && out_ < 0 && err_ < 0)
            break;
        // A daemon the command left behind may hold the pipes for good.
        if (reaped_ && ended_at > 0 && now() > ended_at + 0.2)
            break;
        // The group is killed and its leader reaped here, so the destructor has nothing left to
        // kill. Output gathered so far stays in the result.
        if (!reaped_ && now() > deadline) {
            kill(-pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            reaped_ = true;
            result_.timed_out = true;
            result_.status = -1;
            result_.seconds = now() - started_;
            break;
        }
        // The short timeout makes the loop look for the command's end often. With both streams
        // closed, the poll serves as a plain pause.
        pump(reaped_ ? 20 : 10);
    }
    // Picks up, without waiting, output that arrived between the last round and the break.
    pump(0);
    return result_;
}

Result run(const std::vector<std::string> &argv, Seconds patience,
           const std::vector<std::string> &env, const std::string &cwd) {
    Process process(argv, env, cwd);
    return process.finish(patience);
}

// A missing file gives a Home with nothing filled in, and stop() takes an empty folder to mean
// that there is nothing to tear down. Lines are split at the first '=', so values may contain more
// of them; unknown keys are ignored.
Home Home::load(const std::string &state_file) {
    Home home;
    for (const std::string &line : lines_of(read_file(state_file))) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "folder")
            home.folder = value;
        else if (key == "keeper")
            home.keeper = std::atoi(value.c_str());
        else if (key == "keeper_start")
            home.keeper_start = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "pid1")
            home.pid1 = std::atoi(value.c_str());
        else if (key == "pid1_start")
            home.pid1_start = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "mount_ns")
            home.mount_ns = value;
        else if (key == "podman")
            home.podman = value;
        else if (key == "docker")
            home.docker = value;
        else if (key == "why")
            home.why = value;
    }
    return home;
}

void Home::save(const std::string &state_file) const {
    std::ostringstream text;
    text << "folder=" << folder << "\nkeeper=" << keeper << "\nkeeper_start=" << keeper_start
         << "\npid1=" << pid1 << "\npid1_start=" << pid1_start << "\nmount_ns=" << mount_ns
         << "\npodman=" << one_line(podman) << "\ndocker=" << one_line(docker)
         << "\nwhy=" << one_line(why) << "\n";
    // Writing aside and renaming replaces the file in one step, so a reader such as the keeper at
    // teardown gets the old or the new content, not half of one.
    write_file(state_file + ".new", text.str());
    rename((state_file + ".new").c_str(), state_file.c_str());
}

// These paths have to agree with the files start() writes and the socket dockerd_command() asks
// for. LC_ALL=C keeps the messages of the tools in one language.
std::vector<std::string> Home::environment() const {
    return {"CONTAINERS_CONF=" + folder + "/containers.conf",
            "CONTAINERS_STORAGE_CONF=" + folder + "/storage.conf",
            "CONTAINERS_REGISTRIES_CONF=" + folder + "/registries.conf",
            "DOCKER_HOST=unix://" + folder + "/docker/sock",
            "HOME=" + folder + "/home",
            "TMPDIR=" + folder + "/tmp",
            "LC_ALL=C",
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
}

// pid1 must be the host's ID, since nsenter starts outside. timeout runs inside the namespace,
// next to the command it limits, and sends SIGKILL three seconds after a SIGTERM that did not
// help.
std::vector<std::string> Home::command(const std::vector<std::string> &argv, Seconds patience,
                                       const std::string &cwd) const {
    std::ostringstream limit;
    limit << patience;
    const std::string wd = cwd.empty() ? folder : cwd;
    // PWD must name the working directory: podman's builder trusts it.
    std::vector<std::string> full = {"nsenter",    "--target=" + std::to_string(pid1),
                                     "--mount",    "--pid",
                                     "--wd=" + wd, "--",
                                     "env",        "PWD=" + wd,
                                     "timeout",    "--kill-after=3",
                                     limit.str()};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

Result Home::run(const std::vector<std::string> &argv, Seconds patience,
                 const std::string &cwd) const {
    // Without this check, a reused ID would send nsenter into the namespaces of an unrelated
    // process.
    if (!alive()) {
        Result r;
        r.err = "the engines' namespace is gone";
        return r;
    }
    // The extra ten seconds let the inner limit act first. With a patience of 20, timeout sends
    // SIGTERM at 20 s and SIGKILL at 23 s, and only at 30 s is nsenter itself killed from outside.
    return engines::run(command(argv, patience, cwd), patience + 10, environment());
}

bool Home::alive() const {
    return same_process(pid1, pid1_start);
}

pid_t Home::host_pid(pid_t ns_pid) const {
    if (ns_pid <= 0)
        return -1;
    for (pid_t pid : all_pids()) {
        // NSpid lists a process's IDs from the outer namespace inwards: "4321 17" is 4321 on the
        // host and 17 one level in. A plain host process has a single number and is skipped. A
        // process in a container's own PID namespace has a third, but the second is still the one
        // the engines use.
        std::istringstream ids(status_field(pid, "NSpid"));
        long host = 0, inside = 0;
        if (!(ids >> host >> inside) || inside != ns_pid)
            continue;
        // Only a descendant of our process 1 lives in our namespace.
        pid_t up = pid;
        // Another PID namespace on the host can hold the same inner ID, so the parents are
        // followed up to process 1. A parent that has vanished reads as 0 and ends the climb, as
        // do 16 steps.
        for (int depth = 0; depth < 16 && up > 1; ++depth) {
            if (up == pid1)
                return pid;
            up = static_cast<pid_t>(std::atol(status_field(up, "PPid").c_str()));
        }
    }
    return -1;
}

Home start(const std::string &state_file, const Programs &programs, pid_t watched) {
    Home home;
    home.swept = sweep();
    std::string footprint;
    // Taken before any engine runs, and kept beside the state file so that it outlives the folder;
    // stop() reports what is new against it.
    for (const std::string &entry : host_footprint())
        footprint += entry + "\n";
    write_file(state_file + ".footprint", footprint);
    std::remove((state_file + ".log").c_str());
    std::remove((state_file + ".timings").c_str());

    // home.why is for trouble that rules out both engines, home.podman and home.docker for one
    // alone. The state is saved on these paths too, so that stop() has a file to load.
    home.why = common_problem();
    if (!home.why.empty()) {
        home.save(state_file);
        return home;
    }
    home.podman = podman_problem();
    home.docker = docker_problem();

    std::string pattern = tmpdir() + "/" + kPrefix + "XXXXXX";
    // mkdtemp() replaces the six X in place, so pattern holds the real path afterwards. The new
    // folder is open to its owner only.
    if (!mkdtemp(pattern.data())) {
        home.why = errno_text("cannot make a folder in " + tmpdir());
        home.save(state_file);
        return home;
    }
    home.folder = pattern;
    const std::string &f = home.folder;
    // Locked before the folder is filled. Until the lock is there, only the folder's young age
    // keeps a concurrent sweep() away.
    int lock = open((f + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        home.why = errno_text("cannot lock " + f);
        std::string ignored;
        remove_tree(f, ignored);
        home.save(state_file);
        return home;
    }
    for (const char *dir : {"/podman", "/podman/root", "/podman/run", "/podman/tmp",
                            "/podman/networks", "/docker", "/home", "/tmp"})
        mkdir((f + dir).c_str(), 0700);
    write_file(f + "/containers.conf", containers_conf(f));
    write_file(f + "/storage.conf", storage_conf(f));
    write_file(f + "/registries.conf", kRegistriesConf);
    write_file(f + "/docker/daemon.json", "{}\n");
    // Has to be recorded before the keeper starts the engines, or their own groups would count as
    // having been there before.
    std::string before;
    for (const std::string &dir : podman_cgroups())
        before += dir + "\n";
    write_file(f + "/cgroups.before", before);

    // A failure here is not fatal yet. It is kept until the namespaces exist and then entered as
    // the reason against each engine.
    std::string image_problem = build_image_root(f, programs);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        home.why = errno_text("pipe");
        close(lock);
        std::string ignored;
        remove_tree(f, ignored);
        home.save(state_file);
        return home;
    }
    pid_t keeper = fork();
    if (keeper == 0) {
        close(report[0]);
        // keeper_main() does not return, so the child never reaches the code below.
        keeper_main(home, state_file, watched, lock, report[1]);
    }
    close(report[1]);
    // After the fork the lock belongs to the open file that both processes share. Closing this
    // copy does not release it; the keeper's copy goes on holding it.
    close(lock);
    if (keeper < 0) {
        home.why = errno_text("cannot start the keeper");
        close(report[0]);
        std::string ignored;
        remove_tree(f, ignored);
        home.save(state_file);
        return home;
    }
    home.keeper = keeper;
    home.keeper_start = start_time(keeper);
    char buffer[512] = {};
    pollfd p{report[0], POLLIN, 0};
    ssize_t n = poll(&p, 1, 60000) == 1 ? read(report[0], buffer, sizeof buffer - 1) : -1;
    close(report[0]);
    std::string answer = n > 0 ? trim(std::string(buffer, static_cast<std::size_t>(n))) : "";
    // Anything but "ok " means that no namespace is left to use. The keeper removes the folder
    // itself in that case, and the final waitpid() collects it as a child of this process.
    if (answer.rfind("ok ", 0) != 0) {
        home.why = "the engines' namespaces could not be made: " +
                   (answer.empty() ? std::string("no answer from the keeper") : answer);
        home.save(state_file);
        kill(keeper, SIGTERM);
        wait_gone(keeper, home.keeper_start, 30);
        waitpid(keeper, nullptr, WNOHANG);
        return home;
    }
    // The ID starts behind the three characters of "ok ", so "ok 4321" gives 4321.
    home.pid1 = static_cast<pid_t>(std::atol(answer.c_str() + 3));
    home.pid1_start = start_time(home.pid1);
    home.mount_ns = namespace_of(home.pid1, "mnt");
    // Saved before the slow imports, so that a stop() in the meantime finds the keeper and process
    // 1.
    home.save(state_file);

    if (!image_problem.empty()) {
        // A reason found earlier takes precedence; the image's trouble is entered only for an
        // engine that had none.
        home.podman = home.podman.empty() ? image_problem : home.podman;
        home.docker = home.docker.empty() ? image_problem : home.docker;
    }
    if (home.podman.empty()) {
        // The import is tried only if podman answers at all; otherwise image repeats the failed
        // result, so the message below shows the real cause.
        Result info = home.run({"podman", "info", "--format", "{{.Host.OCIRuntime.Name}}"}, 60);
        Result image =
            info.ok() ? home.run({"podman", "import", "--quiet", f + "/image.tar", kImage}, 120)
                      : info;
        if (!info.ok() || !image.ok())
            home.podman = "podman does not work here: " + one_line(image.describe());
    }
    if (home.docker.empty()) {
        Result version;
        const double deadline = now() + 60;
        // Process 1 starts dockerd without waiting for it, so the first questions may fail. They
        // are repeated every tenth of a second until the server answers or a minute is over.
        do {
            version = home.run({"docker", "version", "--format", "{{.Server.Version}}"}, 10);
            if (!version.ok())
                usleep(100000);
        } while (!version.ok() && now() < deadline);
        Result image =
            version.ok() ? home.run({"docker", "import", f + "/image.tar", kImage}, 120) : version;
        if (!image.ok())
            home.docker = "dockerd does not work here: " + one_line(image.describe()) +
                          " dockerd's log: " + one_line(tail(read_file(f + "/docker/log"), 5));
    }
    // This second save hands the final reasons to the keeper, which reads them to decide which
    // engines to clean up.
    home.save(state_file);
    return home;
}

std::vector<std::string> stop(const std::string &state_file, std::string &log) {
    Home home = Home::load(state_file);
    std::vector<std::string> left;
    if (!home.folder.empty()) {
        // Read before the keeper is asked to stop, because its teardown deletes the folder that
        // holds this file.
        std::set<std::string> before = cgroup_snapshot(home.folder);
        if (same_process(home.keeper, home.keeper_start)) {
            kill(home.keeper, SIGTERM);
            if (!wait_gone(home.keeper, home.keeper_start, 150)) {
                log += "the keeper did not finish in time; killing it\n";
                // The death of the keeper closes the life pipe, which makes process 1 end and take
                // its namespace along. The rest of the clean-up is then done below.
                kill(home.keeper, SIGKILL);
                wait_gone(home.keeper, home.keeper_start, 10);
            }
        }
        // Without its keeper, process 1 ends by itself; this is for a keeper
        // that was stopped rather than killed.
        if (same_process(home.pid1, home.pid1_start))
            kill(home.pid1, SIGKILL);
        wait_gone(home.pid1, home.pid1_start, 10);
        log += read_file(state_file + ".log");
        // A keeper that finished has removed the folder, so this runs only when it was killed, had
        // died or could not complete the removal.
        if (exists(home.folder)) {
            log += "finishing the teardown of " + home.folder + "\n";
            left = remove_remains(home, before, log);
        }
        for (const std::string &dir : new_cgroups(home.folder, before))
            left.push_back("cgroup " + dir);
        if (exists(home.folder))
            left.push_back("folder " + home.folder);
        for (pid_t pid : processes_in_mount_ns(home.mount_ns))
            left.push_back("process " + std::to_string(pid) + " in the engines' namespace");
        // Finds processes outside the namespace as well, by the folder's path in their arguments.
        // The arguments are separated by null bytes, which become blanks for the report.
        for (pid_t pid : all_pids()) {
            std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find(home.folder) != std::string::npos)
                left.push_back("process " + std::to_string(pid) + ": " + cmdline);
        }
        for (const std::string &point : host_mounts_under(home.folder))
            left.push_back("mount " + point);
    }
    for (const std::string &line : sweep())
        log += line + "\n";
    std::set<std::string> was;
    for (const std::string &line : lines_of(read_file(state_file + ".footprint")))
        was.insert(line);
    // An empty list means that no footprint was recorded; comparing with it would report
    // everything on the host as new. Only additions are reported, but a file whose size or time
    // changed is a new entry too.
    if (!was.empty())
        for (const std::string &entry : host_footprint())
            if (!was.count(entry))
                left.push_back("new on the host: " + entry);
    return left;
}

std::vector<std::string> sweep() {
    std::vector<std::string> done;
    const std::string dir = tmpdir();
    std::set<std::string> live;
    for (const std::string &name : list_dir(dir)) {
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        const std::string folder = dir + "/" + name;
        // Opened without O_CREAT, so looking at a folder never adds a lock file to it.
        int lock = open((folder + "/lock").c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        // Covers the gap in start() between making the folder and creating its lock: a folder
        // without a lock file counts as live while it is under 60 seconds old.
        bool young = stat(folder.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 60;
        // A lock that cannot be taken at once is held by a running engine set or by another
        // sweep(), so the folder is left alone and its name remembered for the cgroup pass below.
        if ((lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) || (lock < 0 && young)) {
            live.insert(name);
            if (lock >= 0)
                close(lock);
            continue;
        }
        // Its keeper and every process of its namespaces are gone.
        std::string log;
        // The groups come first because their snapshot lies in the folder. The lock stays held
        // until both are gone, which keeps a second sweep() off.
        remove_cgroups(new_cgroups(folder, cgroup_snapshot(folder)), log);
        remove_tree(folder, log);
        if (lock >= 0)
            close(lock);
        done.push_back("removed what a run that died left: " + folder + "\n" + log);
    }
    // Catches docker's groups whose folder has gone already, which the first pass cannot see.
    // Names of live runs are passed over.
    for (const std::string &root : cgroup_roots()) {
        for (const std::string &name : list_dir(root)) {
            if (name.rfind(kPrefix, 0) != 0 || live.count(name) || !is_dir(root + "/" + name))
                continue;
            std::string log;
            std::vector<std::string> dirs = {root + "/" + name};
            dirs_below(root + "/" + name, dirs);
            remove_cgroups(dirs, log);
            done.push_back("removed cgroups of a run that died: " + root + "/" + name + "\n" + log);
        }
    }
    return done;
}

// Writes one tab-separated line per run, in the order timing_table() reads them, so neither name
// may contain a tab.
void record_timing(const std::string &file, const std::string &engine, const std::string &scenario,
                   Seconds process1, Seconds engine_wait) {
    std::ostringstream line;
    line << engine << "\t" << scenario << "\t" << process1 << "\t" << engine_wait << "\n";
    append_file(file, line.str());
}

std::string timing_table(const std::string &file) {
    struct Row {
        std::vector<double> process1, wait;
    };
    std::map<std::string, std::map<std::string, Row>> rows; // scenario, engine
    for (const std::string &line : lines_of(read_file(file))) {
        std::istringstream in(line);
        std::string engine, scenario;
        double p1 = 0, w = 0;
        // A line that does not hold two names and two numbers is skipped, so a damaged entry does
        // not spoil the table.
        if (std::getline(in, engine, '\t') && std::getline(in, scenario, '\t') && in >> p1 >> w) {
            rows[scenario][engine].process1.push_back(p1);
            rows[scenario][engine].wait.push_back(w);
        }
    }
    if (rows.empty())
        return "";
    // Takes a copy, so sorting leaves the rows as they are. For an even count it averages the
    // middle two: 1, 2, 4, 10 gives 3. The list must not be empty, which holds because a row
    // exists only once a value is added.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    auto cell = [&](const std::map<std::string, Row> &by_engine, const std::string &engine) {
        auto it = by_engine.find(engine);
        if (it == by_engine.end())
            return std::string("-");
        char text[96];
        // A negative median is printed as a dash, as in "0.120 / - (5)" for five runs. An engine
        // with no run at all for the scenario gets a lone dash.
        const double wait = median(it->second.wait);
        if (wait < 0)
            std::snprintf(text, sizeof text, "%.3f / - (%zu)", median(it->second.process1),
                          it->second.process1.size());
        else
            std::snprintf(text, sizeof text, "%.3f / %.3f (%zu)", median(it->second.process1), wait,
                          it->second.process1.size());
        return std::string(text);
    };
    std::string table = "Seconds from the service's end to the end of the watching container,\n"
                        "median: process 1 gone / engine's wait returned (runs)\n\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-40s %-24s %-24s\n", "scenario", "podman", "docker");
    table += line;
    for (const auto &[scenario, by_engine] : rows) {
        std::snprintf(line, sizeof line, "%-40s %-24s %-24s\n", scenario.c_str(),
                      cell(by_engine, "podman").c_str(), cell(by_engine, "docker").c_str());
        table += line;
    }
    return table;
}

std::set<std::string> host_footprint() {
    std::set<std::string> entries;
    // Folders are entered by name alone, since their times change with ordinary use. Files carry
    // size and modification time, so one that is rewritten shows up as a different entry.
    auto add_file = [&](const std::string &file) {
        struct stat st;
        if (lstat(file.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode))
            entries.insert(file + "/");
        else
            entries.insert(file + " " + std::to_string(st.st_size) + " bytes, modified " +
                           std::to_string(st.st_mtime));
    };
    std::vector<std::string> trees = {"/var/lib/containers",
                                      "/var/lib/docker",
                                      "/var/lib/containerd",
                                      "/var/lib/cni",
                                      "/etc/containers",
                                      "/etc/docker",
                                      "/etc/cni"};
    for (const char *name : {"containers", "libpod", "docker", "docker.sock", "docker.pid",
                             "containerd", "runc", "netns", "crun", "podman", "cni"})
        trees.push_back(std::string("/run/") + name);
    for (const std::string &root : trees) {
        add_file(root);
        // dirs_below() leaves out its starting point, so the root is put in by hand. Listing each
        // folder once then covers the whole tree, and a root that is missing or a plain file adds
        // nothing further.
        std::vector<std::string> dirs = {root};
        if (is_dir(root))
            dirs_below(root, dirs);
        for (const std::string &dir : dirs)
            for (const std::string &name : list_dir(dir))
                add_file(dir + "/" + name);
    }
    // Shared folders: only what an engine or its tools would name so.
    for (const char *shared : {"/dev/shm", "/var/tmp"}) {
        for (const std::string &name : list_dir(shared)) {
            for (const char *word : {"libpod", "podman", "buildah", "storage", "container",
                                     "docker", "skopeo", "oci"}) {
                if (name.find(word) != std::string::npos) {
                    add_file(std::string(shared) + "/" + name);
                    break;
                }
            }
        }
    }
    return entries;
}

} // namespace engines
