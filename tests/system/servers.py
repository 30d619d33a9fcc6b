"""Real servers from Debian's packages, each in a sandbox of its own.

Every server runs with its built-in defaults except what keeps it private:
it listens on 127.0.0.1 in its sandbox's loopback-only network namespace,
on a port the kernel found free there, and keeps its data, logs and run
files in a folder below the sandbox's. It runs as the user its Debian
service runs it as, is started in the foreground by the test, never by an
init script, and is stopped and its sandbox closed on every path.
"""

import os
import pwd
import re
import signal
import time
from pathlib import Path

import processes
import sandbox
from watcher import LISTEN, socket_inodes, tcp_sockets

LOOPBACK = "0100007F"  # 127.0.0.1 as /proc/net/tcp writes it


class Server:
    """One server, started in the foreground in a sandbox of its own.

    A subclass names the user, how to prepare the folders, the command, how
    to read the version and the setting that decides how long a silent
    client may stay, and how its Debian service stops it."""

    name = ""  # the word for its sandbox and messages
    title = ""  # its name in the table
    binary = ""  # the program, to tell whether it is installed
    user = "root"  # who the command is started as
    owner = None  # who owns its folders, if not that user
    stop_signal = signal.SIGTERM  # what its Debian service stops it with
    extra_ports = 0  # ports it needs besides the client port
    patience = 60  # seconds it may take to listen

    @classmethod
    def missing(cls):
        """Why the server cannot run here, or None."""
        return f"{cls.binary} is not installed (Debian: tools/setup all)" if processes.missing([cls.binary]) else None

    def stop_name(self):
        return signal.Signals(self.stop_signal).name

    def __init__(self, label=None, **tweaks):
        self.label = label or self.name
        self.tweaks = tweaks  # settings changed from their defaults
        self.box = None
        self.process = None
        self.port = None
        self.ports = []
        self.root = None
        self.version = ""
        self.started_in = None  # seconds from launch to listening

    # What a subclass gives

    def prepare(self):
        """Writes configuration, makes the data folder: once, before the first launch."""

    def command(self):
        raise NotImplementedError

    def environment(self):
        return {}

    def read_version(self):
        raise NotImplementedError

    def read_setting(self):
        """The value of the setting that decides the fate of a silent client,
        as the server itself reports it; None where it cannot tell."""
        return None

    def stop(self):
        """A clean stop, as its Debian service does it."""
        os.kill(self.main_pid(), self.stop_signal)

    def after_stop(self):
        """Clean-up after the server's end, while the sandbox is still there."""

    # Life cycle

    def start(self):
        self.box = sandbox.Sandbox(self.label)
        self.box.start()
        try:
            self.root = Path(self.box.folder, "server")
            account = pwd.getpwnam(self.owner or self.user)
            for sub in ("", "data", "log", "run", "tmp", "home"):
                path = self.root / sub
                path.mkdir(mode=0o700 if sub == "data" else 0o755, exist_ok=True)
                os.chown(path, account.pw_uid, account.pw_gid)
            self.ports = self.free_ports(1 + self.extra_ports)
            self.port = self.ports[0]
            self.prepare()
            self.launch()
            self.version = self.read_version()
        except BaseException as error:
            left = self.close()
            if left:
                raise RuntimeError(f"{error}\nand it left behind: {left}") from error
            raise
        return self

    def launch(self):
        """Starts the command and waits until it listens."""
        began = time.monotonic()
        self.process = self.box.popen(self.command(), log=self.root / "output.log",
                                      env={"HOME": str(self.root / "home"), "TMPDIR": str(self.root / "tmp"),
                                           **self.environment()},
                                      cwd=str(self.root))
        if not processes.wait_until(lambda: self.listening() or self.process.poll() is not None, self.patience, 0.1) \
                or not self.listening():
            raise RuntimeError(f"{self.label} did not listen on port {self.port} within {self.patience} s:\n"
                               f"{processes.tail(processes.read_text(self.root / 'output.log'), 15)}")
        self.started_in = time.monotonic() - began

    def close(self):
        """Stops the server (cleanly if it can, within bounds), closes its
        sandbox and returns what was left."""
        left = []
        if self.box is None:
            return left
        if self.box.alive() and self.main_pid():
            pid = self.main_pid()
            try:
                self.stop()
            except Exception as error:
                left.append(f"{self.label}: its stop failed: {error}")
            if not processes.ended_within(pid, 30):
                os.kill(pid, signal.SIGKILL)
        if self.box.alive():
            self.after_stop()
        if self.process:
            try:
                self.process.wait(timeout=10)
            except Exception:
                processes.kill_group(self.process.pid)
                self.process.wait()
        left += self.box.close()
        self.box = None
        return left

    # Inside the sandbox

    def as_user(self, argv):
        if self.user == "root":
            return list(argv)
        account = pwd.getpwnam(self.user)
        return ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--init-groups", "--",
                *argv]

    def run(self, argv, timeout=60, env=None):
        """A command inside, as the server's user, with the server's environment."""
        return self.box.run(self.as_user(argv), timeout,
                            env={"HOME": str(self.root / "home"), **self.environment(), **(env or {})},
                            cwd=str(self.root))

    def output_of(self, argv, pattern, timeout=60):
        """The first match of pattern in what argv prints, else an error."""
        result = self.run(argv, timeout)
        found = re.search(pattern, result.out + result.err, re.M)
        if not found:
            raise RuntimeError(f"{self.label}: no match for {pattern!r}:\n{result}")
        return found.group(1)

    def free_ports(self, count):
        """Ports the kernel picks as free in the sandbox, all different."""
        code = ("import socket\nheld = [socket.socket() for _ in range(%d)]\n"
                "for s in held: s.bind(('127.0.0.1', 0))\n"
                "print(' '.join(str(s.getsockname()[1]) for s in held))\n" % count)
        result = self.box.run(["python3", "-c", code], 20)
        if not result.ok:
            raise RuntimeError(f"no free ports: {result}")
        return [int(p) for p in result.out.split()]

    def write(self, name, text):
        path = self.root / name
        path.write_text(text)
        account = pwd.getpwnam(self.owner or self.user)
        os.chown(path, account.pw_uid, account.pw_gid)
        return path

    # Its sockets

    def listening(self):
        return any(s.address == LOOPBACK and s.port == self.port and s.state == LISTEN
                   for s in tcp_sockets(self.box.pid1))

    def main_pid(self):
        """The host's ID of the process that listens on the port: the topmost
        one, where its children share the socket."""
        inodes = {s.inode for s in tcp_sockets(self.box.pid1) if s.port == self.port and s.state == LISTEN}
        holders = [pid for pid in self.box.members() if socket_inodes(pid) & inodes]
        tops = [pid for pid in holders if processes.parent_of(pid) not in holders]
        return tops[0] if tops else None


