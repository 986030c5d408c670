#Requires -Version 5.1
# TEST ONLY: the entry script of the test package (product VERARO-VM-TEST).
# It records the arguments it was given and ends with the exit code a test
# asks for. It is never part of the Windows package.
#
#   VERARO_SETUP_RECORD  file that receives one line per argument
#   VERARO_SETUP_EXIT    exit code (default 0)
param(
    [string]$Action = 'Menu',
    [string]$AccessProfile = ''
)
$ErrorActionPreference = 'Stop'
if ($env:VERARO_SETUP_RECORD) {
    $lines = @("Action=$Action", "AccessProfile=$AccessProfile", "Script=$PSCommandPath")
    [System.IO.File]::WriteAllLines($env:VERARO_SETUP_RECORD, [string[]]$lines)
}
$code = 0
if ($env:VERARO_SETUP_EXIT) { $code = [int]$env:VERARO_SETUP_EXIT }
exit $code
