"""The README's Pods on a real kubelet: standalone, on containerd and runc, as tools/build-kubernetes builds them.

The node of node.py runs them as static Pods: the README's manifests word
for word where the README shows them, and variants of them, each named after
its case, where a case needs another restart policy or command. The images
are stand-ins under the names the manifests use:
  redis:7           the tests' service on Redis's port, holding silent
                    connections as Redis does; SIGUSR1 closes them, SIGUSR2
                    resets them
  my-app-watched:1  busybox, tini and the watchdog, with the README's
                    entrypoint.sh and the tests' worker as `worker`
  my-proxy:1        the same, with `proxy` a link to the worker
  my-static-app:1   the tests' worker alone (images.APP_IMAGE): no shell,
                    no init, for pod-untouched.yaml
  my-job:1          Debian, whose perl runs the README's lifeline.sh, with
                    the tests' make-report
Each container has a PID namespace of its own, so the watchdog's SIGTERM can
reach nobody but the process 1 that the Pod gave it; with
shareProcessNamespace that is the Pod's pause process, the tests' own too.

CASES is the table. The `results` fixture runs all of its cases side by
side, each in a thread of its own, so that the suite takes about as long as
its longest case, the restart back-off, and each test then asserts on what
its case saw.
"""

from dataclasses import dataclass
from typing import Callable

import pytest

import measured
import node as kube
from kubelet_cases import (BACKOFF_STEPS, CACHE_ENDS, END_BOUND, FIRST_BACKOFF, GIVES_UP_AFTER, LATE_LIFELINE,
                           NATIVE_ENDS, PATIENCE, PROCESS1, RULES, SIDECARS, SYNC_SLACK, UNTOUCHED_ENDS, UNTOUCHED_LATE,
                           UNTOUCHED_RACES, StandIns, WINDOWS, cache_end, image_volume, native_sidecar, process1,
                           restart_rule, shared_namespace, sidecar, start_race, start_window, untouched_again,
                           untouched_end, untouched_race)
from suite import REFUSED, report, row, run_table, skip_if


# --- Running the table --------------------------------------------------------------------


@dataclass(frozen=True)
class Case:
    run: Callable  # run(node, stand_ins, **params) -> its row, or a tuple of rows
    params: dict


CASES = {
    **{f"cache-{c}": Case(cache_end, {"case": c}) for c in CACHE_ENDS},
    "start-race": Case(start_race, {}),
    **{f"sidecar-{c}": Case(sidecar, {"case": c}) for c in SIDECARS},
    **{f"process1-{c}": Case(process1, {"case": c}) for c in PROCESS1},
    "shared-pid-namespace": Case(shared_namespace, {}),
    **{f"window-{c}": Case(start_window, {"case": c}) for c in WINDOWS},
    **{f"native-{c}": Case(native_sidecar, {"case": c}) for c in NATIVE_ENDS},
    "image-volume": Case(image_volume, {}),
    **{f"rule-{c}": Case(restart_rule, {"case": c}) for c in RULES},
    **{f"untouched-{c}": Case(untouched_end, {"case": c}) for c in UNTOUCHED_ENDS},
    "untouched-again": Case(untouched_again, {}),
    **{f"untouched-race-{c}": Case(untouched_race, {"case": c}) for c in UNTOUCHED_RACES},
}


@pytest.fixture(scope="session")
def node(programs):
    """containerd and a standalone kubelet of the tests' own (node.py)."""
    started = kube.start(programs)
    for line in started.box.swept if started.box else []:
        print(line)
    yield started
    left = started.close()
    assert not left, "the node left behind:\n  " + "\n  ".join(left)


