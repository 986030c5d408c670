#Requires -Version 5.1
# Installer transaction of the VERARO package: performs one operation
# (Install, Upgrade, Repair, Uninstall or Status) as one locked, recorded
# transaction. Runs elevated in Windows PowerShell 5.1, started by the entry
# script or by an administrator.
#
# The rule that shapes it: never go on silently from an uncertain state. A
# failed change is rolled back or recorded as RECOVERY_REQUIRED, data is moved
# into the transaction directory instead of being deleted, and an unfinished
# transaction anywhere in the history stops every later run until an
# administrator has dealt with it.
[CmdletBinding()]
param(
    [ValidateSet('Install', 'Upgrade', 'Repair', 'Uninstall', 'Status')]
    [string]$Action = 'Status',
    [string]$PackageDirectory = $PSScriptRoot,
    [string]$ClientConfig = '',
    [string]$AccessProfile = '',
    [string]$RestoreFrom = '',
    [ValidateSet('wintun', 'self')]
    [string]$DriverBackend = 'wintun',
    [ValidateSet('HyperVTest', 'Windows')]
    [string]$PackageProfile = 'HyperVTest',
    [string]$SetupExecutable = '',
    [switch]$Apply,
    [switch]$CloseRunningClient
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

. (Join-Path $PSScriptRoot 'vpn-service-tools.ps1')
. (Join-Path $PSScriptRoot 'vpn-desktop-maintenance.ps1')

$PrivateSecurity = 'O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
$LocalSystemSid = 'S-1-5-18'

#region System seams

# The identity running this script: its SID and whether it holds the
# Administrator role.
function Get-VPNCurrentIdentity {
    $identity = [System.Security.Principal.WindowsIdentity]::GetCurrent()
    $principal = New-Object System.Security.Principal.WindowsPrincipal $identity
    return [pscustomobject]@{
        Sid             = $identity.User.Value
        IsAdministrator = $principal.IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)
    }
}

# A known folder of this machine or user (an Environment+SpecialFolder name).
function Get-VPNKnownFolder([string]$Name) {
    return [Environment]::GetFolderPath([Environment+SpecialFolder]$Name)
}

# Replaces a directory's whole security descriptor with an SDDL text.
function Set-VPNDirectorySecurity([string]$Path, [string]$Sddl) {
    $security = New-Object System.Security.AccessControl.DirectorySecurity
    $security.SetSecurityDescriptorSddlForm($Sddl)
    [System.IO.Directory]::SetAccessControl($Path, $security)
}

#endregion

#region Helpers shared by the operations

# The property's value as text, or an empty text when the object lacks it.
function Read-Field($Object, [string]$Name) {
    if ($null -eq $Object) {
        return ''
    }
    if ($Object -is [System.Collections.IDictionary]) {
        if ($Object.Contains($Name)) {
            return [string]$Object[$Name]
        }
        return ''
    }
    $property = $Object.PSObject.Properties[$Name]
    if ($null -eq $property) {
        return ''
    }
    return [string]$property.Value
}

function Test-SameText([string]$Left, [string]$Right) {
    return [string]::Equals($Left, $Right, [System.StringComparison]::OrdinalIgnoreCase)
}

function Join-Names([string]$Base) {
    $path = $Base
    foreach ($name in $args) {
        $path = [System.IO.Path]::Combine($path, $name)
    }
    return $path
}

# A path made absolute against PowerShell's current location (not the
# process's current directory, which PowerShell does not move).
function Get-FullPath([string]$Path) {
    return [System.IO.Path]::GetFullPath($ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($Path))
}

# The attributes of a file or directory without following a link, or $null
# when nothing is there (a dangling link is there).
function Get-PathAttributes([string]$Path) {
    try {
        return [System.IO.File]::GetAttributes($Path)
    } catch [System.IO.FileNotFoundException], [System.IO.DirectoryNotFoundException] {
        return $null
    }
}

function Test-ReparsePoint([string]$Path) {
    $attributes = Get-PathAttributes $Path
    return $null -ne $attributes -and ($attributes -band [System.IO.FileAttributes]::ReparsePoint)
}

function Assert-PlainPath([string]$Path) {
    $current = Get-FullPath $Path
    while (-not [string]::IsNullOrEmpty($current)) {
        if (Test-ReparsePoint $current) {
            throw 'Reparse points are not supported by the test installer.'
        }
        $current = [System.IO.Path]::GetDirectoryName($current)
    }
}

