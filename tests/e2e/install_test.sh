#!/usr/bin/env bash
# `cmake --install` into a staging folder: binaries, unit, example configuration, README and docs/
# land; the unit starts the binary of the prefix in use and carries its sandbox; an
# existing /etc/uaferry.json is never overwritten by a second install; and a staged install
# never touches this machine's users or folders.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "install: $*"; exit 1; }

# What a staged install must leave alone on the machine itself.
machine_state() {
  getent passwd uaferry || echo "no user"
  getent group uaferry || echo "no group"
  for d in /var/log/velmora /var/lib/uaferry; do
    if [ -e "$d" ]; then stat -c '%n %U:%G %a' "$d"; else echo "no $d"; fi
  done
}
before=$(machine_state)

# prefix, where the unit goes, the binary it starts
while read -r prefix unitdir bindir; do
  rm -rf "${stage:?}"/*
  DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
  unit=$stage$unitdir/uaferry.service
  for f in "$bindir/uaferry" "$bindir/uaferry-sim" "$bindir/uaferry-browse" "$unitdir/uaferry.service" \
           "$prefix/share/uaferry/uaferry.example.json" "$prefix/share/doc/uaferry/README.md" \
           "$prefix/share/doc/uaferry/docs/configuration.md" "$prefix/share/uaferry/uaferry-dashboard.json" \
           "$prefix/share/uaferry/uaferry.yml" /etc/uaferry.json; do
    [ -e "$stage$f" ] || fail "missing after install with prefix $prefix: $f"
  done
  grep -qx "ExecStart=$bindir/uaferry -c /etc/uaferry.json -l /var/log/velmora/uaferry.log" "$unit" \
    || fail "unit of prefix $prefix does not start $bindir/uaferry: $(grep ExecStart "$unit")"
  grep -qx "Documentation=file://$prefix/share/doc/uaferry/README.md" "$unit" \
    || fail "unit of prefix $prefix does not point at its README"
  cmp -s "$stage/etc/uaferry.json" "$stage$prefix/share/uaferry/uaferry.example.json" \
    || fail "first install did not copy the example configuration"
  [ "$(stat -c %a "$stage/etc/uaferry.json")" = 640 ] || fail "/etc/uaferry.json is readable by everyone"
done <<'EOF'
/usr/local   /usr/local/lib/systemd/system  /usr/local/bin
/opt/uaferry /opt/uaferry/lib/systemd/system /opt/uaferry/bin
/usr         /lib/systemd/system            /usr/bin
EOF

# The unit as it stands after the last round (prefix /usr): what it keeps from before and
# its sandbox, one line each.
while read -r line; do
  grep -qx "$line" "$unit" || fail "unit lacks '$line'"
done <<'EOF'
Type=notify
WatchdogSec=30
Restart=always
RestartSec=5
KillSignal=SIGTERM
TimeoutStopSec=230
User=uaferry
Group=uaferry
UMask=0027
LogsDirectory=velmora
StateDirectory=uaferry uaferry/pki
NoNewPrivileges=yes
CapabilityBoundingSet=
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
SystemCallFilter=@system-service
MemoryDenyWriteExecute=yes
EOF
# The overall exposure systemd 252 computes for the unit stays at 1.5 or below (1.4 today):
# this also watches the sandbox lines not listed above. Dropping User=, ProtectSystem=,
# ProtectHome= or PrivateDevices= alone gives 1.6 to 1.8, the system call filter or the
# empty capability set 3.0 and more.
if command -v systemd-analyze >/dev/null; then
  systemd-analyze security --offline=true --threshold=15 "$unit" >"$stage/security" 2>&1 \
    || fail "unit exposure above 1.5: $(grep Overall "$stage/security")"
fi

# A second install keeps the operator's configuration.
echo '{"operator": "own configuration"}' > "$stage/etc/uaferry.json"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
grep -q 'own configuration' "$stage/etc/uaferry.json" || fail "second install overwrote /etc/uaferry.json"

[ "$(machine_state)" = "$before" ] || fail "a staged install changed this machine's users or folders"

# A real install (no DESTDIR, as root) creates the account and the folders as the package
# does. It runs in a mount namespace of its own with copies of /etc, /var/log and /var/lib
# laid over the real ones, so the machine keeps its users; twice, to show it is repeatable
# and keeps an edited configuration.
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  fake=$stage/real
  mkdir -p "$fake/etc" "$fake/log" "$fake/lib" "$fake/prefix"
  cp -a /etc/. "$fake/etc/"
  rm -f "$fake/etc/uaferry.json"
  # shellcheck disable=SC2016
  out=$(unshare --mount --propagation private bash -euc '
    fake=$1 build=$2
    mount --bind "$fake/etc" /etc
    mount --bind "$fake/log" /var/log
    mount --bind "$fake/lib" /var/lib
    cmake --install "$build" --prefix "$fake/prefix" >/dev/null
    echo "{\"operator\": \"own configuration\"}" > /etc/uaferry.json
    cmake --install "$build" --prefix "$fake/prefix" >/dev/null
    getent passwd uaferry | cut -d: -f6,7
    id -gn uaferry
    stat -c "%n %U:%G %a" /var/log/velmora /var/lib/uaferry /var/lib/uaferry/pki /etc/uaferry.json
    cat /etc/uaferry.json' _ "$fake" "$build" 2>&1) || fail "real install failed: $out"
  expected='/nonexistent:/usr/sbin/nologin
uaferry
/var/log/velmora uaferry:uaferry 750
/var/lib/uaferry uaferry:uaferry 700
/var/lib/uaferry/pki uaferry:uaferry 700
/etc/uaferry.json root:uaferry 640
{"operator": "own configuration"}'
  [ "$out" = "$expected" ] || fail "real install left: $out"
  [ "$(machine_state)" = "$before" ] || fail "the real install reached this machine's users or folders"
else
  echo "install: real install not checked (needs root and mount namespaces)"
fi
echo "install: ok"
