#!/usr/bin/env bash
# End-to-end run of `vpn-control status|disconnect` against control-devserver
# over the real control socket. Needs root (the server must run as uid 0);
# runs in a network namespace of its own so that its abstract socket cannot
# meet another server on this machine.
#
#   control_e2e_test.sh <control-devserver> <vpn-control> <work dir>
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root"
  exit 77
fi
if [[ -z ${VERARO_CONTROL_E2E_NETNS:-} ]]; then
  exec env VERARO_CONTROL_E2E_NETNS=1 unshare --net -- bash "$0" "$@"
fi

devserver=$1
control=$2
work=$3
# Not root's SID: root reaches the server as an administrator, not as the
# owner, so replies come without account and view.
owner=S-1-5-21-1-2-3-1000

recovery_text="网络保护尚未恢复，请重试断开或联系管理员。"
password_text="账号或密码不正确，或登录暂时受限，请核对后重试。"
unreachable_text="连接失败，请检查网络或重新登录。"
idle_line='{"version":1,"state":"idle","attempts":0,"protected":false}'

rm -rf "$work"
mkdir -p "$work"
failures=0
server=""

check() {  # check <name> <expected exit> <expected stdout> <expected stderr> -- cmd...
  local name=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 5
  local out err rc=0
  out=$("$@" 2>"$work/stderr") || rc=$?
  err=$(cat "$work/stderr")
  if [[ $rc -ne $want_rc || $out != "$want_out" || $err != "$want_err" ]]; then
    echo "FAIL $name: exit $rc (want $want_rc), stdout '$out', stderr '$err'" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

start_server() {  # start_server [devserver options]
  "$devserver" -owner "$owner" "$@" 2>"$work/server.log" &
  server=$!
  for _ in $(seq 100); do
    if "$control" status >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL control-devserver $* did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
}

stop_server() {
  kill -TERM "$server"
  local rc=0
  wait "$server" || rc=$?
  server=""
  if [[ $rc -ne 0 ]]; then
    echo "FAIL control-devserver ended with $rc:" >&2
    cat "$work/server.log" >&2
    failures=$((failures + 1))
  fi
}

cleanup() {
  if [[ -n $server ]]; then
    kill -KILL "$server" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# No session.
start_server
check "status of an idle service" 0 "$idle_line" "" -- "$control" status
check "disconnect without a session" 0 "$idle_line" "" -- "$control" disconnect
stop_server
check "status without a service" 1 "" "$unreachable_text" -- "$control" status

# A running session, disconnected in the background while the tool polls.
start_server -connect alice
check "status of a running session" 0 \
  '{"version":1,"state":"connected","attempts":1,"protected":true}' "" -- "$control" status
check "disconnect of a running session" 0 "$idle_line" "" -- "$control" disconnect
polls=$(grep -c '^control-devserver: status -> disconnecting$' "$work/server.log" || true)
if [[ $polls -lt 1 ]] || ! grep -q '^control-devserver: disconnect -> disconnecting$' "$work/server.log"; then
  echo "FAIL the disconnect was not polled while disconnecting ($polls polls)" >&2
  failures=$((failures + 1))
else
  echo "ok   disconnect polled $polls time(s) while disconnecting"
fi
check "status after the disconnect" 0 "$idle_line" "" -- "$control" status
stop_server

# A session whose disconnect keeps failing.
blocked_line='{"version":1,"state":"blocked","error":"'$recovery_text'","attempts":0,"protected":true}'
start_server -fake-session fail-disconnect -connect alice
check "disconnect that fails" 1 "$blocked_line" "" -- "$control" disconnect
check "status after the failed disconnect" 0 "$blocked_line" "" -- "$control" status
check "disconnect that fails again" 1 "$blocked_line" "" -- "$control" disconnect
stop_server

# A session that could not be built blocks until disconnected.
start_server -fake-session fail-connect -connect alice
check "status of a failed session" 0 \
  '{"version":1,"state":"blocked","error":"'$password_text'","attempts":0,"protected":false}' "" \
  -- "$control" status
check "disconnect of a failed session" 0 "$idle_line" "" -- "$control" disconnect
stop_server

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
