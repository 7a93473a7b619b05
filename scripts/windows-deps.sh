#!/usr/bin/env bash
# Prepares what the Windows build needs beside Debian's mingw-w64, all inside
# the build tree (build/deps-windows), never in the repository:
#  - the WebView2 SDK and the Windows SDK's C++ headers, restored from the NuGet
#    registry with the .NET SDK's ordinary client;
#  - libsodium, cross-built from Debian's own source package;
#  - an include folder with the header-only libraries (fmt, nlohmann-json)
#    taken from Debian's packages.
# Usage: scripts/windows-deps.sh [DEST]  (default build/deps-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dest=$(realpath -m "${1:-build/deps-windows}")
mkdir -p "$dest"

webview2_version=1.0.3719.77
windows_sdk_version=10.0.26100.9169

# --- NuGet packages --------------------------------------------------------
stamp="$dest/nuget/.restored-$webview2_version-$windows_sdk_version"
if [[ ! -f $stamp ]]; then
  command -v dotnet >/dev/null || { echo "windows-deps: dotnet (the .NET SDK) is needed" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cat >"$work/restore.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net$(dotnet --version | cut -d. -f1).0</TargetFramework></PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$webview2_version]" />
    <PackageDownload Include="Microsoft.Windows.SDK.CPP" Version="[$windows_sdk_version]" />
  </ItemGroup>
</Project>
XML
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$work/restore.csproj" --packages "$dest/nuget"
  touch "$stamp"
fi
ln -sfn "$dest/nuget/microsoft.web.webview2/$webview2_version" "$dest/webview2"
ln -sfn "$dest/nuget/microsoft.windows.sdk.cpp/$windows_sdk_version/c/Include/10.0.26100.0" \
  "$dest/windows-sdk-include"

# --- libsodium from Debian's source package ---------------------------------
if [[ ! -f $dest/sodium/lib/libsodium.a ]]; then
  src_dir=$(mktemp -d)
  (
    cd "$src_dir"
    apt-get source -qq libsodium >/dev/null 2>&1 || {
      echo "windows-deps: 'apt-get source libsodium' failed (scripts/install-deps.sh adds the deb-src entry)" >&2
      exit 1
    }
    cd libsodium-*/
    autoreconf -fi >/dev/null 2>&1
    ./configure --host=x86_64-w64-mingw32 --prefix="$dest/sodium" --disable-shared \
      --enable-static --enable-minimal --disable-pie CC=x86_64-w64-mingw32-gcc-posix >/dev/null
    make -j"$(nproc)" >/dev/null
    make install >/dev/null
  )
  rm -rf "$src_dir"
fi

# --- header-only libraries --------------------------------------------------
mkdir -p "$dest/include"
ln -sfn /usr/include/fmt "$dest/include/fmt"
ln -sfn /usr/include/nlohmann "$dest/include/nlohmann"
echo "windows-deps: ready in $dest"