@pytest.fixture(scope="session")
def results(node, programs, request):
    """Every case of the table on the node, all at once."""
    skip_if(node.why_not)
    stand_ins = StandIns(node, programs)
    rows = run_table(request.config, CASES, lambda cid, case: case.run(node, stand_ins, **case.params), len(CASES))
    versions = kube.versions()
    report(request.config, "Seconds on the kubelet: the worker's process 1 gone after the end of what it watched, "
                           "and the container's next start after that", times_table(rows, node, versions))
    report(request.config, "The README's sidecar and its start window: seconds from the proxy's start to its "
                           "watch of the job's lifeline", window_table(rows, versions))
    report(request.config, "The kubelet's restarts of a worker whose cache is not listening yet: seconds from "
                           "an exit to the next start, and from the first start", backoff_table(rows, versions))
    report(request.config, "pod-untouched.yaml: seconds from the cache's end until the worker is gone, runs "
                           "again and is watched again", untouched_table(rows, versions))
    report(request.config, "pod-untouched.yaml with a cache that listens late: how long the worker ran "
                           "unwatched", untouched_race_table(rows, versions))
    return rows


def figures(column):
    """A column of figures: a pidfd sees process 1 end; the rest is the
    kubelet's doing (measured.py)."""
    return measured.Column(column, measured.SIGNAL if column == "process 1 gone after" else measured.KUBELET)


def times_table(rows, node, versions):
    table = measured.Table("kubelet-times", "case", [figures("process 1 gone after"), figures("next start after")],
                           versions)
    table.add("0 node: start until healthy", node.started_in, None, timed=measured.KUBELET)
    for c in CACHE_ENDS:
        runs = rows.get(f"cache-{c}")
        if isinstance(runs, tuple):
            how, policy = CACHE_ENDS[c]
            table.add(f"1 cache: {how}, restartPolicy {policy}", [r.ended for r in runs],
                      [getattr(r, "restart", None) for r in runs])
    for c in SIDECARS:
        runs = rows.get(f"sidecar-{c}")
        if isinstance(runs, tuple):
            table.add(f"3 sidecar after its job: {c}", [r.ended for r in runs], None)
    for c, (_, listens, ends) in PROCESS1.items():
        seen = rows.get(f"process1-{c}")
        if ends and hasattr(seen, "ended"):
            what = "the watched cache's close to the worker's end" if listens else "the whole run"
            table.add(f"4 process 1: {c}, {what}", seen.ended, None)
    seen = rows.get("shared-pid-namespace")
    if hasattr(seen, "ended"):
        for name, ended in zip(("worker", "cache", "pause"), seen.ended):
            table.add(f"5 shared PID namespace: {name} gone", ended,
                      seen.restarted_after if name == "pause" else None)
    for c, how in NATIVE_ENDS.items():
        seen = rows.get(f"native-{c}")
        if hasattr(seen, "runs"):
            # Restarted at once, then after 10 s and 20 s: the kubelet's
            # back-off counts each of the worker's ends.
            table.add(f"6 cache as a native sidecar: {how}", [r.ended for r in seen.runs],
                      [r.restart for r in seen.runs], unheld=("next start after",))
    seen = rows.get("image-volume")
    if hasattr(seen, "ended"):
        table.add("7 watchdog from an image volume: close", seen.ended, seen.restart)
    for c, (how, _) in RULES.items():
        seen = rows.get(f"rule-{c}")
        if hasattr(seen, "ended"):
            table.add(f"8 restart rule on 143, restartPolicy Never: {how}", seen.ended, seen.restart)
    return table


def window_table(rows, versions):
    """The README's sidecar: how long after its start it watched its job,
    how it ended, and the Pod's phase."""
    table = measured.Table("kubelet-sidecar-window", "Pod", [
        figures("the proxy watched after its start"), measured.Column("the proxy's exit"),
        measured.Column("phase")], versions)

    def exit_of(saw):
        return saw.containers.get("proxy", {}).get("state", {}).get("terminated", {}).get("exitCode", "-")

    for c in SIDECARS:
        runs = rows.get(f"sidecar-{c}")
        if isinstance(runs, tuple):
            table.add(f"job.yaml {c}", [r.watched_after for r in runs], [exit_of(r) for r in runs],
                      [r.phase for r in runs])
    for c in WINDOWS:
        saw = rows.get(f"window-{c}")
        if hasattr(saw, "phase"):
            table.add(f"job.yaml, {c}", saw.watched_after if saw.watched_after else "never", exit_of(saw), saw.phase)
    return table


