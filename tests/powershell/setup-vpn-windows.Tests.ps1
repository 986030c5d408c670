# The setup front end: its dialogs built against the fake forms layer of
# FakeForms.psm1, and the whole entry script run on the fake machine of
# FakeInstaller.psm1 from a package directory in TestDrive, with stand-ins
# for the control tool and the installer transaction. In menu mode the
# transaction runs in a real background job (a second pwsh process).

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'FakeInstaller.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'FakeForms.psm1') -Force
    Install-FakeInstallerSeams
    Install-FakeFormsSeams
    $script:EntryScript = Join-Path $PSScriptRoot '../../package/setup-vpn-windows.ps1'
    $script:Setup = 'C:\Setup\vpn-setup.exe'
    $script:Success = '操作完成。'
    $script:Failure = '操作未完成，请将安装结果或诊断报告交给管理员。'
    $script:Platform = '无法安装。需要 Windows 10 或 Windows 11 的 x64 桌面系统（AMD / Intel）。'

    # The dialogs' functions on their own, beside the rules library.
    . (Join-Path $PSScriptRoot '../../package/vpn-service-tools.ps1')
    . (Get-ScriptDefinitions $EntryScript)

    # A fresh machine and a package directory holding the entry script, the
    # rules library, package.json and the two stand-ins.
    function Initialize-Setup([string]$Version = '0.4.7.0', [string]$Product = 'VERARO-WINDOWS', [string]$Architecture = 'amd64') {
        $script:Root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        Reset-FakeMachine $Root
        $script:ServiceDirectory = Join-Path $Root 'ProgramData/VERARO-Service'
        $script:Package = Join-Path $Root 'package'
        $null = New-Item -ItemType Directory -Path $Package
        Copy-Item -LiteralPath $EntryScript, (Join-Path $PSScriptRoot '../../package/vpn-service-tools.ps1') -Destination $Package
        Copy-Item -LiteralPath (Join-Path $PSScriptRoot 'stand-ins/manage-vpn-package.ps1') -Destination $Package
        Copy-Item -LiteralPath (Join-Path $PSScriptRoot 'stand-ins/verify-access') -Destination (Join-Path $Package 'vpn-control.exe')
        $manifest = [ordered]@{ product = $Product; version = $Version; architecture = $Architecture; package_profile = 'Windows'; files = @{} }
        Set-Content -LiteralPath (Join-Path $Package 'package.json') -Value (ConvertTo-Json -Compress $manifest)
        $env:FAKE_MANAGE_RECORD = Join-Path $Root 'manage.json'
        $env:FAKE_VERIFY_RECORD = Join-Path $Root 'verify.txt'
        $env:FAKE_MANAGE = 'ok'
        $env:FAKE_VERIFY_EXIT = '0'
        Reset-FakeForms
    }

    # An installation of $Version: the service and its marker.
    function Install-Fake([string]$Version, [string]$Product = 'VERARO-WINDOWS') {
        $null = New-Item -ItemType Directory -Force -Path $ServiceDirectory
        $marker = [ordered]@{ product = $Product; version = $Version; driver_backend = 'wintun'; owner = 'S-1-5-21-1-2-3-1001'; desktop = ''; files = @{} }
        Set-Content -LiteralPath (Join-Path $ServiceDirectory 'installation.json') -Value (ConvertTo-Json $marker)
        Set-FakeService -PathName 'C:\ProgramData\VERARO-Service\vpn-service.exe'
    }

    # Runs the entry script; gives its exit code, output lines, the message
    # of the error that ended it, and what the stand-ins were given.
    function Invoke-Setup {
        $lines = New-Object System.Collections.Generic.List[string]
        $failure = ''
        $global:LASTEXITCODE = -1
        try {
            & (Join-Path $Package 'setup-vpn-windows.ps1') @args | ForEach-Object { $lines.Add([string]$_) }
        } catch {
            $failure = $_.Exception.Message
        }
        $manage = $null
        if (Test-Path -LiteralPath $env:FAKE_MANAGE_RECORD) {
            $manage = Get-Content -Raw -LiteralPath $env:FAKE_MANAGE_RECORD | ConvertFrom-Json
        }
        $verify = @()
        if (Test-Path -LiteralPath $env:FAKE_VERIFY_RECORD) {
            $verify = @(Get-Content -LiteralPath $env:FAKE_VERIFY_RECORD)
        }
        return [pscustomobject]@{
            Code = $global:LASTEXITCODE; Output = $lines.ToArray(); Failure = $failure; Manage = $manage; Verify = $verify
            Messages = @((Get-FakeForms).Messages | ForEach-Object { $_.Text }); Forms = Get-FakeForms
        }
    }

    function Get-Control($Form, [string]$Text) {
        return @($Form.Controls | Where-Object { $_.Text -eq $Text })[0]
    }
}

