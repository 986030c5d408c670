#!/usr/bin/env bash
# The setup chain on Linux for real: vpn-setup with the built test package
# stages into a private directory, verifies, runs pwsh with the test entry
# script and maps the exit codes (here a stand-in pwsh records its arguments
# and ends with the code asked for); the damaged build fails and leaves
# nothing; as an ordinary user it asks for elevation through pkexec (a
# stand-in here that records its arguments and ends with the code asked for)
# and maps the elevated run's code, starting the desktop client after 10.
# Needs root.
#
#   setup_chain_test.sh <vpn-setup> <damaged vpn-setup> <vpn-control> <work dir>
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root"
  exit 77
fi

setup=$(realpath "$1")
damaged=$2
control=$3
work=$4
chain_setup=$5
build=$6
here=$(cd "$(dirname "$0")" && pwd)

# pwsh: on PATH, or where scripts/pester installs it.
tools=${DOTNET_CLI_HOME:-$HOME}/.dotnet/tools
if ! command -v pwsh >/dev/null && [[ -x $tools/pwsh ]]; then
  PATH=$tools:$PATH
fi
command -v pwsh >/dev/null || {
  echo "FAIL: pwsh not found (scripts/pester installs it; scripts/test runs that first)" >&2
  exit 1
}
real_pwsh=$(command -v pwsh)

rm -rf "$work"
mkdir -p "$work/programdata"
chmod 0755 "$work"
export VERARO_PROGRAMDATA=$work/programdata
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
  out=$("$@" 2>"$work/stderr") || rc=$?
  local err
  err=$(cat "$work/stderr")
  [[ $rc == "$want_rc" ]] || fail "$name: exit $rc, want $want_rc (stderr: $err)"
  [[ $err == "$want_err" ]] || fail "$name: stderr \"$err\", want \"$want_err\""
  if compgen -G "$VERARO_PROGRAMDATA/VERARO-Setup-*" >/dev/null; then
    fail "$name: a work directory was left: $(ls "$VERARO_PROGRAMDATA")"
    rm -rf "$VERARO_PROGRAMDATA"/VERARO-Setup-*
  fi
}

# --- --build-info: the record of the other programs -----------------------
run "build info" 0 "" -- "$setup" --build-info
[[ $out == "$("$control" --build-info)" ]] || fail "build info differs from vpn-control's: $out"

