#!/bin/bash
# The NSIS installer under Wine, in a scratch prefix: a silent per-user
# install into a scratch folder, the Start-menu shortcut with the
# AppUserModelID and toast activator, an update run of the next version over
# it that starts the client again with the /ARGS arguments (one uninstall
# entry, at the new version, the program replaced), and the silent uninstall.
# Then, when MSI packages are given, the same for them through msiexec with
# AUTOLAUNCHAPP and LAUNCHAPPARGS: the next version, run with the updater's
# own command line, replaces the installed product (one product left).
# The recording package carries the payload as velmora-shortcut.exe too: the
# installer calls the helper with the AppUserModelID and the toast activator,
# and a helper that fails fails the install.
#   installer_test.sh <wine> <setup.exe> <installer_probe.exe> <product> <identifier> <clsid>
#                     <version> <next-setup.exe> <next-version> <recording-setup.exe>
#                     <velmora.wxs> [<msi> <next-msi> <recording-msi>]
set -euo pipefail
wine=$1 setup=$2 probe=$3 product=$4 identifier=$5 clsid=$6
version=$7 setup_next=$8 next_version=$9 setup_recording=${10} wxs=${11} msi=${12:-}
msi_next=${13:-} msi_recording=${14:-}

scratch=$(mktemp -d)
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { WINEPREFIX=$WINEPREFIX timeout 30 wineserver -k 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits (bounded) until every process of the scratch prefix has ended.
settle() { timeout 120 wineserver -w || fail "Wine processes did not end"; }

timeout 180 wineboot -i >/dev/null 2>&1 || fail "wineboot"
settle
install_dir=$scratch/install/$product
win_dir=$(winepath -w "$install_dir")
uninstall_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$identifier"

probe() { { timeout 60 "$wine" "$probe" "$product.lnk" || true; } | tr -d '\r'; }
field() { sed -n "s/^$1=//p" <<<"$2"; }

# --- silent install ----------------------------------------------------------
timeout 120 "$wine" "$setup" /S "/D=$win_dir" || fail "installer exit code $?"
settle
for f in velmora.exe uninstall.exe; do
  [[ -f $install_dir/$f ]] || fail "$f not installed"
done
out=$(probe)
echo "$out"
[[ $(field exists "$out") == 1 ]] || fail "no Start-menu shortcut"
[[ $(field target "$out") == "$win_dir\\velmora.exe" ]] || fail "target: $(field target "$out")"
if [[ $(field error "$out") == "GetValue(PKEY_AppUserModel_ID): 0x80004001" ]]; then
  # Wine's shell link accepts property values but neither keeps nor returns
  # them (E_NOTIMPL): the two properties can only be read back on Windows.
  echo "NOTE: this system's shell links keep no properties; AppUserModelID and toast CLSID unchecked"
else
  [[ -z $(field error "$out") ]] || fail "probe: $(field error "$out")"
  [[ $(field aumid "$out") == "$identifier" ]] || fail "AppUserModelID: $(field aumid "$out")"
  [[ $(field toast_clsid "$out") == "{$clsid}" ]] || fail "toast CLSID: $(field toast_clsid "$out")"
fi
timeout 60 "$wine" reg query "$uninstall_key" /v UninstallString >/dev/null 2>&1 ||
  fail "no uninstall entry"
timeout 60 "$wine" reg query "HKCU\\Software\\$identifier\\Installer" /v Kind 2>/dev/null |
  grep -q nsis || fail "installer kind not recorded"

# The uninstall entries that name the product, as "<key> <DisplayVersion>".
entries() {
  local key
  timeout 60 "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' |
    tr -d '\r' | grep -i '\\Uninstall\\' | while read -r key; do
    if timeout 60 "$wine" reg query "$key" /v DisplayName 2>/dev/null | tr -d '\r' |
      grep -q "REG_SZ[[:space:]]*$product\$"; then
      echo "${key##*\\} $(timeout 60 "$wine" reg query "$key" /v DisplayVersion | tr -d '\r' |
        sed -n 's/.*REG_SZ[[:space:]]*//p')"
    fi
  done
}
[[ $(entries) == "$identifier $version" ]] || fail "uninstall entries after the install: $(entries)"

# --- update: the next version over it; the client is started again with ----
# what follows /ARGS
# The updater's own command line: passive (a progress window that closes by
# itself), so it needs a display; without xvfb-run the update runs silently.
# No /D= here (NSIS reads it to the end of the line): the folder comes from
# the uninstall entry.
# The installed program is spoilt first: the update must put its own back.
cp "$install_dir/velmora.exe" "$scratch/velmora.exe.packed"
echo spoilt >"$install_dir/velmora.exe"
export VELMORA_PAYLOAD_RECORD=$scratch/launched.txt
if command -v xvfb-run >/dev/null; then
  timeout 120 xvfb-run -a "$wine" "$setup_next" /P /UPDATE /ARGS --open=/chat --hidden ||
    fail "passive update exit code $?"
