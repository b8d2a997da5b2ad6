#!/usr/bin/env bash
# scripts/install-deps on machines of its own. apt-get, dpkg-query, sudo, id, systemctl, update-rc.d and
# invoke-rc.d are recorders on a PATH that holds nothing else but a few plain tools, so nothing here is
# installed, enabled or stopped. The recorders keep a small machine: the packages installed, the units
# enabled per scope (user units for every user, system units) and what runs. Installing a package does
# what its maintainer scripts do on Debian 12: pulseaudio, pipewire-pulse, pipewire and wireplumber enable
# their user units for every user; cups-daemon enables its system units and starts the scheduler (through
# systemd where it runs, else through its init script unless a policy forbids it).
set -uo pipefail
source "$(dirname "$0")/common.sh"

# The test stack's servers and tools, which the build part must never ask for.
test_only='^(pulseaudio|pipewire.*|wireplumber|cups|cups-daemon|sox|clang|xvfb|xterm|stterm|rxvt-unicode|xdotool|libgtest-dev|libgmock-dev)$'

mkdir -p "$work/bin" "$work/sudo" "$work/systemctl"
for tool in bash env grep cat mkdir rm sed basename; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
# Every recorder writes its command line to the machine's calls first. Root is user 0, or a command
# run through sudo.
record='echo "$(basename "$0") $*" >>"$M/calls"'
need_root='[ "$(cat "$M/uid")" = 0 ] || [ -n "${AS_ROOT:-}" ] || { echo "$(basename "$0"): not root" >&2; exit 100; }'
cat >"$work/bin/id" <<X
#!/bin/bash
$record
[ "\$1" = -u ] && cat "\$M/uid"
X
cat >"$work/bin/dpkg-query" <<X
#!/bin/bash
$record
pkg=\${@: -1}
grep -qx -- "\$pkg" "\$M/installed" && { printf 'install ok installed'; exit 0; }
echo "dpkg-query: no packages found matching \$pkg" >&2
exit 1
X
# sudo, as it does, passes no environment on.
cat >"$work/sudo/sudo" <<X
#!/bin/bash
$record
exec env -i PATH="\$PATH" M="\$M" AS_ROOT=1 "\$@"
X
cat >"$work/bin/apt-get" <<X
#!/bin/bash
echo "\$(basename "\$0") \$* (DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-})" >>"\$M/calls"
$need_root
[ "\$1" = install ] || exit 0
shift
for p in "\$@"; do
  case "\$p" in -*) continue ;; esac
  [ "\$p" = "\$(cat "\$M/apt-stops-at" 2>/dev/null)" ] && { echo "E: could not install \$p" >&2; exit 100; }
  echo "\$p" >>"\$M/installed"
  case "\$p" in
  pulseaudio) units=(pulseaudio.socket pulseaudio.service) ;;
  pipewire-pulse) units=(pipewire-pulse.socket pipewire-pulse.service) ;;
  pipewire) units=(pipewire.socket pipewire.service) ;;
  wireplumber) units=(wireplumber.service) ;;
  *) units=() ;;
  esac
  if [ -d "\$M/sysroot" ]; then
    [ \${#units[@]} -eq 0 ] || /usr/bin/systemctl --root="\$M/sysroot" --global enable --quiet "\${units[@]}" 2>/dev/null
  else
    for u in "\${units[@]}"; do echo enabled >"\$M/user/\$u"; done
  fi
  if [ "\$p" = cups-daemon ]; then
    for u in cups.path cups.socket cups.service; do echo enabled >"\$M/system/\$u"; done
    echo enabled >"\$M/rc-cups"
    if [ -d "\$M/root/run/systemd/system" ]; then
      for u in cups.path cups.socket cups.service; do echo "\$u" >>"\$M/running"; done
    elif [ ! -f "\$M/policy-forbids" ]; then
      echo cupsd-init >>"\$M/running"
    fi
  fi
done
X
# enable, disable and is-enabled work on unit files, with or without systemd running; stop needs it.
cat >"$work/systemctl/systemctl" <<X
#!/bin/bash
$record
scope=system
[ "\$1" = --global ] && { scope=user; shift; }
verb=\$1
shift
units=()
for a in "\$@"; do case "\$a" in -*) ;; *) units+=("\$a") ;; esac; done
for u in "\${units[@]}"; do
  case "\$verb" in
  enable | disable | stop) $need_root ;;
  esac
  case "\$verb" in
  enable | disable)
    [ -f "\$M/\$scope/\$u" ] || { echo "Failed to \$verb unit: Unit file \$u does not exist." >&2; exit 1; }
    echo "\${verb}d" >"\$M/\$scope/\$u" ;;
  is-enabled)
    cat "\$M/\$scope/\$u" 2>/dev/null || echo not-found
    grep -qx enabled "\$M/\$scope/\$u" 2>/dev/null || exit 1 ;;
  stop)
    [ -d "\$M/root/run/systemd/system" ] || { echo "System has not been booted with systemd" >&2; exit 1; }
    sed -i "/^\$u\\\$/d" "\$M/running" ;;
  *) echo "systemctl: \$verb is not expected here" >&2; exit 1 ;;
  esac
