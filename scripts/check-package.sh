#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks its desktop entry and
# AppStream metainfo, installs it, runs the installed /usr/bin/velmora against the test portal
# (one end-to-end start case), and removes it again. Needs root (dpkg).
#
#   scripts/check-package.sh [build-dir]        (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
ident="az.velmora.intranet"

fail() { echo "check-package: $*" >&2; exit 1; }

rm -f "$build"/velmora_*.deb "$build"/velmora-dbgsym_*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velmora_*.deb)
ddeb=$(ls "$build"/velmora-dbgsym_*.ddeb)
echo "check-package: built $deb ($(stat -c %s "$deb") bytes) and $ddeb ($(stat -c %s "$ddeb") bytes)"
dpkg-deb -f "$deb" Package Version Depends
# The package's version is the newest entry of its changelog.
version=$(dpkg-deb -f "$deb" Version)
changelog_head=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velmora/changelog.gz |
                 gzip -dc | sed -n 1p)
[[ $changelog_head == "velmora ($version) "* ]] ||
  fail "version $version, but the changelog begins: $changelog_head"

# Debian's policy checks: no error and no warning (an override only with a written reason).
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian found errors or warnings"

desktop-file-validate packaging/$ident.desktop
appstreamcli validate --no-net "$build/packaging/$ident.metainfo.xml"

listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/velmora ./usr/libexec/velmora/velmora-client \
         ./usr/lib/velmora/web-extensions/libvelmora-webext.so \
         ./usr/share/applications/$ident.desktop \
         ./usr/share/metainfo/$ident.metainfo.xml \
         ./usr/share/icons/hicolor/128x128/apps/$ident.png \
         ./usr/share/icons/hicolor/scalable/apps/$ident.svg \
         ./usr/share/doc/velmora/copyright ./usr/share/doc/velmora/changelog.gz \
         ./usr/share/man/man1/velmora.1.gz \
         ./usr/libexec/velmora/install-update \
         ./usr/share/polkit-1/actions/$ident.install-update.policy; do
  grep -q " $f\$" <<<"$listing" || fail "$f is not in the package"
done
# The debug package holds the programs' debug information by build id.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/deb"
dpkg-deb -x "$ddeb" "$scratch/dbgsym"
programs="usr/bin/velmora usr/libexec/velmora/velmora-client
          usr/lib/velmora/web-extensions/libvelmora-webext.so
          usr/libexec/velmora/install-update"
for f in $programs; do
  id=$(readelf -n "$scratch/deb/$f" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ] || fail "$f has no build id"
  [ -s "$scratch/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "$ddeb has no debug information for $f (build id $id)"
done

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package: not root, the package was built and checked but not installed" >&2
  exit 1
fi
installed_before=$(dpkg-query -W -f='${Status}' velmora 2>/dev/null || true)
remove() { dpkg -r velmora >/dev/null 2>&1 || true; }
case "$installed_before" in
  *"install ok installed"*) ;;
  *) trap 'remove; rm -rf "$scratch"' EXIT ;;
esac

dpkg -i "$deb" >/dev/null
files=$(dpkg -L velmora)

# The installed programs carry neither debug sections nor a symbol table.
for f in $programs; do
  f=/$f
  sections=$(readelf -S --wide "$f")
  ! grep -Eq '\] \.z?debug_' <<<"$sections" || fail "installed $f carries debug sections"
  ! grep -q '\] \.symtab ' <<<"$sections" || fail "installed $f carries a symbol table"
done

# The launcher links nothing but the C and C++ runtimes: a launch handed over to a running
# client loads no toolkit or web-engine library.
needed=$(readelf -d /usr/bin/velmora | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for lib in $needed; do
  case $lib in
    libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.*) ;;
    *) fail "/usr/bin/velmora needs $lib (only the C and C++ runtimes are expected)" ;;
  esac
done
[ -n "$needed" ] || fail "/usr/bin/velmora lists no library at all"

# A core of the installed client (taken where it writes its first output, on its way to
# stopping for want of a display) resolves to functions and source lines against the debug
# package, and to nothing without it.
client=/usr/libexec/velmora/velmora-client
mkdir -m 700 "$scratch/home" "$scratch/run"
core_of_installed() {
  env -i PATH=/usr/bin:/bin HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
    gdb -batch -nx -iex "set debug-file-directory $scratch/none" -ex 'catch syscall write' \
        -ex run -ex "generate-core-file $scratch/core" -ex kill "$client" >/dev/null 2>&1
  [ -s "$scratch/core" ] || fail "no core of $client"
}
backtrace() {
  gdb -batch -nx -iex "set debug-file-directory $1" -ex 'thread apply all bt' \
      "$client" "$scratch/core" 2>/dev/null
}
core_of_installed
resolved=$(backtrace "$scratch/dbgsym/usr/lib/debug")
bare=$(backtrace "$scratch/none")
grep -Eq ' in main\(.* at .*src/app/main\.cpp:[0-9]+$' <<<"$resolved" ||
  fail "the core does not resolve against $ddeb:"$'\n'"$resolved"
! grep -q 'src/app/main\.cpp' <<<"$bare" || fail "the installed program resolves without its debug package"
echo "check-package: a core of the installed program resolves against the debug package:"
grep -E ' in main\(' <<<"$resolved" | head -n 1
VELMORA_CLIENT=/usr/bin/velmora VELMORA_E2E_ARTIFACTS="$build/tests/e2e-artifacts-package" \
  python3 tests/e2e/run.py test_startup Startup.test_plain_start_loads_dashboard_with_marked_user_agent
dpkg -r velmora >/dev/null
trap 'rm -rf "$scratch"' EXIT
left=$(while read -r f; do [ ! -f "$f" ] || echo "$f"; done <<<"$files")
if [ -n "$left" ]; then
  echo "check-package: files left after removal:" >&2
  echo "$left" >&2
  exit 1
fi
echo "check-package: installed, ran and removed cleanly"
