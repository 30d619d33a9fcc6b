"""The README's Kubernetes patterns on clusters of the tests' own (cluster.py).

Three clusters run side by side, each a control plane and two worker nodes:

  jobs     the README's Pods and the page's Jobs (docs/kubernetes.md),
           applied with `kubectl apply -f` as typed, the watchdog's and the
           native sidecar's, and the Job's outcome under plain tini; then
           the names: lookups under the search list, and workers whose name
           does not resolve at their start. Its control plane has little
           else to do: the Job controller's back-off depends on how soon it
           sees its own updates.
  cost     the kubelet's and the node's CPU time for Pods that probe their
           cache each second against Pods that watch it. Its node-b is
           cordoned: it has only the cost Pods, which name it. Then one of
           the two endings that wait for a lost node's eviction, as below,
           beside the other.
  endings  the page's cache and worker Deployments and the cache's Service,
           the cache on node-b and the workers on node-a, and beside the
           page's worker, which watches the Service by name, its variants:
           the watchdog on the Service's variables, on a headless Service's
           name and on the cache Pod's address, the liveness probe that
           users would use instead at its fastest and at its default
           settings, the watchdog with that probe, worker.yaml with fewer
           SYN retries, worker.yaml on a second cache without the page's
           preStop sleep, with and without them, and the page's
           worker-untouched.yaml. Each ending of ENDINGS in turn, and for
           each worker, when its container ended and when it ran, and
           watched, again.

The images are stand-ins under the names the manifests use, imported into
every node; nothing is pulled:
  redis:7           busybox's nc under tini, listening on the Pod's every
                    address and holding each connection open until its peer
                    closes it, or until the container ends; a SIGTERM ends
                    it and every connection at once, as it stops Redis
  my-app-watched:1  busybox, tini, the watchdog and the tests' worker, with
                    the README's entrypoint.sh
  my-proxy:1        the same, with `proxy` a link to the worker
  my-job:1          Debian, whose perl runs the README's lifeline.sh, with
                    the tests' make-report
  my-static-app:1   the tests' static worker alone: no shell, no init
and the release image's own archive, under the name the page gives it.
"""

import os
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from types import MappingProxyType

import pytest

import cluster
import docs
import measured
import node as kube
import sandbox
from cluster_cases import (COSTS, COST_NODE, CostSeen, DNS_CASES, ENDINGS, EndingSeen, JOBS, JobSeen, LOOKUP_FORMS,
                           LookupSeen, NEW_CACHE_BOUND, ON_COST, ON_ENDINGS, REPORT_SECONDS, SYN_RETRIES, Stage, StartSeen, TRIES, Typed,
                           VARIANTS, commands, cost_cache, image_tars, job_pod_as_typed, kubectl_ok, pod_as_typed, run_cost,
                           untouched_pod_as_typed,
                           run_dns, run_ending, run_job)
from suite import REFUSED, SELECTED, Broken, report, row, run_table, skip_if

# The mark holds where pytest reads it, in the tests' own module: CTest's
# cluster run chooses them by it.
pytestmark = pytest.mark.cluster


# --- The run: both clusters, every table ----------------------------------------------------------


@dataclass(frozen=True)
class ClusterSeen:
    started: cluster.Started
    guards: dict  # part -> guard.Guard, at the end
    left: tuple  # what closing found left behind


# The clusters and what runs on each: the Jobs' control plane must not be
# busy, for the Job controller's back-off depends on how soon it sees its
# own updates, and the cost node must have nothing else.
CLUSTERS = ("jobs", "cost", "endings")


@pytest.fixture(scope="session")
def results(request, programs):
    """Every table, run on the three clusters side by side: case id -> row.
    Each cluster ends once its cases are done, and must leave nothing."""
    skip_if(cluster.why_not())
    config = request.config
    folder = tempfile.mkdtemp(prefix="cw-cluster-images.")
    rows, clusters = {}, {}

    def close(name):
        made = clusters.get(name)
        if made and made.cp:
            guards = made.guards()
            rows[f"cluster-{name}"] = ClusterSeen(made.started, guards, tuple(made.close()))

    def run(name, cases, ids):
        try:
            made = clusters[name] = cluster.Cluster(name, image_tars(Path(folder, name), programs, job=name == "jobs"))
            try:
                made.start()
            except Exception as error:
                return {cid: Broken(f"the {name} cluster did not start: {error}") for cid in ids}
            return cases(made)
        finally:
            close(name)

    try:
        for name in CLUSTERS:
            Path(folder, name).mkdir()
        with ThreadPoolExecutor(len(CLUSTERS), thread_name_prefix="cluster") as pool:
            futures = [pool.submit(run, "jobs", lambda made: run_jobs(config, made),
                                   ["pod.yaml", "pod-untouched.yaml", "job.yaml", *JOBS, *DNS_CASES]),
                       pool.submit(run, "cost", lambda made: run_costs(config, made), [*COSTS, *ON_COST]),
                       pool.submit(run, "endings", lambda made: run_endings(config, made, ON_ENDINGS),
                                   ["deployments", *ON_ENDINGS])]
            for future in futures:
                rows.update(future.result())
    finally:
        for name in CLUSTERS:
            close(name)
        sandbox.remove_tree(folder)
    results = MappingProxyType(rows)
    report_all(config, results)
    return results


