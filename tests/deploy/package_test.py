#!/usr/bin/env python3
"""The Debian package of cmake/Packaging.cmake, built and checked.

    package_test.py build     CPack makes the .deb from the build tree
    package_test.py contents  what the .deb holds, file by file
    package_test.py lintian   lintian finds no error
    package_test.py unit      the packaged unit passes systemd-analyze

The package is built from the build tree that runs the tests (the Debug
test tree in `make test`): a Release build of its own would cost minutes,
and what is checked here (the file list, the control fields, the unit, the
maintainer scripts, lintian) does not depend on the build type. CPack first
runs the tree's `preinstall` target, which is up to date once ctest runs;
ctest keeps it from running beside the other test that builds in the tree
(RESOURCE_LOCK).

Nothing is installed on this machine: the package is unpacked with
`dpkg-deb -x` into a temporary root, and the unit is verified against that
root with `systemd-analyze verify --root=`, so the ExecStart program that
must exist is the packaged one, at the path the unit names. That root
also gets the host's own unit directory (the targets the unit refers to)
and the host's /bin/kill (the unit's ExecStop, from procps, which the
package depends on), exactly the parts a real system supplies.

Environment: KELVRA_BUILD_DIR (the tree with CPackConfig.cmake),
KELVRA_SOURCE_DIR, KELVRA_PACKAGE_DIR (where the .deb goes; `build` empties
it first).
"""

import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

BUILD_DIR = os.environ["KELVRA_BUILD_DIR"]
SOURCE_DIR = os.environ["KELVRA_SOURCE_DIR"]
PACKAGE_DIR = os.environ["KELVRA_PACKAGE_DIR"]

PROGRAMS = ["usr/bin/kelvra-sync-server", "usr/bin/kelvra-admin", "usr/bin/kelvra-sync"]
UNIT = "lib/systemd/system/kelvra-sync.service"
DOC = "usr/share/doc/kelvra-sync"
# Packaged file: the checkout's file it must equal byte for byte (None: made
# by the build).
FILES = {
    **{p: None for p in PROGRAMS},
    UNIT: "packaging/systemd/kelvra-sync.service",
    f"{DOC}/copyright": "packaging/debian/copyright",
    f"{DOC}/changelog.Debian.gz": None,
    f"{DOC}/deploy.md": "docs/deploy.md",
    f"{DOC}/README.md": "README.md",
    f"{DOC}/examples/nginx/kelvra-sync.conf": "packaging/nginx/kelvra-sync.conf",
}
MAINTAINER_SCRIPTS = ["postinst", "prerm", "postrm"]
# The unit's lines that make it what docs/deploy.md promises.
UNIT_LINES = [
    "User=kelvra-sync",
    "StateDirectory=kelvra-sync",
    "ExecStart=/usr/bin/kelvra-sync-server --listen 127.0.0.1 /var/lib/kelvra-sync 18260",
    "ExecStop=/bin/kill -TERM $MAINPID",
    "Restart=on-failure",
    "ProtectSystem=strict",
    "NoNewPrivileges=yes",
    "CapabilityBoundingSet=",
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
    "SystemCallFilter=@system-service",
]
# systemd-analyze security's overall exposure, times ten, that the unit may
# not exceed ("OK" ends at 3.9; the unit is at 1.4 now).
EXPOSURE_LIMIT = 20

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def the_deb():
    debs = glob.glob(os.path.join(PACKAGE_DIR, "*.deb"))
    if len(debs) != 1:
        sys.exit(f"expected one .deb in {PACKAGE_DIR} (from Package.Builds), found {debs}")
    return debs[0]


def program_version():
    out = run([os.path.join(BUILD_DIR, "kelvra-sync-server"), "--version"]).stdout
    match = re.search(r"(\d+\.\d+\.\d+\S*)", out)
    if not match:
        sys.exit(f"kelvra-sync-server --version said {out!r}")
    return match.group(1)


def unpacked(deb):
    root = tempfile.mkdtemp(prefix="kelvra-deb-")
    result = run(["dpkg-deb", "-x", deb, root])
    if result.returncode != 0:
        sys.exit(f"dpkg-deb -x: {result.stderr}")
    return root


def build():
    shutil.rmtree(PACKAGE_DIR, ignore_errors=True)
    os.makedirs(PACKAGE_DIR)
    result = run(["cpack", "-G", "DEB", "-B", PACKAGE_DIR,
                  "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")], cwd=BUILD_DIR)
    print(result.stdout, result.stderr)
    if result.returncode != 0:
        sys.exit("cpack failed")
    deb = the_deb()
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    version = program_version()
    field = lambda name: run(["dpkg-deb", "-f", deb, name]).stdout.strip()
    check(field("Package") == "kelvra-sync", f"Package: {field('Package')}")
    check(re.fullmatch(re.escape(version) + r"-\d+", field("Version")) is not None,
          f"Version {field('Version')} is not the program's {version} with a revision")
    check(os.path.basename(deb) == f"kelvra-sync_{field('Version')}_{arch}.deb",
          f"file name {os.path.basename(deb)}")
    check(field("Architecture") == arch, f"Architecture: {field('Architecture')}")
    depends = field("Depends")
    # dpkg-shlibdeps found the libraries the programs link; the maintainer
    # scripts and the unit need adduser and procps.
    for package in ["libc6", "libstdc++6", "libsqlite3-0", "libssl3", "adduser", "procps"]:
        check(re.search(r"(^|, )" + re.escape(package) + r"\b", depends) is not None,
              f"Depends lacks {package}: {depends}")


