#!/usr/bin/env bash
# Builds the project and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default > /dev/null
cmake --build --preset default
if [ -x build/default/keyglow_tool/keyglow ]; then
    exec build/default/keyglow_tool/keyglow demo "$@"
fi
exec build/default/examples/flow_example
