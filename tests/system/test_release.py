"""What a user of the release files checks and does with them, as
docs/release.md shows it.

The release in dist/ (tools/release) is copied and signed with throwaway
keys made here, as a releaser's would be, by the release's own signing step.
Then:

- the verify commands of the page, as typed, pass on it, and fail on a
  changed byte of any file that SHA256SUMS lists, on a changed SHA256SUMS,
  and on signatures by another key;
- the install from its apt repository, as typed, works in throwaway
  Debian 12 and 13 roots, from a file: URI and from an HTTP server on
  loopback, and the installed program runs its demo under fake-init; apt
  refuses, with its own message and nothing installed, a changed Packages
  index, a changed package, and a repository signed by an unknown key;
- each SBOM is valid against its format's published JSON schema, names the
  versions the toolchain reports, and reads, with SPDX's and CycloneDX's own
  libraries, as a scanner would: musl and libc++ with their versions;
- a copy of the image, made as a registry would get it, keeps each
  platform's attestations, and they are the release's documents.

Each Debian root runs in namespaces of its own (PID, mount, and a network
with loopback only) below an overlay that keeps the cached root as it is;
everything in it dies with its namespace, and its folder is removed.
"""

import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

import docs
import processes
import sandbox
from suite import TOP, freeze, row, run_table, skip_if

DIST = TOP / "dist"
NAME, VERSION = docs.NAME, docs.VERSION
DEB = f"{NAME}_{VERSION}_amd64.deb"
CACHE = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache", "conn-watchdog")
PYTHON = TOP / ".tools/venv/bin/python3"
SIGNATURES = ("SHA256SUMS.asc", "SHA256SUMS.minisig")
PATIENCE = 300  # for one root's apt run, on a busy machine
SERVICE_PORT = 7000  # in each root's own network namespace
HTTP_PORT = 8080


def flip(path):
    """Changes one byte of a file, in its middle, keeping its size."""
    data = bytearray(Path(path).read_bytes())
    data[len(data) // 2] ^= 0x01
    Path(path).write_bytes(bytes(data))


def why_not_here():
    if os.geteuid() != 0:
        return "the apt roots need root"
    tool = processes.missing(["gpg", "gpgv", "minisign", "sha256sum", "unshare", "skopeo", "mount"])
    if tool:
        return f"{tool} is missing (tools/setup all installs it)"
    if not (DIST / "SHA256SUMS").exists():
        return "dist/ holds no release: run tools/release first"
    for release in ("bookworm", "trixie"):
        if not (CACHE / f"debian-{release}-apt/.complete").exists():
            return f"the Debian {release} root is missing: tools/setup all makes it"
    return None


# --- Keys and a signed release -----------------------------------------------------------


@dataclass(frozen=True)
class Keys:
    openpgp: str  # a file holding the secret key
    minisign: str  # the secret key file
    fingerprint: str
    home: str  # the GnuPG home that holds it


def make_keys(folder, name):
    """A throwaway OpenPGP key (Ed25519, which Debian 13's apt takes) and a
    minisign key, both without a passphrase; gpg's agent is ended."""
    home = Path(folder, f"{name}-gnupg")
    home.mkdir(mode=0o700)
    gpg = ["gpg", "--batch", "--quiet", "--homedir", str(home)]
    try:
        subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", f"{name} <{name}@conn-watchdog.example>",
                              "ed25519", "sign", "never"], check=True, capture_output=True, timeout=60)
        secret = subprocess.run(gpg + ["--armor", "--export-secret-keys"], check=True, capture_output=True,
                                timeout=60).stdout
        listed = subprocess.run(gpg + ["--list-keys", "--with-colons"], check=True, capture_output=True,
                                text=True, timeout=60).stdout
    finally:
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True, timeout=60)
    fingerprint = re.search(r"^fpr:+(\w+):", listed, re.M).group(1)
    Path(folder, f"{name}.asc").write_bytes(secret)
    minisign_key = Path(folder, f"{name}.minisign")
    subprocess.run(["minisign", "-G", "-W", "-p", f"{minisign_key}.pub", "-s", minisign_key], check=True,
                   capture_output=True, timeout=60)
    return Keys(str(Path(folder, f"{name}.asc")), str(minisign_key), fingerprint, str(home))


