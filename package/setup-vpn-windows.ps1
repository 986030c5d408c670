#Requires -Version 5.1
# Entry script of the Windows package: the setup front end. The setup
# executable starts it with Windows PowerShell (-STA) from its private work
# directory after verifying every file of the package.
#
# With -Action Menu (the default) it asks the user what to do in a small
# Chinese dialog, confirms an upgrade or repair, shows a progress window
# while the installer transaction runs in a background job, and reports the
# outcome; a successful install, upgrade or repair ends with exit code 10,
# which makes the setup parent start the user's desktop client. With any
# other action it runs the transaction directly, without a window, for
# administrators and the Windows Uninstall entry.
#
# Users only ever see three outcomes: success, the general failure text, or
# the platform failure with its code and reason. Every other detail stays in
# the transaction's protected result.json.
[CmdletBinding()]
param(
    [ValidateSet('Menu', 'Auto', 'Install', 'Upgrade', 'Repair', 'Uninstall', 'Status')]
    [string]$Action = 'Menu',
    [string]$AccessProfile = '',
    [string]$SetupExecutable = ''
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

#region System seams

# A known folder of this machine (an Environment+SpecialFolder name).
function Get-VPNKnownFolder([string]$Name) {
    return [Environment]::GetFolderPath([Environment+SpecialFolder]$Name)
}

#endregion

#region Forms seams

# The few calls into Windows Forms. Everything the dialogs are made of is
# created, shown and pumped through these functions.

function Initialize-VPNForms {
    Add-Type -AssemblyName System.Windows.Forms
    Add-Type -AssemblyName System.Drawing
    [System.Windows.Forms.Application]::EnableVisualStyles()
}

# A new control of System.Windows.Forms by its type name (Form, Label, ...).
function New-VPNFormsControl([string]$TypeName) {
    return New-Object "System.Windows.Forms.$TypeName"
}

# Shows a form modally; gives the dialog result's name (OK, Cancel, ...).
function Show-VPNFormsDialog($Form) {
    return [string]$Form.ShowDialog()
}

# A message box; gives the name of the button pressed (OK, Yes, No, ...).
function Show-VPNFormsMessage([string]$Text, [string]$Caption, [string]$Buttons, [string]$Icon, [string]$DefaultButton) {
    return [string][System.Windows.Forms.MessageBox]::Show($Text, $Caption,
        [System.Windows.Forms.MessageBoxButtons]$Buttons, [System.Windows.Forms.MessageBoxIcon]$Icon,
        [System.Windows.Forms.MessageBoxDefaultButton]$DefaultButton)
}

# Handles the windows' pending messages.
function Invoke-VPNFormsEvents {
    [System.Windows.Forms.Application]::DoEvents()
}

#endregion

#region Dialogs

$VPNSetupTitle = 'ZEL VPN 安装'
$VPNSetupResultCaption = 'ZEL VPN'
$VPNSetupSuccessText = '操作完成。'
$VPNSetupFailureText = '操作未完成，请将安装结果或诊断报告交给管理员。'
$VPNSetupPlatformText = '无法安装。需要 Windows 10 或 Windows 11 的 x64 桌面系统（AMD / Intel）。'

function Set-VPNControlBounds($Control, [int]$Left, [int]$Top, [int]$Width, [int]$Height) {
    $Control.Left = $Left
    $Control.Top = $Top
    $Control.Width = $Width
    $Control.Height = $Height
}

function Get-VPNMainDialogText([string]$InstalledVersion, [string]$PackageVersion) {
    if ([string]::IsNullOrEmpty($InstalledVersion)) {
        return "ZEL VPN $PackageVersion`r`n支持 Windows 10 / 11 64 位（AMD / Intel）。`r`n安装后打开客户端，输入邮箱和密码连接。"
    }
    return "已安装 $InstalledVersion`r`n安装程序将自动升级或修复。"
}

# The main dialog. Its Tag holds the chosen action once a button closed it.
function New-VPNMainDialog([string]$InstalledVersion, [string]$PackageVersion) {
    $form = New-VPNFormsControl 'Form'
    $form.Text = $VPNSetupTitle
    $form.Width = 530
    $form.Height = 265
    $form.StartPosition = 'CenterScreen'
    $form.FormBorderStyle = 'FixedDialog'
    $form.MaximizeBox = $false
    $form.Tag = ''

    $label = New-VPNFormsControl 'Label'
    Set-VPNControlBounds $label 24 24 465 88
    $label.Text = Get-VPNMainDialogText $InstalledVersion $PackageVersion
    $form.Controls.Add($label)

    $install = New-VPNFormsControl 'Button'
    Set-VPNControlBounds $install 24 140 245 42
    $install.Text = '安装 / 升级 / 修复'
    $install.DialogResult = 'OK'
    $install.Add_Click({ $form.Tag = 'Auto' }.GetNewClosure())
    $form.Controls.Add($install)

    $uninstall = New-VPNFormsControl 'Button'
    Set-VPNControlBounds $uninstall 285 140 205 42
    $uninstall.Text = '卸载'
    $uninstall.DialogResult = 'OK'
    $uninstall.Enabled = -not [string]::IsNullOrEmpty($InstalledVersion)
    $uninstall.Add_Click({ $form.Tag = 'Uninstall' }.GetNewClosure())
    $form.Controls.Add($uninstall)

    $form.AcceptButton = $install
    return $form
}

# Shows the main dialog; gives Auto or Uninstall, or an empty text when the
# dialog was closed other than through one of its buttons.
function Show-VPNMainDialog([string]$InstalledVersion, [string]$PackageVersion) {
    $form = New-VPNMainDialog $InstalledVersion $PackageVersion
    try {
        $result = Show-VPNFormsDialog $form
        $chosen = [string]$form.Tag
        if ($result -ne 'OK' -or ($chosen -ne 'Auto' -and $chosen -ne 'Uninstall')) {
            return ''
        }
        return $chosen
    } finally {
        $form.Dispose()
    }
}

# Asks before an upgrade or repair; true only for Yes.
function Confirm-VPNUpgrade {
    $text = "升级或修复将断开 VPN 并关闭正在运行的客户端。`r`n完成后重新打开客户端，保留现有配置；需要您点击连接。`r`n`r`n是否继续？"
    $answer = Show-VPNFormsMessage $text 'ZEL VPN 升级确认' 'YesNo' 'Question' 'Button2'
    return $answer -eq 'Yes'
}

# The progress window, shown without blocking and painted once.
function Show-VPNProgressWindow {
    $form = New-VPNFormsControl 'Form'
    $form.Text = $VPNSetupTitle
    $form.Width = 430
    $form.Height = 135
    $form.StartPosition = 'CenterScreen'
    $form.FormBorderStyle = 'FixedDialog'
    $form.ControlBox = $false

    $label = New-VPNFormsControl 'Label'
    Set-VPNControlBounds $label 20 20 380 25
    $label.Text = '正在处理，请稍候…'
    $form.Controls.Add($label)

    $bar = New-VPNFormsControl 'ProgressBar'
    Set-VPNControlBounds $bar 20 52 375 20
    $bar.Style = 'Marquee'
    $form.Controls.Add($bar)

    $form.Show()
    $form.Refresh()
    Invoke-VPNFormsEvents
    return $form
}

function Close-VPNProgressWindow($Form) {
    if ($null -ne $Form) {
        $Form.Close()
        $Form.Dispose()
    }
}

function Show-VPNResultMessage([string]$Text) {
    $null = Show-VPNFormsMessage $Text $VPNSetupResultCaption 'OK' 'None' 'Button1'
}

# The text a failed menu run shows: the platform failure with its code and
# reason when the error carries one for the user, else the general text.
function Get-VPNFailureText($ErrorRecord) {
    $exception = $ErrorRecord.Exception
    while ($null -ne $exception) {
        if ($exception.Data.Contains('VPNSetupUserMessage')) {
            return $VPNSetupPlatformText + "`r`n`r`n" + [string]$exception.Data['VPNSetupUserMessage']
        }
        $exception = $exception.InnerException
    }
    return $VPNSetupFailureText
}

#endregion

#region Setup

# The package's manifest, checked against the product this entry belongs to.
function Read-VPNPackageManifest([string]$Directory, [string]$Product) {
    $manifest = $null
    try {
        $manifest = Get-Content -LiteralPath (Join-Path $Directory 'package.json') -Raw -Encoding UTF8 | ConvertFrom-Json
    } catch {
        $manifest = $null
    }
    if ($null -eq $manifest -or $manifest -isnot [System.Management.Automation.PSCustomObject]) {
        throw 'Invalid Windows package.'
    }
    $fields = $manifest.PSObject.Properties
    if ($null -eq $fields['product'] -or $null -eq $fields['architecture'] -or $null -eq $fields['version'] -or
        [string]$manifest.product -ne $Product -or [string]$manifest.architecture -ne 'amd64') {
        throw 'Invalid Windows package.'
    }
    return $manifest
}

# The marker of the installation that the service VERARO belongs to; $null
# when there is no such service. A service without a readable marker of this
# product is left to an administrator.
function Read-VPNInstalledRecord([string]$ServiceDirectory, $Profile) {
    $services = @(Get-VPNCimInstance 'Win32_Service' "Name='VERARO'" | Where-Object { Test-VPNSameText ([string]$_.Name) 'VERARO' })
    if ($services.Count -eq 0) {
        return $null
    }
    $refusal = 'Existing installation requires administrator assistance.'
    $path = Join-Path $ServiceDirectory $Profile.Marker
    if (-not (Test-Path -LiteralPath $path -PathType Leaf)) {
        throw $refusal
    }
    $marker = $null
    try {
        $marker = Get-Content -LiteralPath $path -Raw -Encoding UTF8 | ConvertFrom-Json
    } catch {
        $marker = $null
    }
    if ($null -eq $marker -or $marker -isnot [System.Management.Automation.PSCustomObject] -or
        $null -eq $marker.PSObject.Properties['product'] -or [string]$marker.product -ne $Profile.Product -or
        $null -eq $marker.PSObject.Properties['version']) {
        throw $refusal
    }
    return $marker
}

# Runs the installer transaction in a background job while the windows stay
# responsive; passes the job's output on (the path of its result record
# among it, also when it failed), then throws what the job failed with.
function Invoke-VPNSetupJob([string]$Script, [hashtable]$Parameters) {
    $job = Start-Job -ScriptBlock {
        param([string]$Script, [hashtable]$Parameters)
        Set-StrictMode -Version Latest
        $ErrorActionPreference = 'Stop'
        & $Script @Parameters
    } -ArgumentList $Script, $Parameters
    try {
        while ($job.State -eq 'NotStarted' -or $job.State -eq 'Running') {
            Invoke-VPNFormsEvents
            Start-Sleep -Milliseconds 100
        }
        $failures = $null
        Receive-Job -Job $job -ErrorAction SilentlyContinue -ErrorVariable failures
        if (@($failures).Count -gt 0) {
            throw $failures[0]
        }
        if ($job.State -ne 'Completed') {
            throw 'Installation operation failed.'
        }
    } finally {
        Remove-Job -Job $job -Force
    }
}

# The whole front end for one package profile; ends the script with its exit
# code. $SetupExecutable is passed on to the transaction when not empty, and
# so are the profile's own transaction parameters.
function Invoke-VPNSetup {
    param(
        [string]$Action,
        [string]$AccessProfile,
        [string]$SetupExecutable,
        [string]$PackageProfile,
        [string]$PackageDirectory,
        [hashtable]$TransactionParameters = @{}
    )
    . (Join-Path $PackageDirectory 'vpn-service-tools.ps1')
    $names = Get-VPNPackageProfile $PackageProfile
    if ($names.Name -eq 'Windows' -and [string]::IsNullOrEmpty($SetupExecutable)) {
        throw 'The setup executable is required.'
    }
    $manifest = Read-VPNPackageManifest $PackageDirectory $names.Product
    $packageVersion = [string]$manifest.version
    $serviceDirectory = Join-Path (Get-VPNKnownFolder 'CommonApplicationData') 'VERARO-Service'
    $installed = Read-VPNInstalledRecord $serviceDirectory $names
    $installedVersion = ''
    if ($null -ne $installed) {
        $installedVersion = [string]$installed.version
    }
    if ([string]::IsNullOrEmpty($AccessProfile)) {
        $AccessProfile = Join-Path $PackageDirectory 'access-profile.json'
    }
    # The background job starts in another directory: a relative path is
    # made full here, against the current location.
    $AccessProfile = [System.IO.Path]::GetFullPath($ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($AccessProfile))

    $interactive = $Action -eq 'Menu'
    $closeRunningClient = $false
    $progress = $null
    if ($interactive) {
        Initialize-VPNForms
        $Action = Show-VPNMainDialog $installedVersion $packageVersion
        if ($Action -eq '') {
            exit 0
        }
        if ($null -ne $installed -and $Action -eq 'Auto') {
            if (-not (Confirm-VPNUpgrade)) {
                exit 0
            }
            $closeRunningClient = $true
        }
        $progress = Show-VPNProgressWindow
    }

    try {
        $operation = Select-VPNSetupAction $Action $installedVersion $packageVersion
        if ($operation -eq 'Install' -or $operation -eq 'Upgrade' -or $operation -eq 'Repair') {
            $null = Assert-VPNWindowsPlatform
            $check = Invoke-VPNAccessTool (Join-Path $PackageDirectory 'vpn-control.exe') @('verify-access', $AccessProfile)
            $check.Lines
            if ($check.Code -ne 0) {
                throw 'Access verification failed.'
            }
        }
        $parameters = @{
            Action           = $operation
            PackageDirectory = $PackageDirectory
            AccessProfile    = $AccessProfile
            PackageProfile   = $names.Name
            Apply            = $true
        }
        if (-not [string]::IsNullOrEmpty($SetupExecutable)) {
            $parameters.SetupExecutable = $SetupExecutable
        }
        foreach ($name in $TransactionParameters.Keys) {
            $parameters[$name] = $TransactionParameters[$name]
        }
        $manage = Join-Path $PackageDirectory 'manage-vpn-package.ps1'
        if (-not $interactive) {
            & $manage @parameters
            exit 0
        }
        $parameters.CloseRunningClient = $closeRunningClient
        Invoke-VPNSetupJob $manage $parameters
    } catch {
        if (-not $interactive) {
            throw
        }
        Close-VPNProgressWindow $progress
        Show-VPNResultMessage (Get-VPNFailureText $_)
        exit 1
    }
    Close-VPNProgressWindow $progress
    Show-VPNResultMessage $VPNSetupSuccessText
    if ($operation -eq 'Install' -or $operation -eq 'Upgrade' -or $operation -eq 'Repair') {
        exit 10
    }
    exit 0
}

#endregion

Invoke-VPNSetup -Action $Action -AccessProfile $AccessProfile -SetupExecutable $SetupExecutable `
    -PackageProfile 'Windows' -PackageDirectory $PSScriptRoot