else
  timeout 120 "$wine" "$setup_next" /S /UPDATE /ARGS --open=/chat --hidden ||
    fail "update exit code $?"
fi
settle
[[ $(entries) == "$identifier $next_version" ]] ||
  fail "uninstall entries after the update: $(entries)"
cmp -s "$install_dir/velmora.exe" "$scratch/velmora.exe.packed" ||
  fail "the update did not replace velmora.exe"
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "the client was not started after the update"
launched=$(tr -d '\r' <"$VELMORA_PAYLOAD_RECORD")
echo "started again: $launched"
[[ $launched == *'velmora.exe" --open=/chat --hidden' ]] || fail "relaunch command line: $launched"
# A plain install does not start the client.
rm -f "$VELMORA_PAYLOAD_RECORD"
timeout 120 "$wine" "$setup" /S "/D=$win_dir" || fail "reinstall exit code $?"
settle
[[ ! -e $VELMORA_PAYLOAD_RECORD ]] || fail "a plain install started the client"
unset VELMORA_PAYLOAD_RECORD

# --- silent uninstall --------------------------------------------------------
# The client's own start with Windows goes with it.
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
autostart() { timeout 60 "$wine" reg query "$run_key" /v "$product" >/dev/null 2>&1; }
timeout 60 "$wine" reg add "$run_key" /v "$product" /d "\"$win_dir\\velmora.exe\" --hidden" /f \
  >/dev/null 2>&1 || fail "the Run value could not be written"
autostart || fail "the Run value was not written"
# The uninstaller first asks a running client to quit, with the installed
# program itself (the real client's side: win32.uninstall).
export VELMORA_PAYLOAD_RECORD=$scratch/quit.txt
timeout 120 "$wine" "$install_dir/uninstall.exe" /S || fail "uninstaller exit code $?"
settle
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "the uninstaller did not ask the client to quit"
called=$(tr -d '\r' <"$VELMORA_PAYLOAD_RECORD")
echo "uninstaller ran: $called"
[[ $called == "\"$win_dir\\velmora.exe\" --quit" ]] || fail "quit command line: $called"
unset VELMORA_PAYLOAD_RECORD
autostart && fail "the uninstaller left the client's Run value"
[[ ! -e $install_dir ]] || fail "install folder left: $(ls -A "$install_dir")"
out=$(probe)
[[ $(field exists "$out") == 0 ]] || fail "Start-menu shortcut left"
if timeout 60 "$wine" reg query "$uninstall_key" >/dev/null 2>&1; then
  fail "uninstall entry left"
fi
if timeout 60 "$wine" reg query "HKCU\\Software\\$identifier\\Installer" >/dev/null 2>&1; then
  fail "installer kind left"
fi
echo "installer: install, Start-menu shortcut, update over it with relaunch and uninstall passed"

# --- the shortcut helper -----------------------------------------------------
# Called once, for the Start-menu link to the installed program, with the
# AppUserModelID and the toast activator.
export VELMORA_PAYLOAD_RECORD=$scratch/shortcut.txt
timeout 120 "$wine" "$setup_recording" /S "/D=$win_dir" ||
  fail "install with the recording helper: exit code $?"
settle
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "the shortcut helper was not called"
called=$(tr -d '\r' <"$VELMORA_PAYLOAD_RECORD")
echo "shortcut helper: $called"
[[ $(wc -l <"$VELMORA_PAYLOAD_RECORD") == 1 ]] || fail "the shortcut helper was called more than once"
[[ $called == *'\velmora-shortcut.exe" "'*"\\$product.lnk\" \"$win_dir\\velmora.exe\" \"$identifier\" \"{$clsid}\"" ]] ||
  fail "shortcut helper command line: $called"
timeout 120 "$wine" "$install_dir/uninstall.exe" /S || fail "uninstaller exit code $?"
settle
[[ ! -e $install_dir ]] || fail "install folder left after the recording install"

# A failing helper fails a first install and leaves nothing of it behind.
rm -f "$VELMORA_PAYLOAD_RECORD"
export VELMORA_PAYLOAD_EXIT=5
if timeout 120 "$wine" "$setup_recording" /S "/D=$win_dir"; then
  fail "the install succeeded although the shortcut helper failed"
fi
settle
unset VELMORA_PAYLOAD_EXIT
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "the failing shortcut helper was not called"
unset VELMORA_PAYLOAD_RECORD
if timeout 60 "$wine" reg query "$uninstall_key" >/dev/null 2>&1; then
  fail "uninstall entry written by the failed install"
