"""The README's compose files, run as written by each compose tool on its engine.

compose v2 on Docker 26 and podman-compose 1.3 on podman 5 (Debian 13),
docker-compose 1.29 on Docker 20.10 and podman-compose 1.0.3 on podman 4.3
(Debian 12). For every tool: the README's files with the README's commands;
how each way of ending the cache ends the worker, and whether and when the
worker is back watching once the cache is back, for the README's form
(the project's network) and two others, and whether `up -d` brings back a
worker that is not; outages of the cache of 12 and 65 s, and what the
worker does meanwhile; the start race with and without
`depends_on: ... service_healthy`; the sidecar against
`--abort-on-container-exit`; and the release image as a service of its own
in the PID namespace of an untouched application image, through every
ending and the start race.
"""

import math
import threading
from dataclasses import dataclass
from types import MappingProxyType

import pytest

import compose
import docs
import engines
import measured
from compose_cases import CASES, COMEBACK, ENDINGS, END_BOUND, LATE_COMEBACK, POOL, Row, prepare_images, run_case
from suite import REFUSED, report, row, run_table, skip_if


# --- Running the table ----------------------------------------------------------------------

# The README's commands, each by one case, run first and one at a time, in
# the README's order; the others after them, side by side.
README_CASES = ("network-closes", "race-healthy", "lifeline-stopped", "sidecar")


def cases_of(tool):
    engine = compose.TOOLS[tool].engine
    return {cid: CASES[cid] for cid in compose.TOOLS[tool].cases or CASES if CASES[cid].engine in ("", engine)}


@dataclass(frozen=True)
class Run:
    tool: str
    versions: tuple
    rows: object  # case id -> Row, read-only


@pytest.fixture(scope="session")
def results(programs, request):
    """results(tool) -> every case of the table on that tool's engine, the
    first time the tool is asked for; each engine ends once its cases have
    run, and must leave nothing."""
    runs, lock = {}, threading.Lock()

    def of(name):
        with lock:
            if name not in runs:
                runs[name] = run_tool(request.config, name, programs)
                if isinstance(runs[name], Run):
                    for title, table in tables_of(runs[name]):
                        report(request.config, f"compose: {name}: {title}", table)
        skip_if(runs[name] if isinstance(runs[name], str) else None)
        return runs[name]
    return of


def run_tool(config, name, programs):
    engine = compose.start(name, programs)
    for line in engine.box.swept if engine.box else []:
        print(line)
    try:
        if engine.why_not:
            return engine.why_not
        prepare_images(engine, programs)
        cases = cases_of(name)
        first = {cid: cases[cid] for cid in README_CASES if cid in cases}
        # The longest first, so that they overlap all the others.
        repeats = dict(compose.TOOLS[name].repeats)
        rest = {cid: case for cid, case in sorted(cases.items(), key=lambda item: (-item[1].down,
                                                                                    -repeats.get(item[0], 1)))
                if cid not in first}
        rows = {**run_table(config, first, lambda cid, case: run_case(engine, cid), 1),
                **run_table(config, rest, lambda cid, case: run_case(engine, cid), POOL)}
        # The tables in the order of the cases, whatever order they ran in.
        order = [*first, *(cid for cid in cases if cid not in first)]
        rows = {cid: rows[cid] for cid in order if cid in rows}
        return Run(name, tuple(sorted(engine.versions.items())), MappingProxyType(rows))
    finally:
        left = engine.close()
        assert not left, f"{name} left behind:\n  " + "\n  ".join(left)


# How the columns' figures are timed (measured.py): a pidfd sees a process
# end after a signal or a close; the rest waits on a compose command, or
# polls the engine's.
SIGNALLED = ("ends", "the sidecar ended after its job")


def figures(column, held=True):
    return measured.Column(column, measured.SIGNAL if column in SIGNALLED else measured.COMMAND, held)


def timed(case):
    """How a case's figures are timed where not as their columns': from a
    compose command that ends the cache (or, for a plain sidecar, its job)."""
    command = case.kind == "abort" or (case.kind in ("ending", "untouched") and ENDINGS[case.ending].action in (
        "kill", "stop", "restart", "up"))
    return measured.COMMAND if command else None