def backoff_table(rows, versions):
    table = measured.Table("kubelet-backoff", "restart", [figures("after the exit"), figures("after the first start")],
                           versions)
    seen = rows.get("start-race")
    if not hasattr(seen, "instances"):
        return table
    starts = [i.get("start") for i in seen.instances]
    exits = [i.get("exit") for i in seen.instances[:-1]]
    if not all(starts) or not all(exits) or not starts:
        return table
    for n, (start, end) in enumerate(zip(starts[1:], exits)):
        table.add(str(n + 1), start - end, start - starts[0])
    return table


FORMS = {"container": "", "native": "native sidecars, ", "volume": "from an image volume, "}


def untouched_table(rows, versions):
    table = measured.Table("kubelet-untouched", "case", [
        measured.Column("worker gone after", measured.SIGNAL), figures("worker running again after"),
        figures("watching again after"),
        measured.Column("restarts of cache, worker, watchdog"), measured.Column("their exit statuses")], versions)
    for c, (form, how, policy) in UNTOUCHED_ENDS.items():
        runs = rows.get(f"untouched-{c}")
        if not isinstance(runs, tuple):
            continue
        done = [r for r in runs if hasattr(r, "back")]
        table.add(f"{FORMS[form]}{how}, restartPolicy {policy}", [r.ended for r in runs],
                  [r.back for r in done], [r.watching if r.watching is not None else "never" for r in done],
                  [", ".join(map(str, r.restarts)) for r in done],
                  [", ".join(map(str, r.statuses)) for r in done], unheld=("restarts of cache, worker, watchdog",))
    runs = rows.get("untouched-again")
    if isinstance(runs, tuple) and all(hasattr(r, "back") for r in runs):
        # Each end is a restart of every container, which the kubelet's
        # back-off counts: one figure each, in their order.
        table.add(f"close, {len(runs)} times in one Pod, restartPolicy Always", [r.ended for r in runs],
                  [r.back for r in runs], [r.watching if r.watching is not None else "never" for r in runs],
                  [", ".join(map(str, r.restarts)) for r in runs], [", ".join(map(str, r.statuses)) for r in runs],
                  unheld=("worker running again after", "watching again after",
                          "restarts of cache, worker, watchdog"))
    return table


RACE_FORMS = {"container": "three containers", "native-sidecar": "the watchdog a native sidecar",
              "native-sidecars": "the cache, with its startup probe, then the watchdog, native sidecars",
              "native-sidecars-unprobed": "the same without the probe"}


def untouched_race_table(rows, versions):
    table = measured.Table("kubelet-untouched-race", "form", [
        figures("the worker ran unwatched"), figures("the watch after the cache listened"),
        measured.Column("the watchdog's starts"), measured.Column("the worker's starts")], versions)
    for c in UNTOUCHED_RACES:
        saw = rows.get(f"untouched-race-{c}")
        if not hasattr(saw, "watched"):
            continue
        unwatched = "never" if saw.unwatched is None else max(0.0, saw.unwatched)
        # Where the cache's start falls between two steps of the back-off
        # differs from run to run, and so does the watch, but behind a probe.
        varies = () if UNTOUCHED_RACES[c] == "native" else (
            "the worker ran unwatched", "the watch after the cache listened", "the watchdog's starts")
        table.add(RACE_FORMS[c], unwatched if saw.watched else "-", saw.watch_after_listen if saw.watched else "never",
                  str(saw.tries), str(saw.worker_starts), unheld=varies)
    return table


# --- The tests: one row each ------------------------------------------------------------


