"""What a user of the release files checks and does with them, as
docs/release.md shows it.

The release in dist/ (tools/release) is copied and signed with throwaway
keys made here, as a releaser's would be, by the release's own signing step.
Then:

- the verify commands of the page, as typed, pass on it, and fail on a
  changed byte of any file that SHA256SUMS lists, on a changed SHA256SUMS,
  and on signatures by another key; its look at the OpenPGP key writes
  nothing to the user's home;
- the install from its apt repository, as typed, works in throwaway
  Debian 12 and 13 roots, from a file: URI and from an HTTP server on
  loopback, and the installed program runs its demo under fake-init; apt
  refuses, with its own message and nothing installed, a changed Packages
  index, a changed package, a repository signed by an unknown key, and one
  past its Valid-Until, which installs once signed again as the page shows;
- each SBOM is valid against its format's published JSON schema, names the
  versions the toolchain reports, and reads, with SPDX's and CycloneDX's own
  libraries, as a scanner would: musl and libc++ with their versions, every
  component with its supplier; ntia-conformance-checker finds the NTIA
  minimum elements in each SPDX document, and not in one whose musl has
  lost its supplier; sbomaudit, with a reader of its own, finds them in
  both formats, every component in a relationship, and says which are
  missing from a document spoiled either way;
- a copy of the image, made as a registry would get it, keeps each
  platform's attestations, and they are the release's documents;
- tools/publish, as the page shows it, pushes the image to a registry of
  the test's own (Debian's docker-registry in a sandbox, over TLS with a
  throwaway authority, as registry.example.com on loopback), with the index
  digest unchanged, signed, each platform's SBOMs and provenance attached
  as OCI 1.1 referrers; the page's checks of the image pass on it, and fail
  on another key, on an image pushed unsigned, on a tag moved to another
  image, and on a policy that wants another builder.

Each Debian root runs in namespaces of its own (PID, mount, and a network
with loopback only) below an overlay that keeps the cached root as it is;
everything in it dies with its namespace, and its folder is removed.
"""

import base64
import concurrent.futures
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import time
import traceback
from dataclasses import dataclass, replace
from pathlib import Path

import pytest

import docs
import processes
import sandbox
from suite import TOP, Broken, freeze, report, row, run_table, skip_if

DIST = TOP / "dist"
NAME, VERSION = docs.NAME, docs.VERSION
DEB = f"{NAME}_{VERSION}_amd64.deb"
CACHE = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache", "conn-watchdog")
PYTHON = TOP / ".tools/venv/bin/python3"
SIGNATURES = ("SHA256SUMS.asc", "SHA256SUMS.minisig")
PATIENCE = 300  # for one root's apt run, on a busy machine
SERVICE_PORT = 7000  # in each root's own network namespace
HTTP_PORT = 8080
RELEASE_TOOLS = {name: str(TOP / ".tools/release-tools" / name) for name in ("cosign", "regctl")}
NTIA_CHECKER = str(TOP / ".tools/venv/bin/ntia-checker")
SBOMAUDIT = str(TOP / ".tools/venv/bin/sbomaudit")
# Debian 13's, unpacked alone by tools/setup all: it runs by itself.
BUILDX = str(CACHE / "debian-trixie-buildx/usr/libexec/docker/cli-plugins/docker-buildx")


