# Setup rules of the VERARO package: which operation an action means, whether
# this Windows is supported, the package profiles, the check of an installed
# service against its protected marker, the driver-file checks and the one way
# the installer talks to the control tool. The entry script and the
# transaction script load this file into their own scope first. Every failure
# is a thrown error with a fixed English text; nothing here changes the
# machine.
#
# The few calls that only Windows answers go through the functions in the
# "System seams" region below, so that each rule can be exercised against a
# recorded machine.

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# The published SHA-256 of the official Wintun 0.14.1 AMD64 wintun.dll.
$VPNWintunSha256 = 'e5da8447dc2c320edc0fc52fa01885c103de8c118481f683643cacc3220dafce'

# How long the control tool may take, per operation, in milliseconds.
$VPNControlTimeouts = @{ status = 15000; disconnect = 165000 }

#region System seams

# CIM instances of a class, optionally narrowed by a WQL filter.
function Get-VPNCimInstance([string]$ClassName, [string]$Filter = '') {
    if ($Filter -eq '') {
        return @(Get-CimInstance -ClassName $ClassName)
    }
    return @(Get-CimInstance -ClassName $ClassName -Filter $Filter)
}

# The owner of a Win32_Process instance: ReturnValue (0 on success) and Sid.
function Get-VPNProcessOwnerSid($Process) {
    $reply = Invoke-CimMethod -InputObject $Process -MethodName GetOwnerSid
    return [pscustomobject]@{ ReturnValue = [long]$reply.ReturnValue; Sid = [string]$reply.Sid }
}

# The Authenticode signature status of a file, as its word (Valid, NotSigned, ...).
function Get-VPNAuthenticodeStatus([string]$Path) {
    return [string](Get-AuthenticodeSignature -LiteralPath $Path).Status
}

# The canonical text of a security identifier; throws when the text is none.
function ConvertTo-VPNSecurityIdentifier([string]$Text) {
    return (New-Object System.Security.Principal.SecurityIdentifier $Text).Value
}

#endregion

function Test-VPNSameText([string]$Left, [string]$Right) {
    return [string]::Equals($Left, $Right, [System.StringComparison]::OrdinalIgnoreCase)
}

function Select-VPNSetupAction([string]$Action, [string]$InstalledVersion, [string]$PackageVersion) {
    $known = @('Auto', 'Install', 'Upgrade', 'Repair', 'Uninstall', 'Status')
    $chosen = $known | Where-Object { Test-VPNSameText $_ $Action }
    if ($null -eq $chosen) {
        throw 'Unknown setup action.'
    }
    if ($chosen -ne 'Auto' -and $chosen -ne 'Install') {
        return $chosen
    }
    if ([string]::IsNullOrEmpty($InstalledVersion)) {
        return 'Install'
    }
    $installed = [version]$InstalledVersion
    $package = [version]$PackageVersion
    if ($package -gt $installed) {
        return 'Upgrade'
    }
    if ($package -eq $installed) {
        return 'Repair'
    }
    throw 'A newer VPN is already installed; downgrading is not supported.'
}

function Get-VPNWindowsSupport {
    return [pscustomobject]@{
        MinimumBuild          = 10240
        VersionMajor          = 10
        VersionMinor          = 0
        ProductType           = 1
        ProcessorArchitecture = 9
    }
}

function Get-VPNWindowsPlatform {
    $system = @(Get-VPNCimInstance 'Win32_OperatingSystem')
    if ($system.Count -ne 1) {
        throw 'Win32_OperatingSystem did not return one instance.'
    }
    $processors = @(Get-VPNCimInstance 'Win32_Processor' | ForEach-Object { $_.Architecture })
    return [pscustomobject]@{
        Version                = $system[0].Version
        BuildNumber            = $system[0].BuildNumber
        ProductType            = $system[0].ProductType
        ProcessorArchitectures = $processors
        Is64BitProcess         = [Environment]::Is64BitProcess
        Is64BitOperatingSystem = [Environment]::Is64BitOperatingSystem
    }
}

function New-VPNPlatformError([string]$Code, [string]$Reason) {
    $message = "[$Code] $Reason"
    $exception = New-Object System.InvalidOperationException $message
    $exception.Data['VPNSetupUserMessage'] = $message
    return $exception
}

