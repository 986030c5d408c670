#!/bin/sh
# TEST ONLY: the program files of the whole-chain test package, written into
# the given directory. The three executables are 512-byte AMD64 PE headers
# with a tag naming the program, version and behaviour (read by the fake
# service manager of tests/powershell/FakeInstaller.psm1); wintun.dll is the
# installer tests' stand-in of the official library, which the fakes answer
# for with the official digest and signature.
#
#   fake-package-files.sh <directory> <version>
set -eu
dir=$1
version=$2
mkdir -p "$dir"

executable() {
  out=$dir/$1
  head -c 512 /dev/zero >"$out.tmp"
  printf 'MZ' | dd of="$out.tmp" bs=1 seek=0 conv=notrunc status=none
  printf '\200\000\000\000' | dd of="$out.tmp" bs=1 seek=60 conv=notrunc status=none
  printf 'PE\000\000\144\206' | dd of="$out.tmp" bs=1 seek=128 conv=notrunc status=none
  printf 'VERARO-TEST-BINARY:%s:%s:idle' "$2" "$version" | dd of="$out.tmp" bs=1 seek=256 conv=notrunc status=none
  mv "$out.tmp" "$out"
}

executable vpn.exe vpn
executable vpn-service.exe vpn-service
executable vpn-control.exe vpn-control
printf 'Stand-in for the official Wintun 0.14.1 AMD64 library in the installer tests.' >"$dir/wintun.dll"
printf 'Prebuilt Binaries License (stand-in for the installer tests)\r\n' >"$dir/WINTUN-LICENSE.txt"