def back_differs(tool, cid):
    """Whether when the worker is back after an ending differs from run to
    run: with network_mode: service:cache, where the engine restarts the
    cache and the worker in either order after a crash or a restart, and
    on podman, which restarts the worker over and over, after a kill or a
    stop too; and on Docker after a kill or a stop, where the worker comes
    back at whichever step of its back-off follows the cache's return."""
    case, docker = CASES[cid], compose.TOOLS[tool].engine == "docker"
    if case.form.startswith("untouched"):
        return True
    if case.form == "shared":
        return case.ending in ("crashes", "restart") or (not docker and case.ending in ("killed", "stopped"))
    return docker and case.ending in ("killed", "stopped")


def worker_back(seen):
    """When a run's worker watched again by itself, or never."""
    if not seen.ended and not seen.back:
        return "-"
    return seen.back_s if seen.back else "never"


def recovered(seen):
    """Where the worker was not back: from `up -d` until it watched."""
    if seen.back or seen.cache_s < 0:
        return None
    return seen.recover_s if seen.recovered else "failed"


def tables_of(run):
    """(what it shows, table) of a tool's run: the endings, the starts, the
    sidecar and the outages."""
    versions = dict(run.versions)
    endings = measured.Table(f"compose-{run.tool}", "case", [
        measured.Column("up"), measured.Column("watched"), figures("ends"),
        measured.Column("after the cache", measured.SIGNAL, held=False), figures("cache back"), figures("worker back"),
        measured.Column("restarts", measured.COUNT, held=False), figures("`up -d`, then watching")], versions)
    starts = measured.Table(f"compose-races-{run.tool}", "case", [
        measured.Column("up"), figures("cache listening"), figures("worker watching"),
        measured.Column("restarts", measured.COUNT, held=False), measured.Column("a try was refused", held=False)],
        versions)
    jobs = measured.Table(f"compose-sidecars-{run.tool}", "case", [
        measured.Column("up"), measured.Column("watched"), figures("the sidecar ended after its job"),
        measured.Column("exit statuses")], versions)
    outages = measured.Table(f"compose-outages-{run.tool}", "case", [
        measured.Column("up"), measured.Column("cache"), figures("down"),
        measured.Column("worker restarts", measured.COUNT, held=False), figures("longest wait"),
        figures("worker back after the cache"),
        measured.Column("while the cache was down, the tries printed"),
        measured.Column("as it came back", held=False)], versions)
    untouched = measured.Table(f"compose-untouched-{run.tool}", "case", [
        # 0, or 137 where the end of the worker's namespace killed it as it
        # signalled: a race of the kernel's, either way it signalled.
        measured.Column("up"), measured.Column("watched"), figures("ends"),
        measured.Column("the watchdog exited", held=False), figures("cache back"), figures("watched again"),
        measured.Column("worker restarts", measured.COUNT, held=False),
        measured.Column("watchdog restarts", measured.COUNT, held=False), figures("`up -d`, then watching")], versions)
    untouched_races = measured.Table(f"compose-untouched-races-{run.tool}", "case", [
        measured.Column("up"), figures("cache listening"), figures("watched"), figures("unwatched"),
        measured.Column("worker restarts", measured.COUNT, held=False),
        measured.Column("watchdog restarts", measured.COUNT, held=False),
        measured.Column("the watchdog's tries printed", held=False)], versions)
    docker = compose.TOOLS[run.tool].engine == "docker"
    for cid in (c for c in CASES if c in run.rows):
        seen, kind = run.rows[cid], CASES[cid].kind
        rows = seen if isinstance(seen, tuple) else (seen,)
        if not all(isinstance(r, Row) for r in rows):
            continue  # its test says why
        first = rows[0]
        if kind == "ending":
            unheld = ("worker back", "`up -d`, then watching") if back_differs(run.tool, cid) else ()
            if first.up != "ok" or not first.watched:
                endings.add(cid, first.up[:40], "no", None, None, None, "never", None, None, timed=timed(CASES[cid]))
                continue
            endings.add(cid, "ok", [r.watched for r in rows], [r.end_s if r.ended else "did not end" for r in rows],
                        [r.after_cache_s if r.after_cache_s > -0.5 else None for r in rows],
                        [r.cache_s if r.cache_s >= 0 else None for r in rows], [worker_back(r) for r in rows],
                        [r.restarts for r in rows], [recovered(r) for r in rows], unheld=unheld,
                        timed=timed(CASES[cid]))
        elif kind == "untouched":
            if first.up != "ok" or not first.watched:
                untouched.add(cid, first.up[:40], "no", None, None, None, "never", None, None, None,
                              timed=timed(CASES[cid]))
                continue
            # As on the README's own form, when the worker is back after a
            # kill or a stop follows the engine's restarts.
            unheld = ("watched again", "`up -d`, then watching") if back_differs(run.tool, cid) else ()
            untouched.add(cid, "ok", first.watched, first.end_s if first.ended else "did not end",
                          first.watchdog_exit or None,
                          first.cache_s if first.cache_s >= 0 else None, worker_back(first), first.restarts,
                          first.watchdog_restarts, recovered(first), unheld=unheld, timed=timed(CASES[cid]))
        elif kind == "untouched-race":
            untouched_races.add(cid, first.up[:40], first.listen_s if first.listen_s >= 0 else "never",
                                first.watch_s if first.watched else "never",
                                first.unwatched_s if first.unwatched_s >= 0 else None, first.restarts,
                                first.watchdog_restarts, " and ".join(f"`{line}`" for line in first.failed) or "nothing")
        elif kind == "race":
            starts.add(cid, first.up[:40], first.listen_s if first.listen_s >= 0 else "never",
                       first.watch_s if first.watched else "never", first.restarts, first.refused)
        elif kind in ("sidecar", "abort"):
            # podman-compose's foreground up now and then stops the sidecar
            # before its job, as docs/compose.md says.
            unheld = ("up", "the sidecar ended after its job") if kind == "abort" and not docker else ()
            jobs.add(cid, first.up[:40], first.watched, "before the job" if first.early else
                     first.end_s if first.ended else "did not end", first.status, unheld=unheld,
                     timed=timed(CASES[cid]))
        elif kind == "outage":
            if first.up != "ok" or not first.ended:
                outages.add(cid, first.up[:40], None, None, None, None, "never", first.note[:60] or "-", None)
                continue
            down = sorted(set(tries_down(first)))
            later = sorted({line for when, line in first.tries if when >= first.waited_s})
            # The worker comes back at the step of its engine's restarts that
            # follows the cache's return, which differs from run to run (on
            # podman too, whose restarts follow its own polls).
            outages.add(cid, "ok", "left down" if first.left_down else "back by itself", first.down_s,
                        first.down_restarts, longest_wait(first) if first.back else None,
                        first.late_s if first.back else "never", " and ".join(f"`{line}`" for line in down) or "nothing",
                        " and ".join(f"`{line}`" for line in later) or "nothing",
                        unheld=("worker back after the cache",))
    return [(TABLE_SAYS, endings), ("the start race", starts), ("the sidecar", jobs), (OUTAGES_SAY, outages),
            (UNTOUCHED_SAYS, untouched), ("the start race, the release image beside the untouched one", untouched_races)]


