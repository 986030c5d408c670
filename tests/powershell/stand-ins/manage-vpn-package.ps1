# Stand-in for the installer transaction in the entry script's tests: keeps
# the parameters it was given (JSON in FAKE_MANAGE_RECORD), writes one line
# and ends as FAKE_MANAGE says: ok, or throw (a failed transaction).
param(
    [string]$Action,
    [string]$PackageDirectory,
    [string]$AccessProfile,
    [string]$ClientConfig = '',
    [string]$PackageProfile,
    [string]$SetupExecutable = '',
    [switch]$Apply,
    [switch]$CloseRunningClient
)
$ErrorActionPreference = 'Stop'
$bound = [ordered]@{}
foreach ($name in @($PSBoundParameters.Keys | Sort-Object)) {
    $bound[$name] = $PSBoundParameters[$name]
    if ($bound[$name] -is [System.Management.Automation.SwitchParameter]) {
        $bound[$name] = [bool]$bound[$name]
    }
}
$bound['ProcessId'] = $PID
Set-Content -LiteralPath $env:FAKE_MANAGE_RECORD -Value (ConvertTo-Json -Compress $bound)
Write-Output "Installer result: $Action"
if ($env:FAKE_MANAGE -eq 'throw') {
    throw 'Service did not report a safe idle state.'
}
