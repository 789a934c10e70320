#!/usr/bin/env bash
# Runs one of the web page's test files with Node, or fails with a line that
# says what is missing.
#   node.sh TEST.js [ARGS...]
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null || { echo "FAIL node not found: Node.js 18 or newer (scripts/setup.sh installs Debian's nodejs)"; exit 1; }
[ -d "$here/../node_modules/ws" ] || { echo "FAIL the web page's npm packages are not installed (scripts/setup.sh runs npm ci in web/)"; exit 1; }
exec node "$@"