def sign(folder, keys, from_keyring=False):
    """The release's own signing step, with these keys: the OpenPGP key as
    a file, or by its fingerprint in the releaser's keyring."""
    env = dict(os.environ, CONN_WATCHDOG_OPENPGP_KEY=keys.openpgp, CONN_WATCHDOG_MINISIGN_KEY=keys.minisign)
    if from_keyring:
        env.update(CONN_WATCHDOG_OPENPGP_KEY=keys.fingerprint, GNUPGHOME=keys.home)
    try:
        result = processes.run([TOP / "packaging/sign", folder], 120, env=env)
    finally:
        if from_keyring:
            subprocess.run(["gpgconf", "--homedir", keys.home, "--kill", "all"], capture_output=True, timeout=60)
    assert result.ok, str(result)


def signed_copy(work, name, keys, from_keyring=False):
    folder = Path(work, name)
    shutil.copytree(DIST, folder, symlinks=False)
    sign(folder, keys, from_keyring)
    return folder


# --- The verify commands -----------------------------------------------------------------


@dataclass(frozen=True)
class Verify:
    """How to spoil a signed release before the page's verify commands run:
    None (the release as made), a file name, "SHA256SUMS", or "other key"."""
    spoil: object


def listed_files():
    return [line.split(maxsplit=1)[1].lstrip("*") for line in (DIST / "SHA256SUMS").read_text().splitlines()]


VERIFY_CASES = {"as-made": Verify(None), "as-made-from-keyring": Verify(None),
                "changed-SHA256SUMS": Verify("SHA256SUMS"),
                "other-key": Verify("other key"),
                **{f"changed-{name}": Verify(name) for name in listed_files()}} \
    if (DIST / "SHA256SUMS").exists() else {"as-made": Verify(None)}


def verify(work, keys, other, case_id, case):
    """The page's verify block, as typed, in a signed copy spoiled as the
    case says; each command's exit status and what it said."""
    folder = signed_copy(work, case_id, keys, from_keyring=case_id.endswith("from-keyring"))
    if case.spoil == "other key":
        # Signed by another, with the first key's public files still beside them.
        published = {n: (folder / n).read_bytes() for n in (f"{NAME}-archive-keyring.pgp", f"{NAME}.pub")}
        sign(folder, other)
        for name, data in published.items():
            (folder / name).write_bytes(data)
    elif case.spoil:
        flip(folder / case.spoil)
    commands = docs.VERIFY.read().commands
    seen = {}
    for command in commands:
        result = processes.run(["sh", "-c", command], 120, cwd=folder, env=dict(os.environ, LC_ALL="C"))
        if case.spoil is None:
            docs.ran(command, result.status if result.status is not None else -1, command,
                     "in a copy of dist/ signed with throwaway keys")
        seen[command.split()[0]] = (result.status, result.out + result.err)
    shutil.rmtree(folder)
    return seen


# --- apt in throwaway Debian roots -------------------------------------------------------


@dataclass(frozen=True)
class Apt:
    release: str  # bookworm or trixie
    via: str  # file or http
    spoil: str = None  # None, "Packages", "deb" or "unknown key"


APT_CASES = {f"{release}-{via}": Apt(release, via) for release in ("bookworm", "trixie") for via in ("file", "http")}
APT_CASES.update({f"{release}-{spoil.replace(' ', '-')}": Apt(release, "file", spoil)
                  for release in ("bookworm", "trixie") for spoil in ("Packages", "deb", "unknown key")})

# What apt says when it refuses, by release and spoil, in its own words;
# {key} and {key_id} stand for the fingerprint and long ID of the key that
# signed instead.
PACKAGES_MISMATCH = "E: Failed to fetch file:/share/repo/dists/stable/main/binary-amd64/Packages.gz  Hash Sum mismatch"
DEB_MISMATCH = f"E: Failed to fetch file:/share/repo/pool/main/c/{NAME}/{DEB}  Hash Sum mismatch"
NOT_SIGNED = "E: The repository 'file:/share/repo stable InRelease' is not signed."
REFUSALS = {
    ("bookworm", "Packages"): [PACKAGES_MISMATCH],
    ("trixie", "Packages"): [PACKAGES_MISMATCH],
    ("bookworm", "deb"): [DEB_MISMATCH],
    ("trixie", "deb"): [DEB_MISMATCH],
    # gpgv names the key by its long ID, sqv by its fingerprint.
    ("bookworm", "unknown key"): ["The following signatures couldn't be verified because the public key is not "
                                  "available: NO_PUBKEY {key_id}", NOT_SIGNED],
    ("trixie", "unknown key"): ["Sub-process /usr/bin/sqv returned an error code (1), error message is: "
                                "Missing key {key}, which is needed to verify signature.", NOT_SIGNED],
}