function Assert-PlainTree([string]$Path) {
    Assert-PlainPath $Path
    $root = Get-FullPath $Path
    $attributes = Get-PathAttributes $root
    if ($null -eq $attributes -or -not ($attributes -band [System.IO.FileAttributes]::Directory)) {
        return
    }
    $pending = New-Object System.Collections.Generic.Stack[string]
    $pending.Push($root)
    while ($pending.Count -gt 0) {
        $directory = New-Object System.IO.DirectoryInfo $pending.Pop()
        foreach ($item in $directory.GetFileSystemInfos()) {
            if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) {
                throw 'Reparse point in package or installed data.'
            }
            if ($item.Attributes -band [System.IO.FileAttributes]::Directory) {
                $pending.Push($item.FullName)
            }
        }
    }
}

function New-PrivateDirectory([string]$Path) {
    Assert-PlainPath $Path
    $full = Get-FullPath $Path
    if (-not (Test-Path -LiteralPath $full -PathType Container)) {
        $null = [System.IO.Directory]::CreateDirectory($full)
    }
    Set-VPNDirectorySecurity $full $PrivateSecurity
}

# Writes JSON (UTF-8 without a byte-order mark) next to the target with
# ".tmp" appended, flushed to the disk, then moved over the target, so that
# the target always holds either the old or the new record.
function Write-JSON([string]$Path, $Value) {
    $full = Get-FullPath $Path
    $temporary = $full + '.tmp'
    $text = ConvertTo-Json -InputObject $Value -Depth 12
    $bytes = (New-Object System.Text.UTF8Encoding $false).GetBytes($text)
    $stream = New-Object System.IO.FileStream($temporary, [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write,
        [System.IO.FileShare]::None, 4096, [System.IO.FileOptions]::WriteThrough)
    try {
        $stream.Write($bytes, 0, $bytes.Length)
        $stream.Flush($true)
    } finally {
        $stream.Dispose()
    }
    if ([System.IO.File]::Exists($full)) {
        [System.IO.File]::Replace($temporary, $full, [NullString]::Value)
    } else {
        [System.IO.File]::Move($temporary, $full)
    }
}

function Read-JSONFile([string]$Path) {
    return ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($Path, [System.Text.Encoding]::UTF8))
}

# The result record in the key order of result.json; the last three keys only
# when an operation has set them.
function Save-Result([string]$Status) {
    $result = $Installer.Result
    $result.status = $Status
    $result.utc = [DateTime]::UtcNow.ToString('o', [System.Globalization.CultureInfo]::InvariantCulture)
    $record = [ordered]@{}
    foreach ($key in @('action', 'status', 'utc', 'version', 'failure', 'rollback', 'output', 'driver', 'network')) {
        $record[$key] = $result[$key]
    }
    foreach ($key in @('desktop_exit', 'access_migration', 'startup_diagnostic')) {
        if ($result.Contains($key)) {
            $record[$key] = $result[$key]
        }
    }
    Write-JSON (Join-Path $Installer.TransactionDirectory 'result.json') $record
}

# The user profile folder of a SID, when exactly one profile has it.
function Get-ProfileFolder([string]$Sid) {
    $profiles = @(Get-VPNCimInstance 'Win32_UserProfile' "SID = '$Sid'" | Where-Object { Test-SameText ([string]$_.SID) $Sid })
    if ($profiles.Count -ne 1) {
        return $null
    }
    return [string]$profiles[0].LocalPath
}

function Get-ServiceRecord {
    $services = @(Get-VPNCimInstance 'Win32_Service' "Name = 'VERARO'" | Where-Object { Test-SameText ([string]$_.Name) 'VERARO' })
    if ($services.Count -eq 0) {
        return $null
    }
    return $services[0]
}

