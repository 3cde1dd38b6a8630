#!/usr/bin/env bash
# The Debian package, end to end, in a fresh Debian 12 root:
#   cpack builds the package from the build folder; debootstrap makes a minimal bookworm
#   root from this machine's own Debian mirror, with trixie added at a low pin as
#   scripts/setup.sh does; apt installs the package there, dependencies from the archive.
#   Then: files in place, /etc/uaferry.json a conffile, the system user and the folders
#   with their owners, `uaferry -V`, `uaferry -t` as the service user; a second install
#   keeps an edited configuration; remove + purge leave the root as it was before.
#
#   package_test.sh BUILD_DIR SOURCE_DIR
#
# Needs root (debootstrap, chroot) and the Debian mirror; exits 77 (skipped) when not root.
# Takes 3 to 5 minutes on two cores, most of it debootstrap. The root lives in a temporary
# folder that is unmounted and removed at the end, also on failure.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
skip=77

if [ "$(id -u)" -ne 0 ]; then
  echo "package: needs root for debootstrap and chroot; skipped"
  exit "$skip"
fi
for tool in debootstrap cpack dpkg-deb unshare; do
  command -v "$tool" >/dev/null || { echo "package: $tool missing (scripts/setup.sh installs it)"; exit 1; }
done

# Not /tmp: that may be a tmpfs mounted nodev, where the root's /dev/null would not work.
work=$(mktemp -d /var/tmp/uaferry-package.XXXXXX)
root=$work/root
log=$work/log