done
X
# The machine's own systemctl on a root folder holding Debian's unit files: what systemctl itself says.
mkdir -p "$work/real-systemctl"
cat >"$work/real-systemctl/systemctl" <<X
#!/bin/bash
$record
case "\$*" in *enable* | *disable*) $need_root ;; esac
exec /usr/bin/systemctl --root="\$M/sysroot" "\$@"
X
cat >"$work/bin/update-rc.d" <<X
#!/bin/bash
$record
$need_root
[ "\$1 \$2" = "cups disable" ] && [ -f "\$M/rc-cups" ] && { echo disabled >"\$M/rc-cups"; exit 0; }
exit 1
X
cat >"$work/bin/invoke-rc.d" <<X
#!/bin/bash
$record
$need_root
[ -f "\$M/policy-forbids" ] && exit 101
[ "\$1 \$2" = "cups stop" ] && { sed -i '/^cupsd-init\$/d' "\$M/running"; exit 0; }
exit 1
X
chmod +x "$work"/bin/* "$work/sudo/sudo" "$work/systemctl/systemctl" "$work/real-systemctl/systemctl"

# machine NAME UID TOOLS INIT PACKAGES...: a fresh machine for case NAME, user UID, with sudo and systemctl
# as TOOLS says ("sudo systemctl", "systemctl", "real-systemctl", ...), INIT systemd or sysv
# (policy-forbids: sysv where a policy keeps services from starting, as in containers), and PACKAGES
# installed as their maintainer scripts leave them.
machine() {
  case=$1
  M="$work/$1"
  mkdir -p "$M/user" "$M/system" "$M/root"
  echo 0 >"$M/uid"
  : >"$M/calls"
  : >"$M/installed"
  : >"$M/running"
  path="$work/bin"
  for tool in $3; do path="$path:$work/$tool"; done
  if [[ " $3 " == *" real-systemctl "* ]]; then
    mkdir -p "$M/sysroot/usr/lib/systemd/user" "$M/sysroot/etc/systemd/user"
    cp "${real_units[@]/#//usr/lib/systemd/user/}" "$M/sysroot/usr/lib/systemd/user/"
  fi
  case $4 in
  systemd) mkdir -p "$M/root/run/systemd/system" ;;
  policy-forbids) touch "$M/policy-forbids" ;;
  esac
  local uid=$2
  shift 4
  [ $# -gt 0 ] && M=$M PATH="$path" "$work/bin/apt-get" install "$@" >/dev/null
  echo "$uid" >"$M/uid"
  : >"$M/calls"
}
# install_deps ARGS...: the script on the current machine; its status in $status, standard error in $M/err.
install_deps() {
  M=$M PATH="$path" INSTALL_DEPS_ROOT="$M/root" "$repo/scripts/install-deps" "$@" </dev/null >"$M/out" 2>"$M/err"
  status=$?
}
asked() { sed -n 's/^apt-get install \(.*\) (DEBIAN.*/\1/p' "$M/calls" | tr ' ' '\n' | grep -v '^-' | grep .; }
expect_status() { [ "$status" = "$1" ] || fail "status $status (want $1); stderr: $(cat "$M/err")"; }
# expect_unit SCOPE STATE UNITS...: systemctl [--global] is-enabled says STATE for each.
expect_unit() {
  local scope=$1 state=$2 u got
  shift 2
  for u in "$@"; do
    got=$(cat "$M/$scope/$u" 2>/dev/null || echo not-found)
    [ "$got" = "$state" ] || fail "$scope unit $u is $got (want $state)"
  done
}
expect_running() { [ "$(cat "$M/running")" = "$1" ] || fail "running: '$(cat "$M/running" | tr '\n' ' ')' (want '$1')"; }
# expect_lines PATTERN COUNT: standard error holds COUNT lines matching PATTERN.
expect_lines() {
  local n
  n=$(grep -c -- "$1" "$M/err")
  [ "$n" = "$2" ] || fail "$n lines of '$1' on stderr (want $2): $(cat "$M/err")"
}
no_calls() { ! grep -q "^\($1\) " "$M/calls" || fail "called: $(grep "^\($1\) " "$M/calls" | tr '\n' ';')"; }
done_case() { [ $failures -eq "$1" ] && echo "ok   $case"; }

