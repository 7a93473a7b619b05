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

rm -f "$build"/velmora_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velmora_*.deb)
echo "check-package: built $deb"
dpkg-deb -f "$deb" Package Version Depends

desktop-file-validate packaging/$ident.desktop
appstreamcli validate --no-net "$build/packaging/$ident.metainfo.xml"

listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/velmora ./usr/lib/velmora/web-extensions/libvelmora-webext.so \
         ./usr/share/applications/$ident.desktop \
         ./usr/share/metainfo/$ident.metainfo.xml \
         ./usr/share/icons/hicolor/128x128/apps/$ident.png \
         ./usr/share/icons/hicolor/scalable/apps/$ident.svg \
         ./usr/libexec/velmora/install-update \
         ./usr/share/polkit-1/actions/$ident.install-update.policy; do
  grep -q " $f\$" <<<"$listing" || { echo "check-package: $f is not in the package" >&2; exit 1; }
done

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package: not root, the package was built and checked but not installed" >&2
  exit 1
fi
installed_before=$(dpkg-query -W -f='${Status}' velmora 2>/dev/null || true)
remove() { dpkg -r velmora >/dev/null 2>&1 || true; }
case "$installed_before" in *"install ok installed"*) ;; *) trap remove EXIT ;; esac

dpkg -i "$deb" >/dev/null
files=$(dpkg -L velmora)
VELMORA_CLIENT=/usr/bin/velmora VELMORA_E2E_ARTIFACTS="$build/tests/e2e-artifacts-package" \
  python3 tests/e2e/run.py test_startup Startup.test_plain_start_loads_dashboard_with_marked_user_agent
dpkg -r velmora >/dev/null
trap - EXIT
left=$(while read -r f; do [ ! -f "$f" ] || echo "$f"; done <<<"$files")
if [ -n "$left" ]; then
  echo "check-package: files left after removal:" >&2
  echo "$left" >&2
  exit 1
fi
echo "check-package: installed, ran and removed cleanly"
