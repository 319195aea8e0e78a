#!/usr/bin/env bash
# Builds the project and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default > /dev/null
cmake --build --preset default
exec build/default/keyglow_cli/keyglow demo "$@"
