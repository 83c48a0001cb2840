#!/usr/bin/env bash
# Placeholder until the test servers land: writes an empty environment file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/.test-servers"
case "${1:-}" in
  start) : > "$root/.test-servers/env" ;;
  stop) ;;
esac
