#!/usr/bin/env python3
"""A wrong-direction include is caught, by the include check and by the build.

check: copies src/ to a scratch directory, adds a file to the database
layer that includes the transport, and expects scripts/check_layers.py to
name it and fail.
build BUILD_DIR: builds the probe target (tests/layers/db_includes_http.cc,
the same include) and expects the compiler to fail for want of the header.
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def check():
    with tempfile.TemporaryDirectory() as scratch:
        src = os.path.join(scratch, "src")
        shutil.copytree(os.path.join(ROOT, "src"), src)
        with open(os.path.join(src, "db", "scratch.cc"), "w") as f:
            f.write('#include "db/relay_db.h"\n#include "http/limits.h"\n')
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check_layers.py"), src],
                              capture_output=True, text=True)
        print(done.stdout)
        expected = "db/scratch.cc:2: layer 'db' may not include 'http/'"
        return done.returncode == 1 and expected in done.stdout


def build(build_dir):
    done = subprocess.run(["cmake", "--build", build_dir, "--target", "layer_probe"],
                          capture_output=True, text=True)
    output = done.stdout + done.stderr
    print(output[-3000:])
    return done.returncode != 0 and "http/limits.h" in output and "No such file" in output


if __name__ == "__main__":
    ok = check() if sys.argv[1] == "check" else build(sys.argv[2])
    sys.exit(0 if ok else 1)
