"""The watchdog in real containers, on every engine of engines.ENGINES.

A real process 1, a real main process, and the watched service in a
container of its own; the two share one loopback-only network namespace as
in a Kubernetes Pod (a pod for podman, a holder container for Docker). Every
container has a PID namespace of its own, so the watchdog's SIGTERM can reach
nobody but the process 1 that the test made; the one exception shares the
worker's: the worker from the untouched application image, which has no
shell, watched from a container of its own.

CASES is the table. For each engine, the `results` fixture runs every case
of the table on it, a few at a time, and each test asserts on the rows of
its cases. The README's patterns run as written, under the README's names,
one at a time.
"""

import threading

import pytest

import docs
import engines
import measured
from containers_cases import (CASES, Ending, Untouched, docker_load, POSTGRES_CLOSES_AFTER, Race, Sidecar, WORKERS, by_name, group,
                              kill_watchdog, lifeline_end, lifeline_outlives, other_user, process1_case, race,
                              readme_image_mount, readme_pod_on_podman_kube_play, readme_push, readme_server_that_holds,
                              readme_sidecar, readme_untouched, restart_policy, service_ends, sigterm_count, untouched_ending,
                              untouched_race)
from suite import REFUSED, TOP, report, row, run_table, skip_if


# --- Running the table --------------------------------------------------------------------


@pytest.fixture(scope="session")
def results(programs, request):
    """results(engine) -> every case of the table on that engine, run WORKERS
    at a time the first time the engine is asked for; the engines end with
    the session, and must leave nothing."""
    started, tables, lock = {}, {}, threading.Lock()

    def of(name):
        with lock:
            if name not in tables:
                engine = started[name] = engines.start(name, programs)
                for line in engine.box.swept if engine.box else []:
                    print(line)
                if engine.why_not:
                    tables[name] = engine.why_not
                else:
                    cases = {cid: case for cid, case in CASES.items() if case.on(name)}
                    tables[name] = run_table(request.config, cases, lambda cid, case: tuple(
                        case.run(engine, programs, case) for _ in range(case.runs)), WORKERS)
                    report(request.config, f"{name}: seconds from the service's end to the end of the watching "
                                           "container (median and range of the runs)",
                           times_table(name, tables[name], engines.versions(engine)))
                    report(request.config, f"{name}: the worker from the untouched image, watched from a container "
                                           "of its own", untouched_table(name, tables[name], engines.versions(engine)))
        skip_if(tables[name] if isinstance(tables[name], str) else None)
        return tables[name]

    yield of
    left = [f"{name}: {line}" for name, engine in started.items() for line in engine.close()]
    assert not left, "the engines left behind:\n  " + "\n  ".join(left)


def times_table(name, rows, versions):
    """Each timed case's runs: when the watching container's process 1 was
    gone, and when the engine's wait returned, from the service's end."""
    table = measured.Table(f"containers-{name}", "case", [
        measured.Column("process 1 gone after", measured.SIGNAL),
        measured.Column("engine's wait returned after", measured.COMMAND), measured.Column("runs", held=False)],
        versions)
    lines = []
    for cid, case in CASES.items():
        runs = rows.get(cid)
        if not case.label or not isinstance(runs, tuple):
            continue
        endings = [r if isinstance(r, Ending) else getattr(r, "ending", None) for r in runs]
        if isinstance(runs[0], Race):
            endings = [Ending(r.ended, r.seconds) for r in runs]
        if isinstance(runs[0], Sidecar):
            endings = [Ending(r.seconds is not None, r.seconds) for r in runs]
        endings = [e for e in endings if e]
        lines.append((case.label, [e.seconds if e.ended else "did not end" for e in endings],
                      [e.engine_wait for e in endings], len(endings), case.timed))
    for *line, timed in sorted(lines, key=lambda line: line[0]):
        table.add(*line, timed=timed)
    return table