# make's targets: which part each installs.
while read -r target want; do
  case=make-$target
  f=$failures
  got=$(make -n -C "$repo" --no-print-directory BUILD_DIR="$work/no-build" "$target" 2>/dev/null |
    grep '^scripts/install-deps' | sort -u | tr '\n' ' ')
  [ "$got" = "${want//_/ } " ] || [ "$want" = none -a -z "$got" ] || fail "runs '$got' (want ${want//_/ })"
  done_case $f
done <<'X'
run scripts/install-deps
test scripts/install-deps_--tests
bench scripts/install-deps_--tests
soak scripts/install-deps_--tests
fuzz scripts/install-deps_--tests
all none
install none
package none
X

# make run's install step, as a user with sudo on a machine with nothing installed.
step=$(make -n -C "$repo" --no-print-directory BUILD_DIR="$work/no-build" run | grep '^scripts/install-deps')
machine build-part-fresh 1000 "sudo systemctl" systemd
f=$failures
install_deps ${step#scripts/install-deps}
expect_status 0
asked >"$work/build-part"
grep -E "$test_only" "$work/build-part" | grep -q . && fail "asks for $(grep -E "$test_only" "$work/build-part" | tr '\n' ' ')"
for p in cmake g++ libsdl2-dev libsndfile1-dev libncurses-dev libcups2-dev; do
  grep -qx "$p" "$work/build-part" || fail "does not ask for $p"
done
grep -q '^sudo env DEBIAN_FRONTEND=noninteractive apt-get install' "$M/calls" || fail "apt-get not through sudo"
grep -q '^apt-get install.*(DEBIAN_FRONTEND=noninteractive)$' "$M/calls" || fail "DEBIAN_FRONTEND lost on the way"
no_calls 'systemctl\|update-rc.d\|invoke-rc.d'
done_case $f
# Where apt resolves the dependencies from the archive's lists (every alternative too), none of them
# brings a server either.
case=build-part-closure
f=$failures
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances $(cat "$work/build-part") 2>/dev/null | grep -v '^ ' | sort -u)
[ -n "$closure" ] || fail "apt-cache depends gave nothing"
grep -E "$test_only" <<<"$closure" | grep -q . && fail "pulls in $(grep -E "$test_only" <<<"$closure" | tr '\n' ' ')"
done_case $f

# Everything there already: nothing is asked, nothing is said.
machine build-part-again 1000 "sudo systemctl" systemd $(cat "$work/build-part")
f=$failures
install_deps
expect_status 0
no_calls 'apt-get\|sudo\|systemctl'
[ -s "$M/err" ] && fail "says: $(cat "$M/err")"
done_case $f

# A GNOME desktop of Debian 12: PipeWire with its pulse server. PulseAudio comes in beside it and must
# not start at the next login; the desktop's own server stays enabled.
machine beside-pipewire 0 "systemctl" systemd pipewire pipewire-bin pipewire-pulse wireplumber
f=$failures
install_deps --tests
expect_status 0
grep -qx pulseaudio <(asked) || fail "pulseaudio not installed"
grep -qx pipewire-pulse <(asked) && fail "asks for pipewire-pulse again"
expect_unit user disabled pulseaudio.socket pulseaudio.service
expect_unit user enabled pipewire-pulse.socket pipewire-pulse.service pipewire.socket pipewire.service wireplumber.service
expect_lines 'pulseaudio kept from starting in desktop sessions.*systemctl --global enable pulseaudio.socket' 1
done_case $f

# The reverse: a PulseAudio desktop gets PipeWire, its pulse server and its session manager beside it.
machine beside-pulseaudio 0 "systemctl" systemd pulseaudio pulseaudio-utils
f=$failures
install_deps --tests
expect_status 0
expect_unit user disabled pipewire-pulse.socket pipewire-pulse.service pipewire.socket pipewire.service wireplumber.service
expect_unit user enabled pulseaudio.socket pulseaudio.service
expect_lines 'kept from starting in desktop sessions' 1
done_case $f

# A machine with neither: both come in, and neither starts for a desktop, so none races the other for
# the one pulse socket. CUPS was not there either: its scheduler is disabled and stopped.
machine fresh-systemd 1000 "sudo systemctl" systemd
f=$failures
install_deps --tests
expect_status 0
expect_unit user disabled pulseaudio.socket pulseaudio.service pipewire-pulse.socket pipewire-pulse.service \
  pipewire.socket pipewire.service wireplumber.service
