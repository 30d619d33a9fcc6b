// Tests in real containers, on podman (with runc) and on the Docker engine:
// a real process 1, a real main process, and the watched service in a
// container of its own, the two sharing one loopback-only network namespace
// as in a Kubernetes Pod (a pod for podman, a holder container for Docker).
// Every container has a PID namespace of its own, so the watchdog's SIGTERM
// can reach nobody but the process 1 that the test made.
//
// The engines are started by the CTest set-up step (container-engines start)
// and found through CONN_WATCHDOG_ENGINES; run by hand without it, this
// program starts and stops its own.

#include "engines.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace engines;

namespace {

// A watched container must end this soon after its service ends.
constexpr Seconds kEndBound = 10;
// A container that must not end is watched this long.
constexpr Seconds kKeepsRunning = 3;
// Timed scenarios run this often; the table shows the medians.
constexpr int kRuns = 3;
// Restarts, image builds and slow starts get this long.
constexpr Seconds kPatience = 30;

const char *const kPort = "5432";

// --- The engines of this run -------------------------------------------------------

bool under_ci() {
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

std::string &state_file() {
    static std::string file;
    return file;
}

Home &home() {
    static Home h;
    return h;
}

// Started here only when no CTest set-up step started the engines.
class Engines : public ::testing::Environment {
  public:
    void SetUp() override {
        const char *given = std::getenv("CONN_WATCHDOG_ENGINES");
        if (given && *given) {
            state_file() = given;
        } else {
            state_file() = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                           "/conn-watchdog-containers-state." + std::to_string(getpid());
            own_ = true;
            Programs programs{CONN_WATCHDOG_CONTAINER_WATCHDOG, CONN_WATCHDOG_CONTAINER_SERVICE,
                              CONN_WATCHDOG_CONTAINER_WORKER};
            start(state_file(), programs, getpid());
        }
        home() = Home::load(state_file());
        if (home().folder.empty() && home().why.empty())
            home().why = "the engines were not started: the set-up step did not run";
    }
    void TearDown() override {
        if (!own_)
            return;
        std::string log;
        auto left = stop(state_file(), log);
        std::printf("%s\n%s\n", log.c_str(), timing_table(state_file() + ".timings").c_str());
        for (const std::string &item : left)
            ADD_FAILURE() << "left behind: " << item;
        for (const char *suffix : {"", ".timings", ".log", ".footprint"})
            std::remove((state_file() + suffix).c_str());
    }

  private:
    bool own_ = false;
};

// Where an engine cannot run the tests say why and skip; under CI that is
// a failure, so that the suite cannot silently stop running.
#define REQUIRE(why_not)                                                                           \
    do {                                                                                           \
        const std::string why_ = (why_not);                                                        \
        if (!why_.empty()) {                                                                       \
            if (under_ci())                                                                        \
                FAIL() << why_ << " (CI=true: the container tests must run)";                      \
            GTEST_SKIP() << why_;                                                                  \
        }                                                                                          \
    } while (0)

struct Engine {
    std::string name; // the command: podman or docker

    bool podman() const {
        return name == "podman";
    }
    std::string why_not() const {
        if (!home().why.empty())
            return home().why;
        return podman() ? home().podman : home().docker;
    }
};

void PrintTo(const Engine &e, std::ostream *os) {
    *os << e.name;
}

const Engine kPodman{"podman"};
const Engine kDocker{"docker"};

std::string archive_path() {
    const char *given = std::getenv("CONN_WATCHDOG_OCI_ARCHIVE");
    return given && *given ? given : CONN_WATCHDOG_OCI_ARCHIVE;
}

std::string archive_missing() {
    std::ifstream in(archive_path());
    if (in)
        return "";
    return "the release image " + archive_path() +
           " is missing: run tools/release first (it writes dist/)";
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool pid_ended(int pidfd, Seconds patience) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(patience * 1000)) == 1;
}

// The only child of a process, or -1.
pid_t child_of(pid_t pid) {
    std::string text =
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::istringstream in(text);
    long first = -1, second = -1;
    in >> first >> second;
    return second < 0 ? static_cast<pid_t>(first) : -1;
}

std::string comm_of(pid_t pid) {
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    return name.empty() ? name : name.substr(0, name.size() - 1);
}

// A descendant of pid with the given command name, or -1.
pid_t descendant_named(pid_t pid, const std::string &name) {
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        if (p != pid && comm_of(p) == name)
            return p;
        std::istringstream in(
            read_text("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children"));
        for (long c; in >> c;)
            todo.push_back(static_cast<pid_t>(c));
    }
    return -1;
}

std::uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// --- One case's containers -------------------------------------------------------------

// The containers and pods one case makes, removed when it ends.
class Scene {
  public:
    Scene(const Engine &engine, const std::string &tag)
        : engine_(engine),
          prefix_("t" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(++count_)) {
        std::transform(prefix_.begin(), prefix_.end(), prefix_.begin(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? std::tolower(c) : '-';
        });
    }
    Scene(const Scene &) = delete;
    ~Scene() {
        for (auto it = containers_.rbegin(); it != containers_.rend(); ++it)
            remove(*it);
        if (pod_)
            remove_pod(name("net"));
        for (const std::string &pod : pods_)
            remove_pod(pod);
    }

    const Engine &engine_of() const {
        return engine_;
    }
    std::string name(const std::string &role) const {
        return prefix_ + "-" + role;
    }
    // Removes a container with a fixed name when the case ends, and first.
    void adopt(const std::string &container) {
        remove(container);
        containers_.push_back(container);
    }
    void adopt_pod(const std::string &pod) {
        remove_pod(pod);
        pods_.push_back(pod);
    }
    // podman would give a main process that ignores SIGTERM ten seconds.
    void remove(const std::string &container) const {
        if (engine_.podman())
            engine({"rm", "--force", "--time", "0", container}, 60);
        else
            engine({"rm", "--force", container}, 60);
    }
    void remove_pod(const std::string &pod) const {
        engine({"pod", "rm", "--force", "--time", "0", pod}, 60);
    }