# The owner of the desktop shell in this process's session: the one owner of
# every explorer.exe there, or $null when none runs.
function Get-DesktopShellOwner {
    $session = [System.Diagnostics.Process]::GetCurrentProcess().SessionId
    $owners = @()
    foreach ($shell in @(Get-VPNCimInstance 'Win32_Process' "Name = 'explorer.exe' AND SessionId = $session")) {
        if (-not (Test-SameText ([string]$shell.Name) 'explorer.exe') -or [long]$shell.SessionId -ne $session) {
            continue
        }
        $reply = Get-VPNProcessOwnerSid $shell
        if ($reply.ReturnValue -ne 0) {
            throw 'Cannot identify desktop owner.'
        }
        if (@($owners | Where-Object { Test-SameText $_ $reply.Sid }).Count -eq 0) {
            $owners += $reply.Sid
        }
    }
    if ($owners.Count -gt 1) {
        throw 'Ambiguous desktop ownership.'
    }
    if ($owners.Count -eq 1) {
        return $owners[0]
    }
    return $null
}

# Reads the service record and settles whose installation this is: the
# recorded owner of an installed service, or for a fresh Install the owner
# of the desktop shell.
function Get-OwnedService {
    $names = $Installer.Profile
    $service = Get-ServiceRecord
    $markerPresent = Test-Path -LiteralPath $Installer.Marker -PathType Leaf
    if ($null -ne $service -and $markerPresent) {
        $marker = Read-JSONFile $Installer.Marker
        $owner = Read-Field $marker 'owner'
        if (-not (Test-VPNUserSid $owner)) {
            throw 'Invalid installed owner.'
        }
        $folder = Get-ProfileFolder $owner
        if ($null -eq $folder) {
            throw 'Installed owner profile is unavailable; no changes made.'
        }
        $identity = Resolve-VPNInstalledIdentity $service $marker $Installer.ServiceDirectory $folder $names.Name
        Assert-PlainTree $identity.Desktop
        $Installer.Owner = $identity.Owner
        $Installer.DesktopDirectory = $identity.Desktop
        $Installer.ServiceBinary = $identity.Binary
        $Installer.ProfileFolder = $folder
    } elseif ($null -ne $service) {
        throw 'Existing service has no managed installation record; preserve it for explicit migration.'
    } elseif ($Installer.Action -eq 'Install') {
        if ($RestoreFrom -ne '') {
            $source = (Get-FullPath $RestoreFrom).TrimEnd([char[]]@('\', '/'))
            $parent = [System.IO.Path]::GetDirectoryName($source)
            if (-not (Test-SameText $parent $Installer.HistoryDirectory)) {
                throw 'Restore source must be an installer transaction directory.'
            }
            Assert-PlainTree $source
            $resultPath = Join-Path $source 'result.json'
            $savedMarker = Join-Names $source 'removed-service' 'test-package.json'
            if (-not (Test-Path -LiteralPath $resultPath -PathType Leaf) -or -not (Test-Path -LiteralPath $savedMarker -PathType Leaf) -or
                (Read-Field (Read-JSONFile $resultPath) 'status') -ne 'PASS_UNINSTALL' -or
                -not (Test-SameText (Read-Field (Read-JSONFile $savedMarker) 'product') $names.Product)) {
                throw 'Invalid uninstall backup.'
            }
            $owner = Read-Field (Read-JSONFile $savedMarker) 'owner'
        } else {
            $owner = Get-DesktopShellOwner
            if ($null -eq $owner) {
                $owner = $Installer.Owner
            }
        }
        if (-not (Test-VPNUserSid $owner)) {
            throw 'Invalid desktop owner.'
        }
        $folder = Get-ProfileFolder $owner
        if ($null -eq $folder) {
            throw 'Desktop profile is unavailable.'
        }
        $desktop = Get-VPNDesktopDirectory $folder $names.Name
        Assert-PlainTree $desktop
        $Installer.Owner = $owner
        $Installer.DesktopDirectory = $desktop
        $Installer.ProfileFolder = $folder
        $Installer.ServiceBinary = Get-VPNServiceCommandLine $Installer.ServiceDirectory $owner
    }
    return $service
}

# The installation marker, after checking that it belongs to the resolved
# owner and desktop directory.
function Read-Installed {
    if (-not (Test-Path -LiteralPath $Installer.Marker -PathType Leaf)) {
        throw 'No managed test package. Legacy installations must be removed using their original installer first.'
    }
    $marker = Read-JSONFile $Installer.Marker
    if (-not (Test-SameText (Read-Field $marker 'product') $Installer.Profile.Product) -or
        -not (Test-SameText (Read-Field $marker 'owner') $Installer.Owner) -or
        -not (Test-SameText (Read-Field $marker 'desktop') $Installer.DesktopDirectory)) {
        throw 'Installed package owner or directory mismatch.'
    }
    return $marker
}

function Assert-DesktopClosed {
    $expected = Join-Path $Installer.DesktopDirectory 'vpn.exe'
    foreach ($process in @(Get-VPNCimInstance 'Win32_Process' "Name = 'vpn.exe'")) {
        if ((Test-SameText ([string]$process.Name) 'vpn.exe') -and (Test-SameText ([string]$process.ExecutablePath) $expected)) {
            throw 'Close the test client using its tray Exit command, then retry.'
        }
    }
}

# Archives a whole directory (the service or the desktop directory) into the
# current transaction directory; a missing source is not an error.
function Move-OwnedDirectory([string]$Source, [string]$Destination) {
    $from = Get-FullPath $Source
    $to = Get-FullPath $Destination
    $inside = $Installer.TransactionDirectory.TrimEnd([char[]]@('\', '/')) + [System.IO.Path]::DirectorySeparatorChar
    $owned = (Test-SameText $from $Installer.ServiceDirectory) -or (Test-SameText $from $Installer.DesktopDirectory)
    if (-not $owned -or -not $to.StartsWith($inside, [System.StringComparison]::OrdinalIgnoreCase)) {
        throw 'Archive target outside this installer transaction.'
    }
    Assert-PlainTree $from
    Assert-PlainPath $to
    if ($null -ne (Get-PathAttributes $to)) {
        throw 'Archive destination exists.'
    }
    if ($null -ne (Get-PathAttributes $from)) {
        Move-Item -LiteralPath $from -Destination $to
    }
}

#endregion

#region Operations

# The operations run inside the transaction frame below, after ownership has
# been resolved. Each one sets the final status of a successful run with
# Save-Result; a failure escapes as an error, which the frame records.

function Invoke-InstallOperation {
    throw 'Install is not available in this package.'
}

function Invoke-MaintenanceOperation {
    throw "$($Installer.Action) is not available in this package."
}

function Write-StatusReport {
    throw 'Status is not available in this package.'
}

#endregion

#region Frame

# The checks before anything is changed, and the working values.
function Initialize-Installer {
    $identity = Get-VPNCurrentIdentity
    $computer = @(Get-VPNCimInstance 'Win32_ComputerSystem')
    $names = Get-VPNPackageProfile $PackageProfile
    if ($names.Name -eq 'HyperVTest') {
        if ($computer.Count -ne 1 -or -not (Test-SameText ([string]$computer[0].Manufacturer) 'Microsoft Corporation') -or
            -not (Test-SameText ([string]$computer[0].Model) 'Virtual Machine') -or -not [Environment]::Is64BitProcess) {
            throw 'TEST PACKAGE: run only in the dedicated x64 Hyper-V guest.'
        }
    }
    if (-not $identity.IsAdministrator -or (Test-SameText $identity.Sid $LocalSystemSid)) {
        throw 'Run in an elevated administrator terminal inside the VM.'
    }
    $backend = $DriverBackend.ToLowerInvariant()
    if ($names.Name -eq 'Windows') {
        $null = Assert-VPNWindowsPlatform
        if ($backend -ne 'wintun' -or $RestoreFrom -ne '') {
            throw 'Windows package requires Wintun and a fresh guided configuration; VM backups cannot be imported.'
        }
    }
    $programData = Get-VPNKnownFolder 'CommonApplicationData'
    $serviceDirectory = Join-Path $programData 'VERARO-Service'
    $canonicalAction = @('Install', 'Upgrade', 'Repair', 'Uninstall', 'Status') | Where-Object { Test-SameText $_ $Action }
    return [pscustomobject]@{
        Action               = $canonicalAction
        Profile              = $names
        Backend              = $backend
        Owner                = $identity.Sid
        ProfileFolder        = ''
        ServiceDirectory     = $serviceDirectory
        DesktopDirectory     = Join-Path (Get-VPNKnownFolder 'LocalApplicationData') $names.Desktop
        HistoryDirectory     = Join-Path $programData $names.History
        Marker               = Join-Path $serviceDirectory $names.Marker
        Journal              = Join-Names $serviceDirectory 'state' 'network.json'
        ServiceExecutable    = Join-Path $serviceDirectory 'vpn-service.exe'
        ControlExecutable    = Join-Path $serviceDirectory 'vpn-control.exe'
        ServiceBinary        = Get-VPNServiceCommandLine $serviceDirectory $identity.Sid
        TransactionDirectory = $null
        Result               = $null
        DesktopProcesses     = @()
    }
}

# The first result.json anywhere in the history that records a transaction
# that did not finish or could not be rolled back, or $null.
function Find-UnfinishedTransaction {
    $records = @(Get-ChildItem -LiteralPath $Installer.HistoryDirectory -Filter 'result.json' -File -Recurse -Force |
            Where-Object { $_.Name -eq 'result.json' } | Sort-Object FullName)
    foreach ($record in $records) {
        $status = Read-Field (Read-JSONFile $record.FullName) 'status'
        if ($status -eq 'IN_PROGRESS' -or $status -eq 'RECOVERY_REQUIRED') {
            return $record.DirectoryName
        }
    }
    return $null
}

function New-TransactionName {
    $stamp = (Get-Date).ToString('yyyyMMdd-HHmmss', [System.Globalization.CultureInfo]::InvariantCulture)
    return $stamp + '-' + [guid]::NewGuid().ToString('N').Substring(0, 8)
}

function Invoke-Transaction {
    $lock = $null
    try {
        New-PrivateDirectory $Installer.HistoryDirectory
        # The open file is the lock: no sharing, held for the whole run, never
        # deleted. A second run fails here with the system's sharing violation.
        try {
            $lock = [System.IO.File]::Open((Join-Path $Installer.HistoryDirectory 'installer.lock'),
                [System.IO.FileMode]::OpenOrCreate, [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::None)
        } catch [System.Management.Automation.MethodInvocationException] {
            throw $_.Exception.InnerException
        }
        $unfinished = Find-UnfinishedTransaction
        if ($null -ne $unfinished) {
            throw "Unfinished installer transaction: $unfinished"
        }
        $transaction = Join-Path $Installer.HistoryDirectory (New-TransactionName)
        $Installer.TransactionDirectory = $transaction
        New-PrivateDirectory $transaction
        $Installer.Result = [ordered]@{
            action   = $Installer.Action
            status   = 'IN_PROGRESS'
            utc      = ''
            version  = $null
            failure  = $null
            rollback = 'NOT_NEEDED'
            output   = $transaction
            driver   = 'PRESERVED'
            network  = 'UNCHANGED'
        }
        Save-Result 'IN_PROGRESS'
        try {
            $null = Get-OwnedService
            if ($Installer.Profile.Name -eq 'Windows' -and $CloseRunningClient -and
                ($Installer.Action -eq 'Upgrade' -or $Installer.Action -eq 'Repair')) {
                $Installer.DesktopProcesses = @(Get-VPNDesktopProcesses $Installer.DesktopDirectory $Installer.Owner)
            } else {
                Assert-DesktopClosed
            }
            Assert-VPNWindowsRegistration
            if ($Installer.Action -eq 'Install') {
                Invoke-InstallOperation
            } else {
                Invoke-MaintenanceOperation
            }
        } catch {
            $result = $Installer.Result
            $result.failure = $_.Exception.Message
            if ($result.status -eq 'IN_PROGRESS') {
                if ($result.network -eq 'RESTORED') {
                    Save-Result 'RECOVERY_REQUIRED'
                } else {
                    Save-Result 'REJECTED'
                }
            } else {
                Save-Result $result.status
            }
            throw
        }
    } finally {
        foreach ($process in @($Installer.DesktopProcesses)) {
            $process.Dispose()
        }
        $Installer.DesktopProcesses = @()
        if ($null -ne $Installer.TransactionDirectory) {
            Write-Output ('Installer result: ' + (Join-Path $Installer.TransactionDirectory 'result.json'))
        }
        if ($null -ne $lock) {
            $lock.Dispose()
        }
    }
}

#endregion

$Installer = Initialize-Installer
. (Join-Path $PSScriptRoot 'vpn-windows-registration.ps1')
Assert-PlainTree $Installer.ServiceDirectory
Assert-PlainTree $Installer.HistoryDirectory

if ($Installer.Action -eq 'Status') {
    Write-StatusReport
    return
}
if (-not $Apply) {
    Write-Output 'Validation requires an elevated test VM. Add -Apply to perform the selected installation operation.'
    return
}
Invoke-Transaction