expect_unit system disabled cups.path cups.socket cups.service
expect_running ""
grep -q '^sudo systemctl --global disable' "$M/calls" || fail "systemctl not through sudo"
expect_lines 'kept from starting' 1
expect_lines 'CUPS scheduler installed for the tests is disabled and stopped.*undo as root: systemctl enable --now' 1
done_case $f

# Without systemd running (sysvinit) the package starts cupsd through its init script: that is disabled
# and stopped; the units stay disabled for a later boot with systemd.
machine cups-sysv 0 "systemctl" sysv pulseaudio pipewire pipewire-bin pipewire-pulse wireplumber
f=$failures
install_deps --tests
expect_status 0
[ "$(cat "$M/rc-cups")" = disabled ] || fail "the init script still starts at boot"
expect_running ""
expect_unit system disabled cups.path cups.socket cups.service
expect_lines 'undo as root: update-rc.d cups enable' 1
expect_lines 'kept from starting' 0
done_case $f

# A container as CI runs on: root, no systemd installed, a policy that keeps services from starting.
machine container 0 "" policy-forbids
f=$failures
install_deps --tests
expect_status 0
expect_running ""
[ "$(cat "$M/rc-cups")" = disabled ] || fail "the init script still starts at boot"
expect_lines 'without systemd nothing starts their user units' 1
expect_lines 'CUPS scheduler.*disabled and stopped' 1
done_case $f

# CUPS and both sound servers there before: none of them is touched.
machine all-servers-there 0 "systemctl" systemd cups-daemon pulseaudio pipewire pipewire-bin pipewire-pulse wireplumber
f=$failures
install_deps --tests
expect_status 0
no_calls 'systemctl\|update-rc.d\|invoke-rc.d'
expect_unit system enabled cups.path cups.socket cups.service
expect_unit user enabled pulseaudio.socket pipewire-pulse.socket
expect_running "$(printf 'cups.path\ncups.socket\ncups.service')"
done_case $f

# apt stops part of the way (at cups-daemon): what it did install is kept from starting all the same,
# what it did not is left alone, and the failure is the script's.
machine apt-stops 0 "systemctl" systemd pipewire pipewire-bin pipewire-pulse wireplumber
echo cups-daemon >"$M/apt-stops-at"
f=$failures
install_deps --tests
expect_status 100
expect_unit user disabled pulseaudio.socket pulseaudio.service
no_calls 'systemctl disable\|systemctl stop'
expect_lines 'CUPS' 0
done_case $f

# The same two desktops once more with the machine's own systemctl and Debian's own unit files (where
# this machine has them), asked as the issue says: systemctl --global is-enabled.
real_units=(pulseaudio.socket pulseaudio.service pipewire-pulse.socket pipewire-pulse.service pipewire.socket
  pipewire.service wireplumber.service)
have_units=1
for u in "${real_units[@]}"; do [ -f "/usr/lib/systemd/user/$u" ] || have_units=0; done
while IFS='|' read -r name before kept_off left_on; do
  case=$name
  if [ ! -x /usr/bin/systemctl ] || [ $have_units -eq 0 ]; then
    echo "skip $case: no systemctl or no unit files of the sound servers on this machine"
    continue
  fi
  machine "$name" 0 "real-systemctl" systemd cups-daemon $before
  f=$failures
  install_deps --tests
  expect_status 0
  for u in $kept_off; do
    said=$(/usr/bin/systemctl --root="$M/sysroot" --global is-enabled "$u" 2>&1)
    [ "$said" = enabled ] && fail "systemctl --global is-enabled $u says $said"
  done
  for u in $left_on; do
    said=$(/usr/bin/systemctl --root="$M/sysroot" --global is-enabled "$u" 2>&1)
    [ "$said" = enabled ] || fail "$u, there before, is now $said"
  done
  done_case $f
done <<'X'
real-beside-pipewire|pipewire pipewire-bin pipewire-pulse wireplumber|pulseaudio.socket pulseaudio.service|pipewire-pulse.socket pipewire-pulse.service pipewire.socket pipewire.service wireplumber.service
real-beside-pulseaudio|pulseaudio|pipewire-pulse.socket pipewire-pulse.service pipewire.socket pipewire.service wireplumber.service|pulseaudio.socket pulseaudio.service
X

# Neither root nor sudo: nothing is installed, and it says what to run as root.
machine no-sudo 1000 "systemctl" systemd
f=$failures
install_deps --tests
expect_status 1
no_calls 'apt-get'
expect_lines 'as root, run: .*scripts/install-deps --tests$' 1
done_case $f

machine bad-option 0 "systemctl" systemd
f=$failures
install_deps --test
expect_status 2
no_calls 'apt-get\|dpkg-query'
expect_lines 'usage: scripts/install-deps \[--tests\]' 1
done_case $f

finish "all cases passed"
