# Windows registration of the VERARO installation: the Start-menu shortcut in
# the owner's profile and the entry in the machine's list of installed
# programs, whose uninstall and repair commands start a maintenance copy of
# the setup executable kept in the installer history, outside the tree those
# commands replace or remove. A shortcut or registry key is changed only when
# it is proven to be this installation's own; anything else is refused and
# kept.
#
# Loaded by the transaction script after its working values are set ($Installer:
# profile, owner, desktop, service and history directories); for any profile
# but Windows every function does nothing.

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$VPNUninstallKey = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VERARO-WINDOWS'
$VPNPublisher = 'ZEL'

#region System seams

# The Uninstall entry's values as a hashtable, or $null when the key is absent.
function Get-VPNUninstallEntry {
    if (-not (Test-Path -LiteralPath $VPNUninstallKey)) {
        return $null
    }
    $values = @{}
    $item = Get-ItemProperty -LiteralPath $VPNUninstallKey
    foreach ($property in $item.PSObject.Properties) {
        if ($property.Name -notlike 'PS*') {
            $values[$property.Name] = $property.Value
        }
    }
    return $values
}

# Creates the Uninstall entry if missing and writes the given values, each
# replacing an existing one; integers become REG_DWORD, texts REG_SZ.
function Set-VPNUninstallEntry($Values) {
    if (-not (Test-Path -LiteralPath $VPNUninstallKey)) {
        $null = New-Item -Path $VPNUninstallKey -Force
    }
    foreach ($name in $Values.Keys) {
        $value = $Values[$name]
        $type = 'String'
        if ($value -is [int]) {
            $type = 'DWord'
        }
        $null = New-ItemProperty -LiteralPath $VPNUninstallKey -Name $name -Value $value -PropertyType $type -Force
    }
}

function Remove-VPNUninstallEntry {
    Remove-Item -LiteralPath $VPNUninstallKey -Recurse -Force
}

# The target path of a shortcut file through the shell's shortcut object.
function Get-VPNShortcutTarget([string]$Path) {
    $shell = New-Object -ComObject WScript.Shell
    return [string]$shell.CreateShortcut($Path).TargetPath
}

function Save-VPNShortcut([string]$Path, [string]$Target, [string]$WorkingDirectory, [string]$Description) {
    $shell = New-Object -ComObject WScript.Shell
    $shortcut = $shell.CreateShortcut($Path)
    $shortcut.TargetPath = $Target
    $shortcut.WorkingDirectory = $WorkingDirectory
    $shortcut.Description = $Description
    $shortcut.Save()
}

#endregion

function Test-VPNWindowsProfile {
    return $Installer.Profile.Name -eq 'Windows'
}

function Get-VPNDesktopClientPath {
    return [System.IO.Path]::Combine($Installer.DesktopDirectory, 'vpn.exe')
}

function Assert-VPNWindowsRegistration {
    if (-not (Test-VPNWindowsProfile)) {
        return
    }
    $entry = Get-VPNUninstallEntry
    if ($null -eq $entry) {
        return
    }
    if (-not (Test-SameText ([string]$entry['Publisher']) $VPNPublisher) -or
        -not (Test-SameText ([string]$entry['InstallLocation']) $Installer.ServiceDirectory)) {
        throw 'Uninstall entry belongs to another installation.'
    }
}

function Get-VPNWindowsShortcut {
    $folder = Get-ProfileFolder $Installer.Owner
    if ($null -eq $folder) {
        throw 'Original owner profile unavailable.'
    }
    return Join-Names $folder 'AppData' 'Roaming' 'Microsoft' 'Windows' 'Start Menu' 'Programs' 'ZEL VPN.lnk'
}

function Publish-VPNWindowsRegistration($Manifest) {
    if (-not (Test-VPNWindowsProfile)) {
        return
    }
    Assert-VPNWindowsRegistration
    $client = Get-VPNDesktopClientPath
    $shortcut = Get-VPNWindowsShortcut
    Assert-PlainPath $shortcut
    if ((Test-Path -LiteralPath $shortcut) -and -not (Test-SameText (Get-VPNShortcutTarget $shortcut) $client)) {
        throw 'Start menu shortcut collision.'
    }
    Save-VPNShortcut $shortcut $client $Installer.DesktopDirectory 'ZEL VPN'

    $setup = Join-Path $Installer.ServiceDirectory 'vpn-setup.exe'
    $digest = (Get-FileHash -LiteralPath $setup -Algorithm SHA256).Hash.ToLowerInvariant()
    $maintenance = Join-Path $Installer.HistoryDirectory ('maintenance-' + $digest)
    New-PrivateDirectory $maintenance
    $copy = Join-Path $maintenance 'vpn-setup.exe'
    Assert-PlainPath $copy
    if (Test-Path -LiteralPath $copy) {
        if (-not (Test-SameText (Get-FileHash -LiteralPath $copy -Algorithm SHA256).Hash $digest)) {
            throw 'Retained maintenance package digest mismatch.'
        }
    } else {
        Copy-Item -LiteralPath $setup -Destination $copy
    }

    # The key is created together with its values, ownership values first,
    # so that a publish that fails early leaves no key that would read as
    # another installation's.
    $values = [ordered]@{
        Publisher       = $VPNPublisher
        InstallLocation = $Installer.ServiceDirectory
        DisplayName     = 'ZEL VPN (Windows x64)'
        DisplayVersion  = Read-Field $Manifest 'version'
        UninstallString = "`"$copy`" -action Uninstall"
        ModifyPath      = "`"$copy`" -action Repair"
        DisplayIcon     = $client
        NoModify        = [int]0
        NoRepair        = [int]0
    }
    Set-VPNUninstallEntry $values
}

function Remove-VPNWindowsRegistration {
    if (-not (Test-VPNWindowsProfile)) {
        return
    }
    Assert-VPNWindowsRegistration
    $shortcut = Get-VPNWindowsShortcut
    Assert-PlainPath $shortcut
    if (Test-Path -LiteralPath $shortcut) {
        if (-not (Test-SameText (Get-VPNShortcutTarget $shortcut) (Get-VPNDesktopClientPath))) {
            throw 'Shortcut ownership changed; retained.'
        }
        Remove-Item -LiteralPath $shortcut -Force
    }
    if ($null -ne (Get-VPNUninstallEntry)) {
        Remove-VPNUninstallEntry
    }
}