# A whole decimal number; empty or anything else is a conversion failure.
function ConvertTo-VPNInteger($Value) {
    $text = [string]$Value
    if ($text -notmatch '^-?[0-9]+$') {
        throw "Not an integer: '$text'"
    }
    return [long]::Parse($text, [System.Globalization.CultureInfo]::InvariantCulture)
}

function Assert-VPNWindowsPlatform($Platform = $null) {
    if ($null -eq $Platform) {
        try {
            $Platform = Get-VPNWindowsPlatform
        } catch {
            throw (New-VPNPlatformError 'VPN_OS_QUERY_FAILED' 'Cannot read the Windows version and native CPU architecture. Check Windows Management Instrumentation (WMI).')
        }
    }
    $support = Get-VPNWindowsSupport
    $code = $null
    try {
        $versionText = [string]$Platform.Version
        $version = $null
        if ($versionText -ne '') {
            $version = [version]::Parse($versionText)
        }
        $build = ConvertTo-VPNInteger $Platform.BuildNumber
        $productType = ConvertTo-VPNInteger $Platform.ProductType
        $processors = @(@($Platform.ProcessorArchitectures) | Where-Object { $null -ne $_ } | ForEach-Object { ConvertTo-VPNInteger $_ })
        $is64BitSystem = [bool]$Platform.Is64BitOperatingSystem
        $is64BitProcess = [bool]$Platform.Is64BitProcess

        if ($null -eq $version -or $version.Major -ne $support.VersionMajor -or $version.Minor -ne $support.VersionMinor -or
            $build -lt $support.MinimumBuild -or $version.Build -ne $build) {
            $code = 'VPN_OS_VERSION'
        } elseif ($productType -ne $support.ProductType) {
            $code = 'VPN_OS_EDITION'
        } elseif (-not $is64BitSystem -or -not $is64BitProcess -or $processors.Count -eq 0 -or
            @($processors | Where-Object { $_ -ne $support.ProcessorArchitecture }).Count -gt 0) {
            $code = 'VPN_OS_ARCHITECTURE'
        }
    } catch {
        throw (New-VPNPlatformError 'VPN_OS_QUERY_FAILED' 'Windows platform information is incomplete; installation has not started.')
    }
    switch ($code) {
        'VPN_OS_VERSION' {
            throw (New-VPNPlatformError $code 'Requires Windows 10 or Windows 11 x64 (Windows 10 build 10240 or later).')
        }
        'VPN_OS_EDITION' {
            throw (New-VPNPlatformError $code 'Requires a Windows 10 or Windows 11 desktop edition. Windows Server is not supported.')
        }
        'VPN_OS_ARCHITECTURE' {
            throw (New-VPNPlatformError $code 'Requires native x64 Windows and the x64 installer (AMD or Intel). ARM64 and 32-bit Windows are not supported.')
        }
    }
    return $Platform
}

function Get-VPNPackageProfile([string]$Name = 'HyperVTest') {
    $profiles = @(
        [pscustomobject]@{ Name = 'HyperVTest'; Product = 'VERARO-VM-TEST'; Desktop = 'VERARO-Test'; History = 'VERARO-Test-Installer'; Marker = 'test-package.json' }
        [pscustomobject]@{ Name = 'Windows'; Product = 'VERARO-WINDOWS'; Desktop = 'VERARO-Windows'; History = 'VERARO-Installer'; Marker = 'installation.json' }
    )
    foreach ($entry in $profiles) {
        if (Test-VPNSameText $entry.Name $Name) {
            return $entry
        }
    }
    throw 'Unknown package profile.'
}

# An absolute path names its volume and is already in its full form.
function Test-VPNAbsolutePath([string]$Path) {
    if ([string]::IsNullOrEmpty($Path) -or -not [System.IO.Path]::IsPathRooted($Path)) {
        return $false
    }
    try {
        return Test-VPNSameText ([System.IO.Path]::GetFullPath($Path)) $Path
    } catch {
        return $false
    }
}