# Runs in the root's sandbox, before anything of the root: the root below an
# overlay, loopback up, the root's own sources gone (nothing but the
# release's repository is there to install from), the test service and, for
# HTTP, the server of the repository, both on loopback; then the commands in
# the root. Each command's status follows it as "@@ STATUS".
ROOT_SCRIPT = r'''
set -eu
work=$1 root=$2 via=$3
ip link set lo up
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay" "$work/root"
mount -t proc proc "$work/root/proc"
mount --rbind /dev "$work/root/dev"
mkdir -p "$work/root/share"
mount --bind "$work/share" "$work/root/share"
rm -f "$work/root/etc/apt/sources.list" "$work/root/etc/apt/sources.list.d/"*
if [ "$via" = http ]; then
    python3 -m http.server --bind 127.0.0.1 --directory "$work/share/repo" ''' + str(HTTP_PORT) + r''' \
        >"$work/http.log" 2>&1 &
    for try in $(seq 100); do
        python3 -c 'import socket; socket.create_connection(("127.0.0.1", ''' + str(HTTP_PORT) + r'''), 1)' \
            2>/dev/null && break
        sleep 0.1
    done
fi
# The demo's service: takes one connection, holds it a second, closes it.
python3 -c '
import socket, time
with socket.create_server(("127.0.0.1", ''' + str(SERVICE_PORT) + r''')) as server:
    server.settimeout(''' + str(PATIENCE) + r''')
    peer, _ = server.accept()
    time.sleep(1)
    peer.close()
' &
exec chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
    DEBIAN_FRONTEND=noninteractive sh /share/steps.sh </dev/null
'''


@dataclass
class AptSeen:
    statuses: list  # of the page's commands, in order (each runs, whatever the one before did)
    said: str  # what the commands printed
    installed: bool  # dpkg knows the package as installed
    program: bool  # /usr/bin/conn-watchdog is there
    events: list  # what fake-init reported of the demo, or []


def apt_steps(commands):
    """The script the root runs: the page's commands, then what the test looks at."""
    lines = ["cd /share/work"]
    for command in commands:
        lines.append(f"{command}\necho \"@@ $?\"")
    lines.append("dpkg-query -W -f='@@ installed ${db:Status-Abbrev}\\n' conn-watchdog 2>/dev/null || true")
    lines.append(f"if [ -x /usr/bin/{NAME} ]; then echo '@@ program'; "
                 f"timeout 60 /share/fake-init --events 3 -- /usr/bin/{NAME} 127.0.0.1 {SERVICE_PORT} "
                 "3>/share/events || true; fi")
    return "\n".join(lines) + "\n"


def apt_run(work, keys, other, fake_init, case_id, case):
    """One root's run, in a sandbox of its own: its loopback, its guard,
    its cgroups, and nothing of it left when it closes."""
    with sandbox.Sandbox(f"apt-{case_id}") as box:
        return apt_in(box, work, keys, other, fake_init, case_id, case)


