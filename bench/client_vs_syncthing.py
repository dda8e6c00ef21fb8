#!/usr/bin/env python3
"""The sync client against Syncthing: how long until a folder written on
device A is complete on device B.

Both sides run as they would for a person: our server with `kelvra-sync
watch` on two folders, and two Syncthing instances (Debian's `syncthing`)
sharing the same kind of folders. In each round and for each tool, three
cases run one after the other in the same folders:

  a) 5,000 files of 1-64 KiB (in 50 folders) copied into A;
  b) then 1 GiB of files of 1-64 MiB copied into A;
  c) then 1 % of (b)'s bytes overwritten (1 MiB pieces in a few files).

The clock starts when the copy into A starts and stops when B holds every
file of the case with A's size (and for c, A's modification time); the
bytes are then checked by SHA-256 (not timed), and a mismatch keeps the
clock running. The copy itself (`cp -r`, to the page cache) is the floor.
The tools alternate which goes first from round to round.

Settings: our watch asks the server every second (--interval 1) and sends
local changes once A has been quiet for a second; Syncthing watches with
fsWatcherDelayS=1 (its default is 10 s) and runs at normal priority
(setLowPriority=false). Syncthing touches nothing beyond this machine: it
listens on 127.0.0.1 only, with global and local discovery, relays, NAT
traversal (and with it STUN), usage reporting, crash reporting and
upgrades off, the two devices introduced to each other by static
127.0.0.1 addresses, and HOME pointing into the temporary directory.
Everything started here is stopped at the end; every wait is bounded.

Usage: bench/client_vs_syncthing.py BUILD_DIR   (a Release build)
       BENCH_ROUNDS=N for N rounds (3 by default); bench/run.py calls rows().
"""
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ET

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
SMALL_FILES, SMALL_FOLDERS = 5000, 50
LARGE_BYTES = GIB
MODIFIED_SHARE = 0.01
POLL_S = 0.25
CASE_LIMIT_S = 900
PASSWORD = "bench-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, limit_s, what):
    end = time.time() + limit_s
    while time.time() < end:
        if condition():
            return
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def stop(proc, limit_s=30):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(limit_s)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---- the data -----------------------------------------------------------

def write_random(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MIB)
            f.write(rng.randbytes(n))
            left -= n


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


class Dataset:
    """The source trees: small/, large/ and modified/ (the files of c,
    changed), and the SHA-256 each case's files must end with."""

    def __init__(self, root, seed=9):
        rng = random.Random(seed)
        self.root = root
        self.small = os.path.join(root, "small")
        self.large = os.path.join(root, "large")
        self.modified = os.path.join(root, "modified")
        self.sums = {"a": {}, "b": {}, "c": {}}
        for i in range(SMALL_FILES):
            rel = "small/d%02d/f%04d.bin" % (i % SMALL_FOLDERS, i)
            write_random(os.path.join(root, rel), rng.randint(KIB, 64 * KIB), rng)
        left, i = LARGE_BYTES, 0
        while left > 0:
            size = min(left, rng.randint(MIB, 64 * MIB))
            write_random(os.path.join(root, "large/f%03d.bin" % i), size, rng)
            left -= size
            i += 1
        # c: 1 MiB pieces overwritten at random places, each in its own file,
        # until 1 % of b's bytes changed.
        names = sorted(os.listdir(self.large))
        rng.shuffle(names)
        changed, pieces = 0, 0
        for name in names:
            if changed >= LARGE_BYTES * MODIFIED_SHARE:
                break
            source = os.path.join(self.large, name)
            target = os.path.join(self.modified, name)
            os.makedirs(self.modified, exist_ok=True)
            shutil.copyfile(source, target)
            size = os.path.getsize(target)
            piece = min(MIB, size)
            with open(target, "r+b") as f:
                f.seek(rng.randrange(0, size - piece + 1))
                f.write(rng.randbytes(piece))
            changed += piece
            pieces += 1
        self.changed_bytes = changed
        self.changed_files = pieces
        for case, folder in (("a", "small"), ("b", "large"), ("c", "modified")):
            base = os.path.join(root, folder)
            for dirpath, _, files in os.walk(base):
                for name in files:
                    full = os.path.join(dirpath, name)
                    rel = os.path.relpath(full, base)
                    prefix = "large" if case == "c" else folder
                    self.sums[case][prefix + "/" + rel] = sha256_of(full)

    def copy_into(self, case, folder):
        """Writes a case into folder A; returns the seconds the copy took."""
        source, target = {"a": (self.small, "small"), "b": (self.large, "large"),
                          "c": (self.modified, "large")}[case]
        started = time.time()
        os.makedirs(os.path.join(folder, target), exist_ok=True)
        subprocess.run(["cp", "-r", source + "/.", os.path.join(folder, target)], check=True,
                       timeout=CASE_LIMIT_S)
        return time.time() - started


