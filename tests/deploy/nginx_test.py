#!/usr/bin/env python3
"""The server behind Debian's nginx over HTTPS, as docs/deploy.md sets it up.

Each test starts a real kelvra-sync-server on a free loopback port and a real
nginx in front of it, on another free loopback port, with a self-signed
certificate made by openssl for the test. nginx runs the published site,
packaging/nginx/kelvra-sync.conf, with only its ports and certificate paths
replaced (render_site), inside a main configuration of the test's own whose
every path is in the test's temporary directory: the system's nginx service
and its files are never touched. curl is the client, verifying the
certificate with --cacert.

Run by ctest (tests/CMakeLists.txt) with the programs under test in
KELVRA_SERVER and KELVRA_ADMIN and the checkout in KELVRA_SOURCE_DIR; the
argument names the test case, as unittest takes it.
"""

import concurrent.futures
import ctypes
import hashlib
import itertools
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("KELVRA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.environ.get("KELVRA_SERVER", "")
ADMIN = os.environ.get("KELVRA_ADMIN", "")
NGINX = os.environ.get("KELVRA_NGINX", "/usr/sbin/nginx")
SITE = os.path.join(SOURCE_DIR, "packaging", "nginx", "kelvra-sync.conf")

CHUNK_BYTES = 8 * 1024 * 1024  # the largest chunk the server takes
# A ceiling on every wait; the server's own login delays stay below 10 s.
WAIT_SECONDS = 60


def free_port():
    """A loopback port in 20000..32767 (outside the kernel's ephemeral range,
    like the C++ harness) that could be bound just now."""
    for _ in range(500):
        port = random.randint(20000, 32767)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def end_with_parent():
    """In the child before exec: killed when the test process dies, whatever
    kills it (a ctest time-out included), so nothing outlives the test."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def render_site(text, *, https_port, http_port, server_port, cert_dir):
    """The published site with the test's ports and certificate: nothing but
    these exact strings changes, and each must be there as often as expected,
    so the test can never drift from the published file unnoticed."""
    replacements = [
        ("    listen [::]:80;\n", "", 1),
        ("    listen [::]:443 ssl;\n", "", 1),
        ("listen 80;", f"listen 127.0.0.1:{http_port};", 1),
        ("listen 443 ssl;", f"listen 127.0.0.1:{https_port} ssl;", 1),
        ("/etc/letsencrypt/live/sync.example.org/", cert_dir + "/", 2),
        ("proxy_pass http://127.0.0.1:18260;", f"proxy_pass http://127.0.0.1:{server_port};", 1),
    ]
    for old, new, count in replacements:
        found = text.count(old)
        if found != count:
            raise AssertionError(
                f"{SITE} holds {old!r} {found} times, the test expects {count}: "
                "change render_site together with the published config")
        text = text.replace(old, new)
    listens = re.findall(r"^\s*listen\s+(\S+)", text, re.M)
    if not listens or not all(a.startswith("127.0.0.1:") for a in listens):
        raise AssertionError(f"the rendered site would listen beyond loopback: {listens}")
    return text


MAIN_CONFIG = """\
# The test's nginx: a single process in the foreground, so the test owns
# exactly one process and stops it by its id; every file in {d}.
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{
    worker_connections 256;
}}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    include {d}/site.conf;
}}
"""


class NginxFrontTest(unittest.TestCase):
    """A server behind nginx; start() brings both up, cleanups stop both."""

    def setUp(self):
        self.assertTrue(SERVER and os.access(SERVER, os.X_OK), f"KELVRA_SERVER={SERVER!r}")
        self.assertTrue(os.access(NGINX, os.X_OK), f"no nginx at {NGINX}")
        self.dir = tempfile.mkdtemp(prefix="kelvra-nginx-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.data_dir = os.path.join(self.dir, "data")
        self.replies = itertools.count()  # names the reply files; safe across threads
        self.make_certificate()

    # --- processes -----------------------------------------------------

    def spawn(self, argv, log_name):
        log = open(os.path.join(self.dir, log_name), "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   preexec_fn=end_with_parent)
        self.addCleanup(self.stop, process)
        return process

    def stop(self, process):
        """SIGTERM, then SIGKILL if it does not end in time. Returns the exit
        code of an orderly end, None when it had to be killed."""
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                return process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                return None
        return process.returncode

    def wait_until_accepting(self, process, port, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if accepts(port):
                return
            if process.poll() is not None:
                self.fail(f"{what} exited with {process.returncode}:\n{self.logs()}")
            time.sleep(0.05)
        self.fail(f"{what} never accepted on {port}:\n{self.logs()}")

    def logs(self):
        text = ""
        for name in ("server.log", "nginx.out", "error.log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f"--- {name}\n{f.read()[-4000:]}\n"
        return text

    def make_certificate(self):
        self.cert_dir = os.path.join(self.dir, "tls")
        os.mkdir(self.cert_dir)
        self.cert = os.path.join(self.cert_dir, "fullchain.pem")
        key = os.path.join(self.cert_dir, "privkey.pem")
        result = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"],
            capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)

    def start(self, *server_options):
        """The server with `server_options` (after DATADIR and PORT, as a
        systemd drop-in would give them), then nginx in front of it."""
        self.server_port = free_port()
        self.server = self.spawn([SERVER, self.data_dir, str(self.server_port), *server_options],
                                 "server.log")
        self.wait_until_accepting(self.server, self.server_port, "the server")

        self.https_port, self.http_port = free_port(), free_port()
        with open(SITE) as f:
            site = render_site(f.read(), https_port=self.https_port, http_port=self.http_port,
                               server_port=self.server_port, cert_dir=self.cert_dir)
        with open(os.path.join(self.dir, "site.conf"), "w") as f:
            f.write(site)
        main = os.path.join(self.dir, "nginx.conf")
        with open(main, "w") as f:
            f.write(MAIN_CONFIG.format(d=self.dir))
        self.nginx = self.spawn([NGINX, "-p", self.dir, "-c", main, "-e",
                                 os.path.join(self.dir, "error.log")], "nginx.out")
        self.wait_until_accepting(self.nginx, self.https_port, "nginx")

    # --- the client ----------------------------------------------------

    def curl(self, method, target, *, json_body=None, upload=None, token=None, interface=None,
             headers=(), url=None):
        """One request through nginx over HTTPS: (status, body bytes, headers text)."""
        n = next(self.replies)
        out = os.path.join(self.dir, f"reply-{n}")
        head = os.path.join(self.dir, f"head-{n}")
        argv = ["curl", "-sS", "--cacert", self.cert, "--max-time", str(WAIT_SECONDS),
                "-X", method, "-o", out, "-D", head, "-w", "%{http_code}"]
        if interface:
            argv += ["--interface", interface]
        if token:
            argv += ["-H", f"x-auth-token: {token}"]
        for h in headers:
            argv += ["-H", h]
        stdin = None
        if json_body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
            stdin = json.dumps(json_body).encode()
        if upload is not None:
            argv += ["--data-binary", "@" + upload]
        argv.append(url or f"https://127.0.0.1:{self.https_port}{target}")
        result = subprocess.run(argv, input=stdin, capture_output=True, timeout=WAIT_SECONDS + 10)
        self.assertEqual(result.returncode, 0, f"curl {target}: {result.stderr.decode()}")
        with open(out, "rb") as f:
            body = f.read()
        with open(head, "rb") as f:
            head_text = f.read().decode("latin-1")
        os.remove(out)
        os.remove(head)
        return int(result.stdout), body, head_text

    def call_json(self, method, target, **kwargs):
        status, body, _ = self.curl(method, target, **kwargs)
        self.assertEqual(status, 200, body[:500])
        return json.loads(body)

    def login(self, account, password, device, interface=None, headers=()):
        return self.call_json("POST", "/api/login.php", interface=interface, headers=headers,
                              json_body={"account": account, "password": password,
                                         "device": device, "env": "linux"})

    def add_account(self, account, password):
        """kelvra-admin add-account, as deploy.md creates accounts while
        registration is closed."""
        self.assertTrue(ADMIN and os.access(ADMIN, os.X_OK), f"KELVRA_ADMIN={ADMIN!r}")
        result = subprocess.run([ADMIN, self.data_dir, "add-account", account],
                                input=password + "\n", capture_output=True, text=True,
                                timeout=WAIT_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)

    def assert_orderly_stop(self):
        self.assertEqual(self.stop(self.nginx), 0, self.logs())
        self.assertEqual(self.stop(self.server), 0, self.logs())

    # --- the cases -----------------------------------------------------

    def test_https_file_trip(self):
        """A file's whole trip through nginx over HTTPS, with an 8 MiB chunk:
        upload streamed (request buffering off), body limit above nginx's
        default, the operator's views kept off the public side."""
        self.start("--listen", "127.0.0.1")
        reply = self.call_json("POST", "/api/register.php",
                               json_body={"account": "alice", "password": "correct-horse",
                                          "device": "laptop", "env": "linux"})
        self.assertTrue(reply["ok"], reply)
        laptop = reply["token"]

        content = os.urandom(CHUNK_BYTES)
        digest = hashlib.sha256(content).hexdigest()
        source = os.path.join(self.dir, "photo.raw")
        with open(source, "wb") as f:
            f.write(content)
        change = {"path": "photos/photo.raw", "size": len(content), "mtime": 1700000000,
                  "sha256": digest, "chunks": [{"sha256": digest, "size": len(content)}]}
        reply = self.call_json("POST", "/api/push.php", token=laptop,
                               json_body={"device": "laptop", "changes": [change]})
        self.assertEqual((reply["ok"], reply["accepted"], reply["needChunks"]), (True, 1, [digest]),
                         reply)

        reply = self.call_json("PUT", f"/api/chunk.php?sha256={digest}&size={len(content)}",
                               token=laptop, upload=source)
        self.assertEqual(reply, {"ok": True})

        reply = self.login("alice", "correct-horse", "phone")
        self.assertTrue(reply["ok"], reply)
        phone = reply["token"]
        self.assertIn("laptop", [d["name"] for d in reply["devices"]])
        manifest = self.call_json("GET", "/api/manifest.php?since=0", token=phone)
        self.assertEqual([(f["path"], f["sha256"], f["size"], f["origin"]) for f in manifest["files"]],
                         [("photos/photo.raw", digest, len(content), "laptop")])
        self.assertEqual(manifest["files"][0]["chunks"], [{"sha256": digest, "size": len(content)}])

        status, body, head = self.curl("GET", f"/api/chunk.php?sha256={digest}", token=phone)
        self.assertEqual(status, 200)
        self.assertIn("application/octet-stream", head.lower())
        self.assertEqual(len(body), len(content))
        self.assertTrue(body == content, "the downloaded chunk differs from the uploaded file")

        status_doc = self.call_json("GET", "/api/status.php")
        self.assertEqual((status_doc["users"], status_doc["files"], status_doc["chunks"],
                          status_doc["chunkBytes"]), (1, 1, 1, len(content)))

        # The operator's views: refused by nginx, served on the loopback port.
        for path in ("/metrics", "/", "/status"):
            status, _, _ = self.curl("GET", path)
            self.assertEqual(status, 404, path)
        self.assertTrue(accepts(self.server_port))
        status, body, _ = self.curl("GET", "", url=f"http://127.0.0.1:{self.server_port}/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"kelvra_chunk_uploads_total", body)

        # Plain HTTP only points to HTTPS.
        status, _, head = self.curl("GET", "", url=f"http://127.0.0.1:{self.http_port}/api/status.php")
        self.assertEqual(status, 301)
        self.assertRegex(head, r"(?im)^location: https://[^/\s]+/api/status\.php")

        self.assert_orderly_stop()
        with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
            errors = f.read()
        # nginx says so (at "warn") whenever it stores a request body first.
        self.assertNotIn("client request body is buffered", errors)

    def test_throttled_login_seen_through_forwarded_for(self):
        """The server configured as deploy.md closes it (closed registration,
        nginx as the trusted proxy): 50 wrong passwords for one account from
        127.0.0.2, each claiming in its own X-Forwarded-For to come from
        127.0.0.3. nginx appends the real address, the server takes the
        right-most entry: 127.0.0.2 is throttled, even with the right
        password, and 127.0.0.3, which the guesses named, still logs in."""
        self.start("--listen", "127.0.0.1", "--closed-registration", "--trusted-proxy", "127.0.0.1")
        reply = self.call_json("POST", "/api/register.php",
                               json_body={"account": "mallory", "password": "whatever-pw",
                                          "device": "laptop"})
        self.assertEqual(reply, {"err": "invalid_input", "ok": False})
        self.add_account("bob", "bobs-right-password")

        def guess(i):
            return self.login("bob", f"wrong-guess-{i}", "laptop", interface="127.0.0.2",
                              headers=("X-Forwarded-For: 127.0.0.3",))

        # All at once: the server answers failures after a delay of its own,
        # so sending them one after another would only make the test slow.
        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            replies = list(pool.map(guess, range(50)))
        self.assertEqual([r.get("err") for r in replies], ["bad_credentials"] * 50)

        reply = self.login("bob", "bobs-right-password", "laptop", interface="127.0.0.2")
        self.assertEqual(reply, {"err": "bad_credentials", "ok": False})
        reply = self.login("bob", "bobs-right-password", "phone", interface="127.0.0.3")
        self.assertTrue(reply.get("ok"), reply)
        self.assertRegex(reply["token"], r"^[0-9a-f]{64}$")
        self.assert_orderly_stop()


class PublishedSiteTest(unittest.TestCase):
    def test_guide_shows_the_tested_site(self):
        """docs/deploy.md shows the site file as it is, after its opening
        comment: what readers copy is what the cases above run."""
        with open(SITE) as f:
            site = f.read()
        with open(os.path.join(SOURCE_DIR, "docs", "deploy.md")) as f:
            guide = f.read()
        self.assertIn("```nginx\n" + site.split("\n\n", 1)[1] + "```\n", guide)


if __name__ == "__main__":
    unittest.main(verbosity=2)