def untouched_table(name, rows, versions):
    """Each ending, race and restriction of the untouched image's worker:
    its end, status and restart, and when a watch was up again (in a race:
    from the worker's start). Whether the watchdog's container is back after
    the worker's restart is a race of the engine's: shown, not held."""
    table = measured.Table(f"containers-untouched-{name}", "case", [
        measured.Column("worker gone after", measured.SIGNAL), measured.Column("worker's exit"),
        measured.Column("worker back"), measured.Column("watching again after", measured.COMMAND),
        measured.Column("runs", held=False)], versions)
    for cid, case in sorted(CASES.items(), key=lambda item: item[1].extra.get("label", "")):
        runs = rows.get(cid)
        if not isinstance(runs, tuple) or not isinstance(runs[0], Untouched):
            continue
        ended = [r.ending is not None and r.ending.ended for r in runs]
        # Only a restart by the worker's own policy races with the watchdog's.
        restarted = case.run is untouched_ending and case.ends and not case.extra.get("cache gone") \
            and not case.extra.get("start again")
        # A watchdog refused its signal comes back after its own restart's
        # back-off, whose step follows how often it was restarted before
        # (7.1 s once on two CPUs, against 0.41 to 1.1 s).
        restarted = restarted or bool(case.says)
        table.add(case.extra["label"], [r.ending.seconds if e else "runs on" for r, e in zip(runs, ended)],
                  [r.status or None for r in runs], [r.back if e else None for r, e in zip(runs, ended)],
                  [r.watching_after if r.watching_after is not None else "never" for r in runs], len(runs),
                  timed=case.timed, unheld=("watching again after",) if restarted else ())
    return table


def pairs(*runs):
    """(engine, case) for every case these scenario functions run, on each
    engine it is for, marked with the README's commands it runs there."""
    found = []
    for cid in group(*runs):
        for name in engines.ENGINES:
            if CASES[cid].on(name):
                shows = list(CASES[cid].shows)
                if CASES[cid].shows:  # and the load of the release image on that engine
                    shows.append((docs.GET_IT, engines.ENGINES[name].load_line))
                found.append(engines.param(name, cid, marks=[pytest.mark.shows(*s) for s in shows]))
    return found


# --- The tests: one row each ------------------------------------------------------------------


@pytest.mark.parametrize("engine_name, case", pairs(service_ends, kill_watchdog))
def test_service_end_stops_main_process(results, engine_name, case):
    """However the service ends, and if the watchdog itself is killed, the
    main process gets one SIGTERM and the container ends with 143."""
    for run, seen in enumerate(row(results(engine_name), case), 1):
        assert seen.ended, f"run {run}: still running {seen.seconds:.1f} s after the service's end"
        assert seen.log.count("worker: SIGTERM") == 1, f"run {run}: {seen.log}"
        assert seen.exit_code == "143", f"run {run}: the engine's wait said {seen.exit_code!r}"


@pytest.mark.parametrize("engine_name, case", pairs(process1_case))
def test_only_a_process1_that_handles_sigterm_ends(results, engine_name, case):
    """An init or a main process that handles SIGTERM ends the container, also
    under the usual restrictions; sleep as process 1, with no handler, never
    sees the signal, though the watchdog did its part and is gone."""
    for run, seen in enumerate(row(results(engine_name), case), 1):
        if CASES[case].ends:
            assert seen.ending.ended, f"run {run}: still running after {seen.ending.seconds:.1f} s"
            assert seen.ending.exit_code == "143", f"run {run}: {seen.ending.exit_code!r}"
            continue
        assert not seen.ending.ended and seen.running, f"run {run}: the container ended"
        assert seen.pid1_comm == "sleep", seen
        assert not seen.watchdog_left, "the watchdog still runs"


@pytest.mark.parametrize("engine_name, case", pairs(by_name))
def test_service_reached_by_name(results, engine_name, case):
    for run, seen in enumerate(row(results(engine_name), case), 1):
        assert seen.ended and seen.exit_code == "143", f"run {run}: {seen}"


@pytest.mark.parametrize("engine_name, case", pairs(other_user))
def test_other_user_may_not_signal_process1(results, engine_name, case):
    """Process 1 runs as root, the watchdog as nobody: the kill is refused,
    the watchdog says so, and process 1 keeps running."""
    seen, = row(results(engine_name), case)
    assert seen.said == "Failed to signal process 1: Operation not permitted\nstatus 1\n", seen.said
    assert not seen.process1_ended and seen.running, seen


