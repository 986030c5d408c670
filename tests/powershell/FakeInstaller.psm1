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

# The seams of the whole machine that the installer operations drive: the
# service manager, the pauses between its polls, the control tool (run as
# the Linux build of the same program for the access commands, and as the
# stand-in of stand-ins/control-tool for the service commands) and file
# digests (the stand-in Wintun library reads as the official one).
$script:MachineSeams = [ordered]@{
    'New-VPNService'       = 'New-FakeService'
    'Start-VPNService'     = 'Start-FakeService'
    'Stop-VPNService'      = 'Stop-FakeService'
    'Remove-VPNService'    = 'Remove-FakeService'
    'Wait-VPNInterval'     = 'Wait-FakeInterval'
    'Invoke-VPNAccessTool' = 'Invoke-FakeAccessTool'
    'Invoke-VPNControl'    = 'Invoke-FakeControl'
    'Get-FileHash'         = 'Get-FakeFileHash'
}

function Install-FakeInstallerSeams {
    foreach ($seam in $script:Seams.Keys) {
        Set-Alias -Name $seam -Value $script:Seams[$seam] -Scope Global -Force
    }
}

# Every seam, the service manager and the control tool among them.
function Install-FakeMachineSeams {
    Install-FakeInstallerSeams
    foreach ($seam in $script:MachineSeams.Keys) {
        Set-Alias -Name $seam -Value $script:MachineSeams[$seam] -Scope Global -Force
    }
}