    Result engine(std::vector<std::string> args, Seconds patience = 60) const {
        args.insert(args.begin(), engine_.name);
        Result r = home().run(args, patience);
        // Slow engine commands show in the log: they explain slow tests.
        if (r.seconds > 2) {
            std::string line;
            for (const std::string &a : args)
                line += " " + a;
            std::printf("slow (%.1f s):%s\n", r.seconds, line.c_str());
        }
        return r;
    }

    // A network namespace with loopback only, for the containers of the case
    // to share: a pod, or for Docker a holder container that the others join.
    ::testing::AssertionResult share_network(const std::vector<std::string> &options = {}) {
        Result r;
        if (engine_.podman()) {
            std::vector<std::string> args = {"pod",       "create",    "--name",
                                             name("net"), "--network", "none"};
            args.insert(args.end(), options.begin(), options.end());
            r = engine(args);
            pod_ = r.ok();
        } else {
            containers_.push_back(name("net"));
            std::vector<std::string> args = {"run",    "--detach",  "--pull",    "never",
                                             "--name", name("net"), "--network", "none"};
            args.insert(args.end(), options.begin(), options.end());
            args.insert(args.end(), {kImage, "sleep", "1000000"});
            r = engine(args);
        }
        if (!r.ok())
            return ::testing::AssertionFailure() << "shared network: " << r.describe();
        joined_ = engine_.podman()
                      ? std::vector<std::string>{"--pod", name("net")}
                      : std::vector<std::string>{"--network", "container:" + name("net")};
        return ::testing::AssertionSuccess();
    }

    // Starts a detached container of the test image; joins the shared
    // network if there is one and the options name no other.
    ::testing::AssertionResult start(const std::string &role, std::vector<std::string> options,
                                     const std::vector<std::string> &command,
                                     const std::string &image = kImage) {
        std::vector<std::string> args = {"run", "--detach", "--name", name(role)};
        if (!engine_.podman())
            args.insert(args.end(), {"--pull", "never"});
        // Never the engine's default network, a bridge: loopback only.
        bool own_network = std::find(options.begin(), options.end(), "--network") != options.end();
        if (!own_network && joined_.empty())
            args.insert(args.end(), {"--network", "none"});
        else if (!own_network)
            args.insert(args.end(), joined_.begin(), joined_.end());
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(image);
        args.insert(args.end(), command.begin(), command.end());
        containers_.push_back(name(role));
        Result r = engine(args);
        if (!r.ok())
            return ::testing::AssertionFailure() << "starting " << role << ": " << r.describe();
        return ::testing::AssertionSuccess();
    }

    // The service, under the engine's init, listening before anyone connects.
    ::testing::AssertionResult start_service(const std::vector<std::string> &options = {},
                                             const std::string &port = kPort) {
        std::vector<std::string> all = {"--init"};
        all.insert(all.end(), options.begin(), options.end());
        auto started = start("svc", all, {"container-service", port});
        if (started)
            started = log_shows(name("svc"), "service: listening", kPatience);
        // Known before any timing starts, so that no engine command is timed.
        pid_t init = started ? pid1(name("svc")) : -1;
        service_ = init > 0 ? child_of(init) : -1;
        return started;
    }

    // The usual stage: a shared network, the service listening, and the
    // application container started with these options and command and
    // watching it.
    ::testing::AssertionResult start_watching(const std::vector<std::string> &options,
                                              const std::vector<std::string> &command) {
        auto ok = share_network();
        if (ok)
            ok = start_service();
        if (ok)
            ok = start("app", options, command);
        if (ok)
            ok = log_shows(name("svc"), "accepted connection 1", kPatience);
        return ok;
    }

    std::string inspect(const std::string &container, const std::string &format) const {
        Result r = engine({"inspect", "--format", format, container});
        return r.ok() ? r.out.substr(0, r.out.find('\n')) : "";
    }

    // Host process ID of a container's process 1, or -1.
    pid_t pid1(const std::string &container) const {
        long ns_pid = std::atol(inspect(container, "{{.State.Pid}}").c_str());
        return ns_pid > 0 ? home().host_pid(static_cast<pid_t>(ns_pid)) : -1;
    }

    // The service process itself: the only child of the init it runs under.
    pid_t service_pid() const {
        if (service_ > 0)
            return service_;
        pid_t init = pid1(name("svc"));
        return init > 0 ? child_of(init) : -1;
    }

    std::string logs(const std::string &container) const {
        Result r = engine({"logs", container});
        return r.out + r.err;
    }

    ::testing::AssertionResult log_shows(const std::string &container, const std::string &text,
                                         Seconds patience, int times = 1) const {
        const double deadline = now() + patience;
        std::string seen;
        do {
            seen = logs(container);
            if (count_of(seen, text) >= times)
                return ::testing::AssertionSuccess();
            usleep(100000);
        } while (now() < deadline);
        return ::testing::AssertionFailure()
               << container << " did not log \"" << text << "\" " << times << " times within "
               << patience << " s; its log:\n"
               << seen;
    }

    bool running(const std::string &container) const {
        return inspect(container, "{{.State.Running}}") == "true";
    }
    int exit_code(const std::string &container) const {
        return std::atoi(inspect(container, "{{.State.ExitCode}}").c_str());
    }
    int restarts(const std::string &container) const {
        return std::atoi(inspect(container, "{{.RestartCount}}").c_str());
    }