# The desktop directory of a profile folder: AppData\Local\<desktop name>.
function Get-VPNDesktopDirectory([string]$ProfileFolder, [string]$ProfileName) {
    $names = Get-VPNPackageProfile $ProfileName
    return [System.IO.Path]::Combine($ProfileFolder, 'AppData', 'Local', $names.Desktop)
}

# The service's registered command line for a service directory and owner.
function Get-VPNServiceCommandLine([string]$ServiceDirectory, [string]$Owner) {
    $service = [System.IO.Path]::Combine($ServiceDirectory, 'vpn-service.exe')
    $config = [System.IO.Path]::Combine($ServiceDirectory, 'client.json')
    $state = [System.IO.Path]::Combine($ServiceDirectory, 'state')
    return "`"$service`" -config `"$config`" -state `"$state`" -owner `"$Owner`""
}

# An ordinary user's security identifier: S-1-5-21 and four decimal groups.
function Test-VPNUserSid([string]$Sid) {
    return $Sid -match '^S-1-5-21-[0-9]+-[0-9]+-[0-9]+-[0-9]+$'
}

function Resolve-VPNInstalledIdentity($Service, $Marker, [string]$ServiceDirectory, [string]$ProfileFolder, [string]$ProfileName = 'HyperVTest') {
    $names = Get-VPNPackageProfile $ProfileName
    $product = ''
    $owner = ''
    $desktop = ''
    if ($null -ne $Marker) {
        foreach ($property in $Marker.PSObject.Properties) {
            switch ($property.Name) {
                'product' { $product = [string]$property.Value }
                'owner' { $owner = [string]$property.Value }
                'desktop' { $desktop = [string]$property.Value }
            }
        }
    }
    if (-not (Test-VPNSameText $product $names.Product) -or -not (Test-VPNUserSid $owner)) {
        throw 'Invalid installed package owner.'
    }
    $canonical = $null
    try {
        $canonical = ConvertTo-VPNSecurityIdentifier $owner
    } catch {
        $canonical = $null
    }
    if ($null -eq $canonical -or $canonical -cne $owner -or -not (Test-VPNAbsolutePath $ProfileFolder)) {
        throw 'Invalid installed owner profile.'
    }
    $expectedDesktop = Get-VPNDesktopDirectory $ProfileFolder $names.Name
    if (-not (Test-VPNSameText $desktop $expectedDesktop)) {
        throw 'Installed desktop directory does not match its owner profile.'
    }
    $binary = Get-VPNServiceCommandLine $ServiceDirectory $canonical
    if ($null -eq $Service -or -not (Test-VPNSameText ([string]$Service.StartName) 'LocalSystem') -or
        -not (Test-VPNSameText ([string]$Service.PathName) $binary)) {
        throw 'Service path or identity differs from the protected installation record; no changes made.'
    }
    return [pscustomobject]@{ Owner = $canonical; Desktop = $expectedDesktop; Binary = $binary }
}

function Assert-VPNDriverFiles([string]$Directory, [string]$Backend) {
    if (Test-VPNSameText $Backend 'self') {
        $running = @(Get-VPNCimInstance 'Win32_SystemDriver' "Name = 'VerAroNet'" |
                Where-Object { (Test-VPNSameText ([string]$_.Name) 'VerAroNet') -and (Test-VPNSameText ([string]$_.State) 'Running') })
        if ($running.Count -eq 0) {
            throw 'The selected self backend requires the separately installed VerAroNet driver.'
        }
        return
    }
    if (-not (Test-VPNSameText $Backend 'wintun')) {
        throw 'Unknown VPN driver backend.'
    }
    $library = Join-Path $Directory 'wintun.dll'
    if (-not (Test-Path -LiteralPath $library -PathType Leaf) -or
        -not (Test-VPNSameText (Get-FileHash -LiteralPath $library -Algorithm SHA256).Hash $VPNWintunSha256)) {
        throw 'Expected the unmodified official Wintun 0.14.1 AMD64 DLL.'
    }
    if ((Get-VPNAuthenticodeStatus $library) -ne 'Valid') {
        throw 'Wintun Authenticode validation failed.'
    }
    if (-not (Test-Path -LiteralPath (Join-Path $Directory 'WINTUN-LICENSE.txt') -PathType Leaf)) {
        throw 'Wintun redistribution license is missing.'
    }
}

# Starts the control tool with its command line, without a window, both
# streams redirected and read as UTF-8; the caller disposes of the process.
function Start-VPNToolProcess([string]$Path, [string]$CommandLine) {
    $utf8 = New-Object System.Text.UTF8Encoding $false
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.FileName = $Path
    $start.Arguments = $CommandLine
    $start.UseShellExecute = $false
    $start.CreateNoWindow = $true
    $start.RedirectStandardInput = $false
    $start.RedirectStandardOutput = $true
    $start.RedirectStandardError = $true
    $start.StandardOutputEncoding = $utf8
    $start.StandardErrorEncoding = $utf8
    $process = $null
    try {
        $process = [System.Diagnostics.Process]::Start($start)
    } catch {
        $process = $null
    }
    if ($null -eq $process) {
        throw 'Cannot start control client'
    }
    return $process
}

# Ends a control tool that ran past its time and waits until it has gone.
function Stop-VPNToolProcess([System.Diagnostics.Process]$Process) {
    try {
        $Process.Kill()
    } catch {
        if (-not $Process.HasExited) {
            throw
        }
    }
    $Process.WaitForExit()
}

# One argument quoted by the rules Windows programs read their command line
# with: backslashes are doubled only before a quote or the closing quote.
function ConvertTo-VPNArgument([string]$Text) {
    if ($Text -ne '' -and $Text -notmatch '[\s"]') {
        return $Text
    }
    return '"' + (($Text -replace '(\\*)"', '$1$1\"') -replace '(\\+)$', '$1$1') + '"'
}

# Runs the control tool with an access command (verify-access or
# prepare-access and its paths); gives its exit code and the lines it wrote
# on standard output. Both streams are read while it runs; its error stream
# (the user text of a failure) is only drained.
function Invoke-VPNAccessTool([string]$Tool, [string[]]$Arguments) {
    $process = $null
    try {
        $process = Start-VPNToolProcess $Tool (@($Arguments | ForEach-Object { ConvertTo-VPNArgument $_ }) -join ' ')
        $output = $process.StandardOutput.ReadToEndAsync()
        $errors = $process.StandardError.ReadToEndAsync()
        if (-not $process.WaitForExit(60000)) {
            Stop-VPNToolProcess $process
            throw 'Control client timed out'
        }
        $process.WaitForExit()
        $null = $errors.Result
        $lines = @($output.Result -split "`r?`n" | Where-Object { $_ -ne '' })
        return [pscustomobject]@{ Code = $process.ExitCode; Lines = $lines }
    } finally {
        if ($null -ne $process) {
            $process.Dispose()
        }
    }
}

# Runs the control tool with one operation and returns its exit code and, on
# exit code 0, its standard output decoded from JSON. Both streams are read
# while the tool runs, so that neither pipe can fill up and stall it; its
# error stream is only drained (the tool reports normal waits there).
function Invoke-VPNControl([string]$Path, [string]$Operation) {
    if ($Operation -ne 'status' -and $Operation -ne 'disconnect') {
        throw 'Invalid control operation'
    }
    $Operation = $Operation.ToLowerInvariant()
    $timeout = [int]$VPNControlTimeouts[$Operation]
    $process = $null
    try {
        $process = Start-VPNToolProcess $Path $Operation
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        $output = $process.StandardOutput.ReadToEndAsync()
        $errors = $process.StandardError.ReadToEndAsync()
        $ended = $process.WaitForExit($timeout)
        if ($ended) {
            $left = [Math]::Max(0, $timeout - [int]$watch.ElapsedMilliseconds)
            $ended = [System.Threading.Tasks.Task]::WaitAll([System.Threading.Tasks.Task[]]@($output, $errors), $left)
        }
        if (-not $ended) {
            Stop-VPNToolProcess $process
            throw 'Control client timed out; backend state is unknown'
        }
        $process.WaitForExit()
        $code = $process.ExitCode
        $reply = $null
        if ($code -eq 0) {
            $reply = ConvertFrom-Json -InputObject $output.Result
        }
        return [pscustomobject]@{ Code = $code; Reply = $reply }
    } finally {
        if ($null -ne $process) {
            $process.Dispose()
        }
    }
}
