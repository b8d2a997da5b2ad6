#!/usr/bin/env bash
# scripts/debian-mirror against apt folders of its own: which source it takes, and its refusal.
set -uo pipefail
source "$(dirname "$0")/common.sh"
script="$repo/scripts/debian-mirror"

# case NAME EXPECTED-OUTPUT EXPECTED-STATUS, with the case's files already in $work/NAME/etc/apt
check() {
  local name=$1 expected=$2 status=$3 out rc
  out=$(APT_ROOT="$work/$name" "$script" 2>"$work/$name.err")
  rc=$?
  if [ "$rc" != "$status" ] || [ "$out" != "$expected" ]; then
    echo "FAIL $name: status $rc (want $status), output '$out' (want '$expected')"
    sed 's/^/  stderr: /' "$work/$name.err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
apt() { mkdir -p "$work/$1/etc/apt/sources.list.d"; echo "$work/$1/etc/apt"; }

d=$(apt deb822)
cat >"$d/sources.list.d/debian.sources" <<'X'
Types: deb
URIs: http://switched-off.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm
Components: main

Types: deb
# a comment inside the stanza
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://archive.example/debian
 http://second.example/debian
Suites: bookworm-updates
 bookworm
Components: contrib main
X
check deb822 http://archive.example/debian 0

d=$(apt oneline)
cat >"$d/sources.list" <<'X'
# deb http://commented.example/debian bookworm main
deb-src http://sources-only.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://archive.example/debian bookworm main contrib
X
check oneline http://archive.example/debian 0

d=$(apt no-main-component)
echo "deb http://archive.example/debian bookworm contrib" >"$d/sources.list.d/other.list"
check no-main-component "" 1
grep -q "other.list" "$work/no-main-component.err" || { echo "FAIL no-main-component: the files read are not named"; failures=$((failures + 1)); }

mkdir -p "$work/empty"
check empty "" 1
grep -q "none of" "$work/empty.err" || { echo "FAIL empty: the refusal does not say what it looked for"; failures=$((failures + 1)); }

finish "all cases passed"