# --- The servers ------------------------------------------------------------------------


PG_BIN = "/usr/lib/postgresql/15/bin"


class PostgreSQL(Server):
    name = "postgresql"
    title = "PostgreSQL"
    binary = f"{PG_BIN}/postgres"
    user = "postgres"
    stop_signal = signal.SIGINT  # "fast" shutdown, what pg_ctlcluster stop does

    def prepare(self):
        result = self.run([f"{PG_BIN}/initdb", "-D", self.root / "data/pg", "-A", "trust", "-U", "postgres",
                           "--no-instructions"], 120)
        if not result.ok:
            raise RuntimeError(f"initdb failed: {result}")

    def command(self):
        return self.as_user([f"{PG_BIN}/postgres", "-D", self.root / "data/pg", "-k", self.root / "run",
                             "-p", self.port, "-c", "listen_addresses=127.0.0.1"])

    def read_version(self):
        return self.output_of([f"{PG_BIN}/postgres", "--version"], r"\) (\S+)")

    def read_setting(self):
        return self.output_of([f"{PG_BIN}/postgres", "-D", self.root / "data/pg", "-C", "authentication_timeout"],
                              r"^(\S+)")


class MariaDB(Server):
    name = "mariadb"
    title = "MariaDB"
    binary = "mariadbd"
    user = "mysql"

    def options(self):
        # --no-defaults first: /etc/mysql's files are Debian's, not the server's defaults.
        return ["--no-defaults", f"--datadir={self.root}/data/db", f"--tmpdir={self.root}/tmp"]

    def prepare(self):
        result = self.run(["mariadb-install-db", *self.options(), "--skip-test-db"], 120)
        if not result.ok:
            raise RuntimeError(f"mariadb-install-db failed: {result}")

    def command(self):
        return self.as_user(["mariadbd", *self.options(), f"--port={self.port}", "--bind-address=127.0.0.1",
                             f"--socket={self.root}/run/mariadb.sock", f"--pid-file={self.root}/run/mariadb.pid"])

    def read_version(self):
        return self.output_of(["mariadbd", "--version"], r"Ver (\S+?)-MariaDB")

    def read_setting(self):
        return self.output_of(["mariadbd", *self.options(), "--verbose", "--help"], r"^connect-timeout\s+(\S+)")