  private:
    const Engine &engine_;
    std::string prefix_;
    std::vector<std::string> containers_, pods_;
    std::vector<std::string> joined_;
    bool pod_ = false;
    pid_t service_ = -1;
    static inline int count_ = 0;
};

// How a watching container ended after its service did.
struct Ending {
    bool ended = false;      // its process 1 went within the bound
    Seconds process1 = 0;    // from the trigger to process 1's end
    Seconds engine_wait = 0; // from the trigger to the engine's wait returning
    std::string wait_output; // the exit code, as the engine's wait reports it
    std::string describe() const {
        std::ostringstream text;
        text << (ended ? "ended" : "still running") << " after " << process1
             << " s (engine's wait: " << engine_wait << " s, exit code " << wait_output << ")";
        return text.str();
    }
};

// Triggers the end of the service and times the end of the watching
// container: exactly, by a pidfd on its process 1, and as the engine sees it,
// by its own wait (podman's polls, every 50 ms here; Docker's is told).
Ending time_ending(Scene &scene, const std::string &app, const std::function<void()> &trigger,
                   const std::string &scenario, Seconds bound = kEndBound) {
    Ending ending;
    pid_t pid = scene.pid1(app);
    int fd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    EXPECT_GE(fd, 0) << "no process 1 for " << app;
    if (fd < 0)
        return ending;
    // An engine's wait may miss the end of a container that its restart
    // policy brings back at once (podman's polls, Docker's under load):
    // there it is not used.
    const std::string policy = scene.inspect(app, "{{.HostConfig.RestartPolicy.Name}}");
    const bool waits = policy.empty() || policy == "no";
    std::vector<std::string> wait = {scene.engine_of().name, "wait"};
    if (scene.engine_of().podman())
        wait.push_back("--interval=50ms");
    wait.push_back(app);
    const double wait_started = now();
    std::optional<Process> waiter;
    if (waits)
        waiter.emplace(home().command(wait, bound + 30), home().environment());
    // Long enough for the engine's wait to be in place before the end.
    usleep(500000);
    const double t0 = now();
    trigger();
    ending.ended = pid_ended(fd, bound);
    ending.process1 = now() - t0;
    close(fd);
    ending.engine_wait = -1;
    if (ending.ended && waiter) {
        Result r = waiter->finish(bound + 30);
        ending.engine_wait = wait_started + r.seconds - t0;
        ending.wait_output = r.out.substr(0, r.out.find('\n'));
    } else if (ending.ended) {
        ending.wait_output = "(not waited for)";
    }
    if (ending.ended && !scenario.empty())
        record_timing(state_file() + ".timings", scene.engine_of().name, scenario, ending.process1,
                      ending.engine_wait);
    return ending;
}

void signal_service(Scene &scene, int sig) {
    pid_t pid = scene.service_pid();
    ASSERT_GT(pid, 1) << "no service process";
    ASSERT_EQ(kill(pid, sig), 0);
}

// The entry point that the README recommends, around a main command.
std::vector<std::string> watched(const std::string &main, const std::string &host = "localhost",
                                 const std::string &port = kPort) {
    return {"sh", "-c", "(conn-watchdog " + host + " " + port + " || kill -TERM 1) & exec " + main};
}

const auto case_name = [](const auto &info) {
    return std::get<0>(info.param).name + std::string("_") + std::get<1>(info.param).name;
};

const auto engine_name = [](const ::testing::TestParamInfo<Engine> &info) {
    return info.param.name;
};

// --- 1. The service ends, however it ends ---------------------------------------------

struct ServiceEnd {
    const char *name;
    const char *label; // for the table of timings
    std::function<void(Scene &)> trigger;
};

void PrintTo(const ServiceEnd &c, std::ostream *os) {
    *os << c.name;
}

class ServiceEnds : public ::testing::TestWithParam<std::tuple<Engine, ServiceEnd>> {};

TEST_P(ServiceEnds, MainProcessGetsSigterm) {
    const auto &[engine, c] = GetParam();
    REQUIRE(engine.why_not());
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        Scene scene(engine, c.name);
        ASSERT_TRUE(scene.start_watching({"--init"}, watched("worker --serve")));
        Ending ending = time_ending(
            scene, scene.name("app"), [&] { c.trigger(scene); }, c.label);
        ASSERT_TRUE(ending.ended) << ending.describe();
        EXPECT_TRUE(scene.log_shows(scene.name("app"), "worker: SIGTERM number 1", 5));
        EXPECT_EQ(count_of(scene.logs(scene.name("app")), "worker: SIGTERM"), 1);
        EXPECT_EQ(ending.wait_output, "143");
        std::printf("%s, %s, run %d: %s\n", engine.name.c_str(), c.name, run + 1,
                    ending.describe().c_str());
    }
}

const ServiceEnd kServiceEnds[] = {
    {"Closes", "1 service closes", [](Scene &s) { signal_service(s, SIGUSR1); }},
    {"Resets", "1 service resets", [](Scene &s) { signal_service(s, SIGUSR2); }},
    {"ProcessKilled", "1 service process kill -9", [](Scene &s) { signal_service(s, SIGKILL); }},
    {"ContainerStopped", "1 service container stop",
     [](Scene &s) {
         EXPECT_TRUE(s.engine({"stop", "--time", "10", s.name("svc")}).ok());
     }},
    {"ContainerKilled", "1 service container kill",
     [](Scene &s) {
         EXPECT_TRUE(s.engine({"kill", s.name("svc")}).ok());
     }},
};

INSTANTIATE_TEST_SUITE_P(Engines, ServiceEnds,
                         ::testing::Combine(::testing::Values(kPodman, kDocker),
                                            ::testing::ValuesIn(kServiceEnds)),
                         case_name);