def apt_in(box, work, keys, other, fake_init, case_id, case):
    folder = Path(tempfile.mkdtemp(prefix=f"cw-release.{case_id}.", dir=box.folder))
    for sub in ("upper", "overlay", "root", "share/work"):
        (folder / sub).mkdir(parents=True)
    release = signed_copy(folder, "release", keys)
    if case.spoil == "unknown key":
        sign(release, other)
        # The user's key is still the one that signed the release before.
        shutil.copy(Path(work, "keyring.pgp"), release / f"{NAME}-archive-keyring.pgp")
    repo = release / "apt"
    if case.spoil == "Packages":
        # Both indexes, as whoever changed one would: apt takes the compressed one.
        packages = repo / "dists/stable/main/binary-amd64/Packages"
        flip(packages)
        (packages.parent / "Packages.gz").write_bytes(gzip.compress(packages.read_bytes(), mtime=0))
    elif case.spoil == "deb":
        flip(repo / f"pool/main/c/{NAME}/{DEB}")
    shutil.move(str(repo), folder / "share/repo")
    shutil.copy(release / f"{NAME}-archive-keyring.pgp", folder / "share/work")
    shutil.copy(fake_init, folder / "share/fake-init")
    section = docs.APT.read()
    uri = "file:/share/repo" if case.via == "file" else f"http://127.0.0.1:{HTTP_PORT}/"
    sources = section.files[f"{NAME}.sources"]
    (folder / f"share/work/{NAME}.sources").write_text(re.sub(r"^URIs: .*$", f"URIs: {uri}", sources, flags=re.M))
    (folder / "share/steps.sh").write_text(apt_steps(section.commands))
    for path in [folder, *folder.rglob("*")]:
        if not path.is_symlink():
            os.chmod(path, 0o755 if path.is_dir() or os.access(path, os.X_OK) else 0o644)
    (folder / "script.sh").write_text(ROOT_SCRIPT)
    result = box.run(["sh", folder / "script.sh", folder, CACHE / f"debian-{case.release}-apt", case.via], PATIENCE)
    assert not result.timed_out, str(result)
    statuses = [int(s) for s in re.findall(r"^@@ (\d+)$", result.out, re.M)]
    if case.spoil is None:
        where = f"in a throwaway Debian {case.release} root, with URIs: {uri} in {NAME}.sources"
        for command, status in zip(section.commands, statuses):
            docs.ran(command, status, command, where)
    events = (folder / "share/events").read_text().splitlines() if (folder / "share/events").exists() else []
    seen = AptSeen(statuses, result.out + result.err, "@@ installed ii" in result.out,
                   "@@ program" in result.out, events)
    sandbox.remove_tree(str(folder))
    return freeze(seen)


# --- SBOMs and the copied image ----------------------------------------------------------


def platforms():
    listed = processes.run(["cmake", "-P", TOP / "cmake/platforms.cmake"], 60)
    assert listed.ok, str(listed)
    return [line.split()[:2] for line in listed.out.splitlines()]


PROBE = """\
#include <cstdio>
#include <version>
int main() {
    std::printf("%d.%d.%d\\n", _LIBCPP_VERSION / 10000, _LIBCPP_VERSION / 100 % 100, _LIBCPP_VERSION % 100);
}
"""


def toolchain_versions(work):
    """What a program built as the release is, with the same toolchain,
    says of itself: the version of the libc++ that was compiled into it,
    from the macro its own headers define."""
    source, probe = Path(work, "probe.cpp"), Path(work, "probe")
    source.write_text(PROBE)
    built = processes.run([TOP / "cmake/zig-c++", "-target", "x86_64-linux-musl", "-static", "-o", probe, source], 600)
    assert built.ok, f"the probe did not build: {built}"
    said = processes.run([probe], 30)
    assert said.ok and re.fullmatch(r"\d+\.\d+\.\d+\n", said.out), f"the probe said {said}"
    return {"libc++": said.out.strip()}


@dataclass(frozen=True)
class Sbom:
    name: str  # the platform
    kind: str  # spdx or cdx


SBOM_CASES = {f"{name}-{kind}": Sbom(name, kind) for name, _ in
              (platforms() if (TOP / "cmake/platforms.cmake").exists() else []) for kind in ("spdx", "cdx")}


def check_sbom(case):
    """Schema errors, and what a scanner-style read by the format's own
    library finds: name -> (version, purl, CPE) of each component."""
    path = DIST / f"{NAME}-linux-{case.name}.{case.kind}.json"
    script = SBOM_SCRIPT
    result = processes.run([PYTHON, "-c", script, case.kind, path, CACHE / "spdx-schema-v2.3.json"], 120)
    assert result.ok, str(result)
    return json.loads(result.out)


# Run by the pinned environment, which has the libraries.
SBOM_SCRIPT = r'''
import json, sys
kind, path, spdx_schema = sys.argv[1:4]
text = open(path).read()
found, errors = {}, []
if kind == "spdx":
    import jsonschema
    from spdx_tools.spdx.parser.parse_anything import parse_file
    from spdx_tools.spdx.validation.document_validator import validate_full_spdx_document
    schema = json.load(open(spdx_schema))
    validator = jsonschema.validators.validator_for(schema)(schema)
    errors += [f"schema: {e.message}" for e in validator.iter_errors(json.loads(text))]
    document = parse_file(path)
    errors += [f"spdx-tools: {m.validation_message}" for m in validate_full_spdx_document(document, "SPDX-2.3")]
    for package in document.packages:
        refs = {r.reference_type: r.locator for r in package.external_references}
        found[package.name] = [package.version, refs.get("purl"), refs.get("cpe23Type")]
else:
    from cyclonedx.model.bom import Bom
    from cyclonedx.schema import SchemaVersion
    from cyclonedx.validation.json import JsonStrictValidator
    error = JsonStrictValidator(SchemaVersion.V1_6).validate_str(text)
    if error:
        errors.append(f"schema: {error}")
    bom = Bom.from_json(json.loads(text))
    for component in bom.components:
        found[component.name] = [component.version, str(component.purl) if component.purl else None, component.cpe]
print(json.dumps({"errors": errors, "components": found}))
'''