UNTOUCHED_SAYS = ("the release image beside the untouched application image, in its PID namespace: seconds from "
                  "the ending's start until the worker's process 1 ended; the watchdog's exit status (0: it "
                  "signalled; 137: its PID namespace ended first); the cache listens again; the worker is watched "
                  "again, from its new PID namespace")


TABLE_SAYS = ("seconds from the ending's start: the worker's process 1 ends; after the cache's process 1 (an "
              "init, which ends last in its container: 0 is the same moment); the cache listens again; the "
              "worker watches again (where it did not, from `up -d` until then)")


def tries_down(seen):
    """What the failed tries printed while the cache was down, in order."""
    return [line for when, line in seen.tries if when < seen.waited_s]


def longest_wait(seen):
    """The longest time between two of the worker's tries, from its end until it watched again."""
    times = [0.0, *(when for when, _ in seen.tries), seen.watch_after_s]
    return max(b - a for a, b in zip(times, times[1:]))


OUTAGES_SAY = ("the cache stopped (or killed) and started again by the suite the case's seconds after its end: "
               "whether the engine brought it back first; seconds from its end until it listened again; the "
               "worker's restarts until it was started; the longest time between two of the worker's tries; "
               "seconds from the cache listening until the worker watched; what the failed tries printed")


def mark(tool):
    return getattr(pytest.mark, compose.mark_of(tool))


