# Runs the entry script that vpn-setup started (VERARO_CHAIN_ENTRY, its
# arguments one per line in VERARO_CHAIN_ARGS) on the fake machine of
# setup_chain_machine.ps1, with the fake forms layer pressing the buttons
# named in VERARO_CHAIN_PRESS (one per line), and ends with its exit code.
# Background jobs load the same machine before their script.
$ErrorActionPreference = 'Stop'
$machine = Join-Path $PSScriptRoot 'setup_chain_machine.ps1'
. $machine
Import-Module (Join-Path $PSScriptRoot '../powershell/FakeForms.psm1') -Global -Force
Install-FakeFormsSeams
Reset-FakeForms -Press @([string]$env:VERARO_CHAIN_PRESS -split "`n" | Where-Object { $_ -ne '' })

$global:ChainMachine = $machine
function global:Start-ChainJob([scriptblock]$ScriptBlock, [object[]]$ArgumentList) {
    $prelude = [scriptblock]::Create(". '" + $global:ChainMachine.Replace("'", "''") + "'")
    return Microsoft.PowerShell.Core\Start-Job -ScriptBlock $ScriptBlock -ArgumentList $ArgumentList -InitializationScript $prelude
}
Set-Alias -Name Start-Job -Value Start-ChainJob -Scope Global -Force

$given = @([string]$env:VERARO_CHAIN_ARGS -split "`n" | Where-Object { $_ -ne '' })
$arguments = @{}
for ($i = 0; $i + 1 -lt $given.Count; $i += 2) {
    $arguments[$given[$i].TrimStart('-')] = $given[$i + 1]
}
$global:LASTEXITCODE = 0
& $env:VERARO_CHAIN_ENTRY @arguments
exit $LASTEXITCODE
