# An in-memory stand-in for the Windows side of the installer scripts: the CIM
# classes they query (services, user profiles, processes and their owners,
# the computer, operating system, processors and drivers), the current
# identity, the known folders, directory security descriptors, Authenticode
# status, registered window messages, the Uninstall entry and shell
# shortcuts. Files, directories, links, locks and processes stay real: the
# known folders point into a test directory, and a "process" in the fake
# Win32_Process list may be a real running program.
#
# Install-FakeInstallerSeams makes each seam function of the scripts an alias
# of its fake here; aliases come before functions, so the scripts' own
# definitions are passed over wherever they were made.

Set-StrictMode -Version Latest

$script:Machine = $null

$script:Seams = [ordered]@{
    'Get-VPNCimInstance'              = 'Get-FakeCimInstance'
    'Get-VPNProcessOwnerSid'          = 'Get-FakeProcessOwnerSid'
    'Get-VPNAuthenticodeStatus'       = 'Get-FakeAuthenticodeStatus'
    'ConvertTo-VPNSecurityIdentifier' = 'ConvertTo-FakeSecurityIdentifier'
    'Get-VPNCurrentIdentity'          = 'Get-FakeCurrentIdentity'
    'Get-VPNKnownFolder'              = 'Get-FakeKnownFolder'
    'Set-VPNDirectorySecurity'        = 'Set-FakeDirectorySecurity'
    'Register-VPNWindowMessage'       = 'Register-FakeWindowMessage'
    'Send-VPNWindowMessage'           = 'Send-FakeWindowMessage'
    'Get-VPNUninstallEntry'           = 'Get-FakeUninstallEntry'
    'Set-VPNUninstallEntry'           = 'Set-FakeUninstallEntry'
    'Remove-VPNUninstallEntry'        = 'Remove-FakeUninstallEntry'
    'Get-VPNShortcutTarget'           = 'Get-FakeShortcutTarget'
    'Save-VPNShortcut'                = 'Save-FakeShortcut'
}

function Install-FakeInstallerSeams {
    foreach ($seam in $script:Seams.Keys) {
        Set-Alias -Name $seam -Value $script:Seams[$seam] -Scope Global -Force
    }
}

function Remove-FakeInstallerSeams {
    foreach ($seam in $script:Seams.Keys) {
        Remove-Item -LiteralPath "Alias:$seam" -Force -ErrorAction SilentlyContinue
    }
}

# A machine with the given folders: ProgramData and the current
# administrator's LocalAppData under $Root, no service, a Windows 11 x64
# workstation in a Hyper-V guest.
function Reset-FakeMachine([Parameter(Mandatory)][string]$Root) {
    $script:Machine = @{
        Root          = $Root
        Identity      = [pscustomobject]@{ Sid = 'S-1-5-21-100-200-300-500'; IsAdministrator = $true }
        Folders       = @{
            CommonApplicationData = (Join-Path $Root 'ProgramData')
            LocalApplicationData  = (Join-Path $Root 'Users/admin/AppData/Local')
        }
        Cim           = @{
            Win32_ComputerSystem  = @([pscustomobject]@{ Manufacturer = 'Microsoft Corporation'; Model = 'Virtual Machine' })
            Win32_OperatingSystem = @([pscustomobject]@{ Version = '10.0.22631'; BuildNumber = '22631'; ProductType = [uint32]1 })
            Win32_Processor       = @([pscustomobject]@{ Architecture = [uint16]9 })
            Win32_Service         = @()
            Win32_UserProfile     = @()
            Win32_Process         = @()
            Win32_SystemDriver    = @()
        }
        # Process id -> @{ ReturnValue; Sid } of GetOwnerSid.
        Owners        = @{}
        Authenticode  = @{}
        # Full path -> the last SDDL text set on it.
        Security      = @{}
        Messages      = @{}
        # Process id -> script block run when a message is posted to it.
        WindowHandlers = @{}
        Posted        = New-Object System.Collections.Generic.List[string]
        Uninstall     = $null
        CimQueries    = New-Object System.Collections.Generic.List[string]
    }
    $null = New-Item -ItemType Directory -Force -Path $script:Machine.Folders.CommonApplicationData, $script:Machine.Folders.LocalApplicationData
}

function Get-FakeMachine {
    return $script:Machine
}