def params(wanted, tools=None, shows=None):
    """(tool, case) for the tests: every tool that runs a wanted case,
    under its tool's mark (CTest runs `pytest -m TOOL`), and marked with
    the README's commands the case runs there."""
    found = []
    for tool in tools or compose.TOOLS:
        for cid in cases_of(tool):
            if wanted(cid):
                marks = [mark(tool)]
                for heading, start in (shows or {}).get(cid, ()):
                    marks.append(pytest.mark.shows(heading, start))
                found.append(pytest.param(tool, cid, marks=marks, id=f"{tool}-{cid}"))
    return found


def row_of(results, tool, case_id):
    seen = row(results(tool).rows, case_id)
    assert seen.up == "ok", f"{tool}, {case_id}: up: {seen.up} {seen.note}"
    return seen


def runs_of(results, tool, case_id):
    """The rows of every run of a case: one, or as many as the tool repeats it."""
    seen = row(results(tool).rows, case_id)
    rows = seen if isinstance(seen, tuple) else (seen,)
    for run in rows:
        assert run.up == "ok", f"{tool}, {run.case}: up: {run.up} {run.note}"
    return rows


# --- The tests --------------------------------------------------------------------------------

ABLE = [tool for tool in compose.TOOLS if not compose.TOOLS[tool].cases]  # every case, every README file
# The commands of the README and docs/servers.md each case runs (those of
# docs/compose.md are held against the record by tools/check-docs).
SHOWS = {"network-closes": ((docs.COMPOSE, "docker compose up -d"), (docs.CONTAINER, "docker build ")),
         "lifeline-stopped": ((docs.LIFELINE, "docker build "),)}


def readme_params():
    found = []
    for tool in ABLE:
        load = ((docs.GET_IT, engines.LOAD[compose.TOOLS[tool].engine]),)
        shows = {cid: SHOWS.get(cid, ()) + load for cid in SHOWS}
        found += params(lambda c: c in README_CASES, [tool], shows)
    return found


@pytest.mark.parametrize("tool, case_id", readme_params())
def test_readme_file_runs_as_written(results, tool, case_id):
    """The README's compose.yaml, and docs/compose.md's compose-healthy.yaml
    beside it, compose-db.yaml and compose-job.yaml, with the commands shown:
    up, and the worker (or the sidecar) watches."""
    seen = row(results(tool).rows, case_id)
    if case_id == "race-healthy" and not compose.TOOLS[tool].health_checks:
        # No health check ever runs, and up waits for one: what the README says.
        assert seen.up.startswith("did not return"), f"{tool}: up with the health check: {seen.up}"
        return
    assert seen.up == "ok", f"{tool}, {case_id}: up: {seen.up} {seen.note}"
    assert seen.watched, f"{tool}, {case_id}: the worker never watched: {seen.note}"


def is_ending(case_id, *forms):
    case = CASES[case_id]
    return case.kind == "ending" and ENDINGS[case.ending].ends and (not forms or case.form in forms)


def is_outage(case_id):
    return CASES[case_id].kind == "outage"


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_ending(c) or is_outage(c), ABLE))
def test_worker_ends_with_its_cache(results, tool, case_id):
    for seen in runs_of(results, tool, case_id):
        assert seen.watched, f"{tool}, {seen.case}: the worker never watched: {seen.note}"
        assert seen.ended, f"{tool}, {seen.case}: the worker was still running {END_BOUND} s after the ending"


