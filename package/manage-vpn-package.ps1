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

# Registers the service VERARO: automatic start under LocalSystem, with the
# given command line, display name and description.
function New-VPNService([string]$CommandLine, [string]$DisplayName, [string]$Description) {
    $null = New-Service -Name 'VERARO' -BinaryPathName $CommandLine -DisplayName $DisplayName -Description $Description -StartupType Automatic
}

# Asks the service manager to start VERARO; the caller waits for the state.
function Start-VPNService {
    $service = Get-Service -Name 'VERARO'
    try {
        $service.Start()
    } finally {
        $service.Dispose()
    }
}

# Asks the service manager to stop VERARO; the caller waits for the state.
function Stop-VPNService {
    $service = Get-Service -Name 'VERARO'
    try {
        $service.Stop()
    } finally {
        $service.Dispose()
    }
}

# Deletes the registration of VERARO with sc.exe from the system directory;
# gives its exit code.
function Remove-VPNService {
    $tool = [System.IO.Path]::Combine((Get-VPNKnownFolder 'Windows'), 'System32', 'sc.exe')
    $null = & $tool delete VERARO
    return $LASTEXITCODE
}

function Wait-VPNInterval([int]$Milliseconds) {
    Start-Sleep -Milliseconds $Milliseconds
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

$ServiceDescription = 'Explicit Disconnect restores networking. Service stop/crash retains protection.'
# Installations older than this accept control requests only from their owner.
$ControlForAdministrators = [version]'0.2.0.6'

function Set-Field($Object, [string]$Name, $Value) {
    $Object | Add-Member -NotePropertyName $Name -NotePropertyValue $Value -Force
}

function Remove-Field($Object, [string]$Name) {
    $Object.PSObject.Properties.Remove($Name)
}

# The property's value as it is, or $null when the object lacks it.
function Read-Value($Object, [string]$Name) {
    if ($null -eq $Object) {
        return $null
    }
    $property = $Object.PSObject.Properties[$Name]
    if ($null -eq $property) {
        return $null
    }
    return $property.Value
}

function Test-Journal {
    return $null -ne (Get-PathAttributes $Installer.Journal)
}

function Get-ServiceState {
    $record = Get-ServiceRecord
    if ($null -eq $record) {
        return $null
    }
    return [string]$record.State
}

function Test-Sha256Text($Value) {
    return $Value -is [string] -and $Value -match '^[0-9a-fA-F]{64}$'
}

function Get-Sha256([string]$Path) {
    return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash
}

# Whether the marker names a version whose service answers only its owner,
# while the administrator running this is someone else.
function Test-LegacyForAdministrator($Marker) {
    return ([version](Read-Field $Marker 'version')) -lt $ControlForAdministrators -and
        -not (Test-SameText $Installer.Administrator $Installer.Owner)
}

# An absolute https URL with no user information, query or fragment whose
# path is the root.
function Test-PlainHttpsRoot([string]$Text) {
    $uri = $null
    if ($Text -match '[?#@\s]' -or -not [System.Uri]::TryCreate($Text, [System.UriKind]::Absolute, [ref]$uri)) {
        return $false
    }
    return $uri.Scheme -eq 'https' -and $uri.UserInfo -eq '' -and $uri.Query -eq '' -and $uri.Fragment -eq '' -and
        $uri.AbsolutePath -eq '/' -and $uri.Host -ne ''
}

# The bytes of an executable for 64-bit x86 Windows: the MZ header, and at
# the offset it names, the PE signature and the AMD64 machine type.
function Assert-AMD64Executable([string]$Path) {
    $bytes = [System.IO.File]::ReadAllBytes($Path)
    if ($bytes.Length -lt 256 -or [System.BitConverter]::ToUInt16($bytes, 0) -ne 0x5A4D) {
        throw 'Invalid executable.'
    }
    $offset = [long][System.BitConverter]::ToUInt32($bytes, 60)
    if ($offset -lt 64 -or $offset -gt $bytes.Length - 96 -or [System.BitConverter]::ToUInt32($bytes, $offset) -ne 0x4550 -or
        [System.BitConverter]::ToUInt16($bytes, $offset + 4) -ne 0x8664) {
        throw 'Expected AMD64 PE executable.'
    }
}

# Copies a package member into the staging directory and checks the copy
# against the manifest's digest.
function Copy-Staged([string]$Package, [string]$Name, [string]$Digest) {
    $copy = Join-Names $Installer.TransactionDirectory 'stage' $Name
    Copy-Item -LiteralPath (Join-Path $Package $Name) -Destination $copy
    if (-not (Test-SameText (Get-Sha256 $copy) $Digest)) {
        throw "Package checksum mismatch: $Name"
    }
    return $copy
}

# Copies the package into the transaction's private staging directory and
# verifies every copy there; every installed file comes from these copies.
function Stage-Package {
    $package = (Get-FullPath $PackageDirectory).TrimEnd([char[]]@('\', '/'))
    Assert-PlainTree $package
    $manifest = Read-JSONFile (Join-Path $package 'package.json')
    if (-not (Test-SameText (Read-Field $manifest 'product') $Installer.Profile.Product) -or
        (Read-Field $manifest 'version') -notmatch '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$') {
        throw 'Invalid VM package manifest.'
    }
    $stage = Join-Path $Installer.TransactionDirectory 'stage'
    New-PrivateDirectory $stage
    foreach ($name in @('vpn.exe', 'vpn-service.exe', 'vpn-control.exe')) {
        $digest = $manifest.files.$name
        if (-not (Test-Sha256Text $digest)) {
            throw 'Missing package checksum.'
        }
        Assert-AMD64Executable (Copy-Staged $package $name $digest)
    }
    if ($Installer.Backend -eq 'wintun') {
        foreach ($name in @('wintun.dll', 'WINTUN-LICENSE.txt')) {
            $digest = Read-Value (Read-Value $manifest 'files') $name
            if (-not (Test-Sha256Text $digest)) {
                throw 'Missing Wintun package checksum.'
            }
            $null = Copy-Staged $package $name $digest
        }
    }
    if ($Installer.Profile.Name -eq 'Windows') {
        if ($ClientConfig -ne '' -or $AccessProfile -eq '') {
            throw 'Windows installs require a signed access profile.'
        }
        $profile = Join-Path $stage 'access-profile.json'
        Copy-Item -LiteralPath (Get-FullPath $AccessProfile) -Destination $profile
        $check = Invoke-VPNAccessTool (Join-Path $stage 'vpn-control.exe') @('verify-access', $profile)
        if ($check.Code -ne 0) {
            throw 'Signed access verification failed.'
        }
        if ($SetupExecutable -eq '' -or -not (Test-Path -LiteralPath (Get-FullPath $SetupExecutable) -PathType Leaf)) {
            throw 'Original native setup executable is required.'
        }
        Copy-Item -LiteralPath (Get-FullPath $SetupExecutable) -Destination (Join-Path $stage 'vpn-setup.exe')
    }
    Assert-VPNDriverFiles $stage $Installer.Backend
    return $manifest
}

function Install-Binaries {
    $stage = Join-Path $Installer.TransactionDirectory 'stage'
    $names = @('vpn-service.exe', 'vpn-control.exe')
    if ($Installer.Profile.Name -eq 'Windows') {
        $names = @('vpn-setup.exe') + $names
    }
    if ($Installer.Backend -eq 'wintun') {
        $names += @('wintun.dll', 'WINTUN-LICENSE.txt')
    }
    foreach ($name in $names) {
        Copy-Item -LiteralPath (Join-Path $stage $name) -Destination (Join-Path $Installer.ServiceDirectory $name) -Force
    }
    Copy-Item -LiteralPath (Join-Path $stage 'vpn.exe') -Destination (Join-Path $Installer.DesktopDirectory 'vpn.exe') -Force
}

function Save-Marker($Manifest) {
    $marker = [ordered]@{
        product        = $Installer.Profile.Product
        version        = Read-Field $Manifest 'version'
        driver_backend = $Installer.Backend
        owner          = $Installer.Owner
        desktop        = $Installer.DesktopDirectory
        files          = $Manifest.files
    }
    Write-JSON $Installer.Marker $marker
}

# Polls the service record every 500 ms until the service is gone or in one
# of the states, at most $Rounds times; gives the last state ($null: gone).
function Wait-ServiceState([string[]]$States, [int]$Rounds) {
    for ($round = 1; ; $round++) {
        $state = Get-ServiceState
        if ($null -eq $state -or @($States | Where-Object { Test-SameText $_ $state }).Count -gt 0 -or $round -ge $Rounds) {
            return $state
        }
        Wait-VPNInterval 500
    }
}

# Starts the service and waits up to 20 seconds for it to run (or to have
# ended already, which the health check reports).
function Start-Owned {
    Start-VPNService
    $state = Wait-ServiceState @('Running', 'Stopped') 41
    if ($null -ne $state -and -not (Test-SameText $state 'Running') -and -not (Test-SameText $state 'Stopped')) {
        throw 'VPN service did not start within 20 seconds.'
    }
}

function Stop-Owned {
    $state = Get-ServiceState
    if ($null -eq $state -or (Test-SameText $state 'Stopped')) {
        return
    }
    Stop-VPNService
    $state = Wait-ServiceState @('Stopped') 61
    if ($null -ne $state -and -not (Test-SameText $state 'Stopped')) {
        throw 'VPN service did not stop within 30 seconds.'
    }
}

function Assert-Idle {
    $status = Invoke-VPNControl $Installer.ControlExecutable 'status'
    if ($status.Code -ne 0) {
        throw "VPN service status request failed; control exit=$($status.Code)."
    }
    if (-not (Test-SameText (Read-Field $status.Reply 'state') 'idle') -or (Read-Field $status.Reply 'protected') -ne 'False' -or
        (Test-Journal)) {
        throw 'Service is not safely idle; recovery data retained.'
    }
}

# The text that says how the service ended during its start, with the
# service's own startup diagnostic kept in the result record.
function Get-StartupFailure($Record) {
    $text = 'VPN service exited during startup.'
    if ($null -ne $Record) {
        $text += " SCM=$($Record.ExitCode); service=$($Record.ServiceSpecificExitCode)."
    }
    $path = Join-Path $Installer.ServiceDirectory 'startup-diagnostic.json'
    if ($null -ne (Get-PathAttributes $path)) {
        try {
            $diagnostic = Read-JSONFile $path
            $kept = [ordered]@{}
            foreach ($key in @('utc', 'version', 'stage', 'category', 'win32_code')) {
                $kept[$key] = Read-Value $diagnostic $key
            }
            $Installer.Result['startup_diagnostic'] = $kept
            $text += ' See startup_diagnostic in result.json.'
        } catch {
            $text += ' Startup diagnostic could not be read.'
        }
    }
    return $text
}

# Starts the service and waits until it answers that it is safely idle.
# In legacy rollback mode, an old version that answers only its owner is
# judged by its binary, its state and its exit code instead.
function Start-Healthy([switch]$LegacyRollback) {
    Start-Owned
    if ($LegacyRollback) {
        $marker = Read-Installed
        if (Test-LegacyForAdministrator $marker) {
            $digest = Read-Field (Read-Value $marker 'files') 'vpn-service.exe'
            if (-not (Test-SameText (Get-Sha256 $Installer.ServiceExecutable) $digest)) {
                throw 'Legacy rollback binary hash mismatch.'
            }
            Wait-VPNInterval 2000
            $record = Get-ServiceRecord
            if ($null -eq $record -or -not (Test-SameText ([string]$record.State) 'Running') -or [long]$record.ExitCode -ne 0 -or (Test-Journal)) {
                throw 'Legacy rollback health check failed.'
            }
            return
        }
    }
    for ($round = 1; $round -le 60; $round++) {
        $record = Get-ServiceRecord
        if ($null -eq $record -or (Test-SameText ([string]$record.State) 'Stopped')) {
            throw (Get-StartupFailure $record)
        }
        try {
            Assert-Idle
            return
        } catch {
            if ($round -eq 60) {
                throw
            }
        }
        Wait-VPNInterval 500
    }
}

function Remove-OwnedService {
    if ($null -eq (Get-OwnedService)) {
        return
    }
    if ((Remove-VPNService) -ne 0) {
        throw 'Service deletion failed; files retained.'
    }
    for ($round = 1; $round -le 20; $round++) {
        if ($null -eq (Get-ServiceRecord)) {
            return
        }
        if ($round -lt 20) {
            Wait-VPNInterval 500
        }
    }
    throw 'Service deletion pending; close service management windows, then inspect before retrying.'
}

function Register-OwnedService {
    New-VPNService $Installer.ServiceBinary ('ZEL VPN ' + $Installer.Profile.Product) $ServiceDescription
}

# Copies a whole directory (hidden items included) to a new place.
function Copy-Tree([string]$Source, [string]$Destination) {
    Assert-PlainTree $Source
    Assert-PlainPath $Destination
    if ($null -ne (Get-PathAttributes $Destination)) {
        throw 'Archive destination exists.'
    }
    Copy-Item -LiteralPath $Source -Destination $Destination -Recurse -Force
}

# The service directory with its state directory, and the desktop directory
# with its conf directory.
function New-InstallLayout {
    New-PrivateDirectory $Installer.ServiceDirectory
    $null = [System.IO.Directory]::CreateDirectory((Join-Path $Installer.ServiceDirectory 'state'))
    $null = [System.IO.Directory]::CreateDirectory((Join-Path $Installer.DesktopDirectory 'conf'))
}

# The certificate authority, the service's client.json, the desktop's
# conf.json and the verified access profile beside each configuration.
function Install-Configuration($Config, [string]$Restore) {
    $stage = Join-Path $Installer.TransactionDirectory 'stage'
    $conf = Join-Path $Installer.DesktopDirectory 'conf'
    Copy-Item -LiteralPath (Join-Path $stage 'ca.pem') -Destination (Join-Path $Installer.ServiceDirectory 'ca.pem')
    Copy-Item -LiteralPath (Join-Path $stage 'ca.pem') -Destination (Join-Path $conf 'ca.pem')
    Set-Field $Config 'ca_file' (Join-Path $Installer.ServiceDirectory 'ca.pem')
    Write-JSON (Join-Path $Installer.ServiceDirectory 'client.json') $Config
    if ($Restore -ne '') {
        foreach ($name in @('conf.json', 'ca.pem')) {
            Copy-Item -LiteralPath (Join-Names $Restore 'removed-desktop' 'conf' $name) -Destination (Join-Path $conf $name) -Force
        }
    } else {
        Set-Field $Config 'ca_file' 'ca.pem'
        Write-JSON (Join-Path $conf 'conf.json') $Config
    }
    if ($Installer.Profile.Name -eq 'Windows') {
        Copy-Item -LiteralPath (Join-Path $stage 'access-profile.json') -Destination (Join-Path $Installer.ServiceDirectory 'access.json')
        Copy-Item -LiteralPath (Join-Path $stage 'access-profile.json') -Destination (Join-Path $conf 'access.json')
    }
}

# The uninstall transaction a test reinstall takes its data from, after
# checking that it belongs to this owner and is not newer than the package.
function Get-RestoreSource($Manifest) {
    if ($ClientConfig -ne '') {
        throw 'Choose either a fresh configuration or a saved uninstall transaction.'
    }
    $source = (Get-FullPath $RestoreFrom).TrimEnd([char[]]@('\', '/'))
    $inside = $Installer.HistoryDirectory.TrimEnd([char[]]@('\', '/')) + [System.IO.Path]::DirectorySeparatorChar
    if (-not $source.StartsWith($inside, [System.StringComparison]::OrdinalIgnoreCase) -or
        -not (Test-SameText ([System.IO.Path]::GetDirectoryName($source)) $Installer.HistoryDirectory)) {
        throw 'Restore source must be a direct installer transaction directory.'
    }
    Assert-PlainTree $source
    $resultPath = Join-Path $source 'result.json'
    $markerPath = Join-Names $source 'removed-service' $Installer.Profile.Marker
    $valid = $false
    if ((Test-Path -LiteralPath $resultPath -PathType Leaf) -and (Test-Path -LiteralPath $markerPath -PathType Leaf)) {
        $saved = Read-JSONFile $markerPath
        $valid = (Read-Field (Read-JSONFile $resultPath) 'status') -eq 'PASS_UNINSTALL' -and
            (Test-SameText (Read-Field $saved 'product') $Installer.Profile.Product) -and
            (Test-SameText (Read-Field $saved 'owner') $Installer.Owner) -and
            (Test-SameText (Read-Field $saved 'desktop') $Installer.DesktopDirectory) -and
            (Read-Field $saved 'version') -match '^[0-9]+(\.[0-9]+){1,3}$' -and
            [version](Read-Field $saved 'version') -le [version](Read-Field $Manifest 'version')
    }
    if (-not $valid) {
        throw 'Saved uninstall does not match this owner/version.'
    }
    return $source
}

function Invoke-InstallOperation {
    if ($null -ne (Get-ServiceRecord) -or $null -ne (Get-PathAttributes $Installer.ServiceDirectory) -or
        $null -ne (Get-PathAttributes $Installer.DesktopDirectory)) {
        throw 'Existing installation or data found. No overwrite; use Upgrade or inspect retained data.'
    }
    $manifest = Stage-Package
    $Installer.Result.version = Read-Field $manifest 'version'
    $stage = Join-Path $Installer.TransactionDirectory 'stage'

    $restore = ''
    if ($RestoreFrom -ne '') {
        $restore = Get-RestoreSource $manifest
        $configPath = Join-Names $restore 'removed-service' 'client.json'
    } elseif ($Installer.Profile.Name -eq 'Windows') {
        $configPath = Join-Names $Installer.TransactionDirectory 'prepared' 'client.json'
        New-PrivateDirectory (Join-Path $Installer.TransactionDirectory 'prepared')
        $prepared = Invoke-VPNAccessTool (Join-Path $stage 'vpn-control.exe') @('prepare-access', (Join-Path $stage 'access-profile.json'), $configPath)
        if ($prepared.Code -ne 0) {
            throw 'Signed access preparation failed.'
        }
    } elseif ($ClientConfig -ne '') {
        $configPath = Get-FullPath $ClientConfig
    } else {
        throw 'A client configuration is required.'
    }
    Assert-PlainPath $configPath
    $config = Read-JSONFile $configPath
    if ($Installer.Profile.Name -eq 'Windows') {
        if ((Read-Field $config 'allow_legacy_test_login') -eq 'True' -or -not (Test-SameText (Read-Field $config 'product') 'vpn')) {
            throw 'Ordinary Windows requires unified Identity sign-in and product vpn.'
        }
        Set-Field $config 'allow_legacy_test_login' $false
    }
    if ((Read-Field $config 'enrollment_endpoint') -eq '' -or (Read-Field $config 'cert_file') -ne '' -or (Read-Field $config 'key_file') -ne '') {
        throw 'Enrollment-only configuration required.'
    }
    if (-not (Test-PlainHttpsRoot (Read-Field $config 'endpoint')) -or -not (Test-PlainHttpsRoot (Read-Field $config 'enrollment_endpoint'))) {
        throw 'Invalid gateway configuration.'
    }
    if ($restore -ne '') {
        $ca = Join-Names $restore 'removed-service' 'ca.pem'
    } else {
        $ca = Read-Field $config 'ca_file'
        if ($ca -eq '') {
            throw 'Gateway certificate authority is missing.'
        }
        if (-not [System.IO.Path]::IsPathRooted($ca)) {
            $ca = Join-Path ([System.IO.Path]::GetDirectoryName($configPath)) $ca
        }
        $ca = Get-FullPath $ca
    }
    if (-not (Test-Path -LiteralPath $ca -PathType Leaf)) {
        throw 'Gateway certificate authority is missing.'
    }
    Assert-PlainPath $ca
    Copy-Item -LiteralPath $ca -Destination (Join-Path $stage 'ca.pem')
    if ($restore -eq '') {
        foreach ($name in @('devices', 'encrypted_password', 'password_note', 'account', 'remember_password')) {
            Remove-Field $config $name
        }
    }
    Set-Field $config 'connection_mode' 'vpn'
    Set-Field $config 'driver_backend' $Installer.Backend

    try {
        New-InstallLayout
        Install-Binaries
        Install-Configuration $config $restore
        Save-Marker $manifest
        Register-OwnedService
        Start-Healthy
        Publish-VPNWindowsRegistration $manifest
        Save-Result 'PASS_INSTALL'
    } catch {
        $kept = $_
        Undo-Operation {
            if (Test-Journal) {
                throw 'Unexpected recovery journal; preserve installation.'
            }
            # No service existed before this run (checked above), so any
            # service now is the one this run registered.
            if ($null -ne (Get-ServiceRecord)) {
                Stop-Owned
                Remove-OwnedService
            }
            Move-OwnedDirectory $Installer.ServiceDirectory (Join-Path $Installer.TransactionDirectory 'failed-service')
            Move-OwnedDirectory $Installer.DesktopDirectory (Join-Path $Installer.TransactionDirectory 'failed-desktop')
            Remove-VPNWindowsRegistration
        }
        throw $kept
    }
}

# Runs the undo of a failed operation and records how it ended: rolled back,
# or (when the undo itself fails) a machine that needs recovery.
function Undo-Operation([scriptblock]$Undo) {
    try {
        & $Undo
        $Installer.Result.rollback = 'PASS'
        Save-Result 'FAILED_ROLLED_BACK'
    } catch {
        Write-Warning ('Rollback failed: ' + $_.Exception.Message)
        $Installer.Result.rollback = 'FAILED'
        Save-Result 'RECOVERY_REQUIRED'
    }
}

# Makes the installed service end any session and restore networking, and
# proves that it did. Gives $true when the service was stopped for it (a
# legacy service that answers only its owner).
function Disconnect-Owned {
    if (-not (Test-SameText (Get-ServiceState) 'Running')) {
        Start-Owned
    }
    $marker = Read-Installed
    if (Test-LegacyForAdministrator $marker) {
        Stop-Owned
        $record = Get-ServiceRecord
        if ($null -eq $record -or -not (Test-SameText ([string]$record.State) 'Stopped') -or [long]$record.ExitCode -ne 0 -or (Test-Journal)) {
            # The service has been stopped: the machine is no longer as the
            # run found it.
            Save-Result 'RECOVERY_REQUIRED'
            throw 'Legacy service did not finish clean recovery; files retained.'
        }
        return $true
    }
    if ((Invoke-VPNControl $Installer.ControlExecutable 'disconnect').Code -ne 0) {
        throw 'Disconnect failed; keeping the installed service and recovery data.'
    }
    Assert-Idle
    return $false
}

# Brings the service and desktop directories of this installation up to
# the staged package, keeping the configuration and the enrollment.
function Update-Installation($Manifest) {
    Install-Binaries
    $configPath = Join-Path $Installer.ServiceDirectory 'client.json'
    $config = Read-JSONFile $configPath
    Set-Field $config 'driver_backend' $Installer.Backend
    Write-JSON $configPath $config
    if ($Installer.Profile.Name -eq 'Windows') {
        $profile = Join-Names $Installer.TransactionDirectory 'stage' 'access-profile.json'
        $lines = @()
        foreach ($target in @($configPath, (Join-Names $Installer.DesktopDirectory 'conf' 'conf.json'))) {
            $migration = Invoke-VPNAccessTool $Installer.ControlExecutable @('prepare-access', $profile, $target, $target)
            if ($migration.Code -ne 0) {
                throw 'Signed access migration failed.'
            }
            $lines += @($migration.Lines)
        }
        $Installer.Result['access_migration'] = $lines
    }
    Start-Healthy
    Save-Marker $Manifest
    Publish-VPNWindowsRegistration $Manifest
}

# Puts the snapshot of both directories back in place of the new version
# and brings the old version up again.
function Restore-Installation {
    Stop-Owned
    if (Test-Journal) {
        throw 'New version left recovery state; do not overwrite it.'
    }
    Move-OwnedDirectory $Installer.ServiceDirectory (Join-Path $Installer.TransactionDirectory 'failed-service')
    Move-OwnedDirectory $Installer.DesktopDirectory (Join-Path $Installer.TransactionDirectory 'failed-desktop')
    Copy-Tree (Join-Path $Installer.TransactionDirectory 'previous-service') $Installer.ServiceDirectory
    New-PrivateDirectory $Installer.ServiceDirectory
    Copy-Tree (Join-Path $Installer.TransactionDirectory 'previous-desktop') $Installer.DesktopDirectory
    Start-Healthy -LegacyRollback
    Publish-VPNWindowsRegistration (Read-Installed)
}

function Invoke-MaintenanceOperation {
    $action = $Installer.Action
    if ($null -eq (Get-ServiceRecord)) {
        if ($action -eq 'Uninstall' -and $null -eq (Get-PathAttributes $Installer.ServiceDirectory)) {
            Save-Result 'ALREADY_UNINSTALLED'
            return
        }
        throw 'Service is not installed; retained files must be inspected before reinstalling.'
    }
    $marker = Read-Installed
    $manifest = $null
    if ($action -ne 'Uninstall') {
        $manifest = Stage-Package
        $Installer.Result.version = Read-Field $manifest 'version'
        $package = [version](Read-Field $manifest 'version')
        $installed = [version](Read-Field $marker 'version')
        if ($action -eq 'Upgrade' -and $package -le $installed) {
            throw 'Upgrade requires a newer package; use Repair for the same version.'
        }
        if ($action -eq 'Repair' -and $package -ne $installed) {
            throw 'Repair requires the same package version; downgrade is not supported.'
        }
    }

    $stopped = Disconnect-Owned
    $Installer.Result.network = 'RESTORED'
    $clients = @($Installer.DesktopProcesses)
    if ($clients.Count -gt 0) {
        Request-VPNDesktopExit $clients
        # A legacy service stopped for its disconnect cannot answer; it
        # proved its clean end by its exit code already.
        if (-not $stopped) {
            Assert-Idle
        }
    }
    Stop-Owned
    if (Test-Journal) {
        throw 'Network recovery is pending; running client and binaries are preserved.'
    }
    if ($clients.Count -gt 0) {
        Complete-VPNDesktopExit $clients
        $Installer.Result['desktop_exit'] = 'CONFIRMED'
    }
    Assert-DesktopClosed

    if ($action -eq 'Uninstall') {
        Remove-OwnedService
        Move-OwnedDirectory $Installer.ServiceDirectory (Join-Path $Installer.TransactionDirectory 'removed-service')
        Move-OwnedDirectory $Installer.DesktopDirectory (Join-Path $Installer.TransactionDirectory 'removed-desktop')
        Remove-VPNWindowsRegistration
        Save-Result 'PASS_UNINSTALL'
        return
    }

    Copy-Tree $Installer.ServiceDirectory (Join-Path $Installer.TransactionDirectory 'previous-service')
    Copy-Tree $Installer.DesktopDirectory (Join-Path $Installer.TransactionDirectory 'previous-desktop')
    try {
        Update-Installation $manifest
        Save-Result ('PASS_' + $action.ToUpperInvariant())
    } catch {
        $kept = $_
        Undo-Operation { Restore-Installation }
        throw $kept
    }
}

function Write-StatusReport {
    $service = Get-OwnedService
    Assert-VPNWindowsRegistration
    if ($null -eq $service) {
        Write-Output ([pscustomobject][ordered]@{
                status         = 'NOT_INSTALLED'
                files_retained = $null -ne (Get-PathAttributes $Installer.ServiceDirectory)
            })
        return
    }
    $marker = Read-Installed
    $control = $null
    if (Test-SameText ([string]$service.State) 'Running') {
        $status = Invoke-VPNControl $Installer.ControlExecutable 'status'
        if ($status.Code -eq 0) {
            $control = $status.Reply
        } elseif (([version](Read-Field $marker 'version')) -ge $ControlForAdministrators) {
            throw 'Cannot read service status.'
        }
    }
    Write-Output ([pscustomobject][ordered]@{
            version          = Read-Field $marker 'version'
            service          = [string]$service.State
            control          = $control
            desktop          = $Installer.DesktopDirectory
            owner            = $Installer.Owner
            recovery_pending = Test-Journal
        })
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
        Administrator        = $identity.Sid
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
