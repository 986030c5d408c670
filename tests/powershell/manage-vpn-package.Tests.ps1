# The transaction frame of manage-vpn-package.ps1, run as a whole on the fake
# machine of FakeInstaller.psm1 with real files, links and locks in TestDrive.
# The operations are replaced by small test operations (aliases of
# Invoke-InstallOperation and Invoke-MaintenanceOperation), which see the
# frame's working values in $Installer.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'FakeInstaller.psm1') -Force
    Install-FakeInstallerSeams
    $script:ManageScript = Join-Path $PSScriptRoot '../../package/manage-vpn-package.ps1'
    $script:HoldScript = Join-Path $PSScriptRoot 'stand-ins/hold-transaction.ps1'
    $script:AdminSid = 'S-1-5-21-100-200-300-500'
    $script:AliceSid = 'S-1-5-21-100-200-300-1001'
    $script:BobSid = 'S-1-5-21-100-200-300-1002'
    $script:Private = 'O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
    $script:Validation = 'Validation requires an elevated test VM. Add -Apply to perform the selected installation operation.'

    # A fresh machine under its own folder of TestDrive: the administrator
    # runs the installer while alice is signed in to the session's desktop.
    function Initialize-Machine {
        $script:Root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        Reset-FakeMachine $Root
        $script:ProgramData = Join-Path $Root 'ProgramData'
        $script:ServiceDirectory = Join-Path $ProgramData 'VERARO-Service'
        $script:AliceFolder = Add-FakeDesktopUser 'alice' $AliceSid
        $script:AdminFolder = Add-FakeUser 'admin' $AdminSid
        Set-FakeCurrentIdentity $AdminSid
        # What the test operation does, and what it saw.
        $script:Probe = @{ Operation = { Save-Result 'PASS_INSTALL' }; Seen = $null; Kept = $null }
    }

    function Get-History([string]$Profile = 'HyperVTest') {
        if ($Profile -eq 'Windows') {
            return Join-Path $ProgramData 'VERARO-Installer'
        }
        return Join-Path $ProgramData 'VERARO-Test-Installer'
    }

    function Get-DesktopDirectory([string]$Folder, [string]$Profile = 'HyperVTest') {
        $name = if ($Profile -eq 'Windows') { 'VERARO-Windows' } else { 'VERARO-Test' }
        return [System.IO.Path]::Combine($Folder, 'AppData', 'Local', $name)
    }

    function Get-Transactions([string]$Profile = 'HyperVTest') {
        $history = Get-History $Profile
        if (-not (Test-Path -LiteralPath $history)) {
            return @()
        }
        return @(Get-ChildItem -LiteralPath $history -Directory | Where-Object { $_.Name -match '^[0-9]{8}-[0-9]{6}-[0-9a-f]{8}$' })
    }

    function Read-Result([string]$Directory) {
        return Get-Content -Raw -LiteralPath (Join-Path $Directory 'result.json') | ConvertFrom-Json
    }

    # The test operation: runs $Probe.Operation with the frame's values and
    # keeps a copy of them in $Probe.Seen. (Inside the script, $script: is the
    # script's own scope, so the test's values are reached through $Probe.)
    function Invoke-TestOperation {
        $Probe.Seen = [pscustomobject]@{
            Owner = $Installer.Owner; DesktopDirectory = $Installer.DesktopDirectory; ServiceBinary = $Installer.ServiceBinary
            TransactionDirectory = $Installer.TransactionDirectory
        }
        & $Probe.Operation
    }
    Set-Alias -Name Invoke-InstallOperation -Value Invoke-TestOperation -Scope Global
    Set-Alias -Name Invoke-MaintenanceOperation -Value Invoke-TestOperation -Scope Global
    Set-Alias -Name Write-StatusReport -Value Invoke-TestOperation -Scope Global

    # Runs the script; gives its output lines and the message of the error
    # that ended it (empty when none did).
    function Invoke-Manage {
        $lines = New-Object System.Collections.Generic.List[string]
        $failure = ''
        try {
            & $ManageScript @args | ForEach-Object { $lines.Add([string]$_) }
        } catch {
            $failure = $_.Exception.Message
        }
        return [pscustomobject]@{ Output = $lines.ToArray(); Failure = $failure }
    }

    # A marker and registered service of an installation owned by alice.
    function Install-Fake([string]$Profile = 'HyperVTest', [string]$Owner = $AliceSid, [string]$Folder = $AliceFolder) {
        $names = if ($Profile -eq 'Windows') { @('VERARO-WINDOWS', 'installation.json') } else { @('VERARO-VM-TEST', 'test-package.json') }
        $desktop = Get-DesktopDirectory $Folder $Profile
        $null = New-Item -ItemType Directory -Force -Path (Join-Path $ServiceDirectory 'state'), $desktop
        $marker = [ordered]@{ product = $names[0]; version = '0.4.7.0'; driver_backend = 'wintun'; owner = $Owner; desktop = $desktop; files = @{} }
        Set-Content -LiteralPath (Join-Path $ServiceDirectory $names[1]) -Value (ConvertTo-Json $marker)
        $service = [System.IO.Path]::Combine($ServiceDirectory, 'vpn-service.exe')
        $config = [System.IO.Path]::Combine($ServiceDirectory, 'client.json')
        $state = [System.IO.Path]::Combine($ServiceDirectory, 'state')
        Set-FakeService -PathName "`"$service`" -config `"$config`" -state `"$state`" -owner `"$Owner`""
    }

    function Write-Record([string]$Path, [string]$Status) {
        $null = New-Item -ItemType Directory -Force -Path $Path
        Set-Content -LiteralPath (Join-Path $Path 'result.json') -Value "{`"action`":`"Install`",`"status`":`"$Status`"}"
    }
}

