#!/usr/bin/env bash
# Installs everything uaferry needs to build, test, benchmark and run its demo on
# Debian 12. Safe to run again: when everything is present it only checks and exits.
#
# open62541 1.4 is not packaged for Debian 12; it is taken from the next Debian release
# (trixie) with a low apt pin, so that nothing else is ever upgraded from there.
set -euo pipefail

DEB_PKGS=(
  build-essential cmake ninja-build pkg-config git python3 ccache lld
  libmosquitto-dev mosquitto mosquitto-clients
  libspdlog-dev libfmt-dev nlohmann-json3-dev libssl-dev openssl
  libsqlite3-dev sqlite3
  rabbitmq-server
  libgtest-dev libgmock-dev
  dpkg-dev debootstrap
  clang libfuzzer-14-dev libclang-rt-14-dev llvm-14
  prometheus-cpp-dev libcivetweb-dev libsystemd-dev prometheus curl
  libprotobuf-dev protobuf-compiler linux-perf
)
UA_PKGS=(libopen62541-1.4-dev libopen62541-1.4-tools)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing() {
  local out=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      out+=("$p")
    fi
  done
  echo "${out[@]:-}"
}

# The independent peers some tests run with node (tests/peers/package.json, every version
# pinned, the whole tree fixed by its lock file): installed into the checkout, so a fresh
# clone gets its own; npm's cache keeps a second install off the network.
peers() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/peers"
  if ! command -v npm >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "setup: test peers installed (tests/peers)"
  fi
}

need_deb=$(missing "${DEB_PKGS[@]}")
need_ua=$(missing "${UA_PKGS[@]}")
if [ -z "$need_deb" ] && [ -z "$need_ua" ]; then
  peers
  echo "setup: all dependencies present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() { if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi; }

if [ -n "$need_ua" ]; then
  src=/etc/apt/sources.list.d/uaferry-trixie.sources
  pin=/etc/apt/preferences.d/uaferry-trixie
  if [ ! -f "$src" ]; then
    # Reuse the mirror this machine already uses for Debian itself.
    uris=""
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      uris=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
      uris=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
    fi
    if [ -z "$uris" ]; then
      echo "setup: cannot find the Debian archive address in this machine's apt sources" >&2
      exit 1
    fi
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
      echo "Types: deb"
      echo "URIs: $uris"
      echo "Suites: trixie"
      echo "Components: main"
      [ -f "$keyring" ] && echo "Signed-By: $keyring"
    } | $SUDO tee "$src" >/dev/null
  fi
  if [ ! -f "$pin" ]; then
    printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' | $SUDO tee "$pin" >/dev/null
  fi
fi

apt_update
if [ -n "$need_deb" ]; then
  # The prometheus package (wanted for promtool only) starts a server of its own where it
  # may: a policy-rc.d that refuses every start keeps it, and any other service, down
  # during the install. One already there (as in containers) is left as it is.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    # Removed however the script ends, a failed install included.
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $need_deb
fi
if [ -n "$need_ua" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends -t trixie $need_ua
fi
if [[ " $need_deb " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
  # Only promtool is used; the server the package installs stays off.
  $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || true
fi
if [[ " $need_deb " == *" rabbitmq-server "* ]]; then
  # The tests start RabbitMQ nodes of their own; the default node that the package starts
  # where a service manager lets it is stopped and kept from starting at boot.
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now rabbitmq-server >/dev/null 2>&1 || true
  elif [ -s /run/rabbitmq/pid ] && [ -d "/proc/$(cat /run/rabbitmq/pid)" ]; then
    $SUDO /etc/init.d/rabbitmq-server stop >/dev/null 2>&1 || true
  fi
fi
peers
echo "setup: done"