// --- 2. What runs as process 1 ---------------------------------------------------------

struct Process1 {
    const char *name;
    const char *label;
    std::vector<std::string> options;
    std::vector<std::string> command;
    bool ends; // false: the known pitfall, a process 1 with no handler
};

void PrintTo(const Process1 &c, std::ostream *os) {
    *os << c.name;
}

class Process1Variants : public ::testing::TestWithParam<std::tuple<Engine, Process1>> {};

TEST_P(Process1Variants, OnlyOneThatHandlesSigtermEnds) {
    const auto &[engine, c] = GetParam();
    REQUIRE(engine.why_not());
    const int runs = c.ends ? kRuns : 1;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        Scene scene(engine, c.name);
        ASSERT_TRUE(scene.start_watching(c.options, c.command));
        const std::string app = scene.name("app");
        Ending ending = time_ending(
            scene, app, [&] { signal_service(scene, SIGUSR1); }, c.ends ? c.label : "",
            c.ends ? kEndBound : kKeepsRunning);
        std::printf("%s, %s, run %d: %s\n", engine.name.c_str(), c.name, run + 1,
                    ending.describe().c_str());
        if (c.ends) {
            EXPECT_TRUE(ending.ended) << ending.describe();
            EXPECT_EQ(ending.wait_output, "143");
            continue;
        }
        // The watchdog did its part and is gone; sleep, process 1 with no
        // handler for SIGTERM, never saw the signal.
        EXPECT_FALSE(ending.ended) << ending.describe();
        EXPECT_TRUE(scene.running(app));
        pid_t pid1 = scene.pid1(app);
        EXPECT_EQ(comm_of(pid1), "sleep");
        EXPECT_EQ(descendant_named(pid1, "conn-watchdog"), -1) << "the watchdog is still there";
    }
}

const Process1 kProcess1[] = {
    {"EngineInit", "2 engine's --init, sleep", {"--init"}, watched("sleep 1000000"), true},
    {"TiniStatic",
     "2 tini-static entry point, sleep",
     {"--entrypoint", "/usr/bin/tini-static"},
     {"--", "sh", "-c", "(conn-watchdog localhost 5432 || kill -TERM 1) & exec sleep 1000000"},
     true},
    {"MainHandlesSigterm", "2 main process as process 1", {}, watched("worker --serve"), true},
    {"NoHandler", "", {}, watched("sleep 1000000"), false},
};

INSTANTIATE_TEST_SUITE_P(Engines, Process1Variants,
                         ::testing::Combine(::testing::Values(kPodman, kDocker),
                                            ::testing::ValuesIn(kProcess1)),
                         case_name);

// --- 3. Reaching the service by name --------------------------------------------------

struct Naming {
    const char *name;
    const char *label;
    // Sets up the service and the application; the application watches
    // db.internal.
    std::function<::testing::AssertionResult(Scene &)> setup;
};

void PrintTo(const Naming &c, std::ostream *os) {
    *os << c.name;
}

class HostNames : public ::testing::TestWithParam<std::tuple<Engine, Naming>> {};

TEST_P(HostNames, ServiceReachedByName) {
    const auto &[engine, c] = GetParam();
    REQUIRE(engine.why_not());
    Scene scene(engine, c.name);
    ASSERT_TRUE(c.setup(scene));
    ASSERT_TRUE(scene.log_shows(scene.name("svc"), "accepted connection 1", kPatience));
    Ending ending = time_ending(
        scene, scene.name("app"), [&] { signal_service(scene, SIGUSR1); }, c.label);
    EXPECT_TRUE(ending.ended) << ending.describe();
    EXPECT_EQ(ending.wait_output, "143");
    std::printf("%s, %s: %s\n", engine.name.c_str(), c.name, ending.describe().c_str());
}

// A hosts file bind-mounted read-only over /etc/hosts works on both.
::testing::AssertionResult hosts_file(Scene &scene) {
    const std::string hosts = home().folder + "/tmp/" + scene.name("hosts");
    write_text(hosts, "127.0.0.1 localhost\n127.0.0.1 db.internal\n");
    auto ok = scene.share_network();
    if (ok)
        ok = scene.start_service();
    if (ok)
        ok = scene.start("app", {"--init", "--volume", hosts + ":/etc/hosts:ro"},
                         watched("worker --serve", "db.internal"));
    return ok;
}

// --add-host: Docker writes it into the holder's hosts file, which the
// containers that join it share; podman 4.3 records it for a pod but writes
// it nowhere, and refuses it for a container that joins one, so there it
// takes a network of the container's own: the host's, on its loopback.
::testing::AssertionResult add_host(Scene &scene) {
    if (!scene.engine_of().podman()) {
        auto ok = scene.share_network({"--add-host", "db.internal:127.0.0.1"});
        if (ok)
            ok = scene.start_service();
        if (ok)
            ok = scene.start("app", {"--init"}, watched("worker --serve", "db.internal"));
        return ok;
    }
    const std::string port = std::to_string(free_loopback_port());
    auto ok = scene.start_service({"--network", "host"}, port);
    if (ok)
        ok = scene.start("app",
                         {"--init", "--network", "host", "--add-host", "db.internal:127.0.0.1"},
                         watched("worker --serve", "db.internal", port));
    return ok;
}

const Naming kNamings[] = {
    {"HostsFileMountedReadOnly", "3 name from a mounted hosts file", hosts_file},
    {"AddHost", "3 name from --add-host", add_host},
};

INSTANTIATE_TEST_SUITE_P(Engines, HostNames,
                         ::testing::Combine(::testing::Values(kPodman, kDocker),
                                            ::testing::ValuesIn(kNamings)),
                         case_name);

// --- 4. Restrictions, and another user than process 1 -------------------------------------

