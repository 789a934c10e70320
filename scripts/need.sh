# Sourced by every script and test that runs a tool which Debian packages.
#   need TOOL PACKAGE
# A missing tool fails at once with the one line a person acts on, so that
# no check can pass, or fail obscurely, for want of its tool.  scripts/setup.sh
# installs every PACKAGE named this way.
need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    echo "FAIL: $1 is not installed: apt-get install $2 (scripts/setup.sh installs it)" >&2
    exit 1
}