def run_jobs(config, jobs):
    """The README's Pods as typed, one after the other as it shows them,
    beside its Job and the Job under plain tini."""
    with ThreadPoolExecutor(2, thread_name_prefix="jobs") as pool:
        readme = {"pod.yaml": pod_as_typed, "pod-untouched.yaml": untouched_pod_as_typed, "job.yaml": job_pod_as_typed}
        typed_rows = pool.submit(run_table, config, readme, lambda cid, case: case(jobs))
        job_rows = pool.submit(run_table, config, JOBS, lambda cid, case: run_job(jobs, cid, case), len(JOBS))
        typed = dict(typed_rows.result())
        # The names once the README's Pods are done: they scale the DNS away.
        return {**typed, **run_dns(config, jobs), **job_rows.result()}


def run_costs(config, costs):
    """The cost of each case, then the endings that wait for a lost node's
    eviction beside the endings cluster's: each takes six minutes."""
    try:
        kubectl_ok(costs, "cordon", COST_NODE)
        cache_ip = cost_cache(costs)
    except Exception as error:
        rows = {cid: Broken(f"the cost cache did not start: {error}") for cid in COSTS}
    else:
        rows = dict(run_table(config, COSTS, lambda cid, case: run_cost(costs, cache_ip, cid, case)))
    try:
        kubectl_ok(costs, "delete", "pod", "cost-cache", "--wait=true", timeout=120)
        kubectl_ok(costs, "uncordon", COST_NODE)
    except Exception as error:
        return {**rows, **{cid: Broken(f"the cost cluster could not be cleared: {error}") for cid in ON_COST}}
    return {**rows, **run_endings(config, costs, ON_COST)}


def run_endings(config, endings, ids):
    """The page's Deployments as typed, then the endings ids in turn."""
    chosen = config.stash.get(SELECTED, None)
    if chosen is not None and not chosen & {"deployments", *ids}:
        return {}
    stage = Stage(endings)
    key = "deployments" if endings.name == "endings" else f"deployments-{endings.name}"
    try:
        rows = {key: Typed(stage.set_up(), "running")}
    except Exception as error:
        return {key: Broken(str(error)), **{cid: Broken("the Deployments did not start") for cid in ids}}
    rows.update(run_table(config, {cid: ENDINGS[cid] for cid in ids}, lambda cid, case: run_ending(stage, cid, case)))
    return rows


# --- The report ---------------------------------------------------------------------------------


# How the columns' figures are timed (measured.py): the cluster's doing,
# but where the API's whole seconds are read; milliseconds a try and CPU
# time in their own units.
TIMINGS = {"seconds": measured.API_SECONDS, "created at (s)": measured.API_SECONDS,
           "first end (s)": measured.API_SECONDS,
           "milliseconds a try": measured.Timing(1, "a process's start, its lookups and its refused try, over the "
                                                    "tries", "ms"),
           **{c: measured.Timing(0.1, "CPU time over 30 s", "CPU s a minute") for c in ("kubelet", "node, all of it")}}


def figures(column, held=True):
    return measured.Column(column, TIMINGS.get(column, measured.CLUSTER), held)


# After the cache's Pod is gone, a worker restarted before kube-proxy's
# rules or the DNS have left the old Pod waits for its SYN retries, or
# does not: when it watches again differs from run to run. A probe at its
# fastest catches the end of a cache that comes back at once, or does not.
NEW_POD = ("delete-pod", "rollout-restart", "drain")


def unheld_ending(cid):
    return ("probe, every 1 s, 1 failure",) if cid in ("container-killed", "rollout-restart", "drain") else ()


