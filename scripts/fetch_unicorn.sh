#!/usr/bin/env bash
# Unicorn 2.1.1, Debian 13's, for a build tree on a machine whose own Unicorn
# is older (Debian 12 has 2.0.1, whose every store takes a slow path).
# Nothing of the system changes: apt runs with a configuration of its own
# under DEST, fetches the two packages from Debian's archive (the index is
# checked against the archive's signature by the system's keyring, each
# package against the index's hash, and again against the hashes pinned
# here), and unpacks them into DEST/root.  Idempotent and silent once done.
#   fetch_unicorn.sh DEST
set -euo pipefail
dest=${1:?usage: fetch_unicorn.sh DEST}
version=2.1.1-2+b2
declare -A sha256=(
    [libunicorn2t64]=3f760a28c65a93662edbcb21fceb2e0a1c0ab0e8277564fc572e6532949e3e3f
    [libunicorn-dev]=479613e244a6023c03708951a5f0e00fc96c83a4b74b4d74c9fe7d3a9050208b
)
arch=$(dpkg --print-architecture)
if [ "$arch" != amd64 ]; then
    echo "fetch_unicorn: the pinned packages are for amd64, this machine is $arch: install Unicorn 2.1 or newer" >&2
    exit 1
fi
stamp="$dest/root/.version"
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && exit 0

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ ! -f "$keyring" ]; then
    echo "fetch_unicorn: $keyring is missing: apt-get install debian-archive-keyring" >&2
    exit 1
fi
echo "unicorn: fetching Unicorn $version (Debian 13's) into $dest"
apt_dir="$dest/apt"
rm -rf "$apt_dir" "$dest/root"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/parts" "$apt_dir/prefs" "$dest/debs" "$dest/root"
echo "deb [signed-by=$keyring] http://deb.debian.org/debian trixie main" >"$apt_dir/sources.list"
: >"$apt_dir/status"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::Etc::Preferences=$apt_dir/preferences" -o "Dir::Etc::PreferencesParts=$apt_dir/prefs"
          -o "Dir::State=$apt_dir" -o "Dir::State::status=$apt_dir/status" -o "Dir::Cache=$apt_dir"
          -o "APT::Sandbox::User=$(id -un)" -o Debug::NoLocking=1 -qq)
apt-get "${apt_opts[@]}" update
(cd "$dest/debs" && apt-get "${apt_opts[@]}" download "libunicorn2t64=$version" "libunicorn-dev=$version")
for p in "${!sha256[@]}"; do
    deb=$(ls "$dest/debs/${p}_"*.deb)
    if [ "$(sha256sum "$deb" | cut -d' ' -f1)" != "${sha256[$p]}" ]; then
        echo "fetch_unicorn: $deb does not have the pinned SHA-256" >&2
        exit 1
    fi
    dpkg-deb -x "$deb" "$dest/root"
done
echo "$version" >"$stamp"
