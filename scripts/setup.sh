#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 or 13 machine and
# creates .venv on Python 3.13. Safe to run again: it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  protobuf-compiler libprotobuf-dev
  libtbb-dev libhdf5-dev libsqlite3-dev sqlite3 libsnappy-dev
  libboost-dev libboost-iostreams-dev libfmt-dev libeigen3-dev
  libceres-dev libgtest-dev liblzo2-dev
  hdf5-tools
  clang libclang-rt-dev
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

PY=""
for candidate in /usr/bin/python3.13 /root/.pyenv/versions/3.13.0/bin/python3.13; do
  if [ -x "$candidate" ]; then PY=$candidate; break; fi
done
if [ -z "$PY" ]; then
  # Debian 13 ships Python 3.13 as a system package.
  missing+=(python3.13 python3.13-dev python3.13-venv)
elif [ "$PY" = /usr/bin/python3.13 ]; then
  for p in python3.13-dev python3.13-venv; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ -n "$PY" ] || PY=/usr/bin/python3.13
fi

if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