function Set-FakeCurrentIdentity([string]$Sid, [bool]$IsAdministrator = $true) {
    $script:Machine.Identity = [pscustomobject]@{ Sid = $Sid; IsAdministrator = $IsAdministrator }
}

function Set-FakeCim([string]$ClassName, [object[]]$Instances) {
    $script:Machine.Cim[$ClassName] = @($Instances)
}

function Add-FakeCim([string]$ClassName, $Instance) {
    $script:Machine.Cim[$ClassName] = @($script:Machine.Cim[$ClassName]) + @($Instance)
}

# A user with a profile folder under Users/<name>; returns the folder.
function Add-FakeUser([string]$Name, [string]$Sid) {
    $folder = Join-Path $script:Machine.Root "Users/$Name"
    $null = New-Item -ItemType Directory -Force -Path $folder
    Add-FakeCim 'Win32_UserProfile' ([pscustomobject]@{ SID = $Sid; LocalPath = $folder })
    return $folder
}

# A user signed in to this session's desktop: a profile folder and an
# explorer.exe of theirs in the session of this process. Returns the folder.
function Add-FakeDesktopUser([string]$Name, [string]$Sid, [int]$ProcessId = 0) {
    $folder = Add-FakeUser $Name $Sid
    if ($ProcessId -eq 0) {
        $ProcessId = 4000 + @($script:Machine.Cim['Win32_Process']).Count
    }
    Add-FakeProcess -Name 'explorer.exe' -Sid $Sid -ProcessId $ProcessId -ExecutablePath 'C:\Windows\explorer.exe'
    return $folder
}

# A process in the Win32_Process list, owned by $Sid (a non-zero
# $OwnerReturn makes GetOwnerSid fail). With a real $Process, its id, path
# and start time are the real ones.
function Add-FakeProcess {
    param(
        [string]$Name,
        [string]$Sid,
        [int]$ProcessId = 0,
        [string]$ExecutablePath = $null,
        [int]$SessionId = [System.Diagnostics.Process]::GetCurrentProcess().SessionId,
        [long]$OwnerReturn = 0,
        [System.Diagnostics.Process]$Process = $null,
        [DateTime]$CreationDate = [DateTime]::Now
    )
    if ($null -ne $Process) {
        $ProcessId = $Process.Id
        $CreationDate = $Process.StartTime
    }
    Add-FakeCim 'Win32_Process' ([pscustomobject]@{
            Name = $Name; ProcessId = [uint32]$ProcessId; ExecutablePath = $ExecutablePath
            SessionId = [uint32]$SessionId; CreationDate = $CreationDate
        })
    $script:Machine.Owners[[string]$ProcessId] = [pscustomobject]@{ ReturnValue = $OwnerReturn; Sid = $Sid }
}

# The registered service VERARO as Win32_Service reports it.
function Set-FakeService {
    param(
        [string]$PathName,
        [string]$StartName = 'LocalSystem',
        [string]$State = 'Running',
        [uint32]$ExitCode = 0,
        [uint32]$ServiceSpecificExitCode = 0
    )
    Set-FakeCim 'Win32_Service' @([pscustomobject]@{
            Name = 'VERARO'; PathName = $PathName; StartName = $StartName; State = $State
            ExitCode = $ExitCode; ServiceSpecificExitCode = $ServiceSpecificExitCode
        })
}

function Set-FakeAuthenticode([string]$Path, [string]$Status) {
    $script:Machine.Authenticode[[System.IO.Path]::GetFullPath($Path)] = $Status
}

function Set-FakeWindowHandler([int]$ProcessId, [scriptblock]$Handler) {
    $script:Machine.WindowHandlers[[string]$ProcessId] = $Handler
}

function Set-FakeUninstallEntry($Values) {
    if ($null -eq $script:Machine.Uninstall) {
        $script:Machine.Uninstall = [ordered]@{}
    }
    foreach ($name in $Values.Keys) {
        $script:Machine.Uninstall[$name] = $Values[$name]
    }
}

#region Fakes of the seams