function Remove-FakeInstallerSeams {
    foreach ($seam in @($script:Seams.Keys) + @($script:MachineSeams.Keys)) {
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
            Windows               = (Join-Path $Root 'Windows')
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
        # Seam name -> number of calls that still succeed before every
        # further call fails (Set-FakeFault).
        Faults        = @{}
        # Every call of the service manager and the control tool, in order.
        Calls         = New-Object System.Collections.Generic.List[string]
        # What the running service answers the control tool: its binary's
        # behaviour word unless a test sets one here.
        ControlMode   = ''
        ServiceMode   = ''
        # Script blocks run by the service manager: Start after a start,
        # Stop after a stop (for example to leave a recovery journal).
        Hooks         = @{}
        # Milliseconds of waiting asked for through Wait-VPNInterval.
        Waited        = [long]0
        RunningBehaviour = ''
        # Process id -> the real process behind a Win32_Process entry, which
        # leaves the list when it ends.
        RealProcesses = @{}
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
    $null = New-Item -ItemType Directory -Force -Path (Join-Path $folder 'AppData/Local')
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
        $script:Machine.RealProcesses[[string]$ProcessId] = $Process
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
    if (Test-FakeFault 'Set-VPNUninstallEntry') {
        throw "Requested registry access is not allowed."
    }
    if ($null -eq $script:Machine.Uninstall) {
        $script:Machine.Uninstall = [ordered]@{}
    }
    foreach ($name in $Values.Keys) {
        $script:Machine.Uninstall[$name] = $Values[$name]
    }
}

#region The service manager, the control tool and faults

$script:Repository = (Resolve-Path (Join-Path $PSScriptRoot '../..')).Path
$script:StandInControl = Join-Path $PSScriptRoot 'stand-ins/control-tool'
$script:OfficialWintun = 'e5da8447dc2c320edc0fc52fa01885c103de8c118481f683643cacc3220dafce'
$script:WintunStandIn = [System.Text.Encoding]::ASCII.GetBytes('Stand-in for the official Wintun 0.14.1 AMD64 library in the installer tests.')

# One function of a script, as a script block that defines it (with the
# script-level values it needs) and calls it with the block's arguments; so
# the fakes below run the scripts' own process code against other programs.
function Get-ScriptFunctionText([string]$Path, [string]$Name) {
    $tokens = $null
    $errors = $null
    $tree = [System.Management.Automation.Language.Parser]::ParseFile($Path, [ref]$tokens, [ref]$errors)
    $definition = $tree.Find({ param($node) $node -is [System.Management.Automation.Language.FunctionDefinitionAst] -and $node.Name -eq $Name }, $false)
    if ($null -eq $definition) {
        throw "No function $Name in $Path"
    }
    return $definition.Extent.Text
}

function Get-ScriptFunction([string]$Path, [string]$Name, [string]$Prelude = '') {
    # Under another name: the seam's alias would otherwise win over it.
    $text = (Get-ScriptFunctionText $Path $Name) -replace "^function\s+$([regex]::Escape($Name))", 'function Invoke-ScriptOriginal'
    return [scriptblock]::Create("$Prelude`n$text`nInvoke-ScriptOriginal @args")
}

$script:ServiceTools = Join-Path $script:Repository 'package/vpn-service-tools.ps1'
$script:ToolProcess = @('Start-VPNToolProcess', 'Stop-VPNToolProcess' | ForEach-Object { Get-ScriptFunctionText $script:ServiceTools $_ }) -join "`n"
$script:RealControl = Get-ScriptFunction $script:ServiceTools 'Invoke-VPNControl' `
    ($script:ToolProcess + "`n" + '$VPNControlTimeouts = @{ status = 15000; disconnect = 165000 }')
$script:RealAccessTool = Get-ScriptFunction $script:ServiceTools 'Invoke-VPNAccessTool' `
    ($script:ToolProcess + "`n" + (Get-ScriptFunctionText $script:ServiceTools 'ConvertTo-VPNArgument'))

# A program of the Linux debug build (VERARO_BUILD_DIR, default build/debug).
function Get-FakeBuildProgram([string]$Relative) {
    $build = $env:VERARO_BUILD_DIR
    if ([string]::IsNullOrEmpty($build)) {
        $build = Join-Path $script:Repository 'build/debug'
    }
    $program = Join-Path $build $Relative
    if (-not (Test-Path -LiteralPath $program -PathType Leaf)) {
        throw "Missing $program; build it first: cmake --preset debug && cmake --build --preset debug --target vpn-control veraro-sign"
    }
    return $program
}

# Makes the seam fail: after $After more successful calls, the next $Times
# calls (0: every further call) throw (Remove-VPNService returns the exit
# code 1, Invoke-VPNAccessTool 1). -Clear removes the fault.
function Set-FakeFault([string]$Seam, [int]$After = 0, [int]$Times = 0, [switch]$Clear) {
    if ($Clear) {
        $script:Machine.Faults.Remove($Seam)
        return
    }
    $script:Machine.Faults[$Seam] = @{ After = $After; Times = $Times }
}

# Whether this call of a seam is one that fails.
function Test-FakeFault([string]$Seam) {
    if (-not $script:Machine.Faults.ContainsKey($Seam)) {
        return $false
    }
    $fault = $script:Machine.Faults[$Seam]
    if ($fault.After -gt 0) {
        $fault.After -= 1
        return $false
    }
    if ($fault.Times -gt 0) {
        $fault.Times -= 1
        if ($fault.Times -eq 0) {
            $script:Machine.Faults.Remove($Seam)
        }
    }
    return $true
}

function Set-FakeServiceHook([ValidateSet('Start', 'Stop')][string]$On, [scriptblock]$Action) {
    $script:Machine.Hooks[$On] = $Action
}

function Get-FakeServiceRecord {
    return @($script:Machine.Cim['Win32_Service'] | Where-Object { $_.Name -eq 'VERARO' }) | Select-Object -First 1
}

# The file named first, in double quotes, in a service command line.
function Get-FakeServiceBinary([string]$CommandLine) {
    if ($CommandLine -match '^"([^"]+)"') {
        return $Matches[1]
    }
    return $CommandLine
}

# What a test binary does, from the behaviour word written into it.
function Get-FakeBehaviour([string]$Path) {
    $text = [System.Text.Encoding]::ASCII.GetString([System.IO.File]::ReadAllBytes($Path))
    if ($text -match 'VERARO-TEST-BINARY:[^:]+:[^:]+:([a-z]+)') {
        return $Matches[1]
    }
    return 'idle'
}

function New-FakeService([string]$CommandLine, [string]$DisplayName, [string]$Description) {
    $script:Machine.Calls.Add('create')
    if ($null -ne (Get-FakeServiceRecord)) {
        throw "Service 'VERARO' cannot be created: the specified service already exists."
    }
    if (Test-FakeFault 'New-VPNService') {
        throw "Service 'VERARO' cannot be created due to the following error: Access is denied."
    }
    Add-FakeCim 'Win32_Service' ([pscustomobject]@{
            Name = 'VERARO'; PathName = $CommandLine; StartName = 'LocalSystem'; State = 'Stopped'; StartMode = 'Auto'
            DisplayName = $DisplayName; Description = $Description; ExitCode = [uint32]1077; ServiceSpecificExitCode = [uint32]0
        })
}

# Starts the service as its installed binary behaves: "exits" reports
# running and ends at once with exit codes and a startup diagnostic,
# "nostart" never starts, anything else runs and answers the control tool.
function Start-FakeService {
    $script:Machine.Calls.Add('start')
    $service = Get-FakeServiceRecord
    if ($null -eq $service) {
        throw "Cannot find any service with service name 'VERARO'."
    }
    $binary = Get-FakeServiceBinary $service.PathName
    if ((Test-FakeFault 'Start-VPNService') -or -not (Test-Path -LiteralPath $binary -PathType Leaf)) {
        throw "Service 'VERARO' cannot be started due to the following error: Cannot start service VERARO on computer '.'."
    }
    $behaviour = Get-FakeBehaviour $binary
    if ($script:Machine.ServiceMode -ne '') {
        $behaviour = $script:Machine.ServiceMode
    }
    if ($behaviour -eq 'nostart') {
        throw "Service 'VERARO' cannot be started due to the following error: Cannot start service VERARO on computer '.'."
    }
    $service.State = 'Running'
    $service.ExitCode = [uint32]0
    $service.ServiceSpecificExitCode = [uint32]0
    $script:Machine.RunningBehaviour = $behaviour
    if ($behaviour -eq 'exits') {
        $service.State = 'Stopped'
        $service.ExitCode = [uint32]1066
        $service.ServiceSpecificExitCode = [uint32]3
        $diagnostic = [ordered]@{ utc = '2026-10-03T08:19:57.1234567Z'; version = '0.4.7.0'; stage = 'configuration'; category = 'invalid_configuration'; win32_code = 13 }
        Set-Content -LiteralPath (Join-Path (Split-Path -Parent $binary) 'startup-diagnostic.json') -Value (ConvertTo-Json -Compress $diagnostic)
    }
    if ($script:Machine.Hooks.ContainsKey('Start')) {
        & $script:Machine.Hooks['Start'] $service
    }
}

function Stop-FakeService {
    $script:Machine.Calls.Add('stop')
    $service = Get-FakeServiceRecord
    if ($null -eq $service) {
        throw "Cannot find any service with service name 'VERARO'."
    }
    if (Test-FakeFault 'Stop-VPNService') {
        throw "Service 'VERARO' cannot be stopped due to the following error: Cannot stop VERARO service on computer '.'."
    }
    if ($service.State -ne 'Stopped') {
        $service.State = 'Stopped'
        $service.ExitCode = [uint32]0
        $service.ServiceSpecificExitCode = [uint32]0
    }
    if ($script:Machine.Hooks.ContainsKey('Stop')) {
        & $script:Machine.Hooks['Stop'] $service
    }
}

# sc.exe delete: its exit code. A "Delete-Pending" fault keeps the service
# registered although the deletion was accepted.
function Remove-FakeService {
    $script:Machine.Calls.Add('delete')
    if ($null -eq (Get-FakeServiceRecord)) {
        return 1060
    }
    if (Test-FakeFault 'Remove-VPNService') {
        return 1
    }
    if (-not (Test-FakeFault 'Delete-Pending')) {
        Set-FakeCim 'Win32_Service' @($script:Machine.Cim['Win32_Service'] | Where-Object { $_.Name -ne 'VERARO' })
    }
    return 0
}

function Wait-FakeInterval([int]$Milliseconds) {
    $script:Machine.Waited += $Milliseconds
}

# The control tool's access commands: the file must be there (it is what
# Windows would run); the Linux build of the tool does the work.
function Invoke-FakeAccessTool([string]$Tool, [string[]]$Arguments) {
    $script:Machine.Calls.Add("access $($Arguments[0])")
    if (-not (Test-Path -LiteralPath $Tool -PathType Leaf)) {
        throw 'Cannot start control client'
    }
    if (Test-FakeFault 'Invoke-VPNAccessTool') {
        return [pscustomobject]@{ Code = 1; Lines = @() }
    }
    return & $script:RealAccessTool (Get-FakeBuildProgram 'apps/vpn-control/vpn-control') $Arguments
}

# The control tool's service commands: the stand-in answers as the running
# service would (ControlMode, else the running binary's behaviour); a
# service that does not run cannot be reached.
function Invoke-FakeControl([string]$Path, [string]$Operation) {
    $script:Machine.Calls.Add("control $Operation")
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        throw 'Cannot start control client'
    }
    $service = Get-FakeServiceRecord
    $mode = 'failing'
    if ($null -ne $service -and $service.State -eq 'Running') {
        $mode = $script:Machine.RunningBehaviour
        if ($script:Machine.ControlMode -ne '') {
            $mode = $script:Machine.ControlMode
        }
    }
    $saved = $env:FAKE_CONTROL
    try {
        $env:FAKE_CONTROL = $mode
        return & $script:RealControl $script:StandInControl $Operation
    } finally {
        $env:FAKE_CONTROL = $saved
    }
}