@pytest.mark.parametrize("case", CACHE_ENDS)
def test_cache_end_ends_the_worker(results, case):
    """However the cache ends, the worker's container ends, with the exit
    status of a worker stopped by SIGTERM, and the kubelet restarts it as its
    restartPolicy says; a restarted worker watches again where the cache is
    back."""
    for saw in row(results, f"cache-{case}"):
        assert saw.ended is not None, f"{saw.pod}: the worker still ran {END_BOUND} s after the cache's end"
        assert saw.exit_status == 143 and saw.kubelet_exit == 143, saw
        assert saw.first_log.count("worker: SIGTERM number") == 1, saw.first_log
        if saw.policy == "Never":
            assert saw.restart is None and saw.worker["restartCount"] == 0, saw.worker
            assert "terminated" in saw.worker["state"], saw.worker
        else:
            assert saw.restart is not None and saw.worker["restartCount"] >= 1, saw.worker
            # The first restart comes without back-off: the kubelet logged
            # none, and it came within a sync or two, however busy the node.
            assert not saw.backoffs, f"{saw.pod}: the kubelet held its first restart back: {saw.backoffs}"
            assert saw.restart < FIRST_BACKOFF + SYNC_SLACK, f"{saw.pod}: restarted {saw.restart:.1f} s after its exit"
        if saw.how == "ctr tasks kill":
            # The cache stopped on its own SIGTERM with status 0, which
            # OnFailure takes for done: it stays down, and the worker cannot
            # watch again.
            assert saw.cache["restartCount"] == 0 and saw.cache["state"]["terminated"]["exitCode"] == 0, saw.cache
        elif saw.policy != "Never":
            assert saw.watches_again, f"{saw.pod}: the restarted worker never watched the cache again"


def test_start_race_restarts_with_backoff(results):
    """A worker that starts before its cache listens ends at once, and the
    kubelet restarts it with its back-off until it watches: at once, then
    after about 10, 20, 40 and 80 s."""
    saw = row(results, "start-race")
    assert saw.watched, f"the worker never watched: {saw.worker}\n{saw.log}"
    starts = [i.get("start") for i in saw.instances]
    exits = [i.get("exit") for i in saw.instances[:-1]]
    assert len(saw.instances) >= BACKOFF_STEPS + 2 and all(starts) and all(exits), saw.instances
    assert "exit" not in saw.instances[-1], "the watching worker ended"
    assert [i["status"] for i in saw.instances[:-1]] == [143] * (len(saw.instances) - 1), saw.instances
    delays = [start - end for start, end in zip(starts[1:], exits)]
    print(f"start race: restarts after {', '.join(f'{d:.1f}' for d in delays)} s; "
          f"the kubelet logged back-off {', '.join(dict.fromkeys(saw.backoffs))}")
    # The first restart has no back-off: had it one, the second would wait
    # 20 s, not 10. How soon it comes is the kubelet's next sync, which a
    # loaded node made take 22 s.
    assert delays[0] < 3 * FIRST_BACKOFF, "the first restart was not at once"
    for step in range(1, BACKOFF_STEPS + 1):
        backoff = FIRST_BACKOFF * 2 ** (step - 1)
        assert backoff - 1 <= delays[step] <= backoff + SYNC_SLACK, f"restart {step + 1}: {delays}"
    # The kubelet says so on each sync while it waits: the first step's
    # 10 s may pass between two of its syncs (a loaded node saw none), the
    # longer ones span one.
    said = list(dict.fromkeys(saw.backoffs))
    said = said if said[:1] == ["10s"] else ["10s", *said]
    assert said[:BACKOFF_STEPS] == ["10s", "20s", "40s", "1m20s"], saw.backoffs


@pytest.mark.parametrize("case", SIDECARS)
def test_sidecar_ends_with_its_job(results, case):
    """The README's job.yaml: when the job ends, the sidecar ends, with
    status 0 thanks to tini -e 143, so that the Pod's phase is the job's
    outcome; under plain tini the sidecar's 143 fails a Pod whose job
    succeeded."""
    status, mapped = SIDECARS[case]
    for saw in row(results, f"sidecar-{case}"):
        assert saw.watched, f"{saw.pod}: the sidecar never watched the lifeline"
        assert saw.ended is not None, f"{saw.pod}: the sidecar still ran {END_BOUND} s after its job"
        states = {name: c["state"] for name, c in saw.containers.items()}
        assert all("terminated" in s for s in states.values()), states
        assert states["job"]["terminated"]["exitCode"] == status, states
        assert states["proxy"]["terminated"]["exitCode"] == (0 if mapped else 143), states
        assert saw.proxy_log.count("worker: SIGTERM number") == 1, saw.proxy_log
        assert saw.phase == ("Succeeded" if status == 0 and mapped else "Failed"), f"{saw.pod}: {saw.phase}"