@pytest.mark.parametrize("tool, case_id", params(lambda c: CASES[c].kind == "ending" and c.endswith("-up-again"), ABLE))
def test_up_again_leaves_the_worker_watching(results, tool, case_id):
    seen = row_of(results, tool, case_id)
    assert not seen.ended, f"{tool}, {case_id}: `up -d` again ended the worker after {seen.end_s:.2f} s"
    assert seen.back, f"{tool}, {case_id}: the worker no longer watched"


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_ending(c, "network", "holder", "lifeline"), ABLE))
def test_recommended_forms_come_back(results, tool, case_id):
    """The README's forms: once the cache is back, so is the worker."""
    seen = row_of(results, tool, case_id)
    assert seen.ended, f"{tool}, {case_id}: the worker did not end"
    assert seen.cache_s >= 0, f"{tool}, {case_id}: the cache never came back"
    assert seen.back, (f"{tool}, {case_id}: the worker did not watch again within {COMEBACK} s "
                       f"of the cache's return: {seen.note}")


@pytest.mark.parametrize("tool, case_id", params(lambda c: c in ("shared-killed", "shared-stopped"),
                                                [t for t in ABLE if compose.TOOLS[t].engine == "docker"]))
def test_shared_namespace_stays_down_after_its_cache(results, tool, case_id):
    """network_mode: service:cache, as the README warns: after a kill or
    a stop of the cache, Docker's one restart of the worker comes while the
    cache is down, and it gives up. (podman restarts it over and over, and
    whether one of them finds the cache back depends on how soon that is:
    both were seen.)"""
    for seen in runs_of(results, tool, case_id):
        assert seen.ended and seen.cache_s >= 0, f"{tool}, {seen.case}: {seen}"
        assert not seen.back, f"{tool}, {seen.case}: the worker came back after {seen.back_s:.2f} s"


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_ending(c, "shared"), ABLE))
def test_shared_namespace_comes_back_with_up(results, tool, case_id):
    """The recovery the README gives for network_mode: service:cache: where
    the worker was not back watching, `compose up -d` brings it back."""
    for seen in runs_of(results, tool, case_id):
        assert seen.ended and seen.cache_s >= 0, f"{tool}, {seen.case}: {seen}"
        assert seen.back or seen.recovered, \
            f"{tool}, {seen.case}: the worker was not back {COMEBACK} s after its cache, nor after `up -d`"


@pytest.mark.parametrize("tool, case_id", params(is_outage, ABLE))
def test_worker_watches_again_after_an_outage(results, tool, case_id):
    seen = row_of(results, tool, case_id)
    assert seen.ended and seen.down_s >= 0, f"{tool}, {case_id}: {seen}"
    assert seen.back, (f"{tool}, {case_id}: the worker did not watch again within {LATE_COMEBACK} s of the "
                       f"cache's return: {seen.note}")


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_outage(c) and CASES[c].ending == "killed", ABLE))
def test_kill_leaves_the_cache_down(results, tool, case_id):
    """restart: always does not apply to `compose kill`: to both engines it
    is a stop by hand, and the cache stays down until `compose start`."""
    seen = row_of(results, tool, case_id)
    assert seen.ended, f"{tool}, {case_id}: {seen}"
    assert seen.left_down, f"{tool}, {case_id}: the engine restarted the cache after {seen.self_s:.2f} s"


def restarts_said(tool, case_id, seen):
    return (f"{tool}, {case_id}: {seen.down_restarts} restarts in {seen.waited_s:.1f} s, the longest wait "
            f"{longest_wait(seen):.1f} s of {seen.watch_after_s:.1f} s")


DOCKER = [tool for tool in ABLE if compose.TOOLS[tool].engine == "docker"]
PODMAN = [tool for tool in ABLE if compose.TOOLS[tool].engine == "podman"]


def is_long_outage(case_id):
    """Over a minute, a back-off grows to tens of seconds; over 12 s, on a
    busy machine, one restart takes as long as its first waits."""
    return is_outage(case_id) and CASES[case_id].down > 60


@pytest.mark.parametrize("tool, case_id", params(is_outage, DOCKER))
def test_docker_restarts_no_faster_than_its_back_off(results, tool, case_id):
    """Docker waits 0.1 s before the first restart and twice as long before
    each next one: n restarts take 0.1 * (2 ** n - 1) s."""
    seen = row_of(results, tool, case_id)
    assert seen.back and seen.waited_s > 0, f"{tool}, {case_id}: {seen}"
    doubling = math.log2(seen.waited_s / 0.1 + 1) + 1  # Docker counts a restart once it is due: one more
    assert 1 <= seen.down_restarts <= doubling, \
        f"{restarts_said(tool, case_id, seen)}: more than a doubling back-off allows"


