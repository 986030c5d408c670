#!/usr/bin/env bash
# End to end in a real window: the desktop client under Xvfb in the client
# namespace, beside vpn-service there, as the service's owner. Types the
# e-mail and password, is asked for the verification code, types it,
# clicks connect, sees "已连接" while traffic goes through the tunnel,
# clicks disconnect and sees the idle state; a second start exits 0 and
# brings the first window back.
#
#   desktop_test.sh <source dir> <build dir> <work dir>
#
# Sign-in goes to the testbed identity issuer in the gateway namespace, over
# TLS with its own CA, which the client trusts as its system trust store
# (SSL_CERT_FILE); the gateway enrolls the account named by the issuer's
# access token.
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh" "$1" "$2" "$3" d

for tool in Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: needs $tool (scripts/bootstrap installs it)"
    exit 77
  fi
done
VPN_DESKTOP_PROGRAM=$E2E_BUILD/apps/vpn/vpn
if [[ ! -x $VPN_DESKTOP_PROGRAM ]]; then
  echo "skipped: no desktop client in this build"
  exit 77
fi

IDENTITY_PROGRAM=$E2E_BUILD/testbed/testbed-identity
IDENTITY_PASSWORD=e2e-identity-password
IDENTITY_CODE=135790

e2e_setup identity_start
vpn_start_service

# The desktop directory as the installer fills it: the program and
# conf/conf.json with its verified access profile, the configuration
# directory writable by the owner.
DESKTOP=$E2E_RUN/desktop
install -d -m 0755 "$DESKTOP" "$DESKTOP/conf" "$DESKTOP/home"
install -m 0755 "$VPN_DESKTOP_PROGRAM" "$DESKTOP/vpn"
"$VPN_CONTROL_TOOL" prepare-access "$VPN_RUN/access-profile.json" "$DESKTOP/conf/conf.json" >/dev/null
install -m 0644 "$IDENTITY_DIR/identity-ca.pem" "$DESKTOP/home/identity-ca.pem"
chown -R "$VPN_OWNER_UID:$VPN_OWNER_UID" "$DESKTOP/conf" "$DESKTOP/home"
TEXTS=$DESKTOP/home/texts.log

display_start 90 640x480x24

desktop_run() {  # as the owner, in the client namespace, on the display
  ip netns exec "$NETNS_C" setpriv --reuid="$VPN_OWNER_UID" --regid="$VPN_OWNER_UID" \
    --clear-groups env -i DISPLAY="$DISPLAY" HOME="$DESKTOP/home" \
    VERARO_TEST_FRAME_TEXTS="$TEXTS" SSL_CERT_FILE="$DESKTOP/home/identity-ca.pem" \
    "$DESKTOP/vpn" "$@"
}

desktop_stop() {
  if [[ -n ${DESKTOP_PID:-} ]]; then
    kill -TERM "$DESKTOP_PID" 2>/dev/null || true
    wait "$DESKTOP_PID" 2>/dev/null || true
    DESKTOP_PID=
  fi
  if [[ -n ${XVFB_PID:-} ]]; then
    kill -TERM "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
}
trap 'rc=$?; desktop_stop; (exit "$rc"); e2e_cleanup' EXIT

started=$(date +%s%N)
desktop_run >"$E2E_RUN/desktop.log" 2>&1 &
DESKTOP_PID=$!
WINDOW=$(in_display timeout 20 xdotool search --sync --onlyvisible --name 'D~U~Z' | head -n 1)
echo "  window shown $((($(date +%s%N) - started) / 1000000)) ms after the start"
check "the window opens with the sign-in form" shown "账号登录" 10

# The sign-in form: the e-mail row, the password row, the connect button
# (and, once asked for, the verification-code row above the button). The
# password field is emptied by every connect.
click 230 173
type_text "e2e@example.com"
click 190 218
type_text "not-the-password"
click 218 275
check "a wrong password is refused by the issuer" \
  shown "账号或密码不正确，或登录暂时受限，请核对后重试。" 30
click 190 218
type_text "$IDENTITY_PASSWORD"
click 218 275
check "the issuer asks for the verification code" \
  shown "此账号需要二次验证，请填写密码和验证码后重试。" 30
check "the window offers the verification-code row" shown "验证码" 5
click 190 218
type_text "$IDENTITY_PASSWORD"
click 190 263
type_text "$IDENTITY_CODE"
click 218 320
check "the window shows 已连接 within the connect bound" shown "已连接" 60
check "the service is connected" status_is connected true
check "the window offers 断开连接" shown "断开连接" 5
check "ping through the tunnel while the window shows connected" \
  in_client "$PYTHON" "$PROBE" ping "$NETNS_INTERNET_V4" --count 1
check "the gateway account was saved with the e-mail" \
  grep -q '"identity_email": "e2e@example.com"' "$DESKTOP/conf/conf.json"
check "the access token was not stored" bash -c '! grep -q kiv: "$0"' "$DESKTOP/conf/conf.json"

# By hand: DESKTOP_IDLE_SECONDS=60 measures the connected client's processor
# time and resident memory over that many seconds (the clock ticks once a
# second, the status is asked every 2 seconds).
if [[ -n ${DESKTOP_IDLE_SECONDS:-} ]]; then
  pid=$(pgrep -f "^$DESKTOP/vpn$" | head -n 1)
  ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  before=$(ticks)
  sleep "$DESKTOP_IDLE_SECONDS"
  after=$(ticks)
  hz=$(getconf CLK_TCK)
  echo "  idle connected: $(((after - before) * 1000 / hz)) ms of processor time in ${DESKTOP_IDLE_SECONDS} s;" \
    "RSS $(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status"), peak $(awk '/VmHWM/ {print $2, $3}' "/proc/$pid/status")"
fi

# The main button of the session view.
click 210 244
check "the window shows the idle state after disconnect (the sign-in form)" shown "账号登录" 60
check "the service is idle and unprotected" status_is idle false

# A second start: exits 0 at once and brings the first window back.
in_display xdotool windowunmap --sync "$WINDOW"
second_start() {  # a second client; its exit status within 10 s
  desktop_run >>"$E2E_RUN/desktop.log" 2>&1 &
  local pid=$! _
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid"
}
check "a second start exits 0" second_start
check "the first window is shown again" \
  in_display timeout 5 xdotool search --sync --onlyvisible --name 'D~U~Z'
check "the first client still runs" kill -0 "$DESKTOP_PID"

desktop_stop
check "the service stops with exit code 0" vpn_stop_service
e2e_finish