def copied_image(work):
    """The image copied as a registry would take it; each attestation
    manifest of the copy, by the platform manifest it names: its platform,
    and its statements by predicate type."""
    archive = DIST / docs.ARCHIVE
    layout = Path(work, "copy")
    copy = processes.run([TOP / "packaging/private-podman", "skopeo", "copy", "-q", "--all", "--preserve-digests",
                        f"oci-archive:{archive}:{VERSION}", f"oci:{layout}:{VERSION}"], 300)
    assert copy.ok, str(copy)

    def blob(digest):
        return json.loads((layout / "blobs" / digest.replace(":", "/")).read_bytes())

    top = json.loads((layout / "index.json").read_text())
    index = blob(top["manifests"][0]["digest"])
    platforms_of = {m["digest"]: "/".join(filter(None, (m["platform"]["os"], m["platform"]["architecture"],
                                                         m["platform"].get("variant"))))
                    for m in index["manifests"]}
    found = {}
    for entry in index["manifests"]:
        annotations = entry.get("annotations", {})
        if annotations.get("vnd.docker.reference.type") != "attestation-manifest":
            continue
        manifest = blob(entry["digest"])
        statements = {layer["annotations"]["in-toto.io/predicate-type"]: blob(layer["digest"])
                      for layer in manifest["layers"]}
        found[platforms_of.get(annotations.get("vnd.docker.reference.digest"), "none")] = {
            "subject": annotations.get("vnd.docker.reference.digest"), "platform": platforms_of[entry["digest"]],
            "statements": statements}
    shutil.rmtree(layout)
    return {"tagged": len(top["manifests"]), "attestations": found,
            "platforms": sorted(p for d, p in platforms_of.items() if p != "unknown/unknown")}


# --- The session -------------------------------------------------------------------------


@pytest.fixture(scope="session")
def results(request, programs):
    """Every case of every table, run once: the verify cases and the SBOMs
    side by side, the roots four at a time."""
    skip_if(why_not_here() or (None if programs["fake_init"] and os.path.exists(programs["fake_init"]) else
                                "fake-init is missing: build the dev preset"))
    work = tempfile.mkdtemp(prefix="cw-release.")
    os.chmod(work, 0o755)
    try:
        keys, other = make_keys(work, "releaser"), make_keys(work, "stranger")
        # The releaser's public key, as a user has it.
        probe = signed_copy(work, "probe", keys)
        shutil.copy(probe / f"{NAME}-archive-keyring.pgp", Path(work, "keyring.pgp"))
        shutil.rmtree(probe)
        rows = {}
        rows["verify"] = run_table(request.config, VERIFY_CASES,
                                   lambda cid, case: verify(work, keys, other, cid, case), workers=8)
        rows["apt"] = run_table(request.config, APT_CASES,
                                lambda cid, case: apt_run(work, keys, other, programs["fake_init"], cid, case),
                                workers=4)
        rows["sbom"] = run_table(request.config, SBOM_CASES, lambda cid, case: check_sbom(case), workers=8)
        rows["toolchain"] = toolchain_versions(work)
        rows["image"] = copied_image(work)
        rows["stranger"] = other.fingerprint
        return rows
    finally:
        sandbox.remove_tree(work)


# --- The tests ---------------------------------------------------------------------------