# File digests as Windows computes them; the stand-in Wintun library has the
# official library's digest.
function Get-FakeFileHash([string]$LiteralPath, [string]$Algorithm = 'SHA256') {
    $hash = Microsoft.PowerShell.Utility\Get-FileHash -LiteralPath $LiteralPath -Algorithm $Algorithm
    $standIn = [System.BitConverter]::ToString([System.Security.Cryptography.SHA256]::HashData($script:WintunStandIn)).Replace('-', '')
    if ($Algorithm -eq 'SHA256' -and $hash.Hash -eq $standIn) {
        return [pscustomobject]@{ Algorithm = 'SHA256'; Hash = $script:OfficialWintun.ToUpperInvariant(); Path = $hash.Path }
    }
    return $hash
}

#endregion

#region Packages and access profiles for the tests

# A test executable: an AMD64 PE header (or another machine type) and a tag
# naming the file, version and behaviour that the fake service manager reads.
function New-FakeExecutable([string]$Path, [string]$Name, [string]$Version, [string]$Behaviour = 'idle', [uint16]$Machine = 0x8664) {
    $bytes = New-Object byte[] 512
    $bytes[0] = 0x4D
    $bytes[1] = 0x5A
    [System.BitConverter]::GetBytes([uint32]128).CopyTo($bytes, 60)
    [System.BitConverter]::GetBytes([uint32]0x4550).CopyTo($bytes, 128)
    [System.BitConverter]::GetBytes($Machine).CopyTo($bytes, 132)
    [System.Text.Encoding]::ASCII.GetBytes("VERARO-TEST-BINARY:${Name}:${Version}:$Behaviour").CopyTo($bytes, 256)
    [System.IO.File]::WriteAllBytes($Path, $bytes)
}

