#!/usr/bin/env bash
# Makes sqlite3.c and sqlite3.h for the Windows build from Debian's own
# sqlite3 source package (the version and the security patches Debian
# ships), into OUT_DIR. apt runs with a private configuration inside OUT_DIR
# (a deb-src list of bookworm, its updates and security, on the machine's own
# mirror), so the machine's apt state is never touched. Needs dpkg-dev (to
# unpack) and tcl (to make the amalgamation). Does nothing when OUT_DIR
# already holds the amalgamation.
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)
[ -f "$out/sqlite3.c" ] && [ -f "$out/sqlite3.h" ] && exit 0

mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
security=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | sed -n 2p)
mirror=${mirror:-http://deb.debian.org/debian}
security=${security:-http://deb.debian.org/debian-security}

apt_dir="$out/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/source"
cat > "$apt_dir/sources.list" <<LIST
deb-src $mirror bookworm main
deb-src $mirror bookworm-updates main
deb-src $security bookworm-security main
LIST
apt=(apt-get -q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
     -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
     -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
"${apt[@]}" update
(cd "$apt_dir/source" && "${apt[@]}" source sqlite3)

tree=$(find "$apt_dir/source" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
build="$apt_dir/build"
mkdir -p "$build"
(cd "$build" && "$tree/configure" --quiet > configure.log && make -s sqlite3.c > make.log)
cp "$build/sqlite3.c" "$build/sqlite3.h" "$out/"
echo "sqlite amalgamation from $(basename "$tree") in $out"