AfterAll {
    Remove-FakeInstallerSeams
    Remove-Item Alias:Invoke-InstallOperation, Alias:Invoke-MaintenanceOperation, Alias:Write-StatusReport -ErrorAction SilentlyContinue
}

Describe 'Before any change' {
    BeforeEach {
        Initialize-Machine
    }

    It 'validates <Action> without -Apply and leaves even the history directory alone' -ForEach @(
        @{ Action = 'Install' }, @{ Action = 'Upgrade' }, @{ Action = 'Repair' }, @{ Action = 'Uninstall' }
    ) {
        $run = Invoke-Manage -Action $Action
        $run.Failure | Should -BeExactly ''
        $run.Output | Should -Be @($Validation)
        Test-Path -LiteralPath (Get-History) | Should -BeFalse
        $Probe.Seen | Should -BeNullOrEmpty
    }

    It 'reports Status without a lock or a transaction' {
        $Probe.Operation = {}
        $run = Invoke-Manage -Action Status
        $run.Failure | Should -BeExactly ''
        $Probe.Seen | Should -Not -BeNullOrEmpty
        Test-Path -LiteralPath (Get-History) | Should -BeFalse
    }

    It 'refuses <Why>' -ForEach @(
        @{ Why = 'a test package outside a Hyper-V guest'; Setup = { Set-FakeCim 'Win32_ComputerSystem' @([pscustomobject]@{ Manufacturer = 'Dell Inc.'; Model = 'Latitude' }) }
            Arguments = @{}; Text = 'TEST PACKAGE: run only in the dedicated x64 Hyper-V guest.'
        }
        @{ Why = 'a user without the Administrator role'; Setup = { Set-FakeCurrentIdentity $AliceSid $false }
            Arguments = @{ PackageProfile = 'Windows' }; Text = 'Run in an elevated administrator terminal inside the VM.'
        }
        @{ Why = 'LocalSystem'; Setup = { Set-FakeCurrentIdentity 'S-1-5-18' $true }
            Arguments = @{}; Text = 'Run in an elevated administrator terminal inside the VM.'
        }
        @{ Why = 'a Windows package with the self backend'; Setup = {}
            Arguments = @{ PackageProfile = 'Windows'; DriverBackend = 'self' }; Text = 'Windows package requires Wintun and a fresh guided configuration; VM backups cannot be imported.'
        }
        @{ Why = 'a Windows package restored from a backup'; Setup = {}
            Arguments = @{ PackageProfile = 'Windows'; RestoreFrom = 'C:\backup' }; Text = 'Windows package requires Wintun and a fresh guided configuration; VM backups cannot be imported.'
        }
        @{ Why = 'a Windows package on Windows Server'; Setup = { Set-FakeCim 'Win32_OperatingSystem' @([pscustomobject]@{ Version = '10.0.20348'; BuildNumber = '20348'; ProductType = [uint32]3 }) }
            Arguments = @{ PackageProfile = 'Windows' }; Text = '[[]VPN_OS_EDITION] *'
        }
    ) {
        & $Setup
        $run = Invoke-Manage -Action Install -Apply @Arguments
        $run.Failure | Should -BeLike $Text
        Test-Path -LiteralPath (Get-History) | Should -BeFalse
        Test-Path -LiteralPath (Get-History 'Windows') | Should -BeFalse
    }

    It 'refuses a reparse point <Where> before the history is made' -ForEach @(
        @{ Where = 'as the service directory'; Link = 'ProgramData/VERARO-Service'; Text = 'Reparse points are not supported by the test installer.' }
        @{ Where = 'above the service directory'; Link = 'ProgramData'; Text = 'Reparse points are not supported by the test installer.' }
        @{ Where = 'deep in the service directory'; Link = 'ProgramData/VERARO-Service/state/a/b'; Text = 'Reparse point in package or installed data.' }
        @{ Where = 'in the history directory'; Link = 'ProgramData/VERARO-Test-Installer/old/link'; Text = 'Reparse point in package or installed data.' }
    ) {
        $target = Join-Path $Root 'elsewhere'
        $null = New-Item -ItemType Directory -Force -Path $target
        $link = Join-Path $Root $Link
        if (Test-Path -LiteralPath $link) {
            # Keep the folders the machine needs, behind the link.
            Get-ChildItem -LiteralPath $link -Force | Move-Item -Destination $target
            Remove-Item -LiteralPath $link -Recurse -Force
        }
        $null = New-Item -ItemType Directory -Force -Path (Split-Path -Parent $link)
        $null = New-Item -ItemType SymbolicLink -Path $link -Target $target
        $before = @(Get-ChildItem -LiteralPath $Root -Recurse -Force | ForEach-Object FullName)

        $run = Invoke-Manage -Action Install -Apply
        $run.Failure | Should -BeExactly $Text
        @(Get-ChildItem -LiteralPath $Root -Recurse -Force | ForEach-Object FullName) | Should -Be $before
    }
}