def complete(dataset, case, a, b):
    """True when B holds every file of the case as A has it: the same size
    (and for c the same modification time to the millisecond) first, then
    the same bytes."""
    for rel in dataset.sums[case]:
        try:
            there = os.stat(os.path.join(b, rel))
        except FileNotFoundError:
            return False
        here = os.stat(os.path.join(a, rel))
        if there.st_size != here.st_size:
            return False
        if case == "c" and there.st_mtime_ns // 1000000 != here.st_mtime_ns // 1000000:
            return False
    return all(sha256_of(os.path.join(b, rel)) == digest
               for rel, digest in dataset.sums[case].items())


def time_cases(dataset, a, b, label):
    times, floors = {}, {}
    for case in ("a", "b", "c"):
        started = time.time()
        floors[case] = dataset.copy_into(case, a)
        done = None
        while time.time() - started < CASE_LIMIT_S:
            seen = time.time()
            if complete(dataset, case, a, b):
                done = seen
                break
            time.sleep(POLL_S)
        if done is None:
            raise RuntimeError(f"{label}: case {case} not complete on B after {CASE_LIMIT_S} s")
        times[case] = done - started
        print(f"  {label} {case}: {times[case]:.1f} s (cp -r {floors[case]:.1f} s)",
              file=sys.stderr)
    return times, floors


# ---- ours ---------------------------------------------------------------