# A package directory as the setup executable unpacks it: the three
# executables (the service behaving as $Service), the stand-in Wintun
# library and its licence, and package.json listing their digests.
function New-FakePackage {
    param(
        [Parameter(Mandatory)][string]$Directory,
        [string]$Version = '0.4.7.0',
        [ValidateSet('HyperVTest', 'Windows')][string]$PackageProfile = 'Windows',
        [string]$Service = 'idle'
    )
    $null = New-Item -ItemType Directory -Force -Path $Directory
    New-FakeExecutable (Join-Path $Directory 'vpn.exe') 'vpn' $Version
    New-FakeExecutable (Join-Path $Directory 'vpn-service.exe') 'vpn-service' $Version $Service
    New-FakeExecutable (Join-Path $Directory 'vpn-control.exe') 'vpn-control' $Version
    [System.IO.File]::WriteAllBytes((Join-Path $Directory 'wintun.dll'), $script:WintunStandIn)
    Set-Content -LiteralPath (Join-Path $Directory 'WINTUN-LICENSE.txt') -Value 'Prebuilt Binaries License'
    $files = [ordered]@{}
    foreach ($name in @('vpn.exe', 'vpn-service.exe', 'vpn-control.exe', 'wintun.dll', 'WINTUN-LICENSE.txt')) {
        $files[$name] = (Get-FakeFileHash -LiteralPath (Join-Path $Directory $name)).Hash.ToLowerInvariant()
    }
    $product = if ($PackageProfile -eq 'Windows') { 'VERARO-WINDOWS' } else { 'VERARO-VM-TEST' }
    $manifest = [ordered]@{
        product = $product; version = $Version; architecture = 'amd64'; package_profile = $PackageProfile
        minimum_windows_build = 10240; driver_backend = 'wintun'; wintun_version = '0.14.1'; files = $files
    }
    [System.IO.File]::WriteAllText((Join-Path $Directory 'package.json'), (ConvertTo-Json -Compress $manifest))
    return $Directory
}

