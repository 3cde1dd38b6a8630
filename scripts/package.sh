#!/usr/bin/env bash
# Builds the Debian package: an optimised (Release) build of uaferry, uaferry-sim and uaferry-browse in
# build-package/, then `cpack -G DEB`. Prints the path of the .deb on standard output
# (progress goes to standard error).
#
#   scripts/package.sh              -> build-package/uaferry_VERSION_amd64.deb
#   scripts/package.sh DIR          same, with DIR as the build folder
#
# Install it with `sudo apt-get install ./uaferry_VERSION_amd64.deb`, so that apt brings
# the dependencies (open62541 1.4 from trixie on Debian 12, see scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2

dir=${1:-build-package}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DUAFERRY_TESTS=OFF -DUAFERRY_BENCH=OFF >&2
cmake --build "$dir" -j "$jobs" --target uaferry uaferry-sim uaferry-browse >&2
# Nothing of an earlier run: the path printed below is the package just built.
rm -f "$dir"/uaferry_*.deb
(cd "$dir" && cpack -G DEB >&2)
deb=$(ls "$dir"/uaferry_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