class RabbitMQ(Server):
    name = "rabbitmq"
    title = "RabbitMQ"
    binary = "rabbitmq-server"
    user = "rabbitmq"
    extra_ports = 1  # Erlang distribution, which would be the client port + 20000
    patience = 120

    def environment(self):
        root = self.root
        return {"RABBITMQ_NODENAME": "rabbit@localhost", "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
                "RABBITMQ_NODE_PORT": str(self.port), "RABBITMQ_DIST_PORT": str(self.ports[1]),
                "RABBITMQ_MNESIA_BASE": f"{root}/data", "RABBITMQ_LOG_BASE": f"{root}/log",
                "RABBITMQ_FEATURE_FLAGS_FILE": f"{root}/data/feature_flags",
                "RABBITMQ_ENABLED_PLUGINS_FILE": f"{root}/run/enabled_plugins",
                "RABBITMQ_PID_FILE": f"{root}/run/rabbitmq.pid", "ERL_EPMD_ADDRESS": "127.0.0.1"}

    def command(self):
        # The script that Debian's service runs, as its user.
        return self.as_user(["/usr/lib/rabbitmq/bin/rabbitmq-server"])

    def read_version(self):
        return self.output_of(["rabbitmqctl", "--quiet", "version"], r"^(\d\S+)")

    def read_setting(self):
        return self.output_of(["rabbitmqctl", "--quiet", "eval", "application:get_env(rabbit, handshake_timeout)."],
                              r"\{ok,(\d+)\}") + " ms"

    def stop(self):
        self.run(["rabbitmqctl", "stop"], 60)

    def stop_name(self):
        return "rabbitmqctl stop"

    def after_stop(self):
        # epmd, which the node started, outlives it.
        self.run(["epmd", "-kill"], 10)


class Redis(Server):
    name = "redis"
    title = "Redis"
    binary = "redis-server"
    user = "redis"

    def command(self):
        return self.as_user(["redis-server", "--port", self.port, "--bind", "127.0.0.1", "--dir", self.root / "data"])

    def read_version(self):
        return self.output_of(["redis-server", "--version"], r"v=(\S+)")

    def read_setting(self):
        return self.output_of(["redis-cli", "-p", self.port, "config", "get", "timeout"], r"^timeout\n(\S+)")


class NATS(Server):
    name = "nats"
    title = "NATS"
    binary = "nats-server"
    user = "nats"
    stop_signal = signal.SIGINT  # ExecStop of its Debian service

    def prepare(self):
        lines = [f'{key}: "{value}"' for key, value in self.tweaks.items()]
        self.write("nats.conf", "".join(line + "\n" for line in lines))

    def command(self):
        return self.as_user(["nats-server", "-c", self.root / "nats.conf", "-a", "127.0.0.1", "-p", self.port,
                             "-P", self.root / "run/nats.pid"])

    def read_version(self):
        return self.output_of(["nats-server", "--version"], r"\bv(\d\S*)")


class Memcached(Server):
    name = "memcached"
    title = "memcached"
    binary = "memcached"
    user = "memcache"

    def command(self):
        return self.as_user(["memcached", "-l", "127.0.0.1", "-p", self.port, "-P", self.root / "run/memcached.pid"])

    def read_version(self):
        return self.output_of(["memcached", "-V"], r"memcached (\S+)")

    def read_setting(self):
        code = ("import socket\ns = socket.create_connection(('127.0.0.1', %d), 10)\n"
                "s.sendall(b'stats settings\\r\\n')\ndata = b''\n"
                "while not data.endswith(b'END\\r\\n'): data += s.recv(65536)\nprint(data.decode())\n" % self.port)
        return self.output_of(["python3", "-c", code], r"^STAT idle_timeout (\S+)")