const std::vector<std::string> kRestrictions = {"--read-only",    "--cap-drop",        "ALL",
                                                "--security-opt", "no-new-privileges", "--user",
                                                "65534:65534"};

struct Restricted {
    const char *name;
    const char *label;
    std::vector<std::string> options;
    std::vector<std::string> command;
};

void PrintTo(const Restricted &c, std::ostream *os) {
    *os << c.name;
}

class Restrictions : public ::testing::TestWithParam<std::tuple<Engine, Restricted>> {};

TEST_P(Restrictions, WatchAndSigtermStillWork) {
    const auto &[engine, c] = GetParam();
    REQUIRE(engine.why_not());
    Scene scene(engine, c.name);
    std::vector<std::string> options = kRestrictions;
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(scene.start_watching(options, c.command));
    Ending ending = time_ending(
        scene, scene.name("app"), [&] { signal_service(scene, SIGUSR1); }, c.label);
    EXPECT_TRUE(ending.ended) << ending.describe();
    EXPECT_EQ(ending.wait_output, "143");
    std::printf("%s, %s: %s\n", engine.name.c_str(), c.name, ending.describe().c_str());
}

const Restricted kRestricted[] = {
    {"EngineInit", "4 restricted, engine's --init", {"--init"}, watched("worker --serve")},
    {"TiniStatic",
     "4 restricted, tini-static",
     {"--entrypoint", "/usr/bin/tini-static"},
     {"--", "sh", "-c", "(conn-watchdog localhost 5432 || kill -TERM 1) & exec worker --serve"}},
    {"MainHandlesSigterm", "4 restricted, main as process 1", {}, watched("worker --serve")},
};

INSTANTIATE_TEST_SUITE_P(Engines, Restrictions,
                         ::testing::Combine(::testing::Values(kPodman, kDocker),
                                            ::testing::ValuesIn(kRestricted)),
                         case_name);

class OtherUser : public ::testing::TestWithParam<Engine> {};

// Process 1 runs as root, the watchdog as nobody: the kill is refused, the
// watchdog says so, and process 1 keeps running.
TEST_P(OtherUser, SignalRefusedProcess1KeepsRunning) {
    const Engine &engine = GetParam();
    REQUIRE(engine.why_not());
    Scene scene(engine, "other-user");
    ASSERT_TRUE(scene.share_network());
    ASSERT_TRUE(scene.start_service());
    ASSERT_TRUE(scene.start("app", {"--init"}, {"sleep", "1000000"}));
    const std::string app = scene.name("app");
    Process exec(home().command({engine.name, "exec", "--user", "65534:65534", app, "conn-watchdog",
                                 "localhost", kPort},
                                kPatience),
                 home().environment());
    ASSERT_TRUE(scene.log_shows(scene.name("svc"), "accepted connection 1", kPatience));
    pid_t pid1 = scene.pid1(app);
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid1, 0));
    ASSERT_GE(fd, 0);
    signal_service(scene, SIGUSR1);
    Result r = exec.finish(kPatience + 5);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "Failed to signal process 1: Operation not permitted\n") << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(pid_ended(fd, kKeepsRunning)) << "process 1 ended";
    close(fd);
    EXPECT_TRUE(scene.running(app));
}

INSTANTIATE_TEST_SUITE_P(Engines, OtherUser, ::testing::Values(kPodman, kDocker), engine_name);

// --- 5. The start-order race ---------------------------------------------------------

struct Race {
    const char *name;
    const char *label;
    std::vector<std::string> options;
    std::vector<std::string> before; // arguments before the entry point: tini's "--"
    std::string entry;               // the entry point's shell text
    bool ends;                       // whether the container must end
    std::string says;                // what the watchdog must have said
};

void PrintTo(const Race &c, std::ostream *os) {
    *os << c.name;
}

class StartRace : public ::testing::TestWithParam<std::tuple<Engine, Race>> {};

// Started with no service listening, the container must not run on unwatched.
TEST_P(StartRace, NeverRunsOnUnwatched) {
    const auto &[engine, c] = GetParam();
    REQUIRE(engine.why_not());
    const int runs = c.ends ? kRuns : 1;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        Scene scene(engine, c.name);
        ASSERT_TRUE(scene.share_network());
        const std::string app = scene.name("app");
        const double t0 = now();
        std::vector<std::string> command = c.before;
        command.insert(command.end(), {"sh", "-c", c.entry});
        ASSERT_TRUE(scene.start("app", c.options, command));
        // Timed from the start command's return: how soon the container is
        // out of the way for a restart.
        const double started = now();
        pid_t pid1 = scene.pid1(app);
        int fd = pid1 > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid1, 0)) : -1;
        bool ended = fd < 0 || pid_ended(fd, c.ends ? kEndBound : kKeepsRunning);
        const double seconds = now() - started;
        if (fd >= 0)
            close(fd);
        std::printf("%s, %s, run %d: %s %.2f s after the start command returned (%.2f s after "
                    "it was run)\n",
                    engine.name.c_str(), c.name, run + 1, ended ? "ended" : "still running",
                    seconds, now() - t0);
        EXPECT_TRUE(scene.log_shows(app, c.says, 5));
        if (c.ends) {
            EXPECT_TRUE(ended);
            EXPECT_EQ(scene.exit_code(app), 143);
            record_timing(state_file() + ".timings", engine.name, c.label, seconds, -1);
        } else {
            EXPECT_FALSE(ended) << "the container ended";
            EXPECT_TRUE(scene.running(app));
        }
    }
}

const std::string kRefused = "Failed to connect to server: Connection refused";
const std::string kRecommended = "(conn-watchdog localhost 5432 || kill -TERM 1) & ";