def run_ours(build, dataset, tmp):
    server_bin = os.path.join(build, "kelvra-sync-server")
    client = os.path.join(build, "kelvra-sync")
    env = dict(os.environ, KELVRA_PASSWORD=PASSWORD)
    port = free_port()
    procs = []
    try:
        server = subprocess.Popen([server_bin, os.path.join(tmp, "server"), str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(server)
        wait_for(lambda: port_open(port), 30, "our server")
        url = f"http://127.0.0.1:{port}"
        a, b = os.path.join(tmp, "ours-a"), os.path.join(tmp, "ours-b")
        for folder, device, extra in ((a, "a", ["--register"]), (b, "b", [])):
            subprocess.run([client, "init", folder, "--server", url, "--account", "bench",
                            "--device", device] + extra, env=env, check=True, timeout=60,
                           stdout=subprocess.DEVNULL)
        logs = []
        for folder in (a, b):
            log = open(os.path.join(tmp, os.path.basename(folder) + ".log"), "w")
            logs.append(log)
            procs.append(subprocess.Popen([client, "watch", folder, "--interval", "1"], env=env,
                                          stdout=log, stderr=subprocess.STDOUT))
        wait_for(lambda: all("watching" in read_text(l.name) for l in logs), 30,
                 "our watchers")
        return time_cases(dataset, a, b, "kelvra-sync")
    finally:
        for p in reversed(procs):
            stop(p)


# ---- Syncthing ----------------------------------------------------------

def set_options(options, values):
    for name, value in values.items():
        element = options.find(name)
        if element is None:
            element = ET.SubElement(options, name)
        element.text = str(value)


def syncthing_config(home, me, peer, folder, listen, peer_listen, gui, api_key):
    """Rewrites the generated config: loopback only, nothing that reaches
    beyond this machine, the peer at a static address, the shared folder."""
    path = os.path.join(home, "config.xml")
    tree = ET.parse(path)
    root = tree.getroot()
    set_options(root.find("options"), {
        "listenAddress": f"tcp://127.0.0.1:{listen}",
        "globalAnnounceEnabled": "false",
        "localAnnounceEnabled": "false",
        "relaysEnabled": "false",
        "natEnabled": "false",
        "stunKeepaliveStartS": 0,
        "stunKeepaliveMinS": 0,
        "urAccepted": -1,
        "urSeen": 3,
        "autoUpgradeIntervalH": 0,
        "crashReportingEnabled": "false",
        "announceLANAddresses": "false",
        "startBrowser": "false",
        "restartOnWakeup": "false",
        "setLowPriority": "false",
    })
    for stun in root.find("options").findall("stunServer"):
        root.find("options").remove(stun)
    for announce in root.find("options").findall("globalAnnounceServer"):
        root.find("options").remove(announce)
    gui_element = root.find("gui")
    gui_element.find("address").text = f"127.0.0.1:{gui}"
    gui_element.find("apikey").text = api_key
    template = root.find("defaults").find("device")
    own = root.find("device")
    own.find("address").text = f"tcp://127.0.0.1:{listen}"
    other = ET.fromstring(ET.tostring(template))
    other.set("id", peer)
    other.set("name", "peer")
    other.find("address").text = f"tcp://127.0.0.1:{peer_listen}"
    root.insert(list(root).index(own) + 1, other)
    shared = ET.fromstring(ET.tostring(root.find("defaults").find("folder")))
    shared.set("id", "bench")
    shared.set("label", "bench")
    shared.set("path", folder)
    shared.set("fsWatcherEnabled", "true")
    shared.set("fsWatcherDelayS", "1")
    shared.set("rescanIntervalS", "3600")
    for device in shared.findall("device"):
        shared.remove(device)
    for device_id in (me, peer):
        device = ET.SubElement(shared, "device", {"id": device_id, "introducedBy": ""})
        ET.SubElement(device, "encryptionPassword")
    root.insert(0, shared)
    tree.write(path)


def rest(gui, api_key, target):
    req = urllib.request.Request(f"http://127.0.0.1:{gui}{target}",
                                 headers={"X-API-Key": api_key})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def syncthing_version():
    out = subprocess.run(["syncthing", "--version"], capture_output=True, text=True, timeout=30)
    return out.stdout.split()[1] if out.returncode == 0 else "?"


def run_syncthing(dataset, tmp):
    env = dict(os.environ, HOME=os.path.join(tmp, "home"), STNODEFAULTFOLDER="1",
               STNOUPGRADE="1", STNORESTART="1")
    os.makedirs(env["HOME"], exist_ok=True)
    sides = []
    for name in ("st-a", "st-b"):
        home = os.path.join(tmp, name + "-home")
        out = subprocess.run(["syncthing", "generate", "--home", home, "--no-default-folder",
                              "--skip-port-probing"], env=env, capture_output=True, text=True,
                             timeout=60, check=True)
        device = next(line.split("Device ID:")[1].strip()
                      for line in (out.stdout + out.stderr).splitlines() if "Device ID:" in line)
        folder = os.path.join(tmp, name)
        os.makedirs(os.path.join(folder, ".stfolder"), exist_ok=True)
        sides.append({"home": home, "id": device, "folder": folder, "listen": free_port(),
                      "gui": free_port(), "key": "bench-" + name})
    for me, peer in ((sides[0], sides[1]), (sides[1], sides[0])):
        syncthing_config(me["home"], me["id"], peer["id"], me["folder"], me["listen"],
                         peer["listen"], me["gui"], me["key"])
    procs = []
    try:
        for side in sides:
            log = open(side["home"] + ".log", "w")
            procs.append(subprocess.Popen(["syncthing", "serve", "--home", side["home"],
                                           "--no-browser", "--no-restart", "--no-upgrade"],
                                          env=env, stdout=log, stderr=subprocess.STDOUT))
        for side in sides:
            wait_for(lambda: port_open(side["gui"]), 60, "Syncthing's REST port")

        def connected():
            for me, peer in ((sides[0], sides[1]), (sides[1], sides[0])):
                conns = rest(me["gui"], me["key"], "/rest/system/connections")["connections"]
                if not conns.get(peer["id"], {}).get("connected"):
                    return False
                state = rest(me["gui"], me["key"], "/rest/db/status?folder=bench")["state"]
                if state != "idle":
                    return False
            return True

        wait_for(connected, 120, "the Syncthing instances to connect")
        return time_cases(dataset, sides[0]["folder"], sides[1]["folder"], "Syncthing")
    finally:
        for p in reversed(procs):
            stop(p)


# ---- the table ----------------------------------------------------------

def cell(values, unit="s", digits=1):
    med = statistics.median(values)
    return f"{med:.{digits}f} {unit} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def rows(build, rounds=None):
    """Runs the benchmark; returns rows for bench/run.py's table."""
    rounds = rounds or int(os.environ.get("BENCH_ROUNDS", "3"))
    build = os.path.abspath(build)
    if shutil.which("syncthing") is None:
        raise RuntimeError("syncthing is not installed (make bench installs Debian's)")
    work = tempfile.mkdtemp(prefix="kelvra-vs-syncthing-")
    ours = {c: [] for c in "abc"}
    peer = {c: [] for c in "abc"}
    floor = {c: [] for c in "abc"}
    try:
        print("preparing the data...", file=sys.stderr)
        dataset = Dataset(os.path.join(work, "source"))
        for r in range(rounds):
            order = [("ours", ours), ("syncthing", peer)]
            if r % 2:
                order.reverse()
            for name, into in order:
                tmp = os.path.join(work, f"round{r}-{name}")
                os.makedirs(tmp)
                if name == "ours":
                    times, floors = run_ours(build, dataset, tmp)
                else:
                    times, floors = run_syncthing(dataset, tmp)
                shutil.rmtree(tmp, ignore_errors=True)
                for c in "abc":
                    into[c].append(times[c])
                    floor[c].append(floors[c])
        peer_name = f"Syncthing {syncthing_version()}, 2 instances"
        what = {
            "a": f"{SMALL_FILES:,} files of 1–64 KiB written on A: complete on B",
            "b": "then 1 GiB in files of 1–64 MiB written on A: complete on B",
            "c": f"then 1 % of those bytes rewritten ({dataset.changed_files} files, 1 MiB "
                 "each): complete on B",
        }
        table = []
        for c in "abc":
            table.append(("9", what[c], peer_name, cell(ours[c]), cell(peer[c]),
                          statistics.median(ours[c]) / statistics.median(peer[c]), "< 1.0"))
            table.append(("9", "… the floor: the copy into A (cp -r, page cache)", "cp -r", "—",
                          cell(floor[c], digits=2), None, ""))
        return table
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    table = rows(sys.argv[1])
    print("| # | measurement | peer | ours: median (min–max) | peer: median (min–max) | "
          "ours/peer | goal |")
    print("|---|---|---|---|---|---|---|")
    for n, what, peer_name, a, b, ratio, goal in table:
        print(f"| {n} | {what} | {peer_name} | {a} | {b} | "
              f"{'' if ratio is None else f'{ratio:.2f}'} | {goal} |")


if __name__ == "__main__":
    main()