@pytest.mark.parametrize("tool, case_id", params(is_long_outage, DOCKER))
def test_docker_back_off_grows_over_a_long_outage(results, tool, case_id):
    """The last wait of a doubling back-off is as long as all before it; the
    tries themselves take the rest, less than half on a busy machine."""
    seen = row_of(results, tool, case_id)
    assert seen.back, f"{tool}, {case_id}: {seen}"
    assert longest_wait(seen) >= seen.watch_after_s / 4, f"{restarts_said(tool, case_id, seen)}: no back-off"


@pytest.mark.parametrize("tool, case_id", params(is_long_outage, PODMAN))
def test_podman_restarts_at_once_while_its_cache_is_down(results, tool, case_id):
    """podman restarts at once, every time: over a minute, a back-off would
    have grown to tens of seconds, while podman's waits are a restart's time."""
    seen = row_of(results, tool, case_id)
    assert seen.back and seen.waited_s > 0, f"{tool}, {case_id}: {seen}"
    assert longest_wait(seen) < seen.watch_after_s / 4, f"{restarts_said(tool, case_id, seen)}: a back-off"


RESOLVER_SAYS = "Invalid address: Name does not resolve"  # musl's words for a name it cannot find


@pytest.mark.parametrize("tool, case_id", params(is_outage, ABLE))
def test_each_failed_try_names_the_cause(results, tool, case_id):
    """While the cache is down its name does not resolve: each of the
    worker's tries prints the resolver's message, and nothing else."""
    seen = row_of(results, tool, case_id)
    down = tries_down(seen)
    assert set(down) == {RESOLVER_SAYS}, f"{tool}, {case_id}: the tries while the cache was down printed {down}"
    # The last restart before the start may not have printed yet.
    assert seen.down_restarts - 1 <= len(down) <= seen.down_restarts, \
        f"{tool}, {case_id}: {seen.down_restarts} restarts while the cache was down, {len(down)} lines"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "race-plain", ABLE))
def test_start_race(results, tool, case_id):
    """Without the health check the worker is restarted until the cache
    listens; with it, on the engines that run health checks, it starts
    once, after the cache answers. A busy engine may start the worker
    only after the cache listens: then it needs no restart."""
    plain = row_of(results, tool, case_id)
    assert plain.watched, f"{tool}: without the health check: {plain}"
    if plain.refused:
        assert plain.starts >= 2, f"{tool}: refused, but never started again: {plain}"
    else:
        assert plain.restarts == 0 and plain.starts == 1, f"{tool}: restarted, though no try was refused: {plain}"
    if compose.TOOLS[tool].health_checks:
        healthy = row_of(results, tool, "race-healthy")
        assert healthy.watched and healthy.restarts == 0 and not healthy.refused, \
            f"{tool}: with the health check: {healthy}"
        assert healthy.watch_s >= healthy.listen_s, f"{tool}: watched before the cache listened: {healthy}"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "sidecar", ABLE))
def test_sidecar_ends_with_its_job(results, tool, case_id):
    seen = row_of(results, tool, case_id)
    assert seen.watched, f"{tool}: the sidecar never watched: {seen.note}"
    assert not seen.early, f"{tool}: the sidecar ended before its job: {seen}"
    assert seen.ended and seen.end_s < 2, f"{tool}: the sidecar outlived its job: {seen}"
    assert seen.status == "job 0, proxy 0", seen.status


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "abort-on-container-exit", ABLE))
def test_abort_on_container_exit_stops_a_plain_sidecar(results, tool, case_id):
    """The other way: a sidecar without the watchdog, stopped by `up
    --abort-on-container-exit`, which then exits with the job's status."""
    seen = row(results(tool).rows, case_id)
    assert seen.ended, f"{tool}: the sidecar outlived its job: {seen}"
    assert seen.status == "job 0, proxy 143", f"{tool}: {seen.status}"
    if compose.TOOLS[tool].engine == "docker":
        assert not seen.early and seen.up == "up exited 0", f"{tool}: {seen.up} {seen.note}"
    else:
        # podman-compose 1.3 starts the job twice at once, once as the
        # proxy's network: now and then the job's own start fails, and up
        # stops the project at once and exits with 125, while the job, the
        # other start's, runs on without its sidecar.
        assert seen.early == (seen.up == "up exited 125"), f"{tool}: {seen.up}, early {seen.early}: {seen.note}"