AfterAll {
    Remove-FakeInstallerSeams
    Remove-FakeFormsSeams
    Remove-Item Env:FAKE_MANAGE, Env:FAKE_MANAGE_RECORD, Env:FAKE_VERIFY_RECORD, Env:FAKE_VERIFY_EXIT -ErrorAction SilentlyContinue
}

Describe 'The dialogs' {
    BeforeEach {
        Reset-FakeForms
    }

    It 'lays out the main dialog for <State>' -ForEach @(
        @{ State = 'a fresh machine'; Installed = ''; Label = "ZEL VPN 0.4.7.0`r`n支持 Windows 10 / 11 64 位（AMD / Intel）。`r`n安装后打开客户端，输入邮箱和密码连接。"; CanUninstall = $false }
        @{ State = 'an installation'; Installed = '0.4.6.0'; Label = "已安装 0.4.6.0`r`n安装程序将自动升级或修复。"; CanUninstall = $true }
    ) {
        $form = New-VPNMainDialog $Installed '0.4.7.0'
        $form.Text | Should -BeExactly 'ZEL VPN 安装'
        @($form.Width, $form.Height) | Should -Be @(530, 265)
        $form.StartPosition | Should -Be 'CenterScreen'
        $form.FormBorderStyle | Should -Be 'FixedDialog'
        $form.MaximizeBox | Should -BeFalse
        $labels = @($form.Controls | Where-Object TypeName -EQ 'Label')
        $labels.Count | Should -Be 1
        $labels[0].Text | Should -BeExactly $Label
        @($labels[0].Left, $labels[0].Top, $labels[0].Width, $labels[0].Height) | Should -Be @(24, 24, 465, 88)
        $install = Get-Control $form '安装 / 升级 / 修复'
        @($install.Left, $install.Top, $install.Width, $install.Height) | Should -Be @(24, 140, 245, 42)
        $install.Enabled | Should -BeTrue
        $uninstall = Get-Control $form '卸载'
        @($uninstall.Left, $uninstall.Top, $uninstall.Width, $uninstall.Height) | Should -Be @(285, 140, 205, 42)
        $uninstall.Enabled | Should -Be $CanUninstall
    }

    It 'gives <Want> when the user <Does>' -ForEach @(
        @{ Does = 'presses install'; Installed = ''; Press = '安装 / 升级 / 修复'; Want = 'Auto' }
        @{ Does = 'presses uninstall'; Installed = '0.4.7.0'; Press = '卸载'; Want = 'Uninstall' }
        @{ Does = 'closes the dialog'; Installed = '0.4.7.0'; Press = 'close'; Want = '' }
        @{ Does = 'tries the disabled uninstall, then closes'; Installed = ''; Press = '卸载'; Want = '' }
    ) {
        Reset-FakeForms -Press @($Press)
        Show-VPNMainDialog $Installed '0.4.7.0' | Should -BeExactly $Want
        $dialog = (Get-FakeForms).Dialogs[0]
        $dialog.Shown | Should -Be 'Modal'
        $dialog.Disposed | Should -BeTrue
    }

    It 'asks before an upgrade and goes on only for Yes (<Answer>)' -ForEach @(
        @{ Answer = 'Yes'; Want = $true }, @{ Answer = 'No'; Want = $false }
    ) {
        Reset-FakeForms -Answers @($Answer)
        Confirm-VPNUpgrade | Should -Be $Want
        $message = (Get-FakeForms).Messages[0]
        $message.Text | Should -BeExactly "升级或修复将断开 VPN 并关闭正在运行的客户端。`r`n完成后重新打开客户端，保留现有配置；需要您点击连接。`r`n`r`n是否继续？"
        @($message.Caption, $message.Buttons, $message.Icon, $message.DefaultButton) | Should -Be @('ZEL VPN 升级确认', 'YesNo', 'Question', 'Button2')
    }

    It 'shows the progress window without blocking and without a way to close it' {
        $form = Show-VPNProgressWindow
        $form.Shown | Should -Be 'Modeless'
        $form.Text | Should -BeExactly 'ZEL VPN 安装'
        @($form.Width, $form.Height) | Should -Be @(430, 135)
        $form.StartPosition | Should -Be 'CenterScreen'
        $form.ControlBox | Should -BeFalse
        $label = Get-Control $form '正在处理，请稍候…'
        @($label.Left, $label.Top, $label.Width, $label.Height) | Should -Be @(20, 20, 380, 25)
        $bar = @($form.Controls | Where-Object TypeName -EQ 'ProgressBar')[0]
        @($bar.Left, $bar.Top, $bar.Width, $bar.Height) | Should -Be @(20, 52, 375, 20)
        $bar.Style | Should -Be 'Marquee'
        (Get-FakeForms).Events | Should -BeGreaterThan 0
        Close-VPNProgressWindow $form
        $form.Closed | Should -BeTrue
    }

    It 'tells the user the platform failure, and nothing else of any other' {
        $platformError = $null
        try { throw (New-VPNPlatformError 'VPN_OS_ARCHITECTURE' 'Requires native x64 Windows.') } catch { $platformError = $_ }
        Get-VPNFailureText $platformError | Should -BeExactly ($Platform + "`r`n`r`n[VPN_OS_ARCHITECTURE] Requires native x64 Windows.")
        $other = $null
        try { throw 'Service did not report a safe idle state.' } catch { $other = $_ }
        Get-VPNFailureText $other | Should -BeExactly $Failure
    }
}