Describe 'The transaction' {
    BeforeEach {
        Initialize-Machine
    }

    It 'records a finished run in result.json, in a private directory named by time and GUID' {
        $run = Invoke-Manage -Action Install -Apply
        $run.Failure | Should -BeExactly ''
        $transactions = Get-Transactions
        $transactions.Count | Should -Be 1
        $directory = $transactions[0].FullName
        $run.Output[-1] | Should -BeExactly ('Installer result: ' + (Join-Path $directory 'result.json'))

        $text = Get-Content -Raw -LiteralPath (Join-Path $directory 'result.json')
        $result = $text | ConvertFrom-Json
        @($result.PSObject.Properties.Name) | Should -Be @('action', 'status', 'utc', 'version', 'failure', 'rollback', 'output', 'driver', 'network')
        $result.action | Should -BeExactly 'Install'
        $result.status | Should -BeExactly 'PASS_INSTALL'
        $text | Should -Match '"utc":\s*"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{7}Z"'
        $result.version | Should -BeNullOrEmpty
        $result.failure | Should -BeNullOrEmpty
        $result.rollback | Should -BeExactly 'NOT_NEEDED'
        $result.output | Should -BeExactly $directory
        $result.driver | Should -BeExactly 'PRESERVED'
        $result.network | Should -BeExactly 'UNCHANGED'
        [System.IO.File]::ReadAllBytes((Join-Path $directory 'result.json'))[0] | Should -Be ([byte][char]'{')
        Test-Path -LiteralPath (Join-Path $directory 'result.json.tmp') | Should -BeFalse

        $security = (Get-FakeMachine).Security
        $security[(Get-History)] | Should -BeExactly $Private
        $security[$directory] | Should -BeExactly $Private
        Test-Path -LiteralPath (Join-Path (Get-History) 'installer.lock') -PathType Leaf | Should -BeTrue
    }

    It 'writes IN_PROGRESS before the operation runs' {
        $Probe.Operation = { $Probe.Kept = Read-Result $Installer.TransactionDirectory }
        $null = Invoke-Manage -Action Install -Apply
        $Probe.Kept.status | Should -BeExactly 'IN_PROGRESS'
    }

    It 'names the action as the words say, whatever the letter case given' {
        $Probe.Operation = {}
        $null = Invoke-Manage -Action uninstall -Apply
        (Read-Result (Get-Transactions)[0].FullName).action | Should -BeExactly 'Uninstall'
    }

    It 'ends as <Status> when the operation fails <When>' -ForEach @(
        @{ When = 'before it changed anything'; Operation = { throw 'Invalid VM package manifest.' }; Status = 'REJECTED'; Rollback = 'NOT_NEEDED'; Message = 'Invalid VM package manifest.' }
        @{ When = 'after networking was restored'; Operation = { $Installer.Result.network = 'RESTORED'; throw 'Disconnect failed.' }; Status = 'RECOVERY_REQUIRED'; Rollback = 'NOT_NEEDED'; Message = 'Disconnect failed.' }
        @{ When = 'and its rollback passed'; Operation = { $Installer.Result.rollback = 'PASS'; Save-Result 'FAILED_ROLLED_BACK'; throw 'Service deletion failed; files retained.' }; Status = 'FAILED_ROLLED_BACK'; Rollback = 'PASS'; Message = 'Service deletion failed; files retained.' }
        @{ When = 'and its rollback failed'; Operation = { $Installer.Result.rollback = 'FAILED'; Save-Result 'RECOVERY_REQUIRED'; throw 'Archive destination exists.' }; Status = 'RECOVERY_REQUIRED'; Rollback = 'FAILED'; Message = 'Archive destination exists.' }
    ) {
        $Probe.Operation = $Operation
        $run = Invoke-Manage -Action Install -Apply
        $message = $Message
        $run.Failure | Should -BeExactly $message
        $directory = (Get-Transactions)[0].FullName
        $run.Output[-1] | Should -BeExactly ('Installer result: ' + (Join-Path $directory 'result.json'))
        $result = Read-Result $directory
        $result.status | Should -BeExactly $Status
        $result.rollback | Should -BeExactly $Rollback
        $result.failure | Should -BeExactly $message
    }

    It 'is stopped by an unfinished transaction anywhere in the history, creating nothing: <Status>' -ForEach @(
        @{ Status = 'IN_PROGRESS'; Depth = 'old' }
        @{ Status = 'RECOVERY_REQUIRED'; Depth = 'old/failed-service/deeper/still' }
        @{ Status = 'recovery_required'; Depth = 'x' }
    ) {
        $blocker = Join-Path (Get-History) $Depth
        Write-Record $blocker $Status
        $run = Invoke-Manage -Action Install -Apply
        $run.Failure | Should -BeExactly "Unfinished installer transaction: $blocker"
        Get-Transactions | Should -BeNullOrEmpty
        $Probe.Seen | Should -BeNullOrEmpty
        $run.Output | Should -BeNullOrEmpty
    }

    It 'goes on after finished transactions' {
        foreach ($status in 'REJECTED', 'FAILED_ROLLED_BACK', 'PASS_INSTALL', 'PASS_UNINSTALL', 'ALREADY_UNINSTALLED') {
            Write-Record (Join-Path (Get-History) "old-$status") $status
        }
        (Invoke-Manage -Action Install -Apply).Failure | Should -BeExactly ''
        (Get-Transactions).Count | Should -Be 1
    }

    It 'gives two transactions started in the same second different names' {
        . (Get-ScriptDefinitions $ManageScript)
        $names = 1..20 | ForEach-Object { New-TransactionName }
        @($names | Select-Object -Unique).Count | Should -Be 20
        $names | ForEach-Object { $_ | Should -Match '^[0-9]{8}-[0-9]{6}-[0-9a-f]{8}$' }
    }

    It 'refuses the Uninstall entry of another installation before the operation' {
        Set-FakeUninstallEntry @{ Publisher = 'Other Vendor'; InstallLocation = $ServiceDirectory }
        $run = Invoke-Manage -Action Install -Apply -PackageProfile Windows
        $run.Failure | Should -BeExactly 'Uninstall entry belongs to another installation.'
        $Probe.Seen | Should -BeNullOrEmpty
        (Read-Result (Get-Transactions 'Windows')[0].FullName).status | Should -BeExactly 'REJECTED'
    }

    It 'refuses while the owner''s desktop client runs from the desktop directory' {
        $client = [System.IO.Path]::Combine((Get-DesktopDirectory $AliceFolder), 'vpn.exe')
        Add-FakeProcess -Name 'vpn.exe' -Sid $AliceSid -ProcessId 77 -ExecutablePath $client.ToUpperInvariant()
        $run = Invoke-Manage -Action Install -Apply
        $run.Failure | Should -BeExactly 'Close the test client using its tray Exit command, then retry.'
        $Probe.Seen | Should -BeNullOrEmpty
    }
}

