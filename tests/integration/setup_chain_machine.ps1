# The fake machine of the whole setup chain (tests/integration/
# setup_chain_test.sh): the installer tests' in-memory Windows under
# VERARO_CHAIN_ROOT, with its service manager and control tool, on which
# administrator admin runs setup while alice is signed in to the desktop.
# The entry script's process and its background job each load it first, so
# both see the same machine (files are real and shared; the in-memory parts
# start empty in each, as on a machine without the product).
$ErrorActionPreference = 'Stop'
Import-Module (Join-Path $PSScriptRoot '../powershell/FakeInstaller.psm1') -Global -Force
Install-FakeMachineSeams
Reset-FakeMachine $env:VERARO_CHAIN_ROOT
$null = Add-FakeDesktopUser 'alice' 'S-1-5-21-100-200-300-1001'
$null = Add-FakeUser 'admin' 'S-1-5-21-100-200-300-500'
Set-FakeCurrentIdentity 'S-1-5-21-100-200-300-500'

# The package lists the stand-in Wintun library by its real digest, which
# the setup executable verifies and package staging compares; only the
# driver-file check, which wants the official library, is answered with the
# official digest (as the installer tests' fake answers every call).
function global:Get-ChainFileHash([string]$LiteralPath, [string]$Algorithm = 'SHA256') {
    if (@(Get-PSCallStack)[1].Command -eq 'Assert-VPNDriverFiles') {
        return Get-FakeFileHash -LiteralPath $LiteralPath -Algorithm $Algorithm
    }
    return Microsoft.PowerShell.Utility\Get-FileHash -LiteralPath $LiteralPath -Algorithm $Algorithm
}
Set-Alias -Name Get-FileHash -Value Get-ChainFileHash -Scope Global -Force