@pytest.mark.parametrize("engine_name, case", pairs(race))
def test_start_race_never_runs_on_unwatched(results, engine_name, case):
    """Started with no service listening, the container ends at once, unless
    the old form or a slow main process as process 1 lets it run on unwatched."""
    for run, seen in enumerate(row(results(engine_name), case), 1):
        assert CASES[case].says in seen.log, f"run {run}: {seen.log}"
        if CASES[case].ends:
            assert seen.ended and seen.exit_code == 143, f"run {run}: {seen}"
        else:
            assert not seen.ended and seen.running, f"run {run}: the container ended"


@pytest.mark.parametrize("engine_name, case", pairs(sigterm_count))
def test_recommended_form_sends_one_sigterm(results, engine_name, case):
    seen, = row(results(engine_name), case)
    assert seen.ended, seen
    assert seen.sigterms == CASES[case].extra["sigterms"], f"{seen.sigterms} SIGTERMs, after {seen.tries} tries"


@pytest.mark.parametrize("engine_name, case", pairs(restart_policy))
def test_restart_policy_brings_it_back_to_watch(results, engine_name, case):
    seen, = row(results(engine_name), case)
    if not CASES[case].extra["restarts"]:
        assert seen.restarts == 0 and seen.accepted == 1 and not seen.running, seen
        return
    assert seen.restarts >= 1, "it was never restarted"
    assert seen.ending.ended, f"the end of the watch did not end it: {seen.ending}"
    assert seen.watches_again, "it did not come back to watch"


@pytest.mark.parametrize("engine_name, case", pairs(readme_server_that_holds, readme_pod_on_podman_kube_play,
                                                    readme_image_mount))
def test_readme_patterns_as_written(results, engine_name, case):
    """The README's worker and cache, as written, with the engine, with
    podman kube play and with the release image mounted into an image
    without the watchdog: restarted until the cache listens, then ended by
    each end of the watch, and back."""
    seen, = row(results(engine_name), case)
    # The service listens five seconds after its start; on a busy machine
    # the worker's first try may come later still, and need no restart.
    if seen.refused:
        assert seen.restarts >= 1, "the worker found nothing listening and was never restarted"
    else:
        assert seen.restarts == 0, f"restarted {seen.restarts} times, though its first try connected"
    assert seen.ending.ended, f"the end of the watch did not end the worker: {seen.ending}"
    assert seen.watches_again, "the worker did not come back to watch"


def platform_table():
    """(os, architecture, variant) and release file of each platform."""
    found = []
    for name, oci, _ in docs.platforms():
        parts = oci.split("/") + [""]
        found.append(((parts[0], parts[1], parts[2]), TOP / "dist" / f"conn-watchdog-linux-{name}"))
    return found


@pytest.mark.parametrize("engine_name, case", pairs(readme_push))
def test_readme_push_copies_every_platform(results, engine_name, case):
    """What a registry gets is every platform of the table, once each, with
    the very bytes of that platform's release executable."""
    seen, = row(results(engine_name), case)
    arrived = {(os_, arch, variant): executable for os_, arch, variant, executable in seen.platforms}
    assert len(arrived) == len(seen.platforms), "a platform arrived twice"
    table = platform_table()
    assert sorted(arrived) == sorted(p for p, _ in table), sorted(arrived)
    for platform, release in table:
        assert arrived[platform] == release.read_bytes(), f"{'/'.join(platform)}: not the bytes of {release.name}"


@pytest.mark.parametrize("engine_name, case", pairs(docker_load))
def test_docker_load_refuses_the_oci_archive(results, engine_name, case):
    """`docker load` of the release image fails, on both Docker engines: it
    reads Docker's own archives only, which is why the README's Get it
    copies the image with skopeo."""
    seen, = row(results(engine_name), case)
    assert seen.status not in (0, None), f"docker load took the OCI archive: {seen.said}"
    print(f"{engine_name}: docker load: {seen.said}")


@pytest.mark.parametrize("engine_name, case", pairs(lifeline_outlives))
def test_lifeline_outlives_the_servers_timeout(results, engine_name, case):
    seen, = row(results(engine_name), case)
    assert seen.direct_ended_after is not None, "the direct watch outlived the server's time-out"
    assert POSTGRES_CLOSES_AFTER - 5 < seen.direct_ended_after < POSTGRES_CLOSES_AFTER + 10, seen
    assert seen.lifeline_ran_for is not None, "the worker on the lifeline was stopped"