Describe 'Running desktop clients' {
    BeforeEach {
        Initialize-Machine
        Install-Fake -Profile Windows
        $desktop = Get-DesktopDirectory $AliceFolder 'Windows'
        $program = Join-Path $desktop 'vpn.exe'
        Copy-Item -LiteralPath (Get-Command sleep -CommandType Application | Select-Object -First 1).Source -Destination $program
        $script:Client = [System.Diagnostics.Process]::Start($program, '600')
        Add-FakeProcess -Name 'vpn.exe' -Sid $AliceSid -Process $Client -ExecutablePath $program
        $Probe.Operation = { $Probe.Kept = @($Installer.DesktopProcesses | ForEach-Object { $_.Id }) }
    }
    AfterEach {
        $Client.Kill()
        $Client.WaitForExit()
    }

    It 'are collected for <Action> when the user agreed to close them' -ForEach @(@{ Action = 'Upgrade' }, @{ Action = 'Repair' }) {
        (Invoke-Manage -Action $Action -Apply -PackageProfile Windows -CloseRunningClient).Failure | Should -BeExactly ''
        $Probe.Kept | Should -Be @($Client.Id)
    }

    It 'refuse <Action>' -ForEach @(
        @{ Action = 'Upgrade'; Arguments = @{ PackageProfile = 'Windows' } }
        @{ Action = 'Uninstall'; Arguments = @{ PackageProfile = 'Windows'; CloseRunningClient = $true } }
        @{ Action = 'Repair'; Arguments = @{ CloseRunningClient = $true } }
    ) {
        if (-not $Arguments.ContainsKey('PackageProfile')) {
            Install-Fake
            $test = Join-Path (Get-DesktopDirectory $AliceFolder) 'vpn.exe'
            Add-FakeProcess -Name 'vpn.exe' -Sid $AliceSid -ProcessId 99 -ExecutablePath $test
        }
        $run = Invoke-Manage -Action $Action -Apply @Arguments
        $run.Failure | Should -BeExactly 'Close the test client using its tray Exit command, then retry.'
        $Probe.Seen | Should -BeNullOrEmpty
    }
}