Describe 'Menu mode' {
    BeforeEach {
        Initialize-Setup
    }

    It 'installs on a fresh machine without asking, in a background job, and ends with 10' {
        Reset-FakeForms -Press @('安装 / 升级 / 修复')
        $run = Invoke-Setup -SetupExecutable $Setup
        $run.Failure | Should -BeExactly ''
        $run.Code | Should -Be 10
        $run.Messages | Should -Be @($Success)
        $run.Manage.Action | Should -Be 'Install'
        $run.Manage.PackageProfile | Should -Be 'Windows'
        $run.Manage.PackageDirectory | Should -Be $Package
        $run.Manage.AccessProfile | Should -Be (Join-Path $Package 'access-profile.json')
        $run.Manage.SetupExecutable | Should -Be $Setup
        $run.Manage.Apply | Should -BeTrue
        $run.Manage.CloseRunningClient | Should -BeFalse
        $run.Manage.ProcessId | Should -Not -Be $PID -Because 'the transaction runs in a job of its own'
        $run.Output | Should -Contain 'Installer result: Install'
        $run.Verify | Should -Be @("verify-access $(Join-Path $Package 'access-profile.json')")
        $progress = @($run.Forms.Created | Where-Object { $_.Shown -eq 'Modeless' })
        $progress.Count | Should -Be 1
        $progress[0].Closed | Should -BeTrue
    }

    It 'repairs the same version only after Yes, closing running clients' {
        Install-Fake '0.4.7.0'
        Reset-FakeForms -Press @('安装 / 升级 / 修复') -Answers @('Yes')
        $run = Invoke-Setup -SetupExecutable $Setup
        $run.Code | Should -Be 10
        $run.Messages.Count | Should -Be 2
        $run.Messages[1] | Should -BeExactly $Success
        $run.Manage.Action | Should -Be 'Repair'
        $run.Manage.CloseRunningClient | Should -BeTrue
    }

    It 'ends with 0 and runs nothing when the user <Does>' -ForEach @(
        @{ Does = 'says No to the upgrade'; Installed = '0.4.6.0'; Press = '安装 / 升级 / 修复'; Answers = @('No') }
        @{ Does = 'closes the main dialog'; Installed = '0.4.6.0'; Press = 'close'; Answers = @() }
    ) {
        Install-Fake $Installed
        Reset-FakeForms -Press @($Press) -Answers $Answers
        $run = Invoke-Setup -SetupExecutable $Setup
        $run.Code | Should -Be 0
        $run.Manage | Should -BeNullOrEmpty
        $run.Verify | Should -BeNullOrEmpty
        @($run.Forms.Created | Where-Object { $_.Shown -eq 'Modeless' }).Count | Should -Be 0
    }

    It 'uninstalls without asking or checking the access profile, and ends with 0' {
        Install-Fake '0.4.7.0'
        Reset-FakeForms -Press @('卸载')
        $run = Invoke-Setup -SetupExecutable $Setup
        $run.Code | Should -Be 0
        $run.Messages | Should -Be @($Success)
        $run.Manage.Action | Should -Be 'Uninstall'
        $run.Verify | Should -BeNullOrEmpty
    }

    It 'shows <Shows> and ends with 1 when <When>' -ForEach @(
        @{ When = 'the transaction fails in its job'; Shows = 'the general text'; Installed = ''; Arrange = { $env:FAKE_MANAGE = 'throw' }; Text = 'general'; Ran = $true }
        @{ When = 'a newer version is installed'; Shows = 'the general text'; Installed = '0.4.8.0'; Arrange = {}; Text = 'general'; Ran = $false }
        @{ When = 'the access profile does not verify'; Shows = 'the general text'; Installed = ''; Arrange = { $env:FAKE_VERIFY_EXIT = '1' }; Text = 'general'; Ran = $false }
        @{ When = 'the machine is ARM64'; Shows = 'the platform text'; Installed = ''; Arrange = { Set-FakeCim 'Win32_Processor' @([pscustomobject]@{ Architecture = [uint16]12 }) }; Text = 'platform'; Ran = $false }
    ) {
        if ($Installed -ne '') {
            Install-Fake $Installed
        }
        & $Arrange
        Reset-FakeForms -Press @('安装 / 升级 / 修复') -Answers @('Yes')
        $run = Invoke-Setup -SetupExecutable $Setup
        $run.Failure | Should -BeExactly ''
        $run.Code | Should -Be 1
        $want = $Failure
        if ($Text -eq 'platform') {
            $want = $Platform + "`r`n`r`n[VPN_OS_ARCHITECTURE] Requires native x64 Windows and the x64 installer (AMD or Intel). ARM64 and 32-bit Windows are not supported."
        }
        $run.Messages[-1] | Should -BeExactly $want
        ($null -ne $run.Manage) | Should -Be $Ran
        if ($Ran) {
            $run.Output | Should -Contain 'Installer result: Install' -Because 'the result record''s path is shown on failure too'
        }
        @($run.Forms.Created | Where-Object { $_.Shown -eq 'Modeless' })[0].Closed | Should -BeTrue
    }
}