def unheld_comeback(cid):
    """After an ending that restarts the cache, a watchdog's worker restarted
    before the cache listens again (its container in place) is refused and
    waits for its back-off; one restarted while its Service, or the DNS,
    still sends it where the old Pod was waits for its SYN retries;
    restarted a moment later, it watches at once. cache.yaml's preStop sleep
    takes its Pod out of the Service before it ends: its workers on the
    Service find the new Pod at their first restart."""
    names = [v.label for v in VARIANTS.values() if v.watchdog and (
        cid == "container-killed" or (v.address != "pod" and (v.meets_old or cid not in NEW_POD)))]
    return (*(names if not ENDINGS[cid].node_lost else ()), *unheld_ending(cid))


def report_all(config, results):
    versions = cluster.versions()
    variants = [v.label for v in VARIANTS.values()]
    ended = measured.Table("cluster-endings", "ending", [figures(v) for v in variants], versions)
    again = measured.Table("cluster-comebacks", "ending", [figures(v) for v in variants], versions)
    for cid, case in ENDINGS.items():
        found = results.get(cid)
        if not isinstance(found, EndingSeen):
            continue
        workers = [found.workers[name] for name in VARIANTS]
        ended.add(case.label, *[w.ended if w.ended is not None else "did not end" for w in workers],
                  unheld=unheld_ending(cid))
        cells = []
        for name, w in zip(VARIANTS, workers):
            if w.ended is None:
                cells.append("-")
            elif VARIANTS[name].watchdog:
                cells.append(w.watching if w.watching is not None else "did not watch again")
            else:
                cells.append(w.back if w.back is not None else "did not run again")
        again.add(case.label, *cells, unheld=unheld_comeback(cid))
    report(config, "Endings: seconds from the trigger to the end of each worker's container", ended)
    report(config, "Endings: seconds from the trigger until each worker watched (a probe's: ran) again", again)
    lost = measured.Table("cluster-lost-nodes", "ending", [figures(c) for c in (
        "NotReady", "NoExecute taint", "cache evicted", "new cache runs", "healed")], versions)
    for cid, case in ENDINGS.items():
        found = results.get(cid)
        if case.node_lost and isinstance(found, EndingSeen):
            lost.add(case.label, *[getattr(found, key) for key in ("not_ready", "tainted", "evicted", "replaced",
                                                                     "healed")])
    report(config, "Lost nodes: seconds from the trigger", lost)
    jobs = measured.Table("cluster-jobs", "Job", [
        measured.Column("outcome"), figures("seconds"), measured.Column("Pods"),
        figures("proxy ended after the job (s)"), figures("condition after the last job (s)")], versions)
    created = measured.Table("cluster-job-pods", "Pod", [figures("created at (s)")], versions)
    for cid, case in JOBS.items():
        found = results.get(cid)
        if isinstance(found, JobSeen):
            jobs.add(case.label, f"{found.condition} {found.reason}".strip(), found.seconds, len(found.pods),
                     [p.proxy_after for p in found.pods], found.condition_after)
            if cid == "job-plain-tini":
                for number, pod in enumerate(found.pods, 1):
                    created.add(str(number), pod.created)
    report(config, "Jobs", jobs)
    report(config, "The Pods of the Job under plain tini: seconds after the first was made", created)
    found = results.get("lookups")
    if isinstance(found, LookupSeen):
        lookups = measured.Table("cluster-lookups", "name given", [
            figures("milliseconds a try"), measured.Column("the watchdog said")], versions)
        for form in LOOKUP_FORMS:
            lookups.add(form, found.milliseconds[form], f"`{found.said[form]}`")
        report(config, f"Milliseconds a try of the watchdog, resolved and refused, {TRIES} tries", lookups)
    starts = measured.Table("cluster-names", "case", [
        figures("first end (s)"), measured.Column("exit"), measured.Column("the watchdog said"),
        figures("watched after the fix (s)")], versions)
    for cid, label in (("dns-down", "the cluster's DNS down at the worker's start"),
                       ("service-missing", "its Service made after the worker's start")):
        found = results.get(cid)
        if isinstance(found, StartSeen):
            # The first restart after the fix comes at the step of the
            # back-off the worker is at.
            starts.add(label, found.first_end, found.status, f"`{found.said}`",
                       found.watched_after if found.watched_after is not None else "never",
                       unheld=("watched after the fix (s)",))
    report(config, "A worker whose name does not resolve at its start", starts)
    costs = measured.Table("cluster-cost", "Pods", [
        figures("kubelet"), figures("node, all of it"), measured.Column("there"), measured.Column("restarts")],
        versions)
    for cid in COSTS:
        found = results.get(cid)
        if isinstance(found, CostSeen):
            # A probe that times out on a busy node restarts a healthy worker.
            costs.add(cid, found.kubelet, found.node, found.pods, found.restarts,
                      unheld=("restarts",) if "probe" in cid else ())
    report(config, f"CPU seconds per minute on {COST_NODE}", costs)
    parts = measured.Table("cluster-clusters", "cluster: part", [
        measured.Column("strays"), measured.Column("chatter", measured.COUNT, held=False), figures("apiserver"),
        figures("nodes Ready"), figures("DNS ready")], versions)
    for name in CLUSTERS:
        found = results.get(f"cluster-{name}")
        if isinstance(found, ClusterSeen):
            start = found.started
            for part, guard in found.guards.items():
                parts.add(f"{name}: {part}", guard.strays, guard.chatter, *(
                    [start.control_plane, start.nodes_ready, start.dns_ready] if start else [None] * 3))
    report(config, f"Clusters of Kubernetes {kube.kubelet_version()}: the packets the guards dropped, and seconds "
                   "to the apiserver's readiness, to both nodes Ready and to the DNS ready", parts)


