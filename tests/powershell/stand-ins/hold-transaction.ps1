# Runs an Install transaction of manage-vpn-package.ps1 on the fake machine
# under $Root whose operation never ends: it writes $Ready once the frame
# holds the lock and has recorded IN_PROGRESS, then waits to be killed.
param([Parameter(Mandatory)][string]$Root, [Parameter(Mandatory)][string]$Ready)
$ErrorActionPreference = 'Stop'
Import-Module (Join-Path $PSScriptRoot '../FakeInstaller.psm1')
Reset-FakeMachine $Root
$null = Add-FakeDesktopUser 'alice' 'S-1-5-21-100-200-300-1001'
Install-FakeInstallerSeams
function Invoke-EndlessOperation {
    Set-Content -LiteralPath $Ready -Value $Installer.TransactionDirectory
    Start-Sleep -Seconds 600
}
Set-Alias -Name Invoke-InstallOperation -Value Invoke-EndlessOperation -Scope Global
& (Join-Path $PSScriptRoot '../../../package/manage-vpn-package.ps1') -Action Install -Apply
