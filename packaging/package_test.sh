#!/usr/bin/env bash
# The Debian package as a user gets it: made with CPack from the build tree,
# checked with lintian (no errors), unpacked into a scratch folder, and the
# unpacked agent run from there: -version, then quick support against the
# dev server on loopback until the server lists it.
#   package_test.sh <build dir> <source dir>
set -euo pipefail
build=$1 src=$2
scratch=$(mktemp -d /tmp/qm-package-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$scratch"/out/quillowmar-agent_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no package in $scratch/out"

# What the package holds and what it asks for.
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/quillowmar-agent ./usr/share/applications/de.quillowmar.quicksupport.desktop \
         ./usr/share/man/man1/quillowmar-agent.1.gz ./usr/share/doc/quillowmar-agent/changelog.Debian.gz \
         ./usr/share/doc/quillowmar-agent/copyright; do
  grep -q " $f\$" <<<"$contents" || fail "$f missing from the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libssl3 libx11-6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib (dpkg-shlibdeps): $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "1.0.36-1" ] || fail "version $(dpkg-deb -f "$deb" Version)"

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 || { cat "$scratch/lintian.log" >&2; fail "lintian reports errors"; }
else
  fail "lintian is not installed (scripts/setup installs it)"
fi

dpkg-deb -x "$deb" "$scratch/root"
agent=$scratch/root/usr/bin/quillowmar-agent
[ "$("$agent" -version)" = "1.0.36" ] || fail "-version of the unpacked agent"
man -l "$scratch/root/usr/share/man/man1/quillowmar-agent.1.gz" 2>&1 | grep -q -- "-server" ||
  fail "the manual page does not list -server"

# Quick support against the dev server on loopback.
[ -d "$src/devserver/node_modules/ws" ] || fail "devserver/node_modules missing (scripts/setup runs npm ci)"
node "$src/devserver/server.js" --port 0 >"$scratch/devserver.log" 2>&1 &
pids+=($!)
url=
for _ in $(seq 1 500); do
  url=$(sed -n 's/^devserver listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$scratch/devserver.log")
  [ -n "$url" ] && break
  sleep 0.02
done
[ -n "$url" ] || { cat "$scratch/devserver.log" >&2; fail "the dev server did not start"; }
mkdir -p "$scratch/home"
setsid env -i HOME="$scratch/home" TMPDIR="$scratch/home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  "$agent" -mode quicksupport -server "$url" </dev/null >"$scratch/agent.log" 2>&1 &
pids+=($!)
listed=
for _ in $(seq 1 1000); do
  listed=$(curl -s --max-time 2 "$url/api/agents" || true)
  grep -q '"mode":"quicksupport"' <<<"$listed" && break
  sleep 0.02
done
grep -q '"mode":"quicksupport"' <<<"$listed" || { cat "$scratch/agent.log" >&2; fail "the dev server never listed the agent: $listed"; }
grep -q '"version":"1.0.36"' <<<"$listed" || fail "listed with another version: $listed"
echo "package test: $(basename "$deb") passes lintian, unpacks and connects ($listed)"
