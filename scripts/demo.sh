#!/usr/bin/env bash
# Builds the keyglow tool alone (no tests) and plays the demo; arguments go to `keyglow demo`.
# Only the demo's packages are installed, and the build's output is shown only if it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
log="$(mktemp -t keyglow-build.XXXXXX)"
echo "building keyglow (build/demo)" >&2
if ! { cmake --preset demo && cmake --build --preset demo; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo.sh: the build failed (output above, kept in $log)" >&2
    exit 1
fi
rm -f "$log"
exec build/demo/keyglow_cli/keyglow demo "$@"