Describe 'Before any window' {
    BeforeEach {
        Initialize-Setup
        Reset-FakeForms -Press @('安装 / 升级 / 修复')
    }

    It 'refuses <Case> with "<Message>"' -ForEach @(
        @{ Case = 'a package of another product'; Message = 'Invalid Windows package.'; Arrange = { Initialize-Setup -Product 'VERARO-VM-TEST' } }
        @{ Case = 'a package of another architecture'; Message = 'Invalid Windows package.'; Arrange = { Initialize-Setup -Architecture 'arm64' } }
        @{ Case = 'a service without a marker'; Message = 'Existing installation requires administrator assistance.'; Arrange = { Set-FakeService -PathName 'C:\Other\service.exe' } }
        @{ Case = 'a service whose marker is of another product'; Message = 'Existing installation requires administrator assistance.'; Arrange = { Install-Fake '0.4.7.0' 'VERARO-VM-TEST' } }
        @{ Case = 'a run without the setup executable'; Message = 'The setup executable is required.'; Arrange = { $script:NoSetup = $true } }
    ) {
        $script:NoSetup = $false
        & $Arrange
        Reset-FakeForms -Press @('安装 / 升级 / 修复')
        $run = if ($NoSetup) { Invoke-Setup } else { Invoke-Setup -SetupExecutable $Setup }
        $run.Failure | Should -BeExactly $Message
        (Get-FakeForms).Created.Count | Should -Be 0
        $run.Manage | Should -BeNullOrEmpty
    }
}