# Unmounts whatever is still mounted inside the root (deepest first), then removes the
# folder without ever crossing into a mounted file system.
cleanup() {
  local rc=$? m
  if [ -d "$root" ]; then
    awk -v r="$root" '$5 == r || index($5, r "/") == 1 {print $5}' /proc/self/mountinfo | sort -r |
      while read -r m; do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  fi
  if awk -v r="$root" '$5 == r || index($5, r "/") == 1 {f=1} END {exit !f}' /proc/self/mountinfo; then
    echo "package: something is still mounted under $root; left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "package: $*"; exit 1; }
# Runs a step with its output in the log, shown only when the step fails.
quiet() { "$@" </dev/null >"$log" 2>&1 || { cat "$log"; fail "step failed: $*"; }; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
# Runs the installed service binary in the root as user UID and group GID, in a network
# namespace of its own with no interface up, for at most 20 s: the example configuration
# names a PLC address, and a binary that took an option for something else would start
# the service.
run_service() {
  local uid=$1 gid=$2
  shift 2
  unshare --net chroot "$root" env -i PATH=/usr/bin:/bin LC_ALL=C \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups timeout -k 5 20 /usr/bin/uaferry "$@" </dev/null
}

start=$SECONDS

# --- the package ----------------------------------------------------------------------
version=$(sed -n 's/^project(uaferry VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "no version in the project() line"
quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg"
deb=$work/pkg/uaferry_${version}_amd64.deb
[ -f "$deb" ] || fail "cpack did not make $(basename "$deb"): $(ls "$work/pkg")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libopen62541-1.4 libmosquitto1 libspdlog1.10-fmt9 libfmt9 libstdc++6 libc6 passwd; do
  [[ ",$depends," =~ [,\ ]"$lib"[\ ,] ]] || fail "package does not depend on $lib: $depends"
done
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes; depends: $depends"

# --- a fresh Debian 12 root from this machine's mirror, trixie at a low pin -----------
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || fail "cannot find the Debian archive address in this machine's apt sources"

quiet debootstrap --variant=minbase bookworm "$root" "$mirror"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "Types: deb"
  echo "URIs: $mirror"
  echo "Suites: trixie"
  echo "Components: main"
  [ -f "$root$keyring" ] && echo "Signed-By: $keyring"
} >"$root/etc/apt/sources.list.d/uaferry-trixie.sources"
printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' >"$root/etc/apt/preferences.d/uaferry-trixie"
quiet in_root apt-get update -qq

# The package's dependencies go in first, so that the root before the package and after
# its purge can be compared file by file: they stay, the package must leave nothing.
dep_names=$(echo "$depends" | sed -e 's/([^)]*)//g' -e 's/|[^,]*//g' -e 's/,/ /g')
# shellcheck disable=SC2086
quiet in_root apt-get install -y -qq --no-install-recommends $dep_names
echo "package: root ready after $((SECONDS - start)) s"

# Everything but apt's and dpkg's own caches, logs and bookkeeping, and the backups the
# account tools keep of the files they edit (passwd-, group-, shadow-, ...).
snapshot() {
  (cd "$root" && find . \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
        -o -path ./var/cache/apt -o -path ./var/cache/debconf -o -path ./var/cache/ldconfig \
        -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log/apt \
        -o -path ./var/log/dpkg.log -o -path ./var/log/alternatives.log \
        -o -path ./etc/passwd- -o -path ./etc/group- -o -path ./etc/shadow- -o -path ./etc/gshadow- \
        -o -path ./etc/subuid- -o -path ./etc/subgid- \) -prune -o -printf '%y %m %U:%G %p\n' | sort)
  echo "users: $(cut -d: -f1 "$root/etc/passwd" | sort | tr '\n' ' ')"
  echo "groups: $(cut -d: -f1 "$root/etc/group" | sort | tr '\n' ' ')"
}
snapshot >"$work/before"

# --- install ---------------------------------------------------------------------------
cp "$deb" "$root/tmp/"
quiet in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")"

listed=$(in_root dpkg -L uaferry)
for f in /usr/bin/uaferry /usr/bin/uaferry-sim /usr/bin/uaferry-browse /lib/systemd/system/uaferry.service \
         /usr/share/uaferry/uaferry.example.json /usr/share/doc/uaferry/README.md \
         /usr/share/doc/uaferry/docs/configuration.md /etc/uaferry.json; do
  grep -qx "$f" <<<"$listed" || fail "package does not hold $f"
  [ -f "$root$f" ] || fail "$f missing after install"
done
# shellcheck disable=SC2016
conffiles=$(in_root dpkg-query -W -f='${Conffiles}\n' uaferry)
grep -q '^ /etc/uaferry.json ' <<<"$conffiles" || fail "/etc/uaferry.json is not a conffile: $conffiles"
cmp -s "$root/etc/uaferry.json" "$root/usr/share/uaferry/uaferry.example.json" \
  || fail "/etc/uaferry.json is not the example configuration"
unit=$root/lib/systemd/system/uaferry.service
for line in 'ExecStart=/usr/bin/uaferry -c /etc/uaferry.json -l /var/log/velmora/uaferry.log' \
            'User=uaferry' 'Group=uaferry' 'Restart=always'; do
  grep -qx "$line" "$unit" || fail "unit lacks '$line'"
done

# The account: a system user and group, no home folder, no login shell.
pw=$(in_root getent passwd uaferry) || fail "no user uaferry"
IFS=: read -r _ _ uid gid _ home shell <<<"$pw"
[ "$(in_root getent group uaferry | cut -d: -f3)" = "$gid" ] || fail "uaferry's primary group is not uaferry"
[ "$uid" -lt 1000 ] || fail "uaferry is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "uaferry has the login shell $shell"
[ ! -e "$root$home" ] || fail "uaferry has a home folder $home"

# Owners and modes: path, then "owner:group mode".
check_modes() {
  local path want got
  while read -r path want; do
    got=$(in_root stat -c '%U:%G %a' "$path") || fail "$path missing"
    [ "$got" = "$want" ] || fail "$path is $got, expected $want"
  done <<'EOF'
/var/log/velmora uaferry:uaferry 750
/var/lib/uaferry uaferry:uaferry 700
/var/lib/uaferry/pki uaferry:uaferry 700
/etc/uaferry.json root:uaferry 640
EOF
}
check_modes

for bin in uaferry uaferry-sim uaferry-browse; do
  missing=$(in_root ldd "/usr/bin/$bin" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$bin lacks libraries: $missing"
done
out=$(run_service "$uid" "$gid" -V 2>&1) || fail "uaferry -V failed: $out"
[[ "$(head -n1 <<<"$out")" == "uaferry "*"$version"* ]] || fail "uaferry -V printed: $out"
# The check mode as the service's own user: it must be able to read the configuration.
out=$(run_service "$uid" "$gid" -t -c /etc/uaferry.json 2>&1) \
  || fail "uaferry -t -c /etc/uaferry.json failed as user uaferry: $out"
echo "package: installed; files, conffile, account, modes, -V and -t checked"

# --- the same package again keeps the operator's configuration -----------------------
sed -i 's/"url": "127.0.0.1"/"url": "broker.site.test"/' "$root/etc/uaferry.json"
grep -q broker.site.test "$root/etc/uaferry.json" || fail "could not edit /etc/uaferry.json"
quiet in_root apt-get install -y -qq --reinstall "/tmp/$(basename "$deb")"
grep -q broker.site.test "$root/etc/uaferry.json" || fail "reinstall overwrote the edited /etc/uaferry.json"
[ "$(in_root id -u uaferry)" = "$uid" ] || fail "reinstall changed the uid of uaferry"
check_modes
echo "package: reinstall kept the edited configuration"

# --- remove keeps configuration and account, purge leaves nothing ---------------------
quiet in_root apt-get remove -y -qq uaferry
[ ! -e "$root/usr/bin/uaferry" ] || fail "remove left /usr/bin/uaferry"
grep -q broker.site.test "$root/etc/uaferry.json" || fail "remove took the configuration"
in_root getent passwd uaferry >/dev/null || fail "remove took the user (only purge should)"
quiet in_root dpkg --purge uaferry
rm -f "$root/tmp/$(basename "$deb")"
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff"
  fail "remove + purge did not give back the root as it was"
fi
echo "package: remove + purge left nothing behind"
echo "package: ok in $((SECONDS - start)) s"