Describe 'Ownership' {
    BeforeEach {
        Initialize-Machine
    }

    It 'gives a fresh Install to the user at the desktop, not to the administrator' {
        $null = Invoke-Manage -Action Install -Apply -PackageProfile Windows
        $Probe.Seen.Owner | Should -BeExactly $AliceSid
        $Probe.Seen.DesktopDirectory | Should -BeExactly (Get-DesktopDirectory $AliceFolder 'Windows')
        $Probe.Seen.ServiceBinary | Should -Match ([regex]::Escape("-owner `"$AliceSid`"") + '$')
    }

    It 'gives it to the administrator when no desktop shell runs, and ignores other sessions' {
        Set-FakeCim 'Win32_Process' @()
        Add-FakeProcess -Name 'explorer.exe' -Sid $BobSid -ProcessId 900 -SessionId 4242
        $null = Invoke-Manage -Action Install -Apply
        $Probe.Seen.Owner | Should -BeExactly $AdminSid
        $Probe.Seen.DesktopDirectory | Should -BeExactly (Get-DesktopDirectory $AdminFolder)
    }

    It 'refuses <Why>' -ForEach @(
        @{ Why = 'two users at the desktop'; Setup = { $null = Add-FakeDesktopUser 'bob' $BobSid }; Text = 'Ambiguous desktop ownership.' }
        @{ Why = 'a desktop shell whose owner cannot be read'; Setup = { Add-FakeProcess -Name 'explorer.exe' -Sid '' -ProcessId 901 -OwnerReturn 2 }; Text = 'Cannot identify desktop owner.' }
        @{ Why = 'a desktop owner that is no ordinary user'; Setup = { Set-FakeCim 'Win32_Process' @(); Add-FakeProcess -Name 'explorer.exe' -Sid 'S-1-5-18' -ProcessId 902 }; Text = 'Invalid desktop owner.' }
        @{ Why = 'a desktop owner without a profile'; Setup = { Set-FakeCim 'Win32_UserProfile' @() }; Text = 'Desktop profile is unavailable.' }
        @{ Why = 'a reparse point in the owner''s desktop directory'; Setup = {
                $desktop = Get-DesktopDirectory $AliceFolder
                $null = New-Item -ItemType Directory -Force -Path $desktop
                $null = New-Item -ItemType SymbolicLink -Path (Join-Path $desktop 'conf') -Target $Root
            }; Text = 'Reparse point in package or installed data.'
        }
        @{ Why = 'a service without a marker'; Setup = { Set-FakeService -PathName 'C:\Other\service.exe' }; Text = 'Existing service has no managed installation record; preserve it for explicit migration.' }
        @{ Why = 'a marker owner that is no ordinary user'; Setup = { Install-Fake -Owner 'S-1-5-18' }; Text = 'Invalid installed owner.' }
        @{ Why = 'a marker owner without a profile'; Setup = { Install-Fake -Owner $BobSid }; Text = 'Installed owner profile is unavailable; no changes made.' }
        @{ Why = 'a service that runs another command line'; Setup = { Install-Fake; Set-FakeService -PathName '"C:\Temp\vpn-service.exe"' }; Text = 'Service path or identity differs from the protected installation record; no changes made.' }
    ) {
        & $Setup
        $run = Invoke-Manage -Action Install -Apply
        $run.Failure | Should -BeExactly $Text
        $Probe.Seen | Should -BeNullOrEmpty
        (Read-Result (Get-Transactions)[0].FullName).status | Should -BeExactly 'REJECTED'
    }

    It 'takes the owner of a test reinstall from its uninstall backup, <Why>' -ForEach @(
        @{ Why = 'a direct transaction directory'; Place = 'backup'; Status = 'PASS_UNINSTALL'; Product = 'VERARO-VM-TEST'; Text = '' }
        @{ Why = 'named relative to the current location'; Place = 'backup'; Status = 'PASS_UNINSTALL'; Product = 'VERARO-VM-TEST'; Text = ''; Relative = $true }
        @{ Why = 'not one deeper in the history'; Place = 'old/backup'; Status = 'PASS_UNINSTALL'; Product = 'VERARO-VM-TEST'; Text = 'Restore source must be an installer transaction directory.' }
        @{ Why = 'not one whose uninstall did not pass'; Place = 'backup'; Status = 'REJECTED'; Product = 'VERARO-VM-TEST'; Text = 'Invalid uninstall backup.' }
        @{ Why = 'not one of the other product'; Place = 'backup'; Status = 'PASS_UNINSTALL'; Product = 'VERARO-WINDOWS'; Text = 'Invalid uninstall backup.' }
    ) {
        $bobFolder = Add-FakeUser 'bob' $BobSid
        $backup = Join-Path (Get-History) $Place
        Write-Record $backup $Status
        $null = New-Item -ItemType Directory -Path (Join-Path $backup 'removed-service')
        Set-Content -LiteralPath (Join-Path $backup 'removed-service/test-package.json') -Value (ConvertTo-Json @{ product = $Product; owner = $BobSid })
        $source = $backup + [System.IO.Path]::DirectorySeparatorChar
        if ($_.ContainsKey('Relative')) {
            Push-Location -LiteralPath (Get-History)
            $source = $Place
        }
        try {
            $run = Invoke-Manage -Action Install -Apply -RestoreFrom $source
        } finally {
            if ($_.ContainsKey('Relative')) {
                Pop-Location
            }
        }
        $run.Failure | Should -BeExactly $Text
        if ($Text -eq '') {
            $Probe.Seen.Owner | Should -BeExactly $BobSid
            $Probe.Seen.DesktopDirectory | Should -BeExactly (Get-DesktopDirectory $bobFolder)
        }
    }

    It 'keeps an installation with its recorded owner whoever runs the installer' {
        Install-Fake -Profile Windows
        $Probe.Operation = { $Probe.Kept = Read-Installed }
        $null = Invoke-Manage -Action Repair -Apply -PackageProfile Windows
        $Probe.Seen.Owner | Should -BeExactly $AliceSid
        $Probe.Seen.DesktopDirectory | Should -BeExactly (Get-DesktopDirectory $AliceFolder 'Windows')
        $Probe.Kept.version | Should -BeExactly '0.4.7.0'
    }

    It 'refuses to read a marker of another product or owner' -ForEach @(
        @{ Change = { param($m) $m.product = 'VERARO-VM-TEST' }; Text = 'Installed package owner or directory mismatch.' }
        @{ Change = { param($m) $m.desktop = 'C:\Users\alice\AppData\Local\Other' }; Text = 'Installed package owner or directory mismatch.' }
    ) {
        Install-Fake -Profile Windows
        $Probe.Operation = {
            $path = Join-Path $ServiceDirectory 'installation.json'
            $marker = Get-Content -Raw -LiteralPath $path | ConvertFrom-Json
            & $Change $marker
            Set-Content -LiteralPath $path -Value (ConvertTo-Json $marker)
            $null = Read-Installed
        }
        (Invoke-Manage -Action Repair -Apply -PackageProfile Windows).Failure | Should -BeExactly $Text
    }

    It 'says when there is no marker to read' {
        $Probe.Operation = { $null = Read-Installed }
        (Invoke-Manage -Action Uninstall -Apply).Failure | Should -BeExactly 'No managed test package. Legacy installations must be removed using their original installer first.'
    }
}

Describe 'Archive moves' {
    BeforeEach {
        Initialize-Machine
        Install-Fake
        $script:Desktop = Get-DesktopDirectory $AliceFolder
        Set-Content -LiteralPath (Join-Path $ServiceDirectory 'client.json') -Value '{}'
    }

    It 'moves the service and desktop directories whole into the transaction' {
        $Probe.Operation = {
            Move-OwnedDirectory $Installer.ServiceDirectory (Join-Path $Installer.TransactionDirectory 'removed-service')
            Move-OwnedDirectory $Installer.DesktopDirectory (Join-Path $Installer.TransactionDirectory 'removed-desktop')
        }
        (Invoke-Manage -Action Uninstall -Apply).Failure | Should -BeExactly ''
        $transaction = $Probe.Seen.TransactionDirectory
        Test-Path -LiteralPath $ServiceDirectory | Should -BeFalse
        Test-Path -LiteralPath $Desktop | Should -BeFalse
        Test-Path -LiteralPath (Join-Path $transaction 'removed-service/client.json') -PathType Leaf | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $transaction 'removed-service/test-package.json') -PathType Leaf | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $transaction 'removed-desktop') -PathType Container | Should -BeTrue
    }

    It 'takes a missing source as nothing to move' {
        Remove-Item -LiteralPath $Desktop -Recurse
        $Probe.Operation = { Move-OwnedDirectory $Installer.DesktopDirectory (Join-Path $Installer.TransactionDirectory 'removed-desktop') }
        (Invoke-Manage -Action Uninstall -Apply).Failure | Should -BeExactly ''
        Test-Path -LiteralPath (Join-Path $Probe.Seen.TransactionDirectory 'removed-desktop') | Should -BeFalse
    }

    It 'refuses <Why> and moves nothing' -ForEach @(
        @{ Why = 'a directory inside the service directory'; Operation = { Move-OwnedDirectory (Join-Path $Installer.ServiceDirectory 'state') (Join-Path $Installer.TransactionDirectory 'state') }; Text = 'Archive target outside this installer transaction.' }
        @{ Why = 'a destination outside the transaction'; Operation = { Move-OwnedDirectory $Installer.ServiceDirectory (Join-Path $Installer.HistoryDirectory 'kept') }; Text = 'Archive target outside this installer transaction.' }
        @{ Why = 'the transaction directory itself'; Operation = { Move-OwnedDirectory $Installer.ServiceDirectory $Installer.TransactionDirectory }; Text = 'Archive target outside this installer transaction.' }
        @{ Why = 'a destination that exists'; Operation = { $null = New-Item -ItemType Directory (Join-Path $Installer.TransactionDirectory 'removed-service'); Move-OwnedDirectory $Installer.ServiceDirectory (Join-Path $Installer.TransactionDirectory 'removed-service') }; Text = 'Archive destination exists.' }
        @{ Why = 'a source with a reparse point inside'; Operation = { $null = New-Item -ItemType SymbolicLink -Path (Join-Path $Installer.DesktopDirectory 'link') -Target $Root; Move-OwnedDirectory $Installer.DesktopDirectory (Join-Path $Installer.TransactionDirectory 'removed-desktop') }; Text = 'Reparse point in package or installed data.' }
    ) {
        $Probe.Operation = $Operation
        (Invoke-Manage -Action Uninstall -Apply).Failure | Should -BeExactly $Text
        Test-Path -LiteralPath (Join-Path $ServiceDirectory 'client.json') | Should -BeTrue
        Test-Path -LiteralPath $Desktop | Should -BeTrue
    }
}

Describe 'The atomic JSON write' {
    BeforeAll {
        . (Get-ScriptDefinitions $ManageScript)
    }

    It 'replaces the target and leaves no temporary file' {
        $path = Join-Path $TestDrive 'record.json'
        Write-JSON $path ([ordered]@{ a = 1; b = @{ c = @(1, 2) } })
        Write-JSON $path ([ordered]@{ a = 2; text = '服务' })
        $bytes = [System.IO.File]::ReadAllBytes($path)
        $bytes[0] | Should -Be ([byte][char]'{')
        $record = [System.Text.Encoding]::UTF8.GetString($bytes) | ConvertFrom-Json
        $record.a | Should -Be 2
        $record.text | Should -BeExactly '服务'
        Test-Path -LiteralPath "$path.tmp" | Should -BeFalse
    }

    It 'leaves the old record whole when the new one cannot be written' {
        $path = Join-Path $TestDrive 'kept.json'
        Write-JSON $path @{ status = 'IN_PROGRESS' }
        $null = New-Item -ItemType Directory -Path "$path.tmp"
        { Write-JSON $path @{ status = 'PASS_INSTALL' } } | Should -Throw
        (Get-Content -Raw -LiteralPath $path | ConvertFrom-Json).status | Should -BeExactly 'IN_PROGRESS'
    }
}

Describe 'One run at a time' {
    BeforeAll {
        Initialize-Machine
        $script:Ready = Join-Path $Root 'ready'
        $pwsh = Join-Path $PSHOME 'pwsh'
        $script:Holder = Start-Process -FilePath $pwsh -PassThru -RedirectStandardError (Join-Path $Root 'holder.err') `
            -RedirectStandardOutput (Join-Path $Root 'holder.out') `
            -ArgumentList @('-NoLogo', '-NoProfile', '-NonInteractive', '-File', $HoldScript, '-Root', $Root, '-Ready', $Ready)
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        # A busy machine may take long to start PowerShell; the wait ends as
        # soon as the holder is ready.
        # The file may be seen after its creation but before its text.
        $script:HeldTransaction = $null
        while ([string]::IsNullOrEmpty($HeldTransaction) -and -not $Holder.HasExited -and $watch.Elapsed.TotalSeconds -lt 240) {
            Start-Sleep -Milliseconds 100
            $script:HeldTransaction = (Get-Content -LiteralPath $Ready -ErrorAction SilentlyContinue | Select-Object -First 1)
        }
        $script:Waited = $watch.Elapsed.TotalSeconds
    }
    AfterAll {
        if ($null -ne $Holder -and -not $Holder.HasExited) {
            $Holder.Kill()
        }
    }

    It 'refuses a second run while another holds the lock, and records nothing' {
        $state = "holder exited: $($Holder.HasExited) after $Waited s; " +
            (Get-Content -Raw -LiteralPath (Join-Path $Root 'holder.err') -ErrorAction SilentlyContinue) +
            (Get-Content -Raw -LiteralPath (Join-Path $Root 'holder.out') -ErrorAction SilentlyContinue)
        $HeldTransaction | Should -Not -BeNullOrEmpty -Because $state
        $run = Invoke-Manage -Action Install -Apply
        $lock = Join-Path (Get-History) 'installer.lock'
        $run.Failure | Should -BeExactly "The process cannot access the file '$lock' because it is being used by another process."
        @(Get-Transactions).Count | Should -Be 1
        $Probe.Seen | Should -BeNullOrEmpty
        $run.Output | Should -BeNullOrEmpty
    }

    It 'refuses every run after one that died in the middle' {
        $Holder.Kill()
        $Holder.WaitForExit()
        (Read-Result $HeldTransaction).status | Should -BeExactly 'IN_PROGRESS'
        $run = Invoke-Manage -Action Install -Apply
        $run.Failure | Should -BeExactly "Unfinished installer transaction: $HeldTransaction"
        @(Get-Transactions).Count | Should -Be 1
        $Probe.Seen | Should -BeNullOrEmpty
    }
}