class Nginx(Server):
    name = "nginx"  # started as root; its workers run as nobody, the built-in user
    title = "nginx"
    binary = "nginx"
    stop_signal = signal.SIGQUIT  # graceful, as its Debian service stops it

    def prepare(self):
        root = self.root
        temp = "".join(f"  {kind}_temp_path {root}/data/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        self.write("nginx.conf", f"pid {root}/run/nginx.pid;\nerror_log {root}/log/error.log;\n"
                                 f"events {{\n}}\nhttp {{\n  access_log {root}/log/access.log;\n{temp}"
                                 f"  server {{\n    listen 127.0.0.1:{self.port};\n    root {root}/data;\n  }}\n}}\n")

    def command(self):
        # In the foreground, as in a container; the rest is its defaults.
        return ["nginx", "-p", f"{self.root}/", "-c", self.root / "nginx.conf", "-e", self.root / "log/error.log",
                "-g", "daemon off;"]

    def read_version(self):
        return self.output_of(["nginx", "-v"], r"nginx/(\S+)")


class OpenSSH(Server):
    name = "openssh"  # as root, as it must be; each client gets a child of its own
    title = "OpenSSH sshd"
    binary = "/usr/sbin/sshd"

    def options(self):
        root = self.root
        options = {"Port": self.port, "ListenAddress": "127.0.0.1", "HostKey": f"{root}/data/host_ed25519_key",
                   "PidFile": f"{root}/run/sshd.pid", **self.tweaks}
        return ["-f", root / "sshd_config"] + [a for k, v in options.items() for a in ("-o", f"{k}={v}")]

    def prepare(self):
        # An empty configuration: the server's own defaults, not Debian's file.
        self.write("sshd_config", "")
        result = self.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.root / "data/host_ed25519_key"])
        if not result.ok:
            raise RuntimeError(f"ssh-keygen failed: {result}")
        # Where it confines its unprivileged child: /run is the sandbox's own.
        self.run(["mkdir", "-p", "-m", "0755", "/run/sshd"])

    def command(self):
        return ["/usr/sbin/sshd", "-D", "-e", *self.options()]

    def read_version(self):
        return self.output_of(["/usr/sbin/sshd", "-V"], r"^OpenSSH_([^,\s]+)")

    def read_setting(self):
        return self.output_of(["/usr/sbin/sshd", "-T", *self.options()], r"^logingracetime (\S+)") + " s"


class Mosquitto(Server):
    name = "mosquitto"
    title = "Mosquitto"
    binary = "mosquitto"
    owner = "mosquitto"  # started as root, it changes to this user at once

    def prepare(self):
        self.write("mosquitto.conf", f"listener {self.port} 127.0.0.1\npid_file {self.root}/run/mosquitto.pid\n")

    def command(self):
        return ["mosquitto", "-c", self.root / "mosquitto.conf"]

    def read_version(self):
        return self.output_of(["mosquitto", "-h"], r"mosquitto version (\S+)")


class Etcd(Server):
    name = "etcd"
    title = "etcd"
    binary = "etcd"
    user = "etcd"
    extra_ports = 1  # peer

    def command(self):
        client, peer = (f"http://127.0.0.1:{p}" for p in self.ports)
        return self.as_user(["etcd", "--name", "default", "--data-dir", self.root / "data/default.etcd",
                             "--listen-client-urls", client, "--advertise-client-urls", client,
                             "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                             "--initial-cluster", f"default={peer}"])

    def read_version(self):
        return self.output_of(["etcd", "--version"], r"etcd Version: (\S+)")


class Beanstalkd(Server):
    name = "beanstalkd"
    title = "beanstalkd"
    binary = "beanstalkd"
    user = "beanstalkd"

    def command(self):
        return self.as_user(["beanstalkd", "-l", "127.0.0.1", "-p", self.port])

    def read_version(self):
        return self.output_of(["beanstalkd", "-v"], r"beanstalkd (\S+)")
