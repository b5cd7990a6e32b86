#!/usr/bin/env bash
# The Debian package of a release build: made with the build's CPack
# configuration into a folder of this run, its control file and contents read
# with dpkg-deb, installed with dpkg into a temporary root whose package
# database is a copy of this machine's (so its dependencies must be met by
# Debian 12's real packages, without forcing), and the installed agent run
# from there: --help, --version and fingerprint.
#
#   package_test.sh BUILD_DIR AGENT_EXECUTABLE VERSION PACKAGE_NAME
set -uo pipefail
build=${1:?usage: package_test.sh BUILD_DIR AGENT_EXECUTABLE VERSION PACKAGE_NAME}
agent=${2:?}
version=${3:?}
name=${4:?}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/agent-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack could not make the package"
  exit 1
fi
deb="$tmp/out/${name}_${version}_amd64.deb"
if [ ! -f "$deb" ]; then
  ls -l "$tmp/out"
  echo "FAIL: no $deb"
  exit 1
fi

# --- the control file
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "amd64" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
# Debian's names, with the names Ubuntu 24.04 gave the same libraries.
for want in "libc6 (>= 2.34)" "libcurl4 (>= 7.62.0) | libcurl4t64 (>= 7.62.0)" \
            "libssl3 (>= 3.0.0) | libssl3t64 (>= 3.0.0)" "libgcc-s1"; do
  case ", $depends," in
    *", $want,"*) ;;
    *) fail "Depends lacks '$want': $depends" ;;
  esac
done
# Every shared library the executable needs belongs to a package it depends on:
# the package that holds that library on this machine.
for lib in $(readelf --wide --dynamic "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ { print $NF; exit }')
  if [ -z "$path" ]; then
    fail "$lib is not on this machine"
    continue
  fi
  owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$owner" ] || owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
  case ", $depends" in
    *", $owner "* | *", $owner,"* | *"| $owner "*) ;;
    *) fail "the executable needs $lib (package ${owner:-unknown}), which Depends does not name: $depends" ;;
  esac
done

# --- the contents: the executable, its manual page and the copyright file, nothing else
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$tmp/files"
cat >"$tmp/expected" <<EOF
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
-rw-r--r-- root/root ./usr/share/man/man1/agent.1.gz
-rwxr-xr-x root/root ./usr/bin/agent
EOF
sort -o "$tmp/expected" "$tmp/expected"
diff -u "$tmp/expected" "$tmp/files" || fail "the package holds other files or modes than expected"

# --- installed into a temporary root with a copy of this machine's package database
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
if ! dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null -i "$deb" >"$tmp/dpkg.log" 2>&1; then
  cat "$tmp/dpkg.log"
  fail "dpkg could not install the package (its dependencies unmet on Debian 12?)"
fi
installed="$root/usr/bin/agent"
cmp -s "$installed" "$agent" || fail "the installed agent is not the release executable that was checked"

run() { env -i PATH=/usr/bin:/bin HOME="$tmp/home" TMPDIR="$tmp" "$installed" "$@"; }
mkdir -p "$tmp/home"
help=$(run --help) || fail "agent --help exited with status $?"
case "$help" in
  "Quellix Benchmarking CLI"$'\n\nUsage:\n'*) ;;
  *) fail "agent --help begins otherwise: ${help:0:80}" ;;
esac
grep -q '^  fingerprint    Generate and display machine ID only$' <<<"$help" || fail "agent --help lists no fingerprint command"
page=$(zcat "$root/usr/share/man/man1/agent.1.gz") || fail "the manual page is not gzip"
grep -q '^\.TH AGENT 1 ' <<<"$page" || fail "the manual page has no .TH header"
grep -qF 'fingerprint    Generate and display machine ID only' <<<"$page" || fail "the manual page lacks the help text"

ver=$(run --version) || fail "agent --version exited with status $?"
grep -qx "agent $version" <<<"$ver" || fail "agent --version does not name version $version: $ver"
grep -qx "run mode:     prod" <<<"$ver" || fail "agent --version does not say run mode prod: $ver"
# A build without uv says so after the help text; one with uv says nothing more.
if grep -qx "uv:           not embedded: -setup cannot create the Python environment" <<<"$ver"; then
  grep -qF "This agent was built without a uv executable" <<<"$help" || fail "agent --help does not say uv is missing"
else
  grep -q "^uv:           embedded (from a file with sha256 [0-9a-f]\{64\})$" <<<"$ver" || fail "agent --version: no uv line: $ver"
  case "$help" in
    *$'\n''  To save results and access full features, use registered mode with an API key.') ;;
    *) fail "agent --help of a build with uv ends otherwise: ${help: -80}" ;;
  esac
fi

fp=$(run fingerprint </dev/null) || fail "agent fingerprint exited with status $?"
grep -qE '"msg":"Generated Machine ID: [0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"' <<<"$fp" ||
  fail "agent fingerprint printed no machine id: $fp"

copyright="$root/usr/share/doc/$name/copyright"
if grep -q "^uv:           embedded" <<<"$ver"; then
  grep -qF "uv, carried inside the agent" "$copyright" || fail "the copyright file of a build with uv does not name uv"
fi
for want in "Apache License, Version 2.0" "Upstream-Name: RE2" "libuuid" "{fmt}" "JSON for Modern C++" "GCC"; do
  grep -qF "$want" "$copyright" || fail "the copyright file does not mention '$want'"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "package $(basename "$deb"): control, contents, installation and the installed agent as expected"