const Race kRaces[] = {
    // The README's old form: the worker runs on, watched by nobody.
    {"BackgroundOnly",
     "",
     {"--init"},
     {},
     "conn-watchdog localhost 5432 & exec worker --serve",
     false,
     kRefused},
    {"NotListening",
     "5 start race: refused",
     {"--init"},
     {},
     kRecommended + "exec worker --serve",
     true,
     kRefused},
    // An empty image has no resolver configuration: musl asks 127.0.0.1:53,
    // where nobody answers, and gives up after its 5 s time-out.
    {"NameDoesNotResolve",
     "5 start race: name does not resolve",
     {"--init"},
     {},
     "(conn-watchdog db.invalid 5432 || kill -TERM 1) & exec worker --serve",
     true,
     "Invalid address: "},
    // A main process as process 1 that takes a moment to start: the kill
    // comes before it handles SIGTERM, and the kernel drops it. An init
    // as process 1 closes that window, whichever one it is.
    {"SlowMainAsProcess1",
     "",
     {},
     {},
     kRecommended + "exec worker --start-ms 5000",
     false,
     kRefused},
    {"SlowMainUnderEngineInit",
     "5 start race: slow main, --init",
     {"--init"},
     {},
     kRecommended + "exec worker --start-ms 5000",
     true,
     kRefused},
    {"SlowMainUnderTini",
     "5 start race: slow main, tini",
     {"--entrypoint", "/usr/bin/tini-static"},
     {"--"},
     kRecommended + "exec worker --start-ms 5000",
     true,
     kRefused},
};

INSTANTIATE_TEST_SUITE_P(Engines, StartRace,
                         ::testing::Combine(::testing::Values(kPodman, kDocker),
                                            ::testing::ValuesIn(kRaces)),
                         case_name);

struct SecondSignal {
    const char *name;
    std::string entry;
    int sigterms; // how many the main process gets
};

void PrintTo(const SecondSignal &c, std::ostream *os) {
    *os << c.name;
}

class OneSigterm : public ::testing::TestWithParam<std::tuple<Engine, SecondSignal>> {};

// A main process that takes its time to stop gets one SIGTERM from the
// recommended form; with ';' it would get a second one, the "stop now" of
// many programs.
TEST_P(OneSigterm, AfterTheWatch) {
    const auto &[engine, c] = GetParam();
    REQUIRE(engine.why_not());
    Scene scene(engine, c.name);
    ASSERT_TRUE(scene.start_watching({}, {"sh", "-c", c.entry + " & exec worker --grace-ms 1500"}));
    Ending ending = time_ending(
        scene, scene.name("app"), [&] { signal_service(scene, SIGUSR1); }, "");
    EXPECT_TRUE(ending.ended) << ending.describe();
    const std::string log = scene.logs(scene.name("app"));
    EXPECT_EQ(count_of(log, "worker: SIGTERM number"), c.sigterms) << log;
}

const SecondSignal kSecondSignals[] = {
    {"OrKill", "(conn-watchdog localhost 5432 || kill -TERM 1)", 1},
    {"ThenKill", "(conn-watchdog localhost 5432; kill -TERM 1)", 2},
};

INSTANTIATE_TEST_SUITE_P(Engines, OneSigterm,
                         ::testing::Combine(::testing::Values(kPodman, kDocker),
                                            ::testing::ValuesIn(kSecondSignals)),
                         case_name);

class WatchdogKilled : public ::testing::TestWithParam<Engine> {};

// '||' also covers a watchdog that is itself killed.
TEST_P(WatchdogKilled, ContainerEndsToo) {
    const Engine &engine = GetParam();
    REQUIRE(engine.why_not());
    Scene scene(engine, "watchdog-killed");
    ASSERT_TRUE(scene.start_watching({}, watched("worker --serve")));
    const std::string app = scene.name("app");
    Ending ending = time_ending(
        scene, app,
        [&] {
            pid_t watchdog = descendant_named(scene.pid1(app), "conn-watchdog");
            ASSERT_GT(watchdog, 1);
            kill(watchdog, SIGKILL);
        },
        "5 watchdog killed");
    EXPECT_TRUE(ending.ended) << ending.describe();
    EXPECT_EQ(ending.wait_output, "143");
}

INSTANTIATE_TEST_SUITE_P(Engines, WatchdogKilled, ::testing::Values(kPodman, kDocker), engine_name);

struct Policy {
    const char *name;
    std::string restart;
    std::string main;
    bool restarts;
};

void PrintTo(const Policy &c, std::ostream *os) {
    *os << c.name;
}

class RestartPolicy : public ::testing::TestWithParam<std::tuple<Engine, Policy>> {};