def contents():
    deb = the_deb()
    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    entries = {}
    for line in listing:
        # drwxr-xr-x root/root 0 2026-12-12 15:40 ./usr/bin/
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path[2:].rstrip("/")] = (mode, owner)
    entries.pop("", None)
    files = {p for p, (mode, _) in entries.items() if not mode.startswith("d")}
    directories = {p for p, (mode, _) in entries.items() if mode.startswith("d")}
    check(files == set(FILES), f"files {sorted(files ^ set(FILES))} differ from the expected set")
    expected_dirs = {os.path.dirname(p) for p in FILES}
    for d in list(expected_dirs):
        while "/" in d:
            d = os.path.dirname(d)
            expected_dirs.add(d)
    check(directories == expected_dirs,
          f"directories {sorted(directories ^ expected_dirs)} differ from the expected set")
    check(not any(p.startswith("usr/local") for p in entries), "something under /usr/local")
    for path, (mode, owner) in sorted(entries.items()):
        check(owner == "root/root", f"{path} owned by {owner}")
        want = "drwxr-xr-x" if path in directories else (
            "-rwxr-xr-x" if path in PROGRAMS else "-rw-r--r--")
        check(mode == want, f"{path} has mode {mode}, not {want}")

    root = unpacked(deb)
    try:
        for path, source in FILES.items():
            if source:
                check(read(os.path.join(root, path)) == read(os.path.join(SOURCE_DIR, source)),
                      f"{path} is not {source}")
        for program in PROGRAMS:
            sections = run(["readelf", "-S", "-W", os.path.join(root, program)]).stdout
            check(".symtab" not in sections and ".debug_info" not in sections,
                  f"{program} is not stripped")
        version = run([os.path.join(root, PROGRAMS[0]), "--version"]).stdout
        check(program_version() in version, f"the packaged server says {version!r}")
        changelog = gzip.decompress(read(os.path.join(root, DOC, "changelog.Debian.gz"))).decode()
        field_version = run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()
        check(changelog.startswith(f"kelvra-sync ({field_version}) "),
              f"the changelog's newest entry is not {field_version}: {changelog[:60]!r}")
        copyright_text = read(os.path.join(root, DOC, "copyright"), "r")
        check(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
            "copyright is not in the machine-readable format")
        unit = read(os.path.join(root, UNIT), "r").splitlines()
        for line in UNIT_LINES:
            check(line in unit, f"the unit lacks {line!r}")
    finally:
        shutil.rmtree(root, ignore_errors=True)

    control = tempfile.mkdtemp(prefix="kelvra-deb-control-")
    try:
        run(["dpkg-deb", "-e", deb, control])
        for script in MAINTAINER_SCRIPTS:
            path = os.path.join(control, script)
            if not check(os.path.exists(path), f"no {script}"):
                continue
            check(stat.S_IMODE(os.stat(path).st_mode) == 0o755, f"{script} is not 0755")
            check(read(path, "r").startswith("#!/bin/sh\n"), f"{script} is not a sh script")
            syntax = run(["sh", "-n", path])
            check(syntax.returncode == 0, f"{script}: {syntax.stderr}")
            check(read(path) == read(os.path.join(SOURCE_DIR, "packaging/debian", script)),
                  f"{script} differs from packaging/debian/{script}")
    finally:
        shutil.rmtree(control, ignore_errors=True)


def lintian():
    result = run(["lintian", "--fail-on", "error", "--display-level", ">=warning", the_deb()])
    print(result.stdout, result.stderr)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    check(result.returncode == 0 and not errors, f"lintian: exit {result.returncode}, {errors}")


def unit():
    root = unpacked(the_deb())
    try:
        host_units = "/usr/lib/systemd/system"
        shutil.copytree(host_units, os.path.join(root, host_units.lstrip("/")), symlinks=True,
                        ignore=shutil.ignore_patterns(os.path.basename(UNIT) + "*"))
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        shutil.copy2("/bin/kill", os.path.join(root, "bin/kill"))
        name = os.path.basename(UNIT)
        # Anything it prints (an unknown key, a missing program) is a fault,
        # although some of it leaves the exit code at 0.
        verify = run(["systemd-analyze", "verify", "--root=" + root, name])
        check(verify.returncode == 0 and not (verify.stdout + verify.stderr).strip(),
              f"systemd-analyze verify: exit {verify.returncode}\n{verify.stdout}{verify.stderr}")
        security = run(["systemd-analyze", "security", "--offline=yes", "--root=" + root,
                        f"--threshold={EXPOSURE_LIMIT}", name])
        print(security.stdout.splitlines()[-1] if security.stdout else security.stderr)
        check(security.returncode == 0,
              f"systemd-analyze security: exposure above {EXPOSURE_LIMIT / 10}\n"
              f"{security.stdout}{security.stderr}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    steps = {"build": build, "contents": contents, "lintian": lintian, "unit": unit}
    if len(sys.argv) != 2 or sys.argv[1] not in steps:
        sys.exit(f"usage: {sys.argv[0]} {'|'.join(steps)}")
    steps[sys.argv[1]]()
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("all checks passed")
