#!/usr/bin/env bash
# End-to-end check of vpn-control's access commands against a build that was
# configured with another signing key through the cache variables.
#
#   access_commands_test.sh <source dir> <work dir> <veraro-sign>
set -euo pipefail

src=$1
work=$2
sign=$3

trust_text="安全校验失败，已停止操作，请联系管理员。"
failures=0
check() {  # check <name> <expected exit> <expected stdout or -> <expected stderr or -> -- cmd...
  local name=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 5
  local out err rc=0
  out=$("$@" 2>"$work/stderr") || rc=$?
  err=$(cat "$work/stderr")
  if [[ $rc -ne $want_rc ]] || { [[ $want_out != - ]] && [[ $out != "$want_out" ]]; } ||
    { [[ $want_err != - ]] && [[ $err != "$want_err" ]]; }; then
    echo "FAIL $name: exit $rc (want $want_rc), stdout '$out', stderr '$err'" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# A key of our own and a build that trusts it.
pub=$("$sign" keygen -out key.pem | tail -n 1)
key_id="veraro-test-2026-k2"
cmake -S "$src" -B other-build -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVERARO_BUILD_TESTS=OFF -DVERARO_BUILD_TESTBED=OFF \
  -DVERARO_ACCESS_PUBLIC_KEY="$pub" -DVERARO_ACCESS_KEY_ID="$key_id" \
  -DVERARO_ACCESS_CHANNEL=dev >configure.log 2>&1 || { cat configure.log >&2; exit 1; }
cmake --build other-build --target vpn-control -j "$(nproc)" >build.log 2>&1 ||
  { cat build.log >&2; exit 1; }
control=$PWD/other-build/apps/vpn-control/vpn-control

"$control" --build-info | grep -q "\"access_public_key\":\"$pub\"" ||
  { echo "FAIL build-info does not report the configured key" >&2; exit 1; }

"$sign" ca -out-cert ca.pem -out-key ca-key.pem >/dev/null
"$sign" ca -out-cert other-ca.pem -out-key other-ca-key.pem >/dev/null
profile() {  # profile <out> [extra options]
  local out=$1
  shift
  "$sign" access -key key.pem -key-id "$key_id" -gateway https://gw.example.test \
    -identity-issuer https://id.example.test -enrollment https://enroll.example.test \
    -ca ca.pem -out "$out" "$@" >/dev/null
}

profile good.json
check "verifies a profile signed with the configured key" 0 verified "" -- \
  "$control" verify-access good.json

# The development key no longer verifies in this build.
"$sign" access -key "$src/testbed/keys/dev-access-signing-key.TEST-ONLY.pem" \
  -gateway https://gw.example.test -identity-issuer https://id.example.test \
  -enrollment https://enroll.example.test -ca ca.pem -out dev.json >/dev/null
check "refuses the development key" 1 "" "$trust_text" -- "$control" verify-access dev.json

# One payload byte changed, signature kept.
payload=$(sed -E 's/.*"payload":"([^"]*)".*/\1/' good.json | base64 -d | sed 's/gw\.example/gw.exbmple/' | base64 -w0)
sed -E "s|\"payload\":\"[^\"]*\"|\"payload\":\"$payload\"|" good.json >tampered.json
check "refuses a changed payload byte" 1 "" "$trust_text" -- "$control" verify-access tampered.json

# A key repeated in the envelope.
sed -E 's/^\{/{"key_id":"'"$key_id"'",/' good.json >duplicate.json
check "refuses a repeated key" 1 "" "$trust_text" -- "$control" verify-access duplicate.json

# 65,536 bytes are read; 65,537 are refused without parsing.
cp good.json exact.json
truncate -s 65536 exact.json
sed -i -e 's/\x0/ /g' exact.json
check "reads a file of exactly 65,536 bytes" 0 verified "" -- "$control" verify-access exact.json
cp exact.json over.json
printf ' ' >>over.json
check "refuses a file of 65,537 bytes" 1 "" "$trust_text" -- "$control" verify-access over.json

profile expired.json -not-before 2020-01-01T00:00:00Z -expires-at 2021-01-01T00:00:00Z
check "refuses an expired profile" 1 "" "$trust_text" -- "$control" verify-access expired.json

# The envelope is sound but the digest names another CA.
other_digest=$(openssl x509 -in other-ca.pem -outform DER | sha256sum | cut -d' ' -f1)
good_payload=$(sed -E 's/.*"payload":"([^"]*)".*/\1/' good.json | base64 -d)
printf '%s' "$good_payload" | sed -E "s/\"gateway_ca_sha256\":\"[0-9a-f]*\"/\"gateway_ca_sha256\":\"$other_digest\"/" >wrong-ca-payload.json
"$sign" sign-access -key key.pem -key-id "$key_id" -payload wrong-ca-payload.json -out wrong-ca.json >/dev/null
check "refuses a CA whose digest differs" 1 "" "$trust_text" -- "$control" verify-access wrong-ca.json

# Preparation: installed, preserved with the account kept, replaced when the
# gateway changes.
check "prepares a new configuration" 0 installed "" -- "$control" prepare-access good.json out/client.json
sed -i -E 's/^\{/{"account":"alice","devices":{"alice":{"encrypted_key":"dpapi-v1:AAAA"}},/' out/client.json
check "preserves a matching configuration" 0 preserved "" -- \
  "$control" prepare-access good.json out/client.json out/client.json
grep -q '"account":"alice"' out/client.json && grep -q '"devices":{"alice"' out/client.json ||
  { echo "FAIL preserved configuration lost its account or devices" >&2; failures=$((failures + 1)); }
profile moved.json -gateway https://gw2.example.test -sequence 2
check "replaces a configuration of another gateway" 0 replaced_reauthentication_required "" -- \
  "$control" prepare-access moved.json out/client.json out/client.json
if grep -q -e '"account"' -e '"devices"' out/client.json; then
  echo "FAIL replaced configuration kept the account or devices" >&2
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
