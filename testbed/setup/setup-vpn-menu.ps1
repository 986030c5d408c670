#Requires -Version 5.1
# Entry script of the test package (product VERARO-VM-TEST), never part of
# the Windows package: the front end of the Windows entry script, which the
# package carries beside it, for the HyperVTest profile and without a setup
# executable. Same actions, dialogs and exit codes (0, 1, 10). The test
# profile installs from a ready client configuration, which the package's
# control tool prepares here from the access profile.
[CmdletBinding()]
param(
    [ValidateSet('Menu', 'Auto', 'Install', 'Upgrade', 'Repair', 'Uninstall', 'Status')]
    [string]$Action = 'Menu',
    [string]$AccessProfile = ''
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

# The Windows entry script's functions and texts, without its own run (the
# setup executable verified its digest with every other file here).
$tokens = $null
$errors = $null
$tree = [System.Management.Automation.Language.Parser]::ParseFile((Join-Path $PSScriptRoot 'setup-vpn-windows.ps1'), [ref]$tokens, [ref]$errors)
if (@($errors).Count -ne 0) {
    throw 'Invalid Windows entry script.'
}
foreach ($statement in $tree.EndBlock.Statements) {
    if ($statement -is [System.Management.Automation.Language.FunctionDefinitionAst] -or
        ($statement -is [System.Management.Automation.Language.AssignmentStatementAst] -and $statement.Left.Extent.Text -like '$VPNSetup*')) {
        . ([scriptblock]::Create($statement.Extent.Text))
    }
}

# The package's setup rules, with the control tool's access commands.
. (Join-Path $PSScriptRoot 'vpn-service-tools.ps1')

# For an installation, the client configuration (with its ca.pem and
# access.json) prepared in this private work directory; without one the
# transaction refuses to install.
$transaction = @{}
if ($Action -eq 'Menu' -or $Action -eq 'Auto' -or $Action -eq 'Install') {
    $source = $AccessProfile
    if ($source -eq '') {
        $source = Join-Path $PSScriptRoot 'access-profile.json'
    }
    $prepared = [System.IO.Path]::Combine($PSScriptRoot, 'prepared', 'client.json')
    $tool = Join-Path $PSScriptRoot 'vpn-control.exe'
    if ((Test-Path -LiteralPath $tool -PathType Leaf) -and (Test-Path -LiteralPath $source -PathType Leaf)) {
        $null = [System.IO.Directory]::CreateDirectory((Split-Path -Parent $prepared))
        $done = Invoke-VPNAccessTool $tool @('prepare-access', $source, $prepared)
        if ($done.Code -eq 0) {
            $transaction.ClientConfig = $prepared
        }
    }
}

Invoke-VPNSetup -Action $Action -AccessProfile $AccessProfile -SetupExecutable '' -PackageProfile 'HyperVTest' `
    -PackageDirectory $PSScriptRoot -TransactionParameters $transaction