# A signed access profile for https://gw.example.test and its gateway CA,
# signed with the development key that the debug build trusts. Returns the
# profile's path.
function New-FakeAccessProfile([Parameter(Mandatory)][string]$Directory, [string]$Gateway = 'https://gw.example.test') {
    $null = New-Item -ItemType Directory -Force -Path $Directory
    $sign = Get-FakeBuildProgram 'testbed/veraro-sign'
    $ca = Join-Path $Directory 'gateway-ca.pem'
    $null = & $sign ca -out-cert $ca -out-key (Join-Path $Directory 'gateway-ca-key.pem')
    if ($LASTEXITCODE -ne 0) {
        throw 'veraro-sign ca failed'
    }
    $profile = Join-Path $Directory 'access-profile.json'
    $null = & $sign access -key (Join-Path $script:Repository 'testbed/keys/dev-access-signing-key.TEST-ONLY.pem') -gateway $Gateway `
        -identity-issuer https://id.example.test -enrollment https://enroll.example.test -ca $ca -out $profile
    if ($LASTEXITCODE -ne 0) {
        throw 'veraro-sign access failed'
    }
    return $profile
}

# A setup executable to hand to a Windows install.
function New-FakeSetupExecutable([Parameter(Mandatory)][string]$Path) {
    New-FakeExecutable $Path 'vpn-setup' '0.4.7.0'
    return $Path
}

# Everything an administrator could see of the machine, one line per item:
# every file and directory under the machine's root but the given trees
# (with the content digest of files), the service registration and state,
# and the Uninstall entry.
function Get-FakeMachineState([string[]]$Except = @()) {
    $root = $script:Machine.Root
    $skip = @($Except | ForEach-Object { [System.IO.Path]::GetFullPath($_).TrimEnd('/') })
    $lines = New-Object System.Collections.Generic.List[string]
    foreach ($item in @(Get-ChildItem -LiteralPath $root -Recurse -Force)) {
        $full = $item.FullName
        if (@($skip | Where-Object { $full -eq $_ -or $full.StartsWith($_ + '/') }).Count -gt 0) {
            continue
        }
        $relative = $full.Substring($root.Length)
        if ($item.PSIsContainer) {
            $lines.Add("dir $relative")
        } else {
            $lines.Add("file $relative " + (Microsoft.PowerShell.Utility\Get-FileHash -LiteralPath $full).Hash)
        }
    }
    foreach ($service in @($script:Machine.Cim['Win32_Service'])) {
        $lines.Add("service $($service.Name) $($service.State) $($service.StartName) $($service.PathName)")
    }
    if ($null -ne $script:Machine.Uninstall) {
        $lines.Add('uninstall ' + (ConvertTo-Json -Compress $script:Machine.Uninstall))
    }
    return @($lines | Sort-Object)
}

#endregion

#region Fakes of the seams

function Get-FakeCimInstance([string]$ClassName, [string]$Filter = '') {
    $script:Machine.CimQueries.Add("$ClassName|$Filter")
    if (-not $script:Machine.Cim.ContainsKey($ClassName)) {
        throw "Invalid class `"$ClassName`""
    }
    # The scripts narrow every answer by its properties themselves; the fake
    # answers with the whole class.
    if ($ClassName -eq 'Win32_Process') {
        return @($script:Machine.Cim[$ClassName] | Where-Object {
                $real = $script:Machine.RealProcesses[[string]$_.ProcessId]
                $null -eq $real -or -not $real.HasExited
            })
    }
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
    if ($null -eq $status -and (Test-Path -LiteralPath $Path -PathType Leaf) -and
        [System.Linq.Enumerable]::SequenceEqual([byte[]][System.IO.File]::ReadAllBytes($Path), [byte[]]$script:WintunStandIn)) {
        # The stand-in of the official library carries its publisher's signature.
        return 'Valid'
    }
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
    if (Test-FakeFault 'Set-VPNDirectorySecurity') {
        throw "Attempted to perform an unauthorized operation."
    }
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
    if (Test-FakeFault 'Remove-VPNUninstallEntry') {
        throw "Requested registry access is not allowed."
    }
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
