#!/usr/bin/env bash
# The setup chain of vpn-setup.exe under Wine: the test package staged into
# a work directory under C:\ProgramData, verified, and run by the
# PowerShell where GetSystemDirectoryW points (the testbed's stand-in
# powershell.exe, placed there for the test, records its arguments and ends
# with the code asked for); its exit codes mapped; the damaged build
# refused; nothing left behind. Wine runs every process as an administrator,
# so the relaunch with elevation is covered by the unit tests only.
#
#   setup_chain_wine_test.sh <wine-run> <vpn-setup.exe> <damaged vpn-setup.exe>
#                            <vpn-control.exe> <stand-in powershell.exe> <work dir>
set -euo pipefail

wine_run=$1
setup=$2
damaged=$3
control=$4
standin=$5
work=$6

rm -rf "$work"
mkdir -p "$work"
if [[ -z ${WINEPREFIX:-} ]]; then
  WINEPREFIX=$work/prefix
  export WINEPREFIX
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
fi
"$wine_run" cmd /c exit 0 >/dev/null || {
  echo "FAIL: Wine cannot start" >&2
  exit 1
}

# The stand-in where vpn-setup.exe looks for Windows PowerShell; whatever was
# there comes back afterwards.
powershell_dir=$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0
mkdir -p "$powershell_dir"
if [[ -e $powershell_dir/powershell.exe ]]; then
  mv "$powershell_dir/powershell.exe" "$work/powershell.exe.saved"
fi
restore() {
  rm -f "$powershell_dir/powershell.exe"
  if [[ -e $work/powershell.exe.saved ]]; then
    mv "$work/powershell.exe.saved" "$powershell_dir/powershell.exe"
  fi
}
trap 'restore; wineserver -k >/dev/null 2>&1 || true' EXIT
cp "$standin" "$powershell_dir/powershell.exe"
export WINEDLLOVERRIDES="mscoree,mshtml=;powershell.exe=n"
program_data=$WINEPREFIX/drive_c/ProgramData

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run <name> <want exit> <want stderr> -- command...: output in $out.
run() {
  local name=$1 want_rc=$2 want_err=$3
  shift 4
  local rc=0
  out=$("$wine_run" "$@" 2>"$work/stderr" | tr -d '\r') || rc=$?
  local err
  err=$(tr -d '\r' <"$work/stderr")
  [[ $rc == "$want_rc" ]] || fail "$name: exit $rc, want $want_rc (stderr: $err)"
  [[ $err == "$want_err" ]] || fail "$name: stderr \"$err\", want \"$want_err\""
  if compgen -G "$program_data/VERARO-Setup-*" >/dev/null; then
    fail "$name: a work directory was left: $(ls "$program_data")"
    rm -rf "$program_data"/VERARO-Setup-*
  fi
}

run "build info" 0 "" -- "$setup" --build-info
setup_info=$out
run "vpn-control build info" 0 "" -- "$control" --build-info
[[ $setup_info == "$out" ]] || fail "build info differs: $setup_info / $out"

profile='C:\my profiles\access.json\'
for code in 0 10 3; do
  record=$work/record-$code
  want_rc=$code want_err=""
  if [[ $code == 3 ]]; then
    want_rc=1 want_err="Setup failed: exit status 3"
  fi
  started=$SECONDS
  VERARO_SETUP_RECORD=$record VERARO_SETUP_EXIT=$code \
    run "script exit $code" "$want_rc" "$want_err" -- \
    "$setup" -action=Install -access-profile "$profile"
  echo "under Wine, the run ending $code: $((SECONDS - started)) s"
  [[ $out =~ ^'Setup files and logs: C:\ProgramData\VERARO-Setup-'[0-9a-f]{32}$ ]] ||
    fail "script exit $code: stdout \"$out\""
  dir=${out#Setup files and logs: }
  want="-NoLogo
-NoProfile
-STA
-ExecutionPolicy
RemoteSigned
-File
$dir\\setup-vpn-menu.ps1
-Action
Install
-AccessProfile
$profile"
  [[ -f $record && $(tr -d '\r' <"$record") == "$want" ]] ||
    fail "script exit $code: PowerShell got \"$(cat "$record" 2>/dev/null)\", want \"$want\""
done

VERARO_SETUP_RECORD=$work/record-damaged run "damaged payload" 1 \
  "Setup failed: damaged payload: vpn-control.exe" -- "$damaged"
[[ ! -e $work/record-damaged ]] || fail "damaged payload: PowerShell ran"

run "lower-case action" 1 "Setup failed: invalid setup action" -- "$setup" -action install

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "setup chain under Wine: all cases passed"
