"""The sandbox layer itself: what it promises the suites that build on it.

Nothing a sandbox starts outlives it, even when the test process that made
it is killed; what such a run leaves on disk is swept by the next; and
closing reports what is left on the host instead of passing it by.
"""

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import sandbox
from suite import require

HERE = Path(__file__).resolve().parent


@pytest.fixture(autouse=True)
def root_only():
    require(None if os.geteuid() == 0 else "sandboxes need root here")


def test_inside_there_is_loopback_only_and_private_state():
    with sandbox.Sandbox("selftest") as box:
        links = box.run(["ip", "-o", "link", "show"]).out
        assert [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]
        assert box.run(["sh", "-c", "touch /var/lib/cw-selftest /run/cw-selftest"]).ok
        assert not os.path.exists("/var/lib/cw-selftest") and not os.path.exists("/run/cw-selftest")
        assert box.run(["sh", "-c", "echo $$"]).out.strip() != str(os.getpid())


def test_killed_owner_takes_everything_with_it_and_the_next_run_sweeps():
    """A test process killed with SIGKILL cannot clean up: its daemons must
    die all the same, and its folder and cgroups go at the next start."""
    owner = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(HERE)!r})
        import sandbox
        box = sandbox.Sandbox("selftest", cgroups=["{{folder}}"])
        box.start()
        # A daemon that leaves its parent, and one in a cgroup of its own.
        box.run(["sh", "-c", "setsid sleep 1000 </dev/null >/dev/null 2>&1 &"])
        name = box.cgroup_names[0]
        box.run(["sh", "-c", f"mkdir -p /sys/fs/cgroup/pids/{{name}}/daemon && "
                 f"sleep 1000 & echo $! > /sys/fs/cgroup/pids/{{name}}/daemon/cgroup.procs"])
        print(box.folder, name, *box.members(), flush=True)
        time.sleep(1000)
    """)], stdout=subprocess.PIPE, text=True)
    folder, cgroup, *members = owner.stdout.readline().split()
    members = [(int(p), sandbox.start_time(int(p))) for p in members]
    assert len(members) >= 3, members
    owner.kill()
    owner.wait()
    assert sandbox.wait_until(lambda: all(sandbox.start_time(p) != t for p, t in members), 15), \
        "processes of the sandbox outlived its owner"
    assert os.path.isdir(folder)
    # The sweep leaves folders younger than a minute to their makers.
    os.utime(folder, (time.time() - 120, time.time() - 120))
    swept = sandbox.sweep()
    assert any(folder in line for line in swept), swept
    assert not os.path.exists(folder)
    assert not os.path.exists(f"/sys/fs/cgroup/pids/{cgroup}")


def test_close_reports_what_is_left_on_the_host():
    box = sandbox.Sandbox("selftest")
    box.start()
    leak = Path("/var/tmp/cw-selftest-leak")
    try:
        leak.write_text("written outside the sandbox\n")
        left = box.close()
    finally:
        leak.unlink(missing_ok=True)
    assert f"new on the host: {leak}" in left, left