function Get-FakeCimInstance([string]$ClassName, [string]$Filter = '') {
    $script:Machine.CimQueries.Add("$ClassName|$Filter")
    if (-not $script:Machine.Cim.ContainsKey($ClassName)) {
        throw "Invalid class `"$ClassName`""
    }
    # The scripts narrow every answer by its properties themselves; the fake
    # answers with the whole class.
    return @($script:Machine.Cim[$ClassName])
}

function Get-FakeProcessOwnerSid($Process) {
    $owner = $script:Machine.Owners[[string]$Process.ProcessId]
    if ($null -eq $owner) {
        return [pscustomobject]@{ ReturnValue = 2; Sid = '' }
    }
    return $owner
}

function Get-FakeAuthenticodeStatus([string]$Path) {
    $status = $script:Machine.Authenticode[[System.IO.Path]::GetFullPath($Path)]
    if ($null -eq $status) {
        return 'NotSigned'
    }
    return $status
}

# Windows' reading of a SID text: "S-1-" and decimal groups, each one a
# 32-bit number (the authority 48 bits), written back without leading zeros.
function ConvertTo-FakeSecurityIdentifier([string]$Text) {
    if ($Text -notmatch '^S-1-([0-9]+)((-[0-9]+){1,15})$') {
        throw "Invalid SID: $Text"
    }
    $authority = [UInt64]::Parse($Matches[1])
    if ($authority -ge ([UInt64]1 -shl 48)) {
        throw "Invalid SID: $Text"
    }
    $groups = @($Matches[2].TrimStart('-').Split('-') | ForEach-Object { [UInt32]::Parse($_).ToString() })
    return "S-1-$authority-" + ($groups -join '-')
}

function Get-FakeCurrentIdentity {
    return $script:Machine.Identity
}

function Get-FakeKnownFolder([string]$Name) {
    return $script:Machine.Folders[$Name]
}

function Set-FakeDirectorySecurity([string]$Path, [string]$Sddl) {
    if (-not (Test-Path -LiteralPath $Path -PathType Container)) {
        throw "Cannot set the security of a missing directory: $Path"
    }
    $script:Machine.Security[[System.IO.Path]::GetFullPath($Path)] = $Sddl
}

function Register-FakeWindowMessage([string]$Name) {
    if (-not $script:Machine.Messages.ContainsKey($Name)) {
        $script:Machine.Messages[$Name] = [uint32](0xC000 + $script:Machine.Messages.Count)
    }
    return $script:Machine.Messages[$Name]
}

function Send-FakeWindowMessage([int]$ProcessId, [uint32]$Message) {
    $script:Machine.Posted.Add("$ProcessId|$Message")
    $handler = $script:Machine.WindowHandlers[[string]$ProcessId]
    if ($null -ne $handler) {
        & $handler
    }
}

function Get-FakeUninstallEntry {
    if ($null -eq $script:Machine.Uninstall) {
        return $null
    }
    $copy = @{}
    foreach ($name in $script:Machine.Uninstall.Keys) {
        $copy[$name] = $script:Machine.Uninstall[$name]
    }
    return $copy
}

function Remove-FakeUninstallEntry {
    $script:Machine.Uninstall = $null
}

# A shortcut is a real file here; it holds its target, working directory and
# description, one per line.
function Get-FakeShortcutTarget([string]$Path) {
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        return ''
    }
    return @(Get-Content -LiteralPath $Path)[0]
}

function Save-FakeShortcut([string]$Path, [string]$Target, [string]$WorkingDirectory, [string]$Description) {
    $null = New-Item -ItemType Directory -Force -Path (Split-Path -Parent $Path)
    Set-Content -LiteralPath $Path -Value @($Target, $WorkingDirectory, $Description)
}

#endregion

# The function definitions and constant assignments of a script, without its
# main body, as one script block to dot-source (so that a test can call the
# helpers of a script that would otherwise run as a whole).
function Get-ScriptDefinitions([string]$Path) {
    $tokens = $null
    $errors = $null
    $tree = [System.Management.Automation.Language.Parser]::ParseFile($Path, [ref]$tokens, [ref]$errors)
    $parts = foreach ($statement in $tree.EndBlock.Statements) {
        if ($statement -is [System.Management.Automation.Language.FunctionDefinitionAst]) {
            $statement.Extent.Text
        } elseif ($statement -is [System.Management.Automation.Language.AssignmentStatementAst] -and
            $statement.Right.Extent.Text -match "^'[^']*'$") {
            $statement.Extent.Text
        }
    }
    return [scriptblock]::Create(($parts -join "`n"))
}

Export-ModuleMember -Function * -Alias @()