OLD = ["podman-compose-1.0.3"]


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "network-closes", OLD))
def test_podman_compose_1_0_3_service_names(results, tool, case_id):
    """Debian 12's podman-compose on its podman 4.3 (CNI, without the
    dnsname plugin): the service name does not resolve."""
    seen = row_of(results, tool, case_id)
    assert not seen.watched and RESOLVER_SAYS in seen.note, f"{tool}: {seen}"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "shared-closes", OLD))
def test_podman_compose_1_0_3_cannot_share_a_namespace(results, tool, case_id):
    """network_mode: service:cache becomes `--network service:cache` beside
    the project's network, which podman refuses: no worker, and up says 0."""
    seen = row_of(results, tool, case_id)
    assert not seen.watched and "(no container)" in seen.note, f"{tool}: {seen}"


# --- The release image beside an untouched application image ------------------------------------

def is_untouched(case_id, *forms):
    case = CASES[case_id]
    return case.kind == "untouched" and (not forms or case.form in forms)


def untouched_params():
    """The README's compose-untouched.yaml, with the release image loaded
    the README's way, on the tools that run it."""
    found = []
    for tool in DOCKER:
        load = ((docs.GET_IT, engines.LOAD[compose.TOOLS[tool].engine]),)
        shows = {"untouched-closes": ((docs.COMPOSE_UNTOUCHED, "docker compose -f compose-untouched.yaml up -d"),)
                 + load}
        found += params(lambda c: c == "untouched-closes", [tool], shows)
    return found


@pytest.mark.parametrize("tool, case_id", untouched_params())
def test_untouched_image_file_runs_as_written(results, tool, case_id):
    """Docker: the watchdog's own container, in the worker's PID namespace,
    watches the cache."""
    seen = row_of(results, tool, case_id)
    assert seen.watched, f"{tool}: the worker was never watched: {seen.note}"


@pytest.mark.parametrize("tool, case_id", params(
    lambda c: is_untouched(c, "untouched") and ENDINGS[CASES[c].ending].ends, DOCKER))
def test_untouched_worker_ends_and_is_watched_again(results, tool, case_id):
    """The watchdog signals the worker's init and exits 0, or is killed with
    the worker's namespace as it does (137, once in four loaded runs) before it
    is done: either way it signalled; the worker's restart takes a new PID namespace,
    and Docker's restart of the watchdog joins it, but where it comes while
    the worker is restarting (once in about 80 endings): then Docker gives
    up, and `up -d` starts it."""
    seen = row_of(results, tool, case_id)
    assert seen.watched and seen.ended, f"{tool}, {case_id}: the worker did not end: {seen}"
    assert seen.watchdog_exit in SIGNALLED_EXITS, f"{tool}, {case_id}: the watchdog's exit status: {seen.watchdog_exit!r}"
    assert seen.restarts >= 1 and seen.watchdog_restarts >= 1, \
        f"{tool}, {case_id}: {seen.restarts} restarts of the worker, {seen.watchdog_restarts} of the watchdog"
    if not seen.back:
        assert RESTARTING in seen.note, \
            f"{tool}, {case_id}: not watched again within {COMEBACK} s of the cache's return: {seen.note}"
        assert seen.recovered, f"{tool}, {case_id}: `up -d` did not bring the watchdog back: {seen.note}"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "untouched-up-again", DOCKER))
