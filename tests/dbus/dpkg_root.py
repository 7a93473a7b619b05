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


def build_deb(folder, name, version, marker=None):
    """The package `name` `version` in `folder` (made once), whose file
    /usr/share/velmora-test/version holds `marker` (the version by default)."""
    marker = marker or version
    path = os.path.join(folder, f"{name}_{version}_{marker}.deb")
    if os.path.exists(path):
        return path
    tree = tempfile.mkdtemp(dir=folder)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr/share/velmora-test"))
    with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
        f.write(f"Package: {name}\nVersion: {version}\nArchitecture: all\n"
                "Maintainer: Test <test@example.com>\nDescription: test package\n")
    with open(os.path.join(tree, "usr/share/velmora-test/version"), "w") as f:
        f.write(marker + "\n")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, path], check=True,
                   stdout=subprocess.DEVNULL)
    return path


def installed_version(root, name="velmora"):
    """dpkg's version of `name` in the database of `root` ("" when it is not installed)."""
    res = subprocess.run(["dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "--show",
                          "--showformat=${Version}", name], capture_output=True, text=True)
    return res.stdout.strip()