@pytest.mark.shows(docs.VERIFY, "")
@pytest.mark.parametrize("case_id", VERIFY_CASES)
def test_verify_commands(results, case_id):
    """The page's verify commands pass on the release as it was signed, and
    each fails where what it checks was changed or signed by another."""
    seen = row(results["verify"], case_id)
    spoil = VERIFY_CASES[case_id].spoil
    signatures_hold = spoil not in ("SHA256SUMS", "other key")
    for tool in ("gpgv", "minisign"):
        status, said = seen[tool]
        assert (status == 0) == signatures_hold, f"{tool} exited {status}: {said}"
    status, said = seen["sha256sum"]
    if spoil is None or spoil == "other key":
        assert status == 0, said
    elif spoil != "SHA256SUMS":
        assert status != 0 and f"{spoil}: FAILED" in said, f"sha256sum -c exited {status}: {said}"


@pytest.mark.shows(docs.APT, "")
@pytest.mark.parametrize("case_id", [c for c, case in APT_CASES.items() if case.spoil is None])
def test_apt_install_and_demo(results, case_id):
    """apt-get installs the package from the signed repository as the page
    shows, and the installed program ends its watch with one SIGTERM to a
    fake process 1."""
    seen = row(results["apt"], case_id)
    assert seen.statuses == [0] * len(docs.APT.read().commands), seen.said
    assert seen.installed and seen.program, seen.said
    assert [e.split()[0] for e in seen.events if e.split()[0] in ("sigterm", "exited")] == ["sigterm", "exited"], \
        seen.events
    assert "exited 0" in seen.events, seen.events


@pytest.mark.parametrize("case_id", [c for c, case in APT_CASES.items() if case.spoil])
def test_apt_refuses(results, case_id):
    """A changed index, a changed package or another key: apt refuses, in
    its own words, and nothing is installed."""
    case = APT_CASES[case_id]
    seen = row(results["apt"], case_id)
    assert any(status != 0 for status in seen.statuses), seen.said
    stranger = results["stranger"]
    for words in REFUSALS[(case.release, case.spoil)]:
        words = words.format(key=stranger, key_id=stranger[-16:])
        assert words in seen.said, f"apt did not say {words!r}:\n{seen.said}"
    assert not seen.installed and not seen.program, seen.said


@pytest.mark.parametrize("case_id", SBOM_CASES)
def test_sbom_valid_and_read_as_a_scanner_would(results, case_id):
    """Valid against the format's published schema (and SPDX's own checks);
    the format's library finds musl, with its purl and CPE of its version,
    and libc++ with the version a program built by the same toolchain
    says it has, with its purl."""
    seen = row(results["sbom"], case_id)
    tools = results["toolchain"]
    assert seen["errors"] == [], seen["errors"]
    found = seen["components"]
    musl = found["musl"][0]
    assert re.fullmatch(r"\d+\.\d+\.\d+", musl or ""), found["musl"]
    assert found["musl"][1] == f"pkg:generic/musl@{musl}", found["musl"]
    assert found["musl"][2] == f"cpe:2.3:a:musl-libc:musl:{musl}:*:*:*:*:*:*:*", found["musl"]
    for part in ("libc++", "libc++abi", "libunwind"):
        assert found[part][0] == tools["libc++"], (part, found[part])
        assert found[part][1].startswith(f"pkg:github/llvm/llvm-project@llvmorg-{tools['libc++']}#"), found[part]


def test_copied_image_keeps_its_attestations(results):
    """skopeo copy --all --preserve-digests keeps one attestation manifest
    per platform, about that platform's manifest, whose statements are the
    release's SBOMs and provenance."""
    seen = results["image"]
    assert seen["tagged"] == 1
    assert sorted(seen["attestations"]) == seen["platforms"], sorted(seen["attestations"])
    names = {oci: name for name, oci in platforms()}
    for oci, found in seen["attestations"].items():
        assert found["platform"] == "unknown/unknown", found["platform"]
        statements = found["statements"]
        assert sorted(statements) == ["https://cyclonedx.org/bom", "https://slsa.dev/provenance/v1",
                                      "https://spdx.dev/Document"], sorted(statements)
        for kind, predicate_type in (("spdx", "https://spdx.dev/Document"), ("cdx", "https://cyclonedx.org/bom")):
            statement = statements[predicate_type]
            assert [s["digest"]["sha256"] for s in statement["subject"]] == [found["subject"].split(":")[1]]
            assert statement["predicate"] == json.loads(
                (DIST / f"{NAME}-linux-{names[oci]}.{kind}.json").read_text()), f"{oci} {kind}"
        assert statements["https://slsa.dev/provenance/v1"] == json.loads(
            (DIST / f"{NAME}-linux-{names[oci]}.provenance.json").read_text()), oci
