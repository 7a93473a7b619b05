#!/bin/bash
# The shipped velmora.exe carries no symbols or debug information and needs no DLL of the
# toolchain's or zlib's, the kept unstripped copy resolves its addresses, every installer packs
# the shipped one, and all of them carry the product version.
#   release_check.sh <mingw triple> <version> <release velmora.exe> <kept velmora.exe> <package>...
set -euo pipefail
triple=$1 version=$2 release=$3 kept=$4
shift 4
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in objdump objcopy addr2line; do
  command -v "$triple-$tool" >/dev/null || fail "$triple-$tool is missing"
done

# No debug section and no symbol table in what ships.
no_debug() {
  local sections
  sections=$("$triple-objdump" -h "$1") || fail "objdump -h $1"
  if grep -Eq '\.debug_|\.zdebug' <<<"$sections"; then
    fail "$2 carries debug sections: $(grep -Eo '\.z?debug_[a-z_]+' <<<"$sections" | sort -u | xargs)"
  fi
  "$triple-objdump" -t "$1" | grep -q '^no symbols$' || fail "$2 carries a symbol table"
}
no_debug "$release" "$release"

# What velmora.exe links beside Windows' own DLLs is inside it (the C++ runtime, zlib): the
# installers ship no DLL beside it but the WebView2 loader, which it loads at run time.
imports=$("$triple-objdump" -p "$release" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
[[ -n $imports ]] || fail "no imports read from $release"
bundled=$(grep -Ei '^(zlib1|libz[^.]*|libstdc\+\+[^.]*|libgcc[^.]*|libwinpthread[^.]*)\.dll$' \
  <<<"$imports" || true)
[[ -z $bundled ]] || fail "velmora.exe needs DLLs that are not shipped: $(xargs <<<"$bundled")"

# The version block of a Windows program (or installer), as 7-Zip reads it.
command -v 7z >/dev/null || fail "7z (p7zip-full) is missing"
pe_version() {
  7z l -tPE "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^$2: //p" | sort -u | xargs
}
for f in "$release" "$kept"; do
  [[ $(pe_version "$f" ProductVersion) == "$version $version.0" ]] ||
    fail "$f: ProductVersion $(pe_version "$f" ProductVersion), expected $version"
  [[ $(pe_version "$f" FileVersion) == "$version $version.0" ]] ||
    fail "$f: FileVersion $(pe_version "$f" FileVersion), expected $version"
done
"$triple-objdump" -h "$kept" | grep -q '\.debug_info' || fail "the kept $kept has no debug information"

# The same code at the same addresses: an address from the shipped program names its function
# and source line in the kept one.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for f in "$release" "$kept"; do
  "$triple-objdump" -h "$f" | awk '$2 ~ /^\.(text|rdata|data)$/ {print $2, $3, $4}'
done >"$scratch/sections"
[[ $(sort "$scratch/sections" | uniq -u) == "" ]] ||
  fail "sections differ between the shipped and the kept program: $(cat "$scratch/sections")"
"$triple-objcopy" -O binary --only-section=.text "$release" "$scratch/release.text"
"$triple-objcopy" -O binary --only-section=.text "$kept" "$scratch/kept.text"
cmp -s "$scratch/release.text" "$scratch/kept.text" || fail "the code of the two programs differs"
entry=$("$triple-objdump" -f "$release" | sed -n 's/^start address //p')
[[ -n $entry ]] || fail "no entry address in $release"
resolved=$("$triple-addr2line" -f -e "$kept" "$entry" | tr -d '\r')
echo "entry $entry of the shipped program: $(xargs <<<"$resolved")"
[[ $(head -n1 <<<"$resolved") != "??" ]] || fail "the entry address does not resolve"
[[ $(tail -n1 <<<"$resolved") != "??:0" && $(tail -n1 <<<"$resolved") != "??:?" ]] ||
  fail "the entry address has no source line"
echo "$(stat -c %s "$release") bytes shipped, $(stat -c %s "$kept") bytes kept"

# Each installer packs exactly the shipped program.
for package in "$@"; do
  out=$scratch/$(basename "$package")
  mkdir -p "$out"
  case $package in
    *.msi)
      command -v msiextract >/dev/null || fail "msiextract (msitools) is missing"
      msiextract -C "$out" "$package" >/dev/null || fail "msiextract $package"
      packaged=$(msiinfo export "$package" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
      [[ $packaged == "$version" ]] || fail "$package: ProductVersion $packaged, expected $version" ;;
    *.exe)
      7z x -y -o"$out" "$package" >/dev/null || fail "7z x $package"
      [[ $(pe_version "$package" ProductVersion) == *"$version"* ]] ||
        fail "$package: ProductVersion $(pe_version "$package" ProductVersion), expected $version" ;;
  esac
  packed=$(find "$out" -iname velmora.exe)
  [[ $(wc -l <<<"$packed") == 1 && -n $packed ]] || fail "$package: velmora.exe packed ${packed:-nowhere}"
  cmp -s "$packed" "$release" || fail "$package packs another velmora.exe than the shipped one"
  no_debug "$packed" "velmora.exe in $package"
  echo "$package: $(stat -c %s "$package") bytes, packs the stripped velmora.exe"
done