@pytest.mark.parametrize("case", PROCESS1)
def test_process1_without_an_init(results, case):
    """Without tini, the worker is process 1 of its container: one that
    handles SIGTERM is stopped, one without a handler never is, and one that
    is slow to start loses the SIGTERM of a watch that failed at once and
    runs on unwatched, where under tini it is stopped."""
    _, listens, ends = PROCESS1[case]
    saw = row(results, f"process1-{case}")
    if not listens:
        assert REFUSED in saw.log, saw.log
    if ends:
        assert saw.ended is not None, f"still running: {saw.worker}"
        assert saw.exit_status == 143, saw
        return
    assert saw.ended is None, f"it ended: {saw}"
    assert saw.worker["restartCount"] == 0 and "running" in saw.worker["state"], saw.worker
    assert "conn-watchdog" not in saw.descendants, "the watchdog still runs"
    assert saw.comm == ("sleep" if "sleep" in case else "worker"), saw.comm
    if "slow" in case:
        assert "worker: started as process 1" in saw.log and "SIGTERM" not in saw.log, saw.log


def test_shared_pid_namespace_ends_the_whole_pod(results):
    """With shareProcessNamespace, process 1 is the Pod's pause process: the
    watchdog's SIGTERM ends it, the kernel then ends every process of the
    Pod, and the kubelet makes a new sandbox and starts both containers."""
    saw = row(results, "shared-pid-namespace")
    assert len(saw.namespaces) == 1, saw.namespaces
    assert saw.pause_ids[-1] == 1 and saw.worker_ids[-1] != 1, (saw.pause_ids, saw.worker_ids)
    assert None not in saw.ended, f"seconds until the worker, the cache and pause ended: {saw.ended}"
    # The kernel's SIGKILL, to the cache as much as to the worker.
    assert saw.statuses == {"cache": 137, "worker": 137}, saw.statuses
    assert saw.new_pause, "no new sandbox"
    assert saw.back, f"not both restarted: {saw.containers}"
    assert saw.watches_again, "the restarted worker never watched the restarted cache"


@pytest.mark.parametrize("case", WINDOWS)
def test_sidecar_start_window(results, case):
    """The README's sidecar watches a job whose lifeline listens seconds after
    its start; one that never finds its job kills its proxy after its minute
    of tries, and the Pod fails, where it once ended as one that had watched
    its job to the end."""
    saw = row(results, f"window-{case}")
    exits = {name: c["state"].get("terminated", {}).get("exitCode") for name, c in saw.containers.items()}
    if WINDOWS[case][1]:
        assert saw.watched_after is not None and saw.watched_after >= LATE_LIFELINE, saw
        assert (saw.phase, exits) == ("Succeeded", {"job": 0, "proxy": 0}), saw
        return
    assert saw.watched_after is None, saw
    assert (saw.phase, exits) == ("Failed", {"job": 0, "proxy": 137}), saw
    assert "proxy: no job listened on port 7000" in saw.proxy_log, saw.proxy_log
    assert GIVES_UP_AFTER <= saw.proxy_ran < GIVES_UP_AFTER + PATIENCE, saw


@pytest.mark.parametrize("case", NATIVE_ENDS)
def test_native_sidecar_cache(results, case):
    """The cache as a native sidecar starts, and listens, before the worker;
    however it ends, the kubelet starts it again, and the worker ends with it
    (143) and comes back to watch it."""
    saw = row(results, f"native-{case}")
    assert saw.order["cache"] < saw.order["worker"], saw.order
    for run in saw.runs:
        assert run.ended is not None, f"{saw.pod}: the worker outlived its cache: {run}"
        assert run.worker_status == 143, run
        assert run.cache_status == (137 if case == "kill-9" else 0), run
        assert run.back, f"{saw.pod}: the worker never watched the restarted cache: {run}"


def test_image_volume_watchdog(results):
    """The README's volume.yaml: an application image without the watchdog
    runs it from the release image mounted as a volume, and the worker ends
    with its cache and watches again."""
    saw = row(results, "image-volume")
    assert "conn-watchdog" not in saw.image_has and "worker" in saw.image_has, saw.image_has
    assert saw.mounted, "no executable conn-watchdog in the volume"
    assert saw.ended is not None and saw.status == 143, saw
    assert saw.restart is not None and saw.watches_again, saw