fi
[[ ! -e $install_dir ]] || fail "the failed install left: $(ls -A "$install_dir")"
out=$(probe)
[[ $(field exists "$out") == 0 ]] || fail "the failed install left a Start-menu shortcut"
echo "installer: shortcut helper called with the identity, its failure fails the install"

[[ -n $msi ]] || exit 0
upgrade_code=$(sed -n 's/.*UpgradeCode="\([^"]*\)".*/\1/p' "$wxs")
[[ -n $upgrade_code ]] || fail "no UpgradeCode in $wxs"
# Windows Installer's own record of the products of the upgrade code, as
# "<version>" lines.
products() {
  { timeout 60 "$wine" "$probe" --related "{$upgrade_code}" || echo "error=probe $?"; } |
    tr -d '\r' | sed 's/^product=[^ ]* version=//'
}
# --- MSI: the order of its steps ----------------------------------------------
# Windows runs deferred custom actions only inside the install script, between
# InstallInitialize and InstallFinalize, and refuses a package that has one
# elsewhere (Wine runs it anyway); the older version goes before this one.
msiinfo export "$msi" CustomAction >"$scratch/ca.idt" || fail "msiinfo CustomAction"
msiinfo export "$msi" InstallExecuteSequence >"$scratch/seq.idt" || fail "msiinfo sequence"
order=$(awk -F'\t' '
  FNR <= 3 { next }
  FILENAME ~ /ca.idt$/ { deferred[$1] = (int($2) % 2048 >= 1024); next }
  { seq[$1] = int($3) }
  END {
    for (a in deferred) {
      if (!deferred[a]) continue
      if (!(a in seq)) { print a " deferred but not sequenced"; continue }
      if (seq[a] <= seq["InstallInitialize"] || seq[a] >= seq["InstallFinalize"])
        print a " at " seq[a] " is outside the script"
    }
    if (!("RemoveExistingProducts" in seq) || seq["RemoveExistingProducts"] <= seq["InstallValidate"] ||
        seq["RemoveExistingProducts"] >= seq["InstallInitialize"])
      print "RemoveExistingProducts at " seq["RemoveExistingProducts"] " is not before the script"
  }' "$scratch/ca.idt" "$scratch/seq.idt")
[[ -z $order ]] || fail "MSI sequence: $order"
grep -q $'^QuitClient\t' "$scratch/seq.idt" || fail "MSI sequence: no QuitClient step"

# --- MSI: passive per-user install that starts the client, then removal -----
win_msi=$(winepath -w "$msi")
export VELMORA_PAYLOAD_RECORD=$scratch/launched-msi.txt
timeout 120 "$wine" msiexec /i "$win_msi" /qn AUTOLAUNCHAPP=True \
  "LAUNCHAPPARGS=--open=/calendar --hidden" || fail "msiexec /i exit code $?"
settle
out=$(probe)
echo "$out"
[[ $(field exists "$out") == 1 ]] || fail "MSI: no Start-menu shortcut"
msi_exe=$(winepath -u "$(field target "$out")")
[[ -f $msi_exe ]] || fail "MSI: velmora.exe not installed at $(field target "$out")"
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "MSI: the client was not started (AUTOLAUNCHAPP)"
launched=$(tr -d '\r' <"$VELMORA_PAYLOAD_RECORD")
echo "started by the MSI: $launched"
[[ $launched == *'velmora.exe'*' --open=/calendar --hidden' ]] || fail "MSI launch: $launched"
timeout 60 "$wine" reg query "HKCU\\Software\\$identifier\\Installer" /v Kind 2>/dev/null |
  grep -q msi || fail "MSI: installer kind not recorded"
[[ $(products) == "$version" ]] || fail "MSI: installed products: $(products)"

# The updater's own command line with the next version: it replaces the
# installed product and starts the client with the arguments.
rm -f "$VELMORA_PAYLOAD_RECORD"
win_msi_next=$(winepath -w "$msi_next")
run_next=("$wine" msiexec /i "$win_msi_next" /passive /promptrestart AUTOLAUNCHAPP=True
  "LAUNCHAPPARGS=--open=/chat --hidden")
if command -v xvfb-run >/dev/null; then
  timeout 120 xvfb-run -a "${run_next[@]}" || fail "MSI update exit code $?"
else
  timeout 120 "${run_next[@]/\/passive/\/qn}" || fail "MSI update exit code $?"
fi
settle
[[ $(products) == "$next_version" ]] || fail "MSI: products after the update: $(products)"
[[ -f $msi_exe ]] || fail "MSI: velmora.exe missing after the update"
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "MSI: the client was not started after the update"
# A running client was asked to quit before the files were replaced (the
# installed program, with --quit; the old product's removal may ask once
# more), and the new one started last.
mapfile -t runs < <(tr -d '\r' <"$VELMORA_PAYLOAD_RECORD")
printf 'MSI update ran: %s\n' "${runs[@]}"
[[ ${#runs[@]} -ge 2 && ${runs[0]} == *'\velmora.exe'?('"')' --quit' ]] ||
  fail "MSI: the update did not ask the client to quit first: ${runs[*]}"
[[ ${runs[-1]} == *'velmora.exe'*' --open=/chat --hidden' ]] || fail "MSI update launch: ${runs[-1]}"
for run in "${runs[@]:1:${#runs[@]}-2}"; do
  [[ $run == *'\velmora.exe'?('"')' --quit' ]] || fail "MSI update ran: $run"
done
win_msi=$win_msi_next
rm -f "$VELMORA_PAYLOAD_RECORD"
# The client's start with Windows goes with the product. (Wine removes the
# older product of an upgrade as a plain removal, without UPGRADINGPRODUCTCODE,
# so that the value outlives an upgrade can only be seen on Windows.)
timeout 60 "$wine" reg add "$run_key" /v "$product" /d "\"$(winepath -w "$msi_exe")\" --hidden" /f \
  >/dev/null 2>&1 || fail "the Run value could not be written"
autostart || fail "the Run value was not written"
timeout 120 "$wine" msiexec /x "$win_msi" /qn || fail "msiexec /x exit code $?"
settle
autostart && fail "MSI: the removal left the client's Run value"
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "MSI: the removal did not ask the client to quit"
called=$(tr -d '\r' <"$VELMORA_PAYLOAD_RECORD")
[[ $called == *'\velmora.exe'?('"')' --quit' ]] || fail "MSI: removal ran: $called"
unset VELMORA_PAYLOAD_RECORD
[[ -z $(products) ]] || fail "MSI: products left after removal: $(products)"
[[ ! -e $msi_exe ]] || fail "MSI: velmora.exe left after removal"
[[ ! -e $(dirname "$msi_exe") ]] || fail "MSI: install folder left: $(ls -A "$(dirname "$msi_exe")")"
out=$(probe)
[[ $(field exists "$out") == 0 ]] || fail "MSI: Start-menu shortcut left"
echo "msi: install, Start-menu shortcut, AUTOLAUNCHAPP/LAUNCHAPPARGS, upgrade and removal passed"

# --- MSI: the shortcut helper ------------------------------------------------
# Called once with the Start-menu link, the installed program, the
# AppUserModelID and the toast activator; a helper that fails fails the
# install, which is rolled back.
win_msi_recording=$(winepath -w "$msi_recording")
export VELMORA_PAYLOAD_RECORD=$scratch/msi-shortcut.txt
timeout 120 "$wine" msiexec /i "$win_msi_recording" /qn ||
  fail "MSI with the recording helper: exit code $?"
settle
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "MSI: the shortcut helper was not called"
called=$(tr -d '\r' <"$VELMORA_PAYLOAD_RECORD")
echo "MSI shortcut helper: $called"
[[ $(wc -l <"$VELMORA_PAYLOAD_RECORD") == 1 ]] || fail "MSI: the shortcut helper ran more than once"
out=$(probe)
msi_exe_win=$(field target "$out")
[[ $called == *'\velmora-shortcut.exe'?('"')' "'*"\\$product.lnk\" \"$msi_exe_win\" $identifier {$clsid}" ]] ||
  fail "MSI: shortcut helper command line: $called"
unset VELMORA_PAYLOAD_RECORD
timeout 120 "$wine" msiexec /x "$win_msi_recording" /qn || fail "msiexec /x exit code $?"
settle
[[ -z $(products) ]] || fail "MSI: products left after removal: $(products)"

export VELMORA_PAYLOAD_RECORD=$scratch/msi-shortcut-failing.txt VELMORA_PAYLOAD_EXIT=5
if timeout 120 "$wine" msiexec /i "$win_msi_recording" /qn; then
  fail "MSI: the install succeeded although the shortcut helper failed"
fi
settle
unset VELMORA_PAYLOAD_EXIT
[[ -f $VELMORA_PAYLOAD_RECORD ]] || fail "MSI: the failing shortcut helper was not called"
unset VELMORA_PAYLOAD_RECORD
[[ -z $(products) ]] || fail "MSI: the failed install left a product: $(products)"
[[ ! -e $msi_exe ]] || fail "MSI: the failed install left velmora.exe"
out=$(probe)
[[ $(field exists "$out") == 0 ]] || fail "MSI: the failed install left a Start-menu shortcut"
echo "msi: shortcut helper called with the identity, its failure fails the install"
