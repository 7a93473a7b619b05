"""A dpkg database of a test's own, and small test packages to install into it: shared by the
install helper's tests and the end-to-end update test."""
import os
import subprocess
import tempfile


def make_root(root, installed):
    """An empty system root at `root` with the dpkg database, and the package files of
    `installed` (paths) installed into it."""
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(root, "var/lib/dpkg", sub))
    for name in ("status", "available"):
        open(os.path.join(root, "var/lib/dpkg", name), "w").close()
    os.makedirs(os.path.join(root, "var/log"))
    for package in installed:
        subprocess.run(["dpkg", "--root=" + root, "--log=" + root + "/var/log/dpkg.log",
                        "--install", package], check=True, stdout=subprocess.DEVNULL)


def build_deb(folder, name, version, marker=None, depends=None, preinst=None, payload=0):
    """The package `name` `version` in `folder` (made once), whose file
    /usr/share/velmora-test/version (NAME.version for other packages than velmora) holds
    `marker` (the version by default); with `depends` its
    Depends field, with `preinst` its pre-installation script's body, and with `payload` a file
    of that many random bytes (/usr/share/velmora-test/payload)."""
    marker = marker or version
    extra = "".join(f"-{abs(hash(x)):x}" for x in (depends, preinst, payload) if x)
    path = os.path.join(folder, f"{name}_{version}_{marker}{extra}.deb")
    if os.path.exists(path):
        return path
    tree = tempfile.mkdtemp(dir=folder)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr/share/velmora-test"))
    with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
        f.write(f"Package: {name}\nVersion: {version}\nArchitecture: all\n"
                "Maintainer: Test <test@example.com>\nDescription: test package\n")
        if depends:
            f.write(f"Depends: {depends}\n")
    if preinst:
        script = os.path.join(tree, "DEBIAN/preinst")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n" + preinst)
        os.chmod(script, 0o755)
    # Other packages keep a marker of their own: dpkg refuses two packages with one file.
    version_file = "version" if name == "velmora" else f"{name}.version"
    with open(os.path.join(tree, "usr/share/velmora-test", version_file), "w") as f:
        f.write(marker + "\n")
    if payload:
        with open(os.path.join(tree, "usr/share/velmora-test/payload"), "wb") as f:
            f.write(os.urandom(payload))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", tree, path],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def status(root, name="velmora"):
    """dpkg's status words of `name` in the database of `root` ("" when it is unknown)."""
    res = subprocess.run(["dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "--show",
                          "--showformat=${Status}", name], capture_output=True, text=True)
    return res.stdout.strip()


def installed_version(root, name="velmora"):
    """dpkg's version of `name` in the database of `root` ("" when it is not installed)."""
    res = subprocess.run(["dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "--show",
                          "--showformat=${Version}", name], capture_output=True, text=True)
    return res.stdout.strip()