@pytest.mark.parametrize("case", RULES)
def test_restart_rule_on_the_watchdogs_status(results, case):
    """Under restartPolicy Never, a rule that restarts the worker on 143
    alone brings it back when its cache went, and leaves it ended when it
    failed by itself."""
    how, restarts = RULES[case]
    saw = row(results, f"rule-{case}")
    assert saw.ended is not None, saw
    assert saw.status == (143 if restarts else 137), saw
    if restarts:
        assert saw.restart is not None and saw.watches_again, saw
    else:
        assert saw.restart is None and saw.worker["restartCount"] == 0, saw


@pytest.mark.parametrize("case", UNTOUCHED_ENDS)
def test_untouched_image_restarts_the_whole_pod(results, case):
    """pod-untouched.yaml: the watchdog's SIGTERM to the Pod's pause ends
    every container; however the cache ends, the kubelet makes a new
    sandbox and starts them all again under Always, where the watchdog
    watches again; under OnFailure the watchdog, ended with 0, stays down,
    and under Never nothing starts again."""
    form, how, policy = UNTOUCHED_ENDS[case]
    for saw in row(results, f"untouched-{case}"):
        assert saw.ended is not None and saw.pause_ended, f"{saw.pod}: the Pod still ran {END_BOUND} s on: {saw}"
        cache, worker, watchdog = saw.statuses
        assert worker == 137, saw.statuses  # the kernel's SIGKILL, as pause ended
        if policy == "Never":
            # Nothing came back. (Its phase is not asserted: a busy kubelet
            # wrote Failed down later than the suite looks.)
            assert saw.back is None and saw.restarts == (0, 0, 0) and not saw.new_sandbox, saw
            continue
        assert saw.new_sandbox and saw.back is not None, f"{saw.pod}: not started again: {saw.containers}"
        if policy == "Always":
            # Once each at least: a busy node started the cache and the
            # watchdog twice after one end in about one of four (shown).
            assert min(saw.starts) >= 1, saw
            assert saw.watching is not None, f"{saw.pod}: the watchdog never watched again: {saw.containers}"
        else:
            assert watchdog == 0 and saw.restarts[2] == 0 and saw.watching is None, saw


@pytest.mark.parametrize("case", UNTOUCHED_RACES)
def test_untouched_image_start_race(results, case):
    """A watchdog that starts before its cache listens exits 1 and signals
    nobody, and the kubelet restarts it with its back-off: as a container,
    or a native sidecar without a startup probe, while the worker runs
    unwatched; behind a native sidecar cache whose startup probe waits for
    it to listen, the watchdog starts once, and the worker after its watch."""
    saw = row(results, f"untouched-race-{case}")
    assert saw.watched, f"never watched: {saw.containers}\n{saw.log}"
    assert set(saw.statuses) <= {1} and saw.worker_starts == 1, saw
    if UNTOUCHED_RACES[case] == "native":
        assert saw.tries == 1 and saw.unwatched <= 0, saw
    else:
        # Refused once at least, then started again: a busy kubelet that
        # started the watchdog 8 to 15 s after the cache met it listening
        # at its second try (twice in one run), an idle one at its third.
        assert saw.tries >= 2 and REFUSED in saw.log, saw
        # Nobody signalled it: it ran on, unwatched, until the cache listened;
        # but a busy kubelet may start the worker only once a native sidecar
        # that failed has started again (seen once in four loaded runs).
        if UNTOUCHED_RACES[case] != "native-unprobed":
            assert saw.unwatched > UNTOUCHED_LATE / 2, saw


def test_untouched_image_restarts_again_with_backoff(results):
    """Each end of the cache restarts every container of pod-untouched.yaml
    in a new sandbox, and the watchdog watches again each time. The kubelet's
    back-off spaces the restarts (at once, about 10 s, then 20 s on an idle
    node), but two CPUs beside other runs gave 12, 16 and 22 s, or 10, 17 and
    6 s: the table shows them, and this holds none."""
    for saw in row(results, "untouched-again"):
        assert saw.ended is not None and saw.new_sandbox and saw.watching is not None, saw
        assert min(saw.restarts) >= 1, saw.restarts
