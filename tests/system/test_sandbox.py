"""The sandbox layer itself: what it promises the suites that build on it.

Its namespaces are its own; the host cannot be written from inside; the
checkout and the project's cache stay visible inside, read-only, wherever
they are, while what lies beside them stays hidden; the cgroups its
daemons make land below its own, beside another sandbox that
makes the same ones; nothing it starts outlives it, even when the test
process that made it is killed, and what such a run leaves is swept by the
next; its guard counts what leaves for elsewhere than loopback and the
tests' range; and closing reports what it could not remove instead of
passing it by.
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

import engines
import processes
import sandbox

HERE = Path(__file__).resolve().parent


@pytest.fixture(autouse=True)
def root_only():
    if os.geteuid() != 0:
        pytest.skip("sandboxes need root here")


@pytest.fixture
def box():
    made = sandbox.Sandbox("selftest")
    made.start()
    yield made
    made.close()


def inside(box, line):
    result = box.run(["sh", "-c", line])
    assert result.ok, str(result)
    return result.out


def test_its_namespaces_are_its_own(box):
    for kind in ("pid", "mnt", "net", "cgroup"):
        assert inside(box, f"readlink /proc/self/ns/{kind}").strip() != os.readlink(f"/proc/self/ns/{kind}"), kind
    links = inside(box, "ip -o link show")
    assert [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]
    # Its own cgroup is the root of what it sees.
    assert set(line.split(":", 2)[2] for line in inside(box, "cat /proc/self/cgroup").splitlines()) == {"/"}


@pytest.mark.parametrize("path", ["/usr/libexec/cw-selftest-{}", "/etc/cw-selftest-{}", "/root/cw-selftest-{}",
                                  "/var/spool/cw-selftest-{}", "/proc/sys/vm/overcommit_memory"])
def test_the_host_cannot_be_written_from_inside(box, path):
    path = path.format(os.getpid())
    try:
        result = box.run(["sh", "-c", f"echo 1 > {path}"])
        assert not result.ok and "Read-only file system" in result.err, str(result)
    finally:
        if not path.startswith("/proc/") and os.path.exists(path):
            os.unlink(path)
            pytest.fail(f"{path} was written on the host")


def test_state_folders_are_private(box):
    places = [f"{folder}/cw-selftest-{os.getpid()}" for folder in ("/var/lib", "/run", "/tmp", "/var/tmp", "/var/cache")]
    inside(box, f"touch {' '.join(places)} && echo 1 > $PWD/written")
    for path in places:
        assert not os.path.exists(path), path
    assert Path(box.folder, "written").read_text() == "1\n"
    # Names are asked of nobody outside: the name server is in the tests' range.
    assert inside(box, "cat /etc/resolv.conf") == f"nameserver {sandbox.NAME_SERVER}\n"
    # The network settings are the namespace's own, and writable.
    inside(box, "echo 1 > /proc/sys/net/ipv4/ip_forward")
    assert inside(box, "cat /proc/sys/net/ipv4/ip_forward") == "1\n"


def debian13_root(rooted):
    """The Debian 13 root of the engines' sandboxes, for a rooted case."""
    if not rooted:
        return None
    root, why = engines.debian13_root()
    if not root:
        pytest.skip(why)
    return root


@pytest.mark.parametrize("rooted", [False, True], ids=["host-root", "debian-13-root"])
def test_it_keeps_the_checkout_and_the_cache(rooted):
    """By default, at their paths: this checkout, wherever it is, and the
    cache that tools/setup fills, on the host's root and on another."""
    assert str(sandbox.TOP) in sandbox.kept()
    with sandbox.Sandbox("selftest", root=debian13_root(rooted)) as box:
        for path in sandbox.kept():
            assert set(inside(box, f"ls -a '{path}'").split()) == set(os.listdir(path)) | {".", ".."}, path


# The folders a sandbox hides below a tmpfs of its own, where checkouts and
# CI workspaces are kept.
MASKED = ("/tmp", "/var/lib", "/opt")


@pytest.fixture
def checkouts():
    """A stand-in checkout, whose name has a space, in each of those
    folders, and a file beside it that must stay hidden."""
    made = []
    try:
        for parent in MASKED:
            os.makedirs(parent, exist_ok=True)
            place = Path(tempfile.mkdtemp(prefix="cw-selftest-", dir=parent))
            made.append(place)
            (place / "a checkout").mkdir()
            (place / "a checkout/README.md").write_text("kept\n")
            (place / "beside").write_text("hidden\n")
        yield made
    finally:
        for place in made:
            shutil.rmtree(place, ignore_errors=True)