// Started two seconds before its service listens, the container ends and is
// restarted by the engine until it watches; the end of that watch ends it
// again, and it comes back to watch once more.
TEST_P(RestartPolicy, ComesBackAndWatches) {
    const auto &[engine, c] = GetParam();
    REQUIRE(engine.why_not());
    Scene scene(engine, c.name);
    ASSERT_TRUE(scene.share_network());
    const std::string app = scene.name("app"), svc = scene.name("svc");
    if (!c.restarts) {
        // The main process leaves with status 0 after its SIGTERM, which
        // on-failure takes for a wanted stop. The SIGTERM comes from a watch
        // that ended, long after the main process set up its handler: one
        // sent sooner would kill it before it could exit with 0.
        ASSERT_TRUE(scene.start_service());
        ASSERT_TRUE(scene.start("app", {"--init", "--restart", c.restart}, watched(c.main)));
        ASSERT_TRUE(scene.log_shows(svc, "accepted connection 1", kPatience));
        ASSERT_TRUE(scene.log_shows(app, "worker: started as process", kPatience))
            << scene.logs(app);
        signal_service(scene, SIGUSR1);
        EXPECT_TRUE(scene.log_shows(app, "worker: stopping with status 0", kPatience));
        usleep(static_cast<useconds_t>(kKeepsRunning * 1e6));
        EXPECT_FALSE(scene.running(app));
        EXPECT_EQ(scene.restarts(app), 0);
        EXPECT_EQ(count_of(scene.logs(svc), "accepted connection"), 1);
        return;
    }
    ASSERT_TRUE(scene.start("app", {"--init", "--restart", c.restart}, watched(c.main)));
    const double t0 = now();
    ASSERT_TRUE(scene.start("svc", {"--init"}, {"container-service", kPort, "2000"}));
    ASSERT_TRUE(scene.log_shows(svc, "service: listening", kPatience));
    const double listening = now();
    ASSERT_TRUE(scene.log_shows(svc, "accepted connection 1", kPatience));
    const double watching = now();
    EXPECT_GE(scene.restarts(app), 1) << "it was never restarted";
    std::printf("%s, %s: listening %.2f s after the start, watched %.2f s later, after %d "
                "restarts\n",
                engine.name.c_str(), c.name, listening - t0, watching - listening,
                scene.restarts(app));
    Ending ending = time_ending(
        scene, app, [&] { signal_service(scene, SIGUSR1); }, "");
    EXPECT_TRUE(ending.ended) << ending.describe();
    EXPECT_TRUE(scene.log_shows(svc, "accepted connection 2", kPatience));
}

const Policy kPolicies[] = {
    {"OnFailure", "on-failure", "worker --serve", true},
    {"Always", "always", "worker --serve", true},
    {"OnFailureMainExitsZero", "on-failure", "worker --serve --status 0", false},
};

INSTANTIATE_TEST_SUITE_P(Engines, RestartPolicy,
                         ::testing::Combine(::testing::Values(kPodman, kDocker),
                                            ::testing::ValuesIn(kPolicies)),
                         case_name);

// --- 6. The README's container section, run as written ----------------------------------

struct Section {
    std::string dockerfile, entrypoint, pod;
    std::vector<std::string> commands; // every command line, in order
};

// The code blocks of the section: a Dockerfile, the entry point script, a
// Pod manifest, and commands, one a line.
Section readme() {
    Section r;
    const std::string text = read_text(CONN_WATCHDOG_README);
    const std::size_t from = text.find("## Use in a container\n");
    if (from == std::string::npos)
        return r;
    const std::string section = text.substr(from, text.find("\n## ", from + 1) - from);
    const std::regex fence("```([a-z]*)\n([^`]*)```");
    for (std::sregex_iterator it(section.begin(), section.end(), fence), end; it != end; ++it) {
        const std::string kind = (*it)[1], body = (*it)[2];
        if (kind == "dockerfile")
            r.dockerfile = body;
        else if (kind == "yaml")
            r.pod = body;
        else if (kind == "sh" && body.rfind("#!/bin/sh\n", 0) == 0)
            r.entrypoint = body;
        else if (kind == "sh") {
            std::istringstream lines(body);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && line[0] != '#')
                    r.commands.push_back(line);
        }
    }
    return r;
}

enum class Flow { PodmanLoad, DockerLoad, Push, Run, Kube, None };

// Which test runs a command of the section.
Flow flow_of(const std::string &line) {
    auto has = [&](const char *word) { return line.find(word) != std::string::npos; };
    if (line.rfind("skopeo copy ", 0) == 0 && has(" containers-storage:"))
        return Flow::PodmanLoad;
    if (line.rfind("skopeo copy ", 0) == 0 && has(" docker-daemon:"))
        return Flow::DockerLoad;
    if (line.rfind("skopeo copy ", 0) == 0 && has(" docker://"))
        return Flow::Push;
    if (line.rfind("docker ", 0) == 0)
        return Flow::Run;
    if (line.rfind("podman kube play ", 0) == 0)
        return Flow::Kube;
    return Flow::None;
}

std::vector<std::string> commands_of(Flow flow) {
    std::vector<std::string> found;
    for (const std::string &line : readme().commands)
        if (flow_of(line) == flow)
            found.push_back(line);
    return found;
}

TEST(ReadmeSection, EveryCommandIsRun) {
    Section r = readme();
    ASSERT_FALSE(r.commands.empty()) << "no commands in the section of " << CONN_WATCHDOG_README;
    EXPECT_NE(r.dockerfile, "");
    EXPECT_NE(r.entrypoint, "");
    EXPECT_NE(r.pod, "");
    for (const std::string &line : r.commands)
        EXPECT_NE(flow_of(line), Flow::None) << "no test runs: " << line;
    for (Flow flow : {Flow::PodmanLoad, Flow::DockerLoad, Flow::Push, Flow::Run, Flow::Kube})
        EXPECT_FALSE(commands_of(flow).empty());
}

// The manual page's examples are the README's entry point and one of its
// commands, word for word.
TEST(ReadmeSection, ManPageShowsTheSameExamples) {
    const std::string page = read_text(CONN_WATCHDOG_MAN_PAGE);
    const std::size_t examples = page.find(".SH EXAMPLES\n");
    ASSERT_NE(examples, std::string::npos);
    const std::string section = page.substr(examples, page.find("\n.SH ", examples + 1) - examples);
    const Section r = readme();
    int blocks = 0;
    for (std::size_t from = section.find(".EX\n"); from != std::string::npos;
         from = section.find(".EX\n", from + 1)) {
        std::string text = section.substr(from + 4, section.find(".EE\n", from) - from - 4);
        for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at))
            text.replace(at, 2, "-");
        ++blocks;
        if (text.rfind("#!/bin/sh\n", 0) == 0) {
            EXPECT_EQ(text, r.entrypoint);
            continue;
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(std::find(r.commands.begin(), r.commands.end(), line), r.commands.end())
                << "the README does not show: " << line;
    }
    EXPECT_GE(blocks, 1);
}

