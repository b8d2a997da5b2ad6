#!/usr/bin/env bash
# The .deb that make package writes, made here from the build tree given as $1 into a folder of its own:
# its dependencies are exactly the packages that hold the shared libraries the program itself links
# (its NEEDED entries, each where the loader finds it), so no -dev package, tool or test package.
set -uo pipefail
build=${1:?usage: package_test.sh BUILD_DIR}
source "$(dirname "$0")/common.sh"

if ! (cd "$build" && cpack -G DEB -B "$work" -D CPACK_PACKAGING_INSTALL_PREFIX=/usr) >"$work/cpack.log" 2>&1; then
  sed 's/^/  cpack: /' "$work/cpack.log"
  fail "cpack did not make the package"
fi
deb=$(ls "$work"/tongen_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { fail "no package"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
got=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | grep . | sort -u)

# The package of each library the program links; dpkg knows a file under /lib also as /usr/lib and the
# other way round on a merged /usr.
want=$(for soname in $(readelf -d "$build/tongen" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  path=$(ldd "$build/tongen" | awk -v s="$soname" '$1 == s { print $3 }')
  [ -n "$path" ] || { echo "unresolved:$soname"; continue; }
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null)
  echo "${owner%%:*}"
done | sort -u)

[ -n "$got" ] || fail "the package depends on nothing"
grep -n 'unresolved:' <<<"$want" && fail "a library the program links was not found"
[ "$got" = "$want" ] || fail "depends on: $(echo $got) (want: $(echo $want))"
grep -E -- '-dev$|^(cmake|g\+\+|make|pkg-config|dpkg-dev|file)$' <<<"$got" && fail "a build package among the dependencies"
# ncurses's terminfo library: the terminal host reads the terminal's description with it and draws the
# screen itself, so ncursesw's screen library is not among them.
for lib in libsdl2-2.0-0 libsndfile1 libtinfo6 libcups2; do
  grep -qx "$lib" <<<"$got" || fail "does not depend on $lib"
done

finish "the package depends on the run-time libraries only"