Describe 'An explicit action' {
    BeforeEach {
        Initialize-Setup
    }

    It 'runs <Action> in this process without a window and ends with 0' -ForEach @(
        @{ Action = 'Install'; Installed = ''; Want = 'Install'; Verified = $true }
        @{ Action = 'Auto'; Installed = '0.4.6.0'; Want = 'Upgrade'; Verified = $true }
        @{ Action = 'Uninstall'; Installed = '0.4.7.0'; Want = 'Uninstall'; Verified = $false }
        @{ Action = 'Status'; Installed = '0.4.7.0'; Want = 'Status'; Verified = $false }
    ) {
        if ($Installed -ne '') {
            Install-Fake $Installed
        }
        $run = Invoke-Setup -Action $Action -SetupExecutable $Setup
        $run.Failure | Should -BeExactly ''
        $run.Code | Should -Be 0
        $run.Manage.Action | Should -Be $Want
        $run.Manage.ProcessId | Should -Be $PID
        $run.Manage.PSObject.Properties['CloseRunningClient'] | Should -BeNullOrEmpty
        $run.Output | Should -Contain "Installer result: $Want"
        ($run.Verify.Count -gt 0) | Should -Be $Verified
        (Get-FakeForms).Created.Count | Should -Be 0
    }

    It 'lets the transaction''s error end the script' {
        $env:FAKE_MANAGE = 'throw'
        $run = Invoke-Setup -Action Install -SetupExecutable $Setup
        $run.Failure | Should -BeExactly 'Service did not report a safe idle state.'
        (Get-FakeForms).Messages.Count | Should -Be 0
    }

    It 'passes a relative access profile on as a full path, quoted for the control tool' {
        Push-Location $Root
        try {
            $run = Invoke-Setup -Action Install -SetupExecutable $Setup -AccessProfile 'my profiles/a"b'
        } finally {
            Pop-Location
        }
        $full = [System.IO.Path]::Combine($Root, 'my profiles', 'a"b')
        $run.Manage.AccessProfile | Should -Be $full
        $run.Verify | Should -Be @("verify-access $full")
    }

    It 'is the test package''s entry too: the test profile, no setup executable, a prepared configuration' {
        Initialize-Setup -Product 'VERARO-VM-TEST'
        Copy-Item -LiteralPath (Join-Path $PSScriptRoot '../../testbed/setup/setup-vpn-menu.ps1') -Destination $Package
        Set-Content -LiteralPath (Join-Path $Package 'access-profile.json') -Value '{}'
        $global:LASTEXITCODE = -1
        $lines = @(& (Join-Path $Package 'setup-vpn-menu.ps1') -Action Install)
        $LASTEXITCODE | Should -Be 0
        $lines | Should -Contain 'Installer result: Install'
        $manage = Get-Content -Raw -LiteralPath $env:FAKE_MANAGE_RECORD | ConvertFrom-Json
        $manage.PackageProfile | Should -Be 'HyperVTest'
        $manage.PSObject.Properties['SetupExecutable'] | Should -BeNullOrEmpty
        $prepared = [System.IO.Path]::Combine($Package, 'prepared', 'client.json')
        $manage.ClientConfig | Should -Be $prepared
        $profile = Join-Path $Package 'access-profile.json'
        Get-Content -LiteralPath $env:FAKE_VERIFY_RECORD | Should -Be @("prepare-access $profile $prepared", "verify-access $profile")
    }
}