@pytest.mark.parametrize("rooted", [False, True], ids=["host-root", "debian-13-root"])
def test_a_checkout_below_a_hidden_folder_stays_visible(checkouts, rooted):
    """Kept folders below /tmp, /var/lib and /opt are there inside, at
    their paths, read-only, on the host's root and on another; the folders
    around them are still the sandbox's own."""
    root = debian13_root(rooted)
    keep = [place / "a checkout" for place in checkouts]
    with sandbox.Sandbox("selftest", keep=keep, root=root) as box:
        for place in checkouts:
            assert inside(box, f"cat '{place}/a checkout/README.md'") == "kept\n"
            written = box.run(["sh", "-c", f"echo 1 > '{place}/a checkout/written'"])
            assert not written.ok and "Read-only file system" in written.err, str(written)
            assert not box.run(["test", "-e", f"{place}/beside"]).ok, f"{place}/beside is not hidden"
            inside(box, f"touch {place.parent}/cw-selftest-private-{os.getpid()}")
    for place in checkouts:
        assert not (place / "a checkout/written").exists()
        assert not (place.parent / f"cw-selftest-private-{os.getpid()}").exists()


@pytest.mark.parametrize("parent", ["/var/lib", "/run"])
def test_private_podman_keeps_a_checkout_there_writable(parent):
    """The release's podman runs with /var/lib and /run read-only, so that
    it cannot change the machine's containers; a checkout kept there (its
    dist/ and build/) must stay writable, and nothing beside it."""
    place = Path(tempfile.mkdtemp(prefix="cw-selftest-", dir=parent))
    try:
        (place / "packaging").mkdir()
        shutil.copy(sandbox.TOP / "packaging/private-podman", place / "packaging")
        beside = Path(parent, f"cw-selftest-beside-{os.getpid()}")
        result = processes.run([place / "packaging/private-podman", "sh", "-c",
                              f"touch '{place}/written'; touch '{beside}'"], 60)
        assert (place / "written").exists(), str(result)
        assert not beside.exists() and "Read-only file system" in result.err, str(result)
    finally:
        shutil.rmtree(place, ignore_errors=True)
        if os.path.exists(f"{parent}/cw-selftest-beside-{os.getpid()}"):
            os.unlink(f"{parent}/cw-selftest-beside-{os.getpid()}")


def test_cgroups_of_fixed_name_land_below_its_own():
    """Two sandboxes at once make the same fixed cgroup, as podman's
    libpod_parent: each lands below its own sandbox, neither on the host's
    top level, and closing one leaves the other's alone."""
    fixed = f"cw-selftest-fixed-{os.getpid()}"  # a name no other run uses
    first, second = sandbox.Sandbox("selftest"), sandbox.Sandbox("selftest")
    first.start()
    second.start()
    try:
        for box in (first, second):
            inside(box, f"mkdir /sys/fs/cgroup/pids/{fixed} /sys/fs/cgroup/memory/{fixed}")
        for box in (first, second):
            assert os.path.isdir(os.path.join(box.cgroup("pids"), fixed))
            assert os.path.isdir(os.path.join(box.cgroup("memory"), fixed))
        assert not os.path.exists(f"/sys/fs/cgroup/pids/{fixed}")
        assert first.close() == []
        assert not os.path.exists(first.cgroup("pids"))
        assert os.path.isdir(os.path.join(second.cgroup("pids"), fixed))
        assert second.run(["true"]).ok
    finally:
        first.close()
        assert second.close() == []
        escaped = [p for p in (f"/sys/fs/cgroup/pids/{fixed}", f"/sys/fs/cgroup/memory/{fixed}") if os.path.isdir(p)]
        for path in escaped:
            os.rmdir(path)
        assert not escaped, f"made on the host's top level: {escaped}"


GONE = textwrap.dedent("""
    import os, subprocess, tempfile
    import sandbox
    folder = tempfile.mkdtemp(prefix="cw-selftest-gone-")
    try:
        subprocess.run(["mount", "-t", "tmpfs", "gone", folder], check=True)
        listed = sandbox.mount_points()
        subprocess.run(["umount", folder], check=True)
    finally:
        os.rmdir(folder)
    sandbox.read_only(listed)
    print(" ".join(line.split()[5] for line in open("/proc/self/mountinfo") if line.split()[4] == "/"))
""")


def test_a_mount_gone_since_the_list_was_read_is_passed_over():
    """Another run's mount goes with its folder at any moment: a sandbox
    that listed it makes the rest of the host read-only all the same."""
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", GONE],
                            cwd=HERE, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1].split(",")[0] == "ro", result.stdout