# --- The tests: one row each ---------------------------------------------------------------------


def test_lookups_under_the_search_list(results):
    """Every form of the name resolves and is refused by the port where
    nothing listens, as the address is."""
    seen = row(results, "lookups")
    assert set(seen.said.values()) == {REFUSED}, seen.said


@pytest.mark.parametrize("case", ["dns-down", "service-missing"])
def test_worker_before_its_name_restarts_until_it_watches(results, case):
    """A worker whose name cannot be looked up at its start ends at once, with
    the watchdog's reason, and its restarts bring it to watch once the name
    resolves."""
    seen = row(results, case)
    assert seen.status == 143, seen
    assert seen.said.startswith("Invalid address: "), seen
    assert seen.first_end < 30, seen
    assert seen.watched_after is not None, f"it never watched: {seen}"


@pytest.mark.parametrize("name", CLUSTERS)
def test_cluster_leaves_nothing_and_sends_nothing_out(results, name):
    """Each cluster started, every packet its namespaces sent was the tests'
    own or the kernel's own link-local chatter, and closing found nothing
    left on the host."""
    seen = row(results, f"cluster-{name}")
    assert seen.started, f"the {name} cluster did not start"
    strays = {part: str(guard) for part, guard in seen.guards.items() if guard.strays}
    assert not strays, f"packets that were not the tests' own: {strays}"
    assert set(seen.guards) == {"cp", *cluster.NODES}, f"guards read: {sorted(seen.guards)}"
    assert not seen.left, "left behind:\n  " + "\n  ".join(seen.left)


@pytest.mark.shows(docs.KUBERNETES, "kubectl apply -f pod.yaml")
def test_readme_pod_runs_as_typed(results):
    seen = row(results, "pod.yaml")
    assert seen.state == "Running" and seen.watching, f"pod.yaml's Pod: {seen}"


@pytest.mark.shows(docs.UNTOUCHED_IMAGE, "kubectl apply -f pod-untouched.yaml")
def test_readme_untouched_pod_runs_as_typed(results):
    seen = row(results, "pod-untouched.yaml")
    assert seen.state == "Running" and seen.watching, f"pod-untouched.yaml's Pod: {seen}"


@pytest.mark.shows(docs.SIDECAR, "kubectl apply -f job.yaml")
def test_readme_job_pod_has_the_jobs_outcome(results):
    """job.yaml's Pod: the job exits 0, the sidecar's SIGTERM becomes 0 too,
    and the Pod Succeeded."""
    seen = row(results, "job.yaml")
    assert seen.state == "Succeeded" and seen.exits == {"job": 0, "proxy": 0}, seen


def test_readme_job_completes_with_one_pod(results):
    seen = row(results, "job-tini-e-143")
    assert (seen.condition, len(seen.pods)) == ("Complete", 1), seen
    pod, = seen.pods
    assert pod.phase == "Succeeded" and pod.exits == {"job": 0, "proxy": 0} and pod.worked, pod