# --- Elevated (root): staged, verified, run, mapped, removed ---------------
# A stand-in pwsh first on PATH records its arguments, whether the entry
# script was there to run, and ends with the code asked for.
mkdir -p "$work/standin"
cat >"$work/standin/pwsh" <<'STANDIN'
#!/bin/sh
printf '%s\n' "$@" >"$VERARO_SETUP_RECORD"
while [ $# -gt 0 ] && [ "$1" != -File ]; do shift; done
[ -f "$2" ] && echo "script present" >>"$VERARO_SETUP_RECORD"
exit "${VERARO_SETUP_EXIT:-0}"
STANDIN
chmod 0755 "$work/standin/pwsh"
real_path=$PATH
PATH=$work/standin:$PATH

profile='/srv/my profiles/access.json\'
for code in 0 10 3; do
  record=$work/record-$code
  want_rc=$code want_err=""
  if [[ $code == 3 ]]; then
    want_rc=1 want_err="Setup failed: exit status 3"
  fi
  started=$SECONDS
  VERARO_SETUP_RECORD=$record VERARO_SETUP_EXIT=$code \
    run "elevated, script exit $code" "$want_rc" "$want_err" -- \
    "$setup" -action=Install -access-profile "$profile"
  echo "elevated run ending $code: $((SECONDS - started)) s"
  [[ $out =~ ^"Setup files and logs: $VERARO_PROGRAMDATA/VERARO-Setup-"[0-9a-f]{32}$ ]] ||
    fail "script exit $code: stdout \"$out\""
  dir=${out#Setup files and logs: }
  want="-NoLogo
-NoProfile
-ExecutionPolicy
RemoteSigned
-File
$dir/setup-vpn-menu.ps1
-Action
Install
-AccessProfile
$profile
script present"
  [[ -f $record && $(cat "$record") == "$want" ]] ||
    fail "script exit $code: pwsh got \"$(cat "$record" 2>/dev/null)\", want \"$want\""
done

# The default action and no access profile.
VERARO_SETUP_RECORD=$work/record-default run "elevated, no options" 0 "" -- "$setup"
[[ $(sed -n '7,9p' "$work/record-default") == $'-Action\nMenu\nscript present' ]] ||
  fail "no options: pwsh got \"$(cat "$work/record-default")\""
PATH=$real_path

# --- A payload damaged after its digests were taken ------------------------
VERARO_SETUP_RECORD=$work/record-damaged run "damaged payload" 1 \
  "Setup failed: damaged payload: vpn-control" -- "$damaged" -action Install
[[ ! -e $work/record-damaged ]] || fail "damaged payload: the entry script ran"

# --- Refused before any rights check ----------------------------------------
run "lower-case action" 1 "Setup failed: invalid setup action" -- "$setup" -action install
run "extra argument" 1 "Setup failed: unexpected setup argument" -- "$setup" -action Install extra

# --- The whole chain on the fake machine -------------------------------------
# A stand-in pwsh hands the entry script and its arguments to the runner,
# which loads the fake machine and the fake forms first.
mkdir -p "$work/chain-bin"
cat >"$work/chain-bin/pwsh" <<STANDIN
#!/usr/bin/env bash
while [[ \$# -gt 0 && \$1 != -File ]]; do shift; done
export VERARO_CHAIN_ENTRY=\$2
shift 2
export VERARO_CHAIN_ARGS=\$(printf '%s\\n' "\$@")
exec "$real_pwsh" -NoLogo -NoProfile -NonInteractive -File "$here/setup_chain_runner.ps1"
STANDIN
chmod 0755 "$work/chain-bin/pwsh"

# chain <name> <want exit> <root> [button]: one run of the whole chain on a
# fresh machine under <root>; its transaction must end PASS_INSTALL.
chain() {
  local name=$1 want_rc=$2 root=$3 press=${4:-}
  shift 4
  mkdir -p "$root"
  local started=$SECONDS
  PATH="$work/chain-bin:$PATH" VERARO_CHAIN_ROOT=$root VERARO_CHAIN_PRESS=$press VERARO_BUILD_DIR=$build \
    run "whole chain, $name" "$want_rc" "" -- "$chain_setup" "$@"
  echo "whole chain, $name: $((SECONDS - started)) s"
  local results=("$root"/ProgramData/VERARO-Test-Installer/*/result.json)
  if [[ ${#results[@]} -ne 1 || ! -f ${results[0]} ]]; then
    fail "whole chain, $name: no single transaction record (output: $out)"
  elif ! grep -Eq '"status": ?"PASS_INSTALL"' "${results[0]}"; then
    fail "whole chain, $name: $(cat "${results[0]}")"
  fi
  [[ -f $root/ProgramData/VERARO-Service/test-package.json ]] || fail "whole chain, $name: no installation marker"
}
chain "-action Install" 0 "$work/chain-install" "" -action Install
chain "menu, install pressed" 10 "$work/chain-menu" "安装 / 升级 / 修复"

# --- An ordinary user: the relaunch through pkexec --------------------------
mkdir -p "$work/bin" "$work/local/VERARO-Windows" "$work/shared"
chmod -R 0755 "$work/bin" "$work/local"
chmod 0777 "$work/shared"
cat >"$work/bin/pkexec" <<'STANDIN'
#!/bin/sh
# Stand-in for pkexec: records its arguments, ends with $PKEXEC_EXIT.
printf '%s\n' "$@" >"$SHARED/pkexec-args"
exit "$PKEXEC_EXIT"
STANDIN
cat >"$work/local/VERARO-Windows/vpn" <<'CLIENT'
#!/bin/sh
printf '%s\n' "$@" >"$SHARED/vpn-args"
CLIENT
chmod 0755 "$work/bin/pkexec" "$work/local/VERARO-Windows/vpn"

as_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env PATH="$work/bin:/usr/bin:/bin" SHARED="$work/shared" LOCALAPPDATA="$work/local" "$@"
}

for code in 0 3 126; do
  case $code in
    0) want_err="" want_rc=0 ;;
    3) want_err="Setup failed: elevated setup failed (exit 3)" want_rc=1 ;;
    126) want_err="Setup failed: administrator approval was not completed: Operation canceled" want_rc=1 ;;
  esac
  rm -f "$work/shared/"*
  run "user, elevated exit $code" "$want_rc" "$want_err" -- \
    as_user env PKEXEC_EXIT=$code "$setup" -action=Install -access-profile "$profile"
  want="$setup
-action=Install
-access-profile
$profile"
  [[ $(cat "$work/shared/pkexec-args" 2>/dev/null) == "$want" ]] ||
    fail "user, exit $code: pkexec got \"$(cat "$work/shared/pkexec-args" 2>/dev/null)\""
  [[ ! -e $work/shared/vpn-args ]] || fail "user, exit $code: the desktop client was started"
done

# 10: the user's desktop client starts with --first-run, not waited for.
rm -f "$work/shared/"*
run "user, elevated exit 10" 0 "" -- as_user env PKEXEC_EXIT=10 "$setup"
for _ in $(seq 50); do
  [[ -s $work/shared/vpn-args ]] && break
  sleep 0.1
done
[[ $(cat "$work/shared/vpn-args" 2>/dev/null) == "--first-run" ]] ||
  fail "user, exit 10: the desktop client got \"$(cat "$work/shared/vpn-args" 2>/dev/null)\""

# 10 without the desktop client: the system's reason.
rm -f "$work/local/VERARO-Windows/vpn"
run "user, exit 10, no client" 1 \
  "Setup failed: start $work/local/VERARO-Windows/vpn: No such file or directory" -- \
  as_user env PKEXEC_EXIT=10 "$setup"

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
rm -rf "$work"
echo "setup chain: all cases passed"