def flip(path):
    """Changes one byte of a file, in its middle, keeping its size."""
    data = bytearray(Path(path).read_bytes())
    data[len(data) // 2] ^= 0x01
    Path(path).write_bytes(bytes(data))


def why_not_here():
    if os.geteuid() != 0:
        return "the apt roots need root"
    tool = processes.missing(["gpg", "gpgv", "minisign", "sha256sum", "unshare", "skopeo", "mount", "openssl", "jq",
                            "docker-registry", "curl", NTIA_CHECKER, SBOMAUDIT, BUILDX, *RELEASE_TOOLS.values()])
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
    cosign: str  # the cosign key file; its public key beside it, .pub for .key


def make_keys(folder, name):
    """A throwaway OpenPGP key (Ed25519, which Debian 13's apt takes), a
    minisign key and a cosign key, all without a passphrase; gpg's agent is
    ended."""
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
    subprocess.run([RELEASE_TOOLS["cosign"], "generate-key-pair", "--output-key-prefix", f"{name}.cosign"],
                   cwd=folder, env=dict(os.environ, COSIGN_PASSWORD=""), check=True, capture_output=True, timeout=60)
    return Keys(str(Path(folder, f"{name}.asc")), str(minisign_key), fingerprint, str(home),
                str(Path(folder, f"{name}.cosign.key")))


def sign(folder, keys, from_keyring=False):
    """The release's own signing step, with these keys: the OpenPGP key as
    a file, or by its fingerprint in the releaser's keyring."""
    env = dict(os.environ, CONN_WATCHDOG_OPENPGP_KEY=keys.openpgp, CONN_WATCHDOG_MINISIGN_KEY=keys.minisign,
               CONN_WATCHDOG_COSIGN_KEY=keys.cosign, COSIGN_PASSWORD="")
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


PUBLIC_KEYS = (f"{NAME}-archive-keyring.pgp", f"{NAME}.pub", f"{NAME}.cosign.pub")


def user_environment(home, **more):
    """A user's: the C locale, a home of their own (and gpg's there), the
    release tools on the path."""
    env = {name: value for name, value in os.environ.items() if name != "GNUPGHOME"}
    env.update(LC_ALL="C", HOME=str(home),
               PATH=f"{TOP / '.tools/release-tools'}:{os.environ.get('PATH', '/usr/bin:/bin')}", **more)
    return env


def verify(work, keys, other, case_id, case):
    """The page's verify blocks, as typed, in a signed copy spoiled as the
    case says; each command's exit status, what it said, and what the
    user's home held after it."""
    folder = signed_copy(work, case_id, keys, from_keyring=case_id.endswith("from-keyring"))
    home = Path(work, f"{case_id}-home")
    home.mkdir()
    if case.spoil == "other key":
        # Signed by another, with the first key's public files still beside them.
        published = {n: (folder / n).read_bytes() for n in PUBLIC_KEYS}
        sign(folder, other)
        for name, data in published.items():
            (folder / name).write_bytes(data)
    elif case.spoil:
        flip(folder / case.spoil)
    commands = docs.VERIFY.read().commands
    seen = {}
    for command in commands:
        result = processes.run(["sh", "-c", command], 120, cwd=folder, env=user_environment(home))
        if case.spoil is None:
            docs.ran(command, result.status if result.status is not None else -1, command,
                     "in a copy of dist/ signed with throwaway keys")
        seen[command.split()[0]] = (result.status, result.out + result.err,
                                    sorted(str(p.relative_to(home)) for p in home.rglob("*")))
    shutil.rmtree(folder)
    shutil.rmtree(home)
    return seen


# --- apt in throwaway Debian roots -------------------------------------------------------


@dataclass(frozen=True)
class Apt:
    release: str  # bookworm or trixie
    via: str  # file or http
    spoil: str = None  # None, "Packages", "deb", "unknown key", "expired" or "signed again"


APT_CASES = {f"{release}-{via}": Apt(release, via) for release in ("bookworm", "trixie") for via in ("file", "http")}
APT_CASES.update({f"{release}-{spoil.replace(' ', '-')}": Apt(release, "file", spoil)
                  for release in ("bookworm", "trixie")
                  for spoil in ("Packages", "deb", "unknown key", "expired", "signed again")})
INSTALLS = (None, "signed again")  # the spoils apt installs from
# A repository dated this long ago is past its Valid-Until, packaging/apt-repo's 90 days.
EXPIRED_DAYS = 200

# What apt says when it refuses, by release and spoil, in its own words;
# {key} and {key_id} stand for the fingerprint and long ID of the key that
# signed instead.
PACKAGES_MISMATCH = "E: Failed to fetch file:/share/repo/dists/stable/main/binary-amd64/Packages.gz  Hash Sum mismatch"
DEB_MISMATCH = f"E: Failed to fetch file:/share/repo/pool/main/c/{NAME}/{DEB}  Hash Sum mismatch"
NOT_SIGNED = "E: The repository 'file:/share/repo stable InRelease' is not signed."
EXPIRED = "E: Release file for file:/share/repo/dists/stable/InRelease is expired (invalid since "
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
    ("bookworm", "expired"): [EXPIRED],
    ("trixie", "expired"): [EXPIRED],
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


def sign_again(folder, release, keys):
    """The page's commands that sign the repository again, as typed, from
    the top of a tree whose dist/ is the release copy."""
    top = Path(folder, "signer")
    top.mkdir()
    for name in ("packaging", ".tools"):
        (top / name).symlink_to(TOP / name)
    (top / "dist").symlink_to(release)
    env = dict(os.environ, CONN_WATCHDOG_OPENPGP_KEY=keys.openpgp, CONN_WATCHDOG_MINISIGN_KEY=keys.minisign,
               CONN_WATCHDOG_COSIGN_KEY=keys.cosign, COSIGN_PASSWORD="")
    for command in docs.RESIGN.read().commands:
        result = processes.run(["sh", "-c", command], 120, cwd=top, env=env)
        docs.ran(command, result.status if result.status is not None else -1, command,
                 "in a copy of dist/ signed with throwaway keys, dated 200 days ago")
        assert result.ok, str(result)
    shutil.rmtree(top)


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
    if case.spoil in ("expired", "signed again"):
        # The repository as it was signed long ago, and served still.
        made = processes.run([TOP / "packaging/apt-repo", release, int(time.time()) - EXPIRED_DAYS * 86400], 120)
        assert made.ok, str(made)
        sign(release, keys)
    if case.spoil == "signed again":
        sign_again(folder, release, keys)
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
    return [[name, oci] for name, oci, _ in docs.platforms()]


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
    library finds: name -> (version, purl, CPE, supplier, copyright notice)
    of each component."""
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
        supplier = getattr(package.supplier, "name", None)
        found[package.name] = [package.version, refs.get("purl"), refs.get("cpe23Type"), supplier,
                               package.copyright_text if isinstance(package.copyright_text, str) else None]
else:
    from cyclonedx.model.bom import Bom
    from cyclonedx.schema import SchemaVersion
    from cyclonedx.validation.json import JsonStrictValidator
    error = JsonStrictValidator(SchemaVersion.V1_6).validate_str(text)
    if error:
        errors.append(f"schema: {error}")
    bom = Bom.from_json(json.loads(text))
    for component in bom.components:
        found[component.name] = [component.version, str(component.purl) if component.purl else None, component.cpe,
                                 component.supplier.name if component.supplier else None, component.copyright]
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
        rows["elements"] = run_table(request.config, ELEMENTS_CASES,
                                     lambda cid, case: check_elements(work, cid, case), workers=8)
        rows["audit"] = run_table(request.config, AUDIT_CASES, lambda cid, case: audit(work, cid, case), workers=8)
        rows["toolchain"] = toolchain_versions(work)
        rows["image"] = copied_image(work)
        try:
            rows["registry"] = registry_run(request, work, keys, other)
        except Exception:  # its tests report it; the rest stands
            rows["registry"] = Broken(traceback.format_exc(limit=-8))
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
    # The look at the key, first, shows it and leaves the home as it was.
    status, said, home = seen["gpg"]
    assert status == 0 and re.search(r"^\s+[0-9A-F]{40}$", said, re.M), said
    assert home == [], f"gpg wrote to the user's home: {home}"
    for tool in ("gpgv", "minisign", "cosign"):
        status, said, _ = seen[tool]
        assert (status == 0) == signatures_hold, f"{tool} exited {status}: {said}"
    status, said, _ = seen["sha256sum"]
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
    installed_and_ran(row(results["apt"], case_id))


@pytest.mark.shows(docs.RESIGN, "")
@pytest.mark.parametrize("case_id", [c for c, case in APT_CASES.items() if case.spoil == "signed again"])
def test_apt_installs_once_signed_again(results, case_id):
    """A repository past its Valid-Until, signed again as the page shows,
    installs as a fresh one does."""
    installed_and_ran(row(results["apt"], case_id))


def installed_and_ran(seen):
    assert seen.statuses == [0] * len(docs.APT.read().commands), seen.said
    assert seen.installed and seen.program, seen.said
    assert [e.split()[0] for e in seen.events if e.split()[0] in ("sigterm", "exited")] == ["sigterm", "exited"], \
        seen.events
    assert "exited 0" in seen.events, seen.events


@pytest.mark.parametrize("case_id", [c for c, case in APT_CASES.items() if case.spoil not in INSTALLS])
def test_apt_refuses(results, case_id):
    """A changed index, a changed package, another key or a Release past
    its Valid-Until: apt refuses, in its own words, and nothing is
    installed."""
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
    # Who made each, and its notice, as minimum-elements checks want them.
    for part, (_, _, _, supplier, notice) in found.items():
        assert supplier and re.match(r"Copyright (\(c\)|©) [^[]+$", notice or ""), (part, supplier, notice)
    assert found["musl"][3] == "musl libc" and found["libc++"][3] == "LLVM Project", found


# --- Minimum elements --------------------------------------------------------------------


@dataclass(frozen=True)
class Elements:
    """An SPDX SBOM of a platform, as made or with musl's supplier taken out."""
    name: str
    spoil: str = None  # None or "musl without supplier"


ELEMENTS_CASES = {name: Elements(name) for name, kind in (c.split("-", 1) for c in SBOM_CASES) if kind == "spdx"}
ELEMENTS_CASES["amd64-musl-without-supplier"] = Elements("amd64", "musl without supplier")
# ntia-conformance-checker's profiles, by its names: NTIA's minimum elements,
# and CISA's 2024 ones, whose SBOM type only an SPDX 3 document can carry.
PROFILES = ("ntia", "fsct3-min")


def check_elements(work, case_id, case):
    """What ntia-conformance-checker says of the document under each
    profile, as its JSON report has it."""
    path = DIST / f"{NAME}-linux-{case.name}.spdx.json"
    if case.spoil:
        document = json.loads(path.read_text())
        musl, = [p for p in document["packages"] if p["name"] == "musl"]
        del musl["supplier"]
        path = Path(work, f"{case_id}.spdx.json")
        path.write_text(json.dumps(document))
    said = {}
    for profile in PROFILES:
        result = processes.run([NTIA_CHECKER, "--comply", profile, "--output", "json", path], 120)
        assert result.out.strip(), str(result)
        said[profile] = json.loads(result.out)
    return said


@dataclass(frozen=True)
class Audit:
    """A platform's SBOM in one format, as made or spoiled, for sbomaudit."""
    name: str
    kind: str  # spdx or cdx
    spoil: str = None  # None, "musl without supplier" or "musl unrelated"


AUDIT_CASES = {cid: Audit(case.name, case.kind) for cid, case in SBOM_CASES.items()}
for kind in ("spdx", "cdx"):
    for spoil in ("musl without supplier", "musl unrelated"):
        AUDIT_CASES[f"amd64-{kind}-{spoil.replace(' ', '-')}"] = Audit("amd64", kind, spoil)


def spoiled(document, kind, spoil):
    """The document with musl's supplier, or every relation to musl, taken out."""
    if kind == "spdx":
        musl, = [p for p in document["packages"] if p["name"] == "musl"]
        if spoil == "musl without supplier":
            del musl["supplier"]
        else:
            document["relationships"] = [r for r in document["relationships"]
                                         if musl["SPDXID"] not in (r["spdxElementId"], r["relatedSpdxElement"])]
    else:
        musl, = [c for c in document["components"] if c["name"] == "musl"]
        if spoil == "musl without supplier":
            del musl["supplier"]
        else:
            document["dependencies"] = [
                dict(d, dependsOn=[r for r in d["dependsOn"] if r != musl["bom-ref"]]) if "dependsOn" in d else d
                for d in document["dependencies"] if d["ref"] != musl["bom-ref"]]
    return document


def audit(work, case_id, case):
    """What sbomaudit says of the document, offline: its exit status (1 for
    NTIA conformant), every check it failed, its counts, and the licences
    the document gives each component."""
    path = DIST / f"{NAME}-linux-{case.name}.{case.kind}.json"
    document = json.loads(path.read_text())
    if case.spoil:
        path = Path(work, f"audit-{case_id}.json")
        path.write_text(json.dumps(spoiled(document, case.kind, case.spoil)))
    report_path = Path(work, f"audit-{case_id}.report.json")
    result = processes.run([SBOMAUDIT, "--offline", "-i", path, "-o", report_path], 120)
    assert result.status in (0, 1) and report_path.exists(), str(result)
    said = json.loads(report_path.read_text())
    checks = [check for section in ("metadata", "packages", "relationships", "policy", "summary")
              for entry in said.get(section, []) for check in entry.get("reports", [entry])]
    counts = dict(re.fullmatch(r"(.+) (\d+)", c["text"]).groups() for c in said.get("summary", [])
                  if re.fullmatch(r"(Checks|Policy checks) (passed|failed) \d+", c["text"]))
    if case.kind == "spdx":
        licences = {p["name"]: p["licenseConcluded"] for p in document["packages"]}
    else:
        licences = {c["name"]: (c["licenses"][0].get("expression") or c["licenses"][0]["license"]["id"])
                    for c in [document["metadata"]["component"]] + document["components"]}
    return {"status": result.status, "failed": [c["text"] for c in checks if c["state"] == "Fail"],
            "counts": {k: int(v) for k, v in counts.items()}, "licences": licences}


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


@pytest.mark.parametrize("case_id", ELEMENTS_CASES)
def test_sbom_minimum_elements(results, case_id):
    """ntia-conformance-checker finds the NTIA minimum elements in each SPDX
    SBOM, nothing floating outside its tree, and under CISA's profile every
    component's supplier, licence and copyright notice; an SBOM whose musl
    has no supplier is not conformant, for that reason."""
    said = row(results["elements"], case_id)
    ntia, cisa = said["ntia"], said["fsct3-min"]
    if ELEMENTS_CASES[case_id].spoil:
        assert not ntia["isNtiaConformant"], ntia
        assert ntia["componentSuppliers"]["nonconformantComponents"] == ["musl"], ntia["componentSuppliers"]
        return
    assert ntia["isNtiaConformant"] and ntia["isConformant"], ntia
    for said in (ntia, cisa):
        assert said["validationMessages"] == [] and said["parsingError"] == [], said
        assert said["graphValidation"]["floatingComponents"]["floatingComponentCount"] == 0, said
    for element in ("componentNames", "componentVersions", "componentIdentifiers", "componentSuppliers",
                    "componentConcludedLicenses", "componentCopyrightTexts"):
        assert cisa[element]["allProvided"], (element, cisa[element])
    assert cisa["authorNameProvided"] and cisa["timestampProvided"] and cisa["dependencyRelationshipsProvided"], cisa


# --- The image in a registry -------------------------------------------------------------

REGISTRY = "registry.example.com"  # the page's name: the sandbox's hosts file makes it loopback
PAGE_IMAGE = f"{REGISTRY}/{NAME}"
# What the page's policy names, for the source the release was made from.
PAGE_SOURCE = "https://git.conn-watchdog.example/conn-watchdog.git"
SIGNATURE_TYPE = "https://sigstore.dev/cosign/sign/v1"  # what cosign's signatures say they are
# cosign's --type for each of the release's documents, by its kind.
ATTESTED = {"spdx": ("spdxjson", "https://spdx.dev/Document"), "cdx": ("cyclonedx", "https://cyclonedx.org/bom"),
            "provenance": ("slsaprovenance1", "https://slsa.dev/provenance/v1")}
ACCEPT_ANYTHING = '{"default": [{"type": "insecureAcceptAnything"}]}\n'


@dataclass(frozen=True)
class Pulled:
    """A user's checks of a pushed image, as the page shows them, and how
    what they check was spoiled: None, "other key" (the public key is
    another's), "unsigned" (pushed without a key), "moved tag" (the tag
    names another image since) or "other builder" (the policy wants it)."""
    spoil: object


IMAGE_CASES = {"as-published": Pulled(None), "other-key": Pulled("other key"), "unsigned": Pulled("unsigned"),
               "moved-tag": Pulled("moved tag"), "other-builder": Pulled("other builder")}
# Where each case's image is pushed, below the registry.
REPOSITORIES = {None: NAME, "other key": NAME, "other builder": NAME, "unsigned": f"unsigned/{NAME}",
                "moved tag": NAME}

REGISTRY_CONFIG = """\
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: {folder}/store
http:
  addr: 127.0.0.1:443
  tls:
    certificate: {folder}/tls/server.pem
    key: {folder}/tls/server.key
"""


class Registry:
    """Debian's docker-registry in a sandbox of its own, over TLS with a
    throwaway authority, as registry.example.com on the sandbox's loopback.
    Commands run inside see it as a user's tools see a registry."""

    def __init__(self, box):
        self.box = box
        folder = Path(box.folder)
        self.tls = folder / "tls"
        self.tls.mkdir()
        self.ca = self.tls / "ca.pem"
        openssl = [["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", self.tls / "ca.key", "-out", self.ca, "-days", "2", "-subj", "/CN=throwaway CA"],
                   ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", self.tls / "server.key", "-out", self.tls / "server.csr", "-subj", f"/CN={REGISTRY}"],
                   ["x509", "-req", "-in", self.tls / "server.csr", "-CA", self.ca, "-CAkey", self.tls / "ca.key",
                    "-CAcreateserial", "-out", self.tls / "server.pem", "-days", "2", "-extfile", self.tls / "ext"]]
        (self.tls / "ext").write_text(f"subjectAltName=DNS:{REGISTRY}\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n")
        for argv in openssl:
            made = processes.run(["openssl", *argv], 60)
            assert made.ok, str(made)
        (folder / "registry.yml").write_text(REGISTRY_CONFIG.format(folder=folder))
        (folder / "hosts").write_text(f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {REGISTRY}\n")
        (folder / "policy.json").write_text(ACCEPT_ANYTHING)
        bound = box.run(["mount", "--bind", folder / "hosts", "/etc/hosts"], 30)
        assert bound.ok, str(bound)
        self.process = box.popen(["docker-registry", "serve", folder / "registry.yml"], log=folder / "registry.log")
        up = processes.wait_until(lambda: self.process.poll() is not None or self.run(
            ["curl", "-sf", "--max-time", "2", f"https://{REGISTRY}/v2/"], 10).ok, 30, 0.2)
        assert up and self.process.poll() is None, processes.read_text(folder / "registry.log")

    def run(self, argv, timeout=120, cwd=None, **env):
        """argv inside, as a user: a home of the sandbox's, the release tools
        on the path, and the registry's authority trusted, as a public one is."""
        return self.box.run(argv, timeout, cwd=cwd, env={
            "PATH": f"{TOP / '.tools/release-tools'}:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin",
            "SSL_CERT_FILE": str(self.ca), **env})


def index_digest():
    with tarfile.open(DIST / docs.ARCHIVE) as archive:
        return json.load(archive.extractfile("index.json"))["manifests"][0]["digest"]


def platform_digests():
    """Each platform's name -> the digest of its image manifest, as its provenance names it."""
    return {name: "sha256:" + json.loads((DIST / f"{NAME}-linux-{name}.provenance.json").read_text())
            ["subject"][0]["digest"]["sha256"] for name, _ in platforms()}


def publish(registry, repository, keys, record=False):
    """The page's publish block, as typed, from the top of the tree, to a
    repository of the registry, signed with keys (None: unsigned)."""
    env = {"CONN_WATCHDOG_IMAGE": f"{REGISTRY}/{repository}"}
    if keys:
        env.update(CONN_WATCHDOG_COSIGN_KEY=keys.cosign, COSIGN_PASSWORD="")
    said = ""
    for command in docs.PUBLISH.read().commands:
        result = registry.run(["sh", "-c", command], 600, cwd=TOP, **env)
        if record:
            docs.ran(command, result.status if result.status is not None else -1, command,
                     f"to a registry of the test's own, in a sandbox, as {REGISTRY}, CONN_WATCHDOG_IMAGE={env}")
        assert result.ok, str(result)
        said += result.out + result.err
    return said


def referrers(registry, image):
    """What regctl lists as the referrers of an image: each one's predicate
    type, as cosign annotates its bundles."""
    listed = registry.run(["regctl", "artifact", "list", "--format", "{{json .}}", image])
    assert listed.ok, str(listed)
    found = []
    for descriptor in json.loads(listed.out).get("descriptors") or []:
        got = registry.run(["regctl", "manifest", "get", "--format", "raw-body", f"{image.split('@')[0]}@"
                            f"{descriptor['digest']}"])
        assert got.ok, str(got)
        found.append(json.loads(got.out).get("annotations", {}).get("dev.sigstore.bundle.predicateType"))
    return sorted(found)


def attested(registry, public_key, image, kind):
    """The predicate of the attestation of that kind that verifies, or what cosign said."""
    result = registry.run(["cosign", "verify-attestation", "--key", public_key, "--insecure-ignore-tlog=true",
                           "--type", ATTESTED[kind][0], image])
    if not result.ok:
        return result.err
    statements = [json.loads(base64.b64decode(json.loads(line)["payload"])) for line in result.out.splitlines()]
    return [s["predicate"] for s in statements]


def check_image(registry, folder, keys, other, source, case_id, case):
    """The page's checks of the image, as typed, by a user whose folder
    holds the public key and the page's policy for this release's source;
    each command's status and what it said."""
    user = Path(folder, case_id)
    user.mkdir()
    section = docs.VERIFY_IMAGE.read()
    shutil.copy(Path((other if case.spoil == "other key" else keys).cosign).with_suffix(".pub"),
                user / f"{NAME}.cosign.pub")
    policy = section.files["provenance.rego"].replace(PAGE_SOURCE, source)
    if case.spoil == "other builder":
        policy = policy.replace(f"{source}#tools/release", f"{source}#another-builder")
    (user / "provenance.rego").write_text(policy)
    seen = []
    for command in section.commands:
        run_as = command.replace(PAGE_IMAGE, f"{REGISTRY}/{REPOSITORIES[case.spoil]}")
        result = registry.run(["sh", "-c", run_as], 300, cwd=user)
        if case.spoil is None:
            docs.ran(command, result.status if result.status is not None else -1, command,
                     f"against a registry of the test's own, in a sandbox, as {REGISTRY}")
        seen.append((" ".join(command.split()[:2]), result.status, result.out + result.err))
    return seen


def registry_run(request, work, keys, other):
    """Publishes the release twice, as the page shows it, to one registry:
    signed and unsigned; then a user's checks of each case, and what the
    registry holds of the signed one; last, the signed one's tag moved to
    an image the key did not sign, and a user's checks of that."""
    with sandbox.Sandbox("registry") as box:
        registry = Registry(box)
        folder = Path(box.folder, "users")
        folder.mkdir()
        # The cosign keys where the sandbox sees them: its /tmp is its own.
        for key in (keys.cosign, other.cosign):
            for path in (Path(key), Path(key).with_suffix(".pub")):
                shutil.copy(path, box.folder)
        keys, other = (replace(k, cosign=str(Path(box.folder, Path(k.cosign).name))) for k in (keys, other))
        began = time.monotonic()
        said = {"signed": publish(registry, NAME, keys, record=True)}
        said["published in"] = time.monotonic() - began
        said["unsigned"] = publish(registry, f"unsigned/{NAME}", None)
        source = json.loads((DIST / f"{NAME}-linux-amd64.provenance.json").read_text())[
            "predicate"]["buildDefinition"]["externalParameters"]["source"]["uri"].removeprefix("git+")
        check = lambda cid, case: check_image(registry, folder, keys, other, source, cid, case)  # noqa: E731
        rows = {"said": said, "checks": dict(run_table(
            request.config, {c: case for c, case in IMAGE_CASES.items() if case.spoil != "moved tag"}, check,
            workers=4))}
        image = f"{REGISTRY}/{NAME}"
        digest = registry.run(["regctl", "image", "digest", f"{image}:{VERSION}"])
        rows["index"] = digest.out.strip() if digest.ok else str(digest)
        public_key = Path(keys.cosign).with_suffix(".pub")
        signed = registry.run(["cosign", "verify", "--key", public_key, "--insecure-ignore-tlog=true",
                               *[f"{image}@{d}" for d in [index_digest(), *platform_digests().values()]]])
        rows["signed"] = (signed.status, signed.err)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            rows["referrers"] = dict(zip(platform_digests(), pool.map(
                lambda d: referrers(registry, f"{image}@{d}"), platform_digests().values())))
            rows["index referrers"] = referrers(registry, f"{image}@{index_digest()}")
            rows["index attested"] = attested(registry, public_key, f"{image}:{VERSION}", "provenance")
            pairs = [(name, kind) for name in platform_digests() for kind in ATTESTED]
            rows["attested"] = dict(zip(pairs, pool.map(
                lambda pair: attested(registry, public_key, f"{image}@{platform_digests()[pair[0]]}", pair[1]),
                pairs)))
        # As cosign 2 kept them, for verifiers that read those tags alone.
        tags = registry.run(["regctl", "tag", "ls", image])
        rows["tags"] = tags.out.split() if tags.ok else str(tags)
        legacy = {}
        for case, where in (("signed", image), ("unsigned", f"{REGISTRY}/unsigned/{NAME}")):
            for what, argv in (("signature", ["verify"]),
                               ("provenance", ["verify-attestation", "--type", "slsaprovenance1"])):
                got = registry.run(["cosign", *argv, "--key", public_key, "--insecure-ignore-tlog=true",
                                    "--new-bundle-format=false", f"{where}:{VERSION}"])
                legacy[(case, what)] = (got.status, got.err.strip().splitlines()[-1:])
        rows["legacy"] = legacy
        # What image builders attached in the index is there as it was.
        with tarfile.open(DIST / docs.ARCHIVE) as archive:
            top = json.load(archive.extractfile("index.json"))
            index = json.load(archive.extractfile("blobs/sha256/" + top["manifests"][0]["digest"].split(":")[1]))
        builders = {}
        for entry in index["manifests"]:
            if entry.get("annotations", {}).get("vnd.docker.reference.type") == "attestation-manifest":
                got = registry.run(["regctl", "manifest", "get", "--format", "raw-body", f"{image}@{entry['digest']}"])
                builders[entry["digest"]] = hashlib.sha256(got.out.encode()).hexdigest() if got.ok else str(got)
        rows["builders"] = builders
        # And what image builders' own tool reads of them.
        buildx = {}
        for what in ("SBOM", "Provenance"):
            got = registry.run([BUILDX, "imagetools", "inspect", "--format", f"{{{{json .{what}}}}}", f"{image}:{VERSION}"])
            buildx[what] = json.loads(got.out) if got.ok else str(got)
        rows["buildx"] = buildx
        # Last, another image under the tag: the amd64 image, as Docker's
        # format, which gives it another digest that nobody signed.
        amd64 = platform_digests()["amd64"]
        moved = registry.run(["skopeo", "--policy", Path(box.folder, "policy.json"), "copy", "--quiet",
                              "--format", "v2s2", f"docker://{image}@{amd64}", f"docker://{image}:{VERSION}"])
        assert moved.ok, str(moved)
        rows["checks"].update(run_table(
            request.config, {c: case for c, case in IMAGE_CASES.items() if case.spoil == "moved tag"}, check))
        said_lines = []
        for case_id, seen in rows["checks"].items():
            for number, (tool, status, text) in enumerate(seen if isinstance(seen, list) else [], 1):
                last = [line for line in text.splitlines() if line.strip()][-1:] or [""]
                said_lines.append(f"{case_id:14} {number} {tool:26} exit {status}: {last[0][:150]}")
        said_lines.append(f"tools/publish, signed, took {said['published in']:.1f} s")
        report(request.config, "What the page's checks of the image said", "\n".join(said_lines))
        return rows


def registry_rows(results):
    found = results["registry"]
    if isinstance(found, Broken):
        pytest.fail(f"the registry's run broke:\n{found.error}", pytrace=False)
    return found


@pytest.mark.shows(docs.PUBLISH, "")
def test_publish_pushes_the_index_signed_with_its_attestations(results):
    """tools/publish, as the page shows it, pushes the index as the archive
    holds it, so its digest is the archive's; the key signs the index and
    every platform's manifest; each platform's manifest has as referrers
    its signature and the release's three documents, which verify with the
    key and are the release's own; the image builders' attestation
    manifests are in the registry as the archive has them, and docker
    buildx reads each platform's SBOM and provenance from them."""
    seen = registry_rows(results)
    assert seen["index"] == index_digest(), seen["index"]
    status, said = seen["signed"]
    assert status == 0, said
    wanted = sorted([SIGNATURE_TYPE, *(predicate for _, predicate in ATTESTED.values())])
    assert sorted(seen["referrers"]) == sorted(n for n, _ in platforms())
    for name, found in seen["referrers"].items():
        assert found == wanted, (name, found)
    for (name, kind), predicates in seen["attested"].items():
        document = json.loads((DIST / f"{NAME}-linux-{name}.{kind}.json").read_text())
        expected = document["predicate"] if kind == "provenance" else document
        assert predicates == [expected], (name, kind, predicates if isinstance(predicates, str) else "not the release's")
    assert len(seen["builders"]) == len(platforms())
    for digest, found in seen["builders"].items():
        assert f"sha256:{found}" == digest, (digest, found)
    sboms, provenance = seen["buildx"]["SBOM"], seen["buildx"]["Provenance"]
    # buildx names arm64 as containerd does, without its one variant.
    named = {name: oci.removesuffix("/v8") if oci.startswith("linux/arm64") else oci for name, oci in platforms()}
    assert isinstance(sboms, dict) and sorted(sboms) == sorted(named.values()), sboms
    assert isinstance(provenance, dict) and sorted(provenance) == sorted(sboms), provenance
    for name, oci in named.items():
        assert sboms[oci]["SPDX"] == json.loads((DIST / f"{NAME}-linux-{name}.spdx.json").read_text()), oci
        assert provenance[oci]["SLSA"] == json.loads(
            (DIST / f"{NAME}-linux-{name}.provenance.json").read_text())["predicate"], oci
    assert seen["index referrers"] == sorted([SIGNATURE_TYPE, ATTESTED["provenance"][1]]), seen["index referrers"]
    index_statement = json.loads((DIST / f"{NAME}-{VERSION}.provenance.json").read_text())
    assert index_statement["subject"][0]["digest"]["sha256"] == index_digest().split(":")[1]
    assert seen["index attested"] == [index_statement["predicate"]], seen["index attested"]
    assert "The image is unsigned" in seen["said"]["unsigned"], seen["said"]["unsigned"]
    # And as cosign 2 tags them, for the admission controllers that read those.
    for digest in [index_digest(), *platform_digests().values()]:
        for suffix in (".sig", ".att"):
            assert f"sha256-{digest.split(':')[1]}{suffix}" in seen["tags"], (digest, suffix, seen["tags"])
    for (case, what), (status, said) in seen["legacy"].items():
        assert (status == 0) == (case == "signed"), (case, what, status, said)
    assert "Signed the index and 11 platform manifests" in seen["said"]["signed"], seen["said"]["signed"]


# Which of the page's checks pass, by how the image was spoiled: cosign
# verify, the index's provenance against the policy, regctl artifact list,
# a platform's SPDX SBOM (None: either).
IMAGE_CHECKS = ["cosign verify", "cosign verify-attestation", "regctl artifact", "cosign verify-attestation"]
IMAGE_PASSES = {None: (True, True, True, True), "other key": (False, False, True, False),
                "unsigned": (False, False, True, False), "moved tag": (False, False, None, False),
                "other builder": (True, False, True, True)}


@pytest.mark.shows(docs.VERIFY_IMAGE, "")
@pytest.mark.parametrize("case_id", IMAGE_CASES)
def test_image_checks(results, case_id):
    """The page's checks of the image pass on it as published; cosign
    verify and verify-attestation fail on another key, an unsigned push and
    a moved tag, and the provenance's on a policy that wants another
    builder; regctl lists the platform's signature and attestations, and
    nothing for an unsigned push."""
    seen = row(registry_rows(results)["checks"], case_id)
    spoil = IMAGE_CASES[case_id].spoil
    assert [tool for tool, _, _ in seen] == IMAGE_CHECKS
    for (tool, status, said), passes in zip(seen, IMAGE_PASSES[spoil]):
        if passes is not None:
            assert (status == 0) == passes, f"{tool} exited {status}:\n{said}"
    listed = seen[2][2]
    bundles = listed.count("ArtifactType: application/vnd.dev.sigstore.bundle.v0.3+json")
    if spoil in (None, "other key", "other builder"):
        assert bundles == 4, listed
    elif spoil == "unsigned":
        assert bundles == 0, listed
    if spoil == "other builder":
        assert "validation errors" in seen[1][2], seen[1][2]
    if spoil in ("unsigned", "moved tag"):
        assert "no signatures found" in seen[0][2] or "no matching signatures" in seen[0][2], seen[0][2]


@pytest.mark.parametrize("case_id", AUDIT_CASES)
def test_sbom_audit(results, case_id):
    """sbomaudit, which reads both formats with a library of its own, finds
    each SBOM NTIA conformant, every component's supplier, version and
    SPDX licence, and every component in a relationship. What it fails is
    only the OSI check of LLVM's licence: it looks licences up by
    identifier, and "Apache-2.0 WITH LLVM-exception" is an expression. A
    document whose musl lost its supplier is not conformant; one whose musl
    is related to nothing is, by its rule, but it names musl."""
    seen = row(results["audit"], case_id)
    spoil = AUDIT_CASES[case_id].spoil
    expressions = sorted(name for name, licence in seen["licences"].items() if " WITH " in licence)
    assert expressions, seen["licences"]
    expected = [f"OSI Approved license for {name}: MISSING" for name in expressions]
    if spoil == "musl without supplier":
        expected += ["Supplier included for package musl: MISSING", "NTIA conformant: FAILED"]
    elif spoil == "musl unrelated":
        expected += ["Dependency relationship found for musl: MISSING"]
    assert sorted(seen["failed"]) == sorted(expected), seen["failed"]
    # Its count holds a check that its report leaves out: the package
    # section's own verdict, which fails with a supplier missing.
    assert seen["counts"]["Checks failed"] == len(expected) + (spoil == "musl without supplier"), seen["counts"]
    # Every component is checked, not just read: supplier, version, licence.
    assert seen["counts"]["Checks passed"] >= 3 * len(seen["licences"]), seen["counts"]
    assert seen["status"] == (0 if spoil == "musl without supplier" else 1), seen