def test_native_sidecar_job_completes_with_one_pod(results):
    """report-native.yaml: the proxy as a native sidecar, with no watchdog;
    the kubelet stops it once the job is done, and the Job completes with one
    Pod, whatever the sidecar's exit status."""
    seen = row(results, "job-native")
    assert (seen.condition, len(seen.pods)) == ("Complete", 1), seen
    pod, = seen.pods
    assert pod.phase == "Succeeded" and pod.exits["job"] == 0 and pod.worked, pod
    assert pod.proxy_after is not None and pod.proxy_after < 30, f"the proxy outlived its job: {pod}"


def test_watchdog_sidecar_ends_with_its_job(results):
    """The watchdog's proxy ends within a second or two of its job's end."""
    seen = row(results, "job-tini-e-143")
    pod, = seen.pods
    assert pod.proxy_after is not None and pod.proxy_after < 5, pod


def test_job_under_plain_tini_runs_seven_times_and_fails(results):
    """Under plain tini the sidecar's end by SIGTERM, 143, fails every Pod of
    a job that succeeded: the Job controller runs the job's work again, with
    its back-off, until its backoffLimit (6) is past."""
    seen = row(results, "job-plain-tini")
    assert (seen.condition, seen.reason) == ("Failed", "BackoffLimitExceeded"), seen
    assert len(seen.pods) == 7, f"{len(seen.pods)} Pods: {seen.pods}"
    for pod in seen.pods:
        assert pod.phase == "Failed" and pod.exits == {"job": 0, "proxy": 143} and pod.worked, pod
    created = [p.created for p in seen.pods]
    gaps = [b - a for a, b in zip(created, created[1:])]
    # The first Pod's failure is seen at once; then its back-off: 10 s,
    # doubling (a step now and then taken twice), at most 6 minutes. The
    # API's times are whole seconds.
    assert gaps[0] >= REPORT_SECONDS, f"Pods created at {created}"
    for before, gap in zip(gaps, gaps[1:]):
        assert 8 <= gap <= 370 and gap >= before - 2, f"Pods created at {created}"


@pytest.mark.parametrize("stage", ["deployments", "deployments-cost"])
def test_readme_deployments_run_as_typed(results, stage):
    """cache.yaml and worker.yaml as typed: the cache on node-b, every worker
    on node-a watching it through its Service, on both clusters of endings."""
    seen = row(results, stage)
    assert seen.state == "running", seen


QUICK = [cid for cid, case in ENDINGS.items() if not case.node_lost]
LOST = [cid for cid, case in ENDINGS.items() if case.node_lost]
WATCHDOGS = [name for name, variant in VARIANTS.items() if variant.watchdog]
PROBES = [name for name, variant in VARIANTS.items() if variant.probe]
# Seconds, on two busy CPUs: a few in most runs, 26 and 43 at worst beside
# another run, 48 (a drained Pod's own address) beside two others and more;
# a lost node's workers run on for minutes.
CLOSE_BOUND = 60  # a watchdog's worker ends this soon after a close that the cache's end sends
BACK_BOUND = 70  # and watches again this soon, where the cache is back
# or, where a restarted worker connected to the Pod that had gone, once the
# kernel gave up its SYN and the worker restarted again
BACK_BOUND_AFTER_SYN = SYN_RETRIES + BACK_BOUND


@pytest.mark.parametrize("case", QUICK)
def test_watchdog_ends_the_worker_when_the_cache_goes(results, case):
    """Every ending that ends the cache's process closes its connections:
    each watchdog's worker ends at once with 143 and is restarted, and the
    one on the Service's address watches again wherever the new cache runs;
    the one on the Pod's address only where the cache kept its Pod."""
    seen = row(results, case)
    kept_its_pod = case == "container-killed"
    for name in WATCHDOGS:
        worker = seen.workers[name]
        assert worker.ended is not None and worker.ended < CLOSE_BOUND, f"{name}: {worker}"
        assert worker.status == VARIANTS[name].ended_by, f"{name}: {worker}"
        if VARIANTS[name].address != "pod" or kept_its_pod:
            # A new cache Pod: a worker restarted before kube-proxy's rules
            # (or the DNS) have left the old one may wait for its SYN; with
            # the preStop sleep, its Service has left it by then.
            bound = BACK_BOUND if kept_its_pod else BACK_BOUND_AFTER_SYN if VARIANTS[name].meets_old else \
                NEW_CACHE_BOUND
            assert worker.watching is not None and worker.watching < bound, f"{name} did not watch again: {worker}"
            if not kept_its_pod and not VARIANTS[name].meets_old:
                # Out of the Service before it ended: the first restart
                # meets the new cache.
                assert worker.starts == 1, f"{name} watched only after {worker.starts} starts: {worker}"
        else:
            assert worker.watching is None, f"{name} watched a Pod address that had gone: {worker}"


