#!/usr/bin/env bash
# `cmake --install` into a staging folder: binary, unit and example configuration land,
# and an existing /etc/uaferry.json is never overwritten by a second install.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /usr/local >/dev/null
for f in usr/local/bin/uaferry usr/local/bin/uaferry-sim usr/local/lib/systemd/system/uaferry.service \
         usr/local/share/uaferry/uaferry.example.json etc/uaferry.json; do
  [ -e "$stage/$f" ] || { echo "missing after install: $f"; exit 1; }
done
grep -q '^ExecStart=/usr/local/bin/uaferry -c /etc/uaferry.json' "$stage/usr/local/lib/systemd/system/uaferry.service" \
  || { echo "unit does not start the installed binary"; exit 1; }
grep -q '^Restart=always' "$stage/usr/local/lib/systemd/system/uaferry.service" || { echo "unit does not restart always"; exit 1; }
cmp -s "$stage/etc/uaferry.json" "$stage/usr/local/share/uaferry/uaferry.example.json" \
  || { echo "first install did not copy the example configuration"; exit 1; }

echo '{"operator": "own configuration"}' > "$stage/etc/uaferry.json"
DESTDIR="$stage" cmake --install "$build" --prefix /usr/local >/dev/null
grep -q 'own configuration' "$stage/etc/uaferry.json" || { echo "second install overwrote /etc/uaferry.json"; exit 1; }
echo "install: ok"