def test_close_reports_what_it_could_not_remove():
    """Leaks planted from outside: a process of the host in the sandbox's
    cgroup, a mount under its folder, a process that names its folder."""
    box = sandbox.Sandbox("selftest")
    box.start()
    stray = subprocess.Popen(["sleep", "1000"])
    namer = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(1000)", box.folder])
    namer_name = os.path.basename(sys.executable)[:15]
    try:
        leak = os.path.join(box.cgroup("pids"), "leak")
        os.mkdir(leak)
        Path(leak, "cgroup.procs").write_text(str(stray.pid))
        os.mkdir(os.path.join(box.folder, "mounted"))
        subprocess.run(["mount", "-t", "tmpfs", "leak", os.path.join(box.folder, "mounted")], check=True)
        left = box.close()
    finally:
        for process in (stray, namer):
            process.kill()
            process.wait()
    assert f"process {stray.pid} (sleep) was still in the sandbox's cgroups" in left, left
    assert f"process {namer.pid} names the folder: {namer_name}" in left, left
    assert any(line.startswith("mount ") and line.endswith("/mounted") for line in left), left
    assert not os.path.exists(box.cgroup("pids"))


def test_guard_counts_what_leaves_for_elsewhere(box):
    """A link of the sandbox's own with an address of the tests' range and
    one of another: a packet to the first passes, one to the second is
    dropped and counted as a stray, and closing reports it."""
    inside(box, "ip link add cw-a type veth peer name cw-b && ip addr add 198.18.250.1/24 dev cw-a && "
                "ip addr add 10.254.0.1/24 dev cw-a && ip link set cw-a up && ip link set cw-b up")
    send = "import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', (sys.argv[1], 9))"
    assert box.run(["python3", "-c", send, "198.18.250.2"]).ok
    assert box.guard().strays == 0, str(box.guard())
    # The guard's drop makes the send itself fail.
    assert not box.run(["python3", "-c", send, "10.254.0.2"]).ok
    assert box.guard().strays == 1, str(box.guard())
    left = box.close()
    assert any(line.startswith("the guard dropped packets") for line in left), left


def test_killed_owner_takes_everything_with_it_and_the_next_run_sweeps():
    """A test process killed with SIGKILL cannot clean up: its daemons must
    die all the same, and its folder and cgroups go at the next start."""
    owner = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(HERE)!r})
        import sandbox
        box = sandbox.Sandbox("selftest")
        box.start()
        # A daemon that leaves its parent, and one in a cgroup it made.
        for line in ("setsid sleep 1000 </dev/null >/dev/null 2>&1 &",
                     "mkdir /sys/fs/cgroup/pids/daemon && {{ sleep 1000 & echo $! > /sys/fs/cgroup/pids/daemon/cgroup.procs; }}"):
            result = box.run(["sh", "-c", line])
            assert result.ok, str(result)
        print(box.folder, box.cgroup("pids"), *box.members(), flush=True)
        time.sleep(1000)
    """)], stdout=subprocess.PIPE, text=True)
    try:
        said = processes.wait_until(lambda: select.select([owner.stdout], [], [], 0)[0] and owner.stdout.readline(), 30)
        assert said, "the owner did not start its sandbox"
        folder, cgroup, *members = said.split()
    except BaseException:
        owner.kill()
        owner.wait()
        raise
    members = [(int(p), processes.start_time(int(p))) for p in members]
    owner.kill()
    owner.wait()
    assert len(members) >= 4, members
    assert os.path.isdir(os.path.join(cgroup, "daemon"))

    def living():
        # A zombie has ended; whether the host's init has reaped it yet is not
        # the sandbox's business.
        return [(p, processes.comm(p)) for p, t in members if processes.start_time(p) == t and
                processes.read_text(f"/proc/{p}/stat").rpartition(")")[2].split()[:1] != ["Z"]]
    assert processes.wait_until(lambda: not living(), 15), f"processes of the sandbox outlived its owner: {living()}"
    assert os.path.isdir(folder)
    # The sweep leaves folders younger than a minute to their makers.
    os.utime(folder, (time.time() - 120, time.time() - 120))
    swept = sandbox.sweep()
    assert any(folder in line for line in swept), swept
    assert not os.path.exists(folder)
    assert not os.path.exists(cgroup)


def test_a_process_never_found_has_not_ended():
    """Watching nothing, or a process that is gone, is an error, never an end."""
    for missing in (None, 0, -1):
        with pytest.raises(ProcessLookupError):
            processes.ProcessEnd(missing)
    gone = subprocess.Popen(["true"])
    gone.wait()
    with pytest.raises(ProcessLookupError):
        processes.ProcessEnd(gone.pid)
    with processes.ProcessEnd(os.getpid()) as me:
        assert not me.ended(0.1)
