"""Images as tars made here, for engines and containerd to import: nothing
is ever pulled or built from the network."""

import hashlib
import io
import json
import os
import tarfile
from pathlib import Path

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def layer(path, entries):
    """A layer tar: entries maps a path in the image to bytes (a file, mode
    0755 when it starts with #!), a Path (a file copied, its mode kept), or
    ("link", target) for a symbolic link. Owned by root, time 0."""
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        folders = set()
        for name in sorted(entries):
            parts = Path(name).parts
            for depth in range(1, len(parts)):
                folder = "/".join(parts[:depth])
                if folder not in folders:
                    folders.add(folder)
                    info = tarfile.TarInfo(folder)
                    info.type, info.mode = tarfile.DIRTYPE, 0o1777 if folder == "tmp" else 0o755
                    tar.addfile(info)
            content = entries[name]
            info = tarfile.TarInfo(name)
            if isinstance(content, tuple):
                info.type, info.linkname, info.mode = tarfile.SYMTYPE, content[1], 0o777
                tar.addfile(info)
                continue
            data = content.read_bytes() if isinstance(content, Path) else content
            info.size = len(data)
            if isinstance(content, Path):
                info.mode = os.stat(content).st_mode & 0o7777
            else:
                info.mode = 0o755 if data.startswith(b"#!") else 0o644
            tar.addfile(info, io.BytesIO(data))
    return path


# The stand-in of an application image with no shell and no init, as
# distroless and scratch images are: the static worker alone.
APP_IMAGE = "localhost/cw-static-app:1"  # the pages call it my-static-app:1
APP_ENTRYPOINT = ["/usr/local/bin/worker"]


def app_image(folder, worker, tag=APP_IMAGE):
    """The untouched application image as a docker-archive tar, which
    `docker load`, `podman load` and `ctr images import` all read."""
    folder = Path(folder)
    top = layer(folder / "app-scratch-layer.tar", {"usr/local/bin/worker": Path(worker)})
    return docker_archive(folder / "app-scratch.tar", tag, [top],
                          {"Entrypoint": APP_ENTRYPOINT, "Cmd": ["--serve"]})


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def docker_archive(path, tag, layers, config):
    """An image as `docker save` writes it, which `ctr images import` reads:
    layers are tar files, config the image's run settings (Env, Cmd,
    Entrypoint)."""
    shas = [file_sha256(p) for p in layers]
    settings = {"Env": [f"PATH={PATH}"], "WorkingDir": "/", **config}
    blob = json.dumps({"architecture": "amd64", "os": "linux", "config": settings,
                       "rootfs": {"type": "layers", "diff_ids": [f"sha256:{s}" for s in shas]}},
                      sort_keys=True).encode()
    config_name = hashlib.sha256(blob).hexdigest() + ".json"
    manifest = json.dumps([{"Config": config_name, "RepoTags": [tag],
                            "Layers": [f"{s}/layer.tar" for s in shas]}]).encode()
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in (("manifest.json", manifest), (config_name, blob)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            tar.addfile(info, io.BytesIO(data))
        for sha, source in zip(shas, layers):
            info = tar.gettarinfo(source, f"{sha}/layer.tar")
            info.uid = info.gid = info.mtime = 0
            info.uname = info.gname = "root"
            with open(source, "rb") as file:
                tar.addfile(info, file)
    return path