@pytest.mark.parametrize("engine_name, case", pairs(lifeline_end))
def test_lifeline_end_stops_the_worker(results, engine_name, case):
    for run, seen in enumerate(row(results(engine_name), case), 1):
        assert seen.ended, f"run {run}: the worker ran on {seen.seconds:.1f} s after the database's end"


@pytest.mark.parametrize("engine_name, case", pairs(readme_sidecar))
def test_readme_sidecar_ends_with_its_job(results, engine_name, case):
    """When the job ends, however it ends, the sidecar ends with status 0,
    and the Pod exits."""
    seen, = row(results(engine_name), case)
    assert seen.watched, "the sidecar never watched the lifeline"
    assert seen.seconds is not None, "the sidecar outlived its job"
    assert seen.sigterms == 1, seen
    assert seen.job_exit == CASES[case].extra["status"] and seen.sidecar_exit == 0, seen
    assert seen.pod_state == "Exited", seen


# --- The untouched application image, watched from a container of its own ---------------------


@pytest.mark.parametrize("engine_name, case", pairs(untouched_ending))
def test_untouched_worker_ends_with_the_watch(results, engine_name, case):
    """The worker gets one SIGTERM and stops with 143 where the watchdog may
    signal its process 1; where it may not, or the watchdog alone is killed,
    the worker runs on. Its policy restarts it where its cache still runs
    (no engine starts it joined to a stopped container), and then the
    watchdog's container watches again, or its engine has given it up: it
    is not left running blind."""
    expect = CASES[case]
    for run, seen in enumerate(row(results(engine_name), case), 1):
        said = f"run {run}: {seen}"
        print(f"{engine_name} {case} run {run}: worker {seen.worker_state!r}, watchdog {seen.watchdog_state!r} "
              f"after {seen.watchdog_restarts} restarts")
        if not expect.ends:
            assert not seen.ending.ended, f"run {run}: the worker ended: {seen.worker_log}"
            assert "SIGTERM" not in seen.worker_log, said
            assert expect.says in seen.watchdog_log and seen.watching_after is not None, said
            continue
        assert seen.ending.ended, f"run {run}: the worker ran on {seen.ending.seconds:.1f} s: {said}"
        assert seen.worker_log.count("worker: SIGTERM number") == 1 and seen.status == "143", said
        if expect.extra.get("cache gone"):
            assert not seen.back and seen.watching_after is None, said
            continue
        assert seen.back, f"run {run}: the worker was not restarted: {said}"
        if expect.extra.get("start again"):
            assert seen.watching_after is not None, f"run {run}: started again in order, and not watched: {said}"
        assert seen.watching_after is not None or not seen.watchdog_state.startswith("running"), \
            f"run {run}: the watchdog's container runs, but watches nothing: {said}"


@pytest.mark.parametrize("engine_name, case", pairs(untouched_race))
def test_untouched_start_race(results, engine_name, case):
    """A watchdog that finds nothing listening exits 1 and signals nobody:
    the worker runs on unwatched until a restart of the watchdog's own
    container connects, and for good under --restart no."""
    for run, seen in enumerate(row(results(engine_name), case), 1):
        said = f"run {run}: {seen}"
        assert REFUSED in seen.watchdog_log and "SIGTERM" not in seen.worker_log, said
        if CASES[case].extra["restart"] == "no":
            assert seen.watching_after is None and seen.watchdog_restarts == 0, said
        else:
            assert seen.watching_after is not None and seen.watchdog_restarts >= 1, said


@pytest.mark.parametrize("engine_name, case", pairs(readme_untouched))
def test_readme_untouched_image_as_written(results, engine_name, case):
    """The README's commands for an image without a shell: the watchdog's
    container is restarted until the cache listens, the end of the watch
    ends the worker, its policy restarts it, and the watchdog's container
    watches it again, or its engine has visibly given it up."""
    seen, = row(results(engine_name), case)
    print(f"{engine_name}: the README's watchdog container after the worker's restart: {seen.watchdog_state!r}, "
          f"watching again: {seen.watches_again}")
    if seen.refused:
        assert seen.restarts >= 1, "the watchdog found nothing listening and was never restarted"
    assert seen.ending.ended, f"the end of the watch did not end the worker: {seen.ending}"
    assert seen.back, "the worker was not restarted"
    assert seen.watches_again or not seen.watchdog_state.startswith("running"), \
        f"the watchdog's container runs, but watches nothing: {seen}"