@pytest.mark.parametrize("case", ["delete-pod", "container-killed", "rollout-restart"])
def test_default_probe_misses_a_cache_that_comes_back(results, case):
    """A probe at its defaults ends the worker after three failures ten
    seconds apart: a cache that is back sooner, or that a rollout replaces
    while the Service always has one, goes unnoticed."""
    worker = row(results, case).workers["worker-default"]
    assert worker.ended is None, f"the probe at its defaults ended its worker: {worker}"


@pytest.mark.parametrize("case", LOST)
def test_lost_node_is_tainted_and_its_cache_evicted(results, case):
    """The node is NotReady after the 40 s of the controller-manager's
    grace period, tainted NoExecute at once, and the cache evicted 300 s
    later, both defaults."""
    seen = row(results, case)
    assert seen.not_ready is not None and 25 < seen.not_ready < 70, seen
    assert seen.tainted is not None and seen.tainted - seen.not_ready < 30, f"no NoExecute taint in time: {seen}"
    assert seen.evicted is not None and 290 < seen.evicted - seen.tainted < 330, seen
    assert seen.replaced is not None and seen.replaced >= seen.evicted, seen


@pytest.mark.parametrize("case", LOST)
def test_watchdog_is_blind_to_a_lost_node_and_the_probe_is_not(results, case):
    """Nothing closes the connection to a cache on a lost node: no watchdog's
    worker ends until the node is back and ends the evicted cache, and then
    at once. Each probe, which asks anew, ends its worker before that."""
    seen = row(results, case)
    for name in WATCHDOGS:
        worker = seen.workers[name]
        if VARIANTS[name].probe:
            continue
        assert worker.ended is not None, f"{name} never ended, even after the heal: {worker}"
        assert worker.before_heal is False, f"{name} ended before the heal, at {worker.ended:.1f} s: {seen}"
        assert worker.ended - seen.healed < 60, f"{name}: {worker}, healed at {seen.healed:.1f} s"
    for name in PROBES:
        worker = seen.workers[name]
        assert worker.ended is not None and worker.before_heal, f"{name} missed the lost node: {worker}"
        assert worker.ended < seen.evicted, f"{name} ended only after the eviction: {worker}, {seen}"


@pytest.mark.parametrize("case", [cid for cid in COSTS if cid != "idle"])
def test_cost_pods_all_there_and_watchers_never_restarted(results, case):
    """Every Pod of the cost case was there while measured; a watching Pod
    is never restarted while its cache is fine, where a probe that times out
    on a busy node restarts a healthy one (the table counts those)."""
    seen = row(results, case)
    assert seen.pods == COSTS[case].count, seen
    if COSTS[case].kind == "watch":
        assert seen.running == seen.pods and seen.restarts == 0, seen


def test_exec_probes_cost_the_node_many_times_what_watching_does(results):
    """An exec probe starts a process in the container each second, which
    the whole node pays for: ten such Pods cost it over three times what ten
    watching Pods do (over ten times in these runs). A TCP probe each second
    costs the kubelet too little against its own work for 50 Pods to tell
    apart from its noise on a busy machine, so the table shows it and
    nothing asserts it."""
    probe, watch = row(results, "exec-probe-10"), row(results, "watch-10")
    assert probe.node > watch.node * 3, f"exec-probe-10 {probe}, watch-10 {watch}"


def test_page_commands_ran_in_order(results):
    """Every command that the page's sections on the cluster show ran here,
    with status 0, in the order they show them (the shows mark reads the
    README alone)."""
    row(results, "deployments"), row(results, "job-tini-e-143")  # they run the commands
    mine = [e.command for e in docs.entries(os.environ[docs.RECORD], os.getpid()) if e.status == 0]
    for place in (docs.ACROSS_NODES, docs.UNTOUCHED_ACROSS_NODES, docs.JOB):
        shown = commands(place)
        assert shown, f"{place} shows no command"
        ran = [c for c in mine if c in shown]
        assert set(ran) == set(shown), f"{place}: shown {shown}, ran {ran}"
        firsts = [ran.index(c) for c in shown]
        assert firsts == sorted(firsts), f"{place}: shown {shown}, ran {ran}"
