#Requires -Version 5.1
# The Windows side of the client-update scripts: the few calls into Windows
# Installer's automation object, Authenticode and WMI that the update steps
# make. The desktop client runs this text in front of each step script
# (update-verify.ps1, update-observe.ps1, update-confirm.ps1) with
# powershell.exe -Command; the tests put in-memory fakes in its place.

function Invoke-VPNComMember($Object, [string]$Name, [System.Reflection.BindingFlags]$Kind, [object[]]$Arguments) {
    $Object.GetType().InvokeMember($Name, $Kind, $null, $Object, $Arguments)
}

function New-VPNWindowsInstaller {
    New-Object -ComObject WindowsInstaller.Installer
}

# The product state of a product code: 5 installed, -1 unknown, others.
function Get-VPNMsiProductState([string]$ProductCode) {
    [int](Invoke-VPNComMember (New-VPNWindowsInstaller) 'ProductState' 'GetProperty' @($ProductCode))
}

# The installed product's VersionString.
function Get-VPNMsiProductVersion([string]$ProductCode) {
    [string](Invoke-VPNComMember (New-VPNWindowsInstaller) 'ProductInfo' 'GetProperty' @($ProductCode, 'VersionString'))
}

# One property of a package's database, opened read-only; $null when absent.
function Get-VPNMsiPackageProperty([string]$Path, [string]$Name) {
    $database = Invoke-VPNComMember (New-VPNWindowsInstaller) 'OpenDatabase' 'InvokeMethod' @($Path, 0)
    $view = Invoke-VPNComMember $database 'OpenView' 'InvokeMethod' @('SELECT `Property`, `Value` FROM `Property`')
    [void](Invoke-VPNComMember $view 'Execute' 'InvokeMethod' @())
    try {
        while ($true) {
            $record = Invoke-VPNComMember $view 'Fetch' 'InvokeMethod' @()
            if ($null -eq $record) {
                return $null
            }
            if ([string](Invoke-VPNComMember $record 'StringData' 'GetProperty' @(1)) -ceq $Name) {
                return [string](Invoke-VPNComMember $record 'StringData' 'GetProperty' @(2))
            }
        }
    } finally {
        [void](Invoke-VPNComMember $view 'Close' 'InvokeMethod' @())
    }
}

# The package's Authenticode status word and the signer certificate's raw
# bytes ($null without a signer).
function Get-VPNAuthenticode([string]$Path) {
    $signature = Get-AuthenticodeSignature -LiteralPath $Path
    $raw = $null
    if ($null -ne $signature.SignerCertificate) {
        $raw = $signature.SignerCertificate.RawData
    }
    [pscustomobject]@{ Status = [string]$signature.Status; SignerCertificate = $raw }
}

# The operating system's last boot time; $null when WMI has none.
function Get-VPNLastBootTime {
    $system = Get-CimInstance -ClassName Win32_OperatingSystem
    if ($null -eq $system -or $null -eq $system.LastBootUpTime) {
        return $null
    }
    [datetime]$system.LastBootUpTime
}
