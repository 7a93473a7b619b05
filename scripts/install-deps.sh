#!/usr/bin/env bash
# Installs everything the client and its tests need on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format git
  # the Debian package and its checks (lintian; gdb resolves a core against the debug symbols)
  dpkg-dev file desktop-file-utils appstream curl lintian gdb
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev nlohmann-json3-dev libfmt-dev
  libsecret-1-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev
  # self-update: https transfers, minisign signatures (and the tool for the tests)
  libsoup-3.0-dev libsodium-dev minisign
  # zip packages of updates: zlib inflates them (Linux, and the Windows build's static library)
  zlib1g-dev libz-mingw-w64-dev
  # the install helper's polkit action: polkit's DTD (polkitd) and xmllint to check it
  polkitd libxml2-utils
  # fuzzing
  clang libclang-rt-14-dev
  # tests: display, session bus, test portal, screenshots
  xvfb xauth x11-utils xdotool imagemagick openssl python3 python3-gi gir1.2-glib-2.0
  gir1.2-gtk-3.0 gir1.2-webkit2-4.1
  dbus dbus-x11 iproute2 nodejs notification-daemon
  # the Wayland pass of the end-to-end tests: weston's headless back-end and its screenshooter
  weston
  # ... and sway (wlroots' headless back-end): a close request without input, activation tokens
  sway
  # reading the text of the client's own widgets from a screenshot (the find bar's match count)
  tesseract-ocr tesseract-ocr-eng
  # the accessibility tests: the accessibility bus (launcher, registry) and its reader in Python
  at-spi2-core gir1.2-atspi-2.0
  # a Secret Service (unlocked test keyring) for the password tests; the keyring prompter the
  # tests play uses GCR's secret exchange (DH, HKDF, AES from python3-cryptography)
  gnome-keyring libsecret-tools python3-cryptography
  # WebKitGTK's sandbox for the web process (the library's own dependencies; named for the tests)
  bubblewrap xdg-dbus-proxy
  # spell-checking dictionaries of the client's languages (Debian has none for Azerbaijani);
  # Russian from Aspell first (a mapped word list), Hunspell's where Aspell's is missing
  aspell-ru hunspell-ru hunspell-en-us
  # a window manager for the tests of minimising, focus and closing
  openbox
  # WebKit media (mock capture devices) and fonts for readable screenshots
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good fonts-dejavu-core
  # a sound server with a test microphone for the camera/microphone tests
  pulseaudio gstreamer1.0-pulseaudio
  # checks the per-user desktop entry that carries the launcher actions
  desktop-file-utils
  # the Windows client: cross compiler, libsodium's source build, Wine for its tests,
  # the installers
  g++-mingw-w64-x86-64-posix mingw-w64-tools autoconf automake libtool wine wine64 nsis wixl
  # unpacking the installers to check what they ship
  p7zip-full msitools
  # the soak benchmark's chart (bench/soak/)
  python3-matplotlib
)

# libsodium for the Windows build comes from Debian's source package.
src_list=/etc/apt/sources.list.d/velmora-deb-src.sources
if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  missing_sources=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) || [[ -n ${missing_sources:-} ]]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
