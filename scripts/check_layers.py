#!/usr/bin/env python3
"""Checks that the layers of the server only point down.

Reads the layers and what each may include from SRC/layers.txt, then every
#include "folder/..." of every source under SRC: a file of one layer may
include its own folder and the folders its line names, nothing else. Files
outside the platform's implementation folders may not include an operating
system's headers. Prints each violation and exits 1 when there is one.

Usage: check_layers.py [SRC]   (default: the src folder beside this script)
"""
import os
import re
import sys

OS_HEADERS = re.compile(
    r"^(unistd|fcntl|dirent|poll|signal|malloc|pthread|windows|winsock2|ws2tcpip|shellapi|"
    r"bcrypt|io|direct|process|sys/.*|arpa/.*|netinet/.*)\.h$")
PLATFORM_IMPLEMENTATIONS = ("platform/posix/", "platform/windows/")


def read_layers(src):
    layers = {}
    with open(os.path.join(src, "layers.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, uses = line.partition(":")
            layers[name.strip()] = set(uses.split())
    return layers


def violations(src):
    layers = read_layers(src)
    found = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            layer = relative.split("/", 1)[0]
            if layer not in layers:
                if "/" in relative:
                    found.append(f"{relative}: folder '{layer}' is not in layers.txt")
                continue
            allowed = layers[layer] | {layer}
            implementation = relative.startswith(PLATFORM_IMPLEMENTATIONS)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    quoted = re.match(r'\s*#\s*include\s+"([^"/]+)/', line)
                    if quoted and quoted.group(1) not in allowed:
                        found.append(f"{relative}:{number}: layer '{layer}' may not include "
                                     f"'{quoted.group(1)}/'")
                    system = re.match(r"\s*#\s*include\s+<([^>]+)>", line)
                    if system and not implementation and OS_HEADERS.match(system.group(1)):
                        found.append(f"{relative}:{number}: <{system.group(1)}> is an operating "
                                     "system header; only src/platform/<os>/ includes those")
    return found


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = violations(src)
    for v in found:
        print(v)
    if found:
        print(f"{len(found)} include(s) against the layers of {os.path.join(src, 'layers.txt')}")
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