def test_untouched_up_again_leaves_it_watched(results, tool, case_id):
    seen = row_of(results, tool, case_id)
    assert not seen.ended, f"{tool}: `up -d` again ended the worker after {seen.end_s:.2f} s"
    assert seen.back and seen.watchdog_restarts == 0, f"{tool}: {seen}"


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_untouched(c, "untouched-net"), DOCKER))
def test_untouched_in_the_worker_network_namespace_comes_back_with_up(results, tool, case_id):
    """network_mode: service:worker as well: where Docker's restart of the
    watchdog comes while the worker is restarting, which it cannot join, it
    fails, and Docker gives up (most runs); `up -d` starts it again. The
    watchdog exits 0, or is killed with the worker's namespace as it does
    (137), as above."""
    seen = row_of(results, tool, case_id)
    assert seen.ended and seen.watchdog_exit in SIGNALLED_EXITS, f"{tool}, {case_id}: {seen}"
    if not seen.back:
        assert RESTARTING in seen.note, f"{tool}, {case_id}: not back, for another cause: {seen.note}"
        assert seen.recovered, f"{tool}, {case_id}: `up -d` did not bring the watchdog back: {seen.note}"


# How a watchdog that signalled the worker's init exits: 0, or 137 where the
# end of the worker's namespace killed it first.
SIGNALLED_EXITS = ("0", "137")
RESTARTING = "is restarting, wait until the container is running"  # Docker's refusal to join a restarting one


@pytest.mark.parametrize("tool, case_id", params(lambda c: CASES[c].kind == "untouched-race", DOCKER + PODMAN))
def test_untouched_start_race(results, tool, case_id):
    """The cache listens 5 s late: each of the watchdog's tries is refused
    and signals nobody, so the worker runs on, unwatched and never
    restarted, until a restart of the watchdog finds the cache."""
    seen = row_of(results, tool, case_id)
    assert seen.watched, f"{tool}: never watched: {seen.note}"
    assert seen.restarts == 0 and seen.starts == 1, f"{tool}: a failed try ended the worker: {seen}"
    # A refused watchdog exits, so one that watched later was run again:
    # its log tells so where podman's restart count, once, did not.
    assert seen.refused and seen.failed == (REFUSED,), f"{tool}: the watchdog's tries: {seen}"
    assert seen.watch_s >= seen.listen_s and seen.unwatched_s > 0, f"{tool}: watched before the cache listened: {seen}"


PODMAN_SAYS = "Error: unrecognized namespace mode service:worker passed"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "untouched-closes", ["podman-compose-1.3"]))
def test_podman_compose_1_3_passes_service_pid_to_podman(results, tool, case_id):
    """pid: service:worker goes to podman as `--pid service:worker`, which
    podman refuses: no watchdog, while `up -d` exits with 0."""
    seen = row_of(results, tool, case_id)
    assert not seen.watched and "(no container)" in seen.note and PODMAN_SAYS in seen.note, f"{tool}: {seen}"


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_untouched(c, "untouched-podman"), PODMAN))
def test_podman_joins_the_worker_by_container_name(results, tool, case_id):
    """pid: container:NAME, the name podman-compose gives the worker's
    container: the watchdog signals and exits 0 (or 137, killed with the
    worker's namespace as it does, as on Docker); podman's restart of it
    joins the worker's new PID namespace, or, now and then, fails beside the
    worker's own restart and is not tried again, and `up -d` starts it."""
    seen = row_of(results, tool, case_id)
    assert seen.watched and seen.ended and seen.watchdog_exit in SIGNALLED_EXITS, f"{tool}, {case_id}: {seen}"
    assert seen.back or seen.recovered, \
        f"{tool}, {case_id}: not watched again {COMEBACK} s after the cache, nor after `up -d`: {seen.note}"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "untouched-closes", OLD))
def test_podman_compose_1_0_3_ignores_pid(results, tool, case_id):
    """Debian 12's podman-compose drops pid: the watchdog runs in a PID
    namespace of its own, where its SIGTERM would reach only itself (and on
    podman 4.3 the cache's name does not resolve either)."""
    seen = row_of(results, tool, case_id)
    assert not seen.watched and not seen.shares and RESOLVER_SAYS in seen.note, f"{tool}: {seen}"
    assert "pid private" in seen.note, f"{tool}: the watchdog's container joins another's PID namespace: {seen}"