// A folder for the section's commands, holding the release image archive
// under the name they use and the files the section shows.
std::string work_folder(const Scene &scene) {
    const std::string folder = home().folder + "/tmp/" + scene.name("work");
    mkdir(folder.c_str(), 0755);
    const std::string archive = folder + "/" + archive_path().substr(archive_path().rfind('/') + 1);
    symlink(archive_path().c_str(), archive.c_str());
    const Section r = readme();
    write_text(folder + "/Dockerfile", r.dockerfile);
    write_text(folder + "/entrypoint.sh", r.entrypoint);
    chmod((folder + "/entrypoint.sh").c_str(), 0755);
    write_text(folder + "/pod.yaml", r.pod);
    // The database: the test service, slow to start, as the process 1 of
    // its container.
    mkdir((folder + "/db").c_str(), 0755);
    write_text(folder + "/db/Dockerfile",
               std::string("FROM ") + kImage +
                   "\nCMD [\"container-service\", \"5432\", \"5000\"]\n");
    return folder;
}

::testing::AssertionResult run_as_written(const Scene &scene, const std::string &folder,
                                          const std::string &line) {
    Result r = home().run({"sh", "-c", line}, 120, folder);
    std::printf("$ %s\n%s", line.c_str(), r.ok() ? "" : r.describe().c_str());
    if (!r.ok())
        return ::testing::AssertionFailure() << scene.engine_of().name << ": " << line << "\n"
                                             << r.describe();
    return ::testing::AssertionSuccess();
}

// The worker was started before its database listened: it is restarted
// until it watches, and each end of the watch ends it again.
void expect_watched(Scene &scene, const std::string &db, const std::string &worker,
                    const std::string &label) {
    ASSERT_TRUE(scene.log_shows(db, "accepted connection 1", kPatience))
        << worker << " restarted " << scene.restarts(worker)
        << " times, running: " << scene.running(worker) << "; its log:\n"
        << scene.logs(worker);
    EXPECT_GE(scene.restarts(worker), 1) << "the worker never had to be restarted";
    const pid_t service = scene.pid1(db);
    ASSERT_GT(service, 1);
    Ending ending = time_ending(
        scene, worker, [&] { kill(service, SIGUSR1); }, label);
    EXPECT_TRUE(ending.ended) << ending.describe();
    std::printf("%s, %s: %s\n", scene.engine_of().name.c_str(), label.c_str(),
                ending.describe().c_str());
    EXPECT_TRUE(scene.log_shows(db, "accepted connection 2", kPatience));
}

class Readme : public ::testing::TestWithParam<Engine> {};

TEST_P(Readme, CommandsWatchTheWorker) {
    const Engine &engine = GetParam();
    REQUIRE(engine.why_not());
    REQUIRE(archive_missing());
    Scene scene(engine, "readme");
    const std::string folder = work_folder(scene);
    for (const char *name : {"db", "worker"})
        scene.adopt(name);
    if (engine.podman())
        scene.adopt_pod("app");
    // The section's own load command for this engine.
    for (const std::string &line :
         commands_of(engine.podman() ? Flow::PodmanLoad : Flow::DockerLoad))
        ASSERT_TRUE(run_as_written(scene, folder, line));
    ASSERT_TRUE(scene.engine({"tag", kImage, "my-app:1"}).ok());
    ASSERT_TRUE(scene.engine({"build", "-t", "my-db:1", folder + "/db"}, 120).ok());
    // The Docker commands; podman takes them with its own name first.
    for (std::string line : commands_of(Flow::Run)) {
        if (engine.podman())
            line.replace(0, std::strlen("docker"), "podman");
        ASSERT_TRUE(run_as_written(scene, folder, line));
    }
    expect_watched(scene, "db", "worker",
                   std::string("6 README: ") + (engine.podman() ? "podman" : "docker") + " run");
    if (!engine.podman())
        return;
    for (const std::string &line : commands_of(Flow::Kube))
        ASSERT_TRUE(run_as_written(scene, folder, line));
    // podman names the containers of a played Pod after the Pod.
    expect_watched(scene, "app-db", "app-worker", "6 README: podman kube play");
}

INSTANTIATE_TEST_SUITE_P(Engines, Readme, ::testing::Values(kPodman, kDocker), engine_name);

// The push goes to a local OCI layout instead of the registry: what arrives
// there is what a registry would get, both platforms.
TEST(ReadmePush, CopiesBothPlatforms) {
    REQUIRE(home().why);
    REQUIRE(archive_missing());
    Scene scene(kPodman, "push");
    const std::string folder = work_folder(scene);
    for (std::string line : commands_of(Flow::Push)) {
        const std::size_t at = line.find("docker://");
        line.replace(at,
                     line.find(' ', at) == std::string::npos ? std::string::npos
                                                             : line.find(' ', at) - at,
                     "oci:" + folder + "/pushed:1.0.0");
        ASSERT_TRUE(run_as_written(scene, folder, line));
    }
    const std::string index = read_text(folder + "/pushed/index.json");
    std::smatch digest;
    ASSERT_TRUE(std::regex_search(index, digest, std::regex("sha256:([0-9a-f]{64})"))) << index;
    const std::string list = read_text(folder + "/pushed/blobs/sha256/" + digest[1].str());
    for (const char *arch : {"amd64", "arm64"})
        EXPECT_NE(list.find(std::string("\"architecture\":\"") + arch + "\""), std::string::npos)
            << list;
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Engines);
    return RUN_ALL_TESTS();
}
