# The operations of manage-vpn-package.ps1 (Install, Upgrade, Repair,
# Uninstall, Status) run whole against the fake machine of
# FakeInstaller.psm1: its service manager, CIM classes, registry and
# security descriptors are in memory, files are real in TestDrive, the
# control tool's access commands are the Linux build of vpn-control on
# profiles signed with the development key, and its service commands are
# answered by stand-ins/control-tool as the running test service behaves.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'FakeInstaller.psm1') -Force
    Install-FakeMachineSeams
    $script:ManageScript = Join-Path $PSScriptRoot '../../package/manage-vpn-package.ps1'
    $script:AdminSid = 'S-1-5-21-100-200-300-500'
    $script:AliceSid = 'S-1-5-21-100-200-300-1001'
    $script:Private = 'O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
    $script:Signed = New-FakeAccessProfile (Join-Path $TestDrive 'signed')

    # A fresh machine: the administrator runs the installer while alice is
    # signed in to the session's desktop; a Windows package of 0.4.7.0 and
    # the setup executable lie ready.
    function Initialize-Machine {
        Clear-FailingSteps
        $script:Root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        Reset-FakeMachine $Root
        $script:ProgramData = Join-Path $Root 'ProgramData'
        $script:ServiceDirectory = Join-Path $ProgramData 'VERARO-Service'
        $script:History = Join-Path $ProgramData 'VERARO-Installer'
        $script:AliceFolder = Add-FakeDesktopUser 'alice' $AliceSid
        $null = Add-FakeUser 'admin' $AdminSid
        $script:Desktop = [System.IO.Path]::Combine($AliceFolder, 'AppData', 'Local', 'VERARO-Windows')
        $script:Shortcut = [System.IO.Path]::Combine($AliceFolder, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'ZEL VPN.lnk')
        # The Start menu folder a profile has, so that a shortcut's removal
        # leaves the profile as it was.
        $null = New-Item -ItemType Directory -Force -Path (Split-Path -Parent $Shortcut)
        Set-FakeCurrentIdentity $AdminSid
        # What the administrator brings (packages, the setup executable) lies
        # in its own folder, outside what the comparisons look at.
        $script:Packages = Join-Path $Root 'packages'
        $script:Package = New-FakePackage (Join-Path $Packages 'package')
        $script:Setup = New-FakeSetupExecutable (Join-Path $Packages 'vpn-setup.exe')
    }

    # Runs the script for the Windows profile with the ready package, profile
    # and setup executable (each overridable); gives its output, the
    # message of the error that ended it (empty when none did), its
    # transaction directory and result record.
    function Invoke-Manage([string]$Action, [hashtable]$With = @{}) {
        $arguments = @{
            Action = $Action; PackageProfile = 'Windows'; PackageDirectory = $Package; AccessProfile = $Signed
            SetupExecutable = $Setup; Apply = $true
        }
        foreach ($key in $With.Keys) {
            $arguments[$key] = $With[$key]
        }
        $lines = New-Object System.Collections.Generic.List[object]
        $failure = ''
        try {
            & $ManageScript @arguments 3>$null | ForEach-Object { $lines.Add($_) }
        } catch {
            $failure = $_.Exception.Message
        }
        $transaction = $null
        $result = $null
        $last = @($lines | Where-Object { $_ -is [string] -and $_ -like 'Installer result: *' }) | Select-Object -Last 1
        if ($null -ne $last) {
            $path = $last.Substring('Installer result: '.Length)
            $transaction = Split-Path -Parent $path
            $result = Get-Content -Raw -LiteralPath $path | ConvertFrom-Json
        }
        return [pscustomobject]@{ Output = $lines.ToArray(); Failure = $failure; Transaction = $transaction; Result = $result }
    }

    # Rewrites the ready package's manifest through a script block.
    function Edit-Manifest([scriptblock]$Edit) {
        $path = Join-Path $Package 'package.json'
        $manifest = Read-Json $path
        & $Edit $manifest
        [System.IO.File]::WriteAllText($path, (ConvertTo-Json -Compress -Depth 5 $manifest))
    }

    function Update-Digest([string]$Name) {
        $digest = (Get-FileHash -LiteralPath (Join-Path $Package $Name) -Algorithm SHA256).Hash.ToLowerInvariant()
        Edit-Manifest { param($m) $m.files.$Name = $digest }.GetNewClosure()
    }

    function Read-Json([string]$Path) {
        return Get-Content -Raw -LiteralPath $Path | ConvertFrom-Json
    }

    function Get-CommandLine([string]$Owner = $AliceSid) {
        $service = [System.IO.Path]::Combine($ServiceDirectory, 'vpn-service.exe')
        $config = [System.IO.Path]::Combine($ServiceDirectory, 'client.json')
        $state = [System.IO.Path]::Combine($ServiceDirectory, 'state')
        return "`"$service`" -config `"$config`" -state `"$state`" -owner `"$Owner`""
    }

    # The machine as an administrator would compare it, the history apart.
    function Get-State {
        return Get-FakeMachineState @($History, $Packages)
    }

    # Replaces one step of the script by one that fails before doing its
    # work (an alias wins over the script's own function).
    function Invoke-InjectedFault {
        throw 'Injected fault.'
    }
    function Set-FailingStep([string]$Step) {
        Set-Alias -Name $Step -Value Invoke-InjectedFault -Scope Global -Force
        $script:FailingSteps += @($Step)
    }
    $script:FailingSteps = @()
    function Clear-FailingSteps {
        foreach ($step in $script:FailingSteps) {
            Remove-Item -LiteralPath "Alias:$step" -Force -ErrorAction SilentlyContinue
        }
        $script:FailingSteps = @()
    }

    # An installation of the ready package, as Install leaves it.
    function Install-Ready {
        $run = Invoke-Manage Install
        if ($run.Failure -ne '') {
            throw "Install failed: $($run.Failure)"
        }
        (Get-FakeMachine).Calls.Clear()
    }

    function Get-Calls {
        return @((Get-FakeMachine).Calls)
    }

    function Get-ServiceVersion {
        $binary = [System.IO.File]::ReadAllText((Join-Path $ServiceDirectory 'vpn-service.exe'))
        if ($binary -match 'VERARO-TEST-BINARY:vpn-service:([0-9.]+):') {
            return $Matches[1]
        }
        return ''
    }

    # Checks that a failed run left the machine as it found it, with the
    # evidence in its transaction directory.
    function Assert-RolledBack($Run, $Before, [string]$Failure) {
        $Run.Failure | Should -BeLike $Failure
        $Run.Result.status | Should -BeExactly 'FAILED_ROLLED_BACK'
        $Run.Result.rollback | Should -BeExactly 'PASS'
        $Run.Result.failure | Should -BeExactly $Run.Failure
        Get-State | Should -Be $Before
    }

    # Checks that a run ended needing an administrator, and that it blocks
    # the next run.
    function Assert-RecoveryRequired($Run, [string]$Failure) {
        $Run.Failure | Should -BeLike $Failure
        $Run.Result.status | Should -BeExactly 'RECOVERY_REQUIRED'
        $next = Invoke-Manage Repair
        $next.Failure | Should -BeExactly "Unfinished installer transaction: $($Run.Transaction)"
    }
}

AfterAll {
    Clear-FailingSteps
    Remove-FakeInstallerSeams
}

Describe 'Install' {
    BeforeEach {
        Initialize-Machine
    }

    It 'installs the service, the desktop client and the registration, and ends PASS_INSTALL' {
        $run = Invoke-Manage Install
        $run.Failure | Should -BeExactly ''
        $run.Result.status | Should -BeExactly 'PASS_INSTALL'
        $run.Result.version | Should -BeExactly '0.4.7.0'
        $run.Result.rollback | Should -BeExactly 'NOT_NEEDED'

        $service = @((Get-FakeMachine).Cim['Win32_Service'])
        $service.Count | Should -Be 1
        $service[0].PathName | Should -BeExactly (Get-CommandLine)
        $service[0].StartName | Should -BeExactly 'LocalSystem'
        $service[0].StartMode | Should -BeExactly 'Auto'
        $service[0].DisplayName | Should -BeExactly 'ZEL VPN VERARO-WINDOWS'
        $service[0].Description | Should -BeExactly 'Explicit Disconnect restores networking. Service stop/crash retains protection.'
        $service[0].State | Should -BeExactly 'Running'
        @((Get-FakeMachine).Calls | Where-Object { $_ -eq 'start' }).Count | Should -Be 1

        foreach ($name in @('vpn-service.exe', 'vpn-control.exe', 'vpn-setup.exe', 'wintun.dll', 'WINTUN-LICENSE.txt', 'ca.pem', 'access.json', 'client.json', 'installation.json')) {
            Join-Path $ServiceDirectory $name | Should -Exist
        }
        Join-Path $ServiceDirectory 'state' | Should -Exist
        foreach ($name in @('vpn.exe', 'conf/conf.json', 'conf/ca.pem', 'conf/access.json')) {
            Join-Path $Desktop $name | Should -Exist
        }
        (Get-FakeMachine).Security[$ServiceDirectory] | Should -BeExactly $Private

        # One configuration, the service's naming its CA by full path.
        $client = Read-Json (Join-Path $ServiceDirectory 'client.json')
        $conf = Read-Json (Join-Path $Desktop 'conf/conf.json')
        $client.ca_file | Should -BeExactly (Join-Path $ServiceDirectory 'ca.pem')
        $conf.ca_file | Should -BeExactly 'ca.pem'
        $client.allow_legacy_test_login | Should -BeFalse
        $client.connection_mode | Should -BeExactly 'vpn'
        $client.driver_backend | Should -BeExactly 'wintun'
        $conf.ca_file = $client.ca_file
        ConvertTo-Json -Compress $conf | Should -BeExactly (ConvertTo-Json -Compress $client)
        Get-Content -Raw (Join-Path $ServiceDirectory 'ca.pem') | Should -BeExactly (Get-Content -Raw (Join-Path $TestDrive 'signed/gateway-ca.pem'))

        $marker = Read-Json (Join-Path $ServiceDirectory 'installation.json')
        @($marker.PSObject.Properties.Name) | Should -Be @('product', 'version', 'driver_backend', 'owner', 'desktop', 'files')
        $marker.owner | Should -BeExactly $AliceSid
        $marker.desktop | Should -BeExactly $Desktop
        $marker.files.'vpn.exe' | Should -BeExactly (Read-Json (Join-Path $Package 'package.json')).files.'vpn.exe'

        (Get-FakeMachine).Uninstall['DisplayVersion'] | Should -BeExactly '0.4.7.0'
        Get-Content -LiteralPath $Shortcut -TotalCount 1 | Should -BeExactly (Join-Path $Desktop 'vpn.exe')
        foreach ($name in @('stage/vpn.exe', 'stage/access-profile.json', 'stage/ca.pem', 'prepared/client.json')) {
            Join-Path $run.Transaction $name | Should -Exist
        }
    }
}

Describe 'Install refusals' {
    BeforeEach {
        Initialize-Machine
    }

    It 'refuses <Why> before changing anything' -ForEach @(
        @{ Why = 'an existing empty desktop directory'; Text = 'Existing installation or data found. No overwrite; use Upgrade or inspect retained data.'
            Change = { $null = New-Item -ItemType Directory -Path $Desktop }
        }
        @{ Why = 'retained service data'; Text = 'Existing installation or data found. No overwrite; use Upgrade or inspect retained data.'
            Change = { $null = New-Item -ItemType Directory -Path $ServiceDirectory }
        }
        @{ Why = 'a digest of 63 digits'; Text = 'Missing package checksum.'
            Change = { Edit-Manifest { param($m) $m.files.'vpn.exe' = $m.files.'vpn.exe'.Substring(1) } }
        }
        @{ Why = 'a copy whose digest differs'; Text = 'Package checksum mismatch: vpn.exe'
            Change = { Add-Content -LiteralPath (Join-Path $Package 'vpn.exe') -Value 'x' }
        }
        @{ Why = 'an ARM64 executable'; Text = 'Expected AMD64 PE executable.'
            Change = { New-FakeExecutable (Join-Path $Package 'vpn-service.exe') 'vpn-service' '0.4.7.0' 'idle' 0xAA64; Update-Digest 'vpn-service.exe' }
        }
        @{ Why = 'a file that is no executable'; Text = 'Invalid executable.'
            Change = { Set-Content -LiteralPath (Join-Path $Package 'vpn.exe') -Value 'MZ'; Update-Digest 'vpn.exe' }
        }
        @{ Why = 'a version of three parts'; Text = 'Invalid VM package manifest.'
            Change = { Edit-Manifest { param($m) $m.version = '0.4.7' } }
        }
        @{ Why = 'a package of the test product'; Text = 'Invalid VM package manifest.'
            Change = { Edit-Manifest { param($m) $m.product = 'VERARO-VM-TEST' } }
        }
        @{ Why = 'a manifest without the Wintun licence'; Text = 'Missing Wintun package checksum.'
            Change = { Edit-Manifest { param($m) $m.files.PSObject.Properties.Remove('WINTUN-LICENSE.txt') } }
        }
        @{ Why = 'a changed Wintun library'; Text = 'Package checksum mismatch: wintun.dll'
            Change = { Add-Content -LiteralPath (Join-Path $Package 'wintun.dll') -Value 'x' }
        }
        @{ Why = 'an access profile with a changed byte'; Text = 'Signed access verification failed.'
            Change = {
                $tampered = Join-Path $Packages 'tampered.json'
                (Get-Content -Raw -LiteralPath $Signed) -replace 'payload":"e', 'payload":"f' | Set-Content -LiteralPath $tampered -NoNewline
                $script:With = @{ AccessProfile = $tampered }
            }
        }
        @{ Why = 'no access profile'; Text = 'Windows installs require a signed access profile.'
            Change = { $script:With = @{ AccessProfile = '' } }
        }
        @{ Why = 'no setup executable'; Text = 'Original native setup executable is required.'
            Change = { $script:With = @{ SetupExecutable = (Join-Path $Packages 'missing.exe') } }
        }
    ) {
        $script:With = @{}
        & $Change
        $before = Get-State
        $run = Invoke-Manage Install -With $With
        $run.Failure | Should -BeExactly $Text
        $run.Result.status | Should -BeExactly 'REJECTED'
        Get-State | Should -Be $before
        Get-Calls | Where-Object { $_ -notlike 'access *' } | Should -BeNullOrEmpty
    }
}

Describe 'Install of a ready configuration (test profile)' {
    BeforeAll {
        function Invoke-TestInstall {
            $path = Join-Path $ConfigDirectory 'client.json'
            Set-Content -LiteralPath $path -Value (ConvertTo-Json -Depth 5 $Config)
            return Invoke-Manage Install -With @{ PackageProfile = 'HyperVTest'; AccessProfile = ''; SetupExecutable = ''; ClientConfig = $path }
        }
    }
    BeforeEach {
        Initialize-Machine
        $script:Package = New-FakePackage (Join-Path $Packages 'test-package') -PackageProfile HyperVTest
        $script:Desktop = [System.IO.Path]::Combine($AliceFolder, 'AppData', 'Local', 'VERARO-Test')
        $script:History = Join-Path $ProgramData 'VERARO-Test-Installer'
        $script:ConfigDirectory = Join-Path $Packages 'config'
        $null = New-Item -ItemType Directory -Path $ConfigDirectory
        Copy-Item -LiteralPath (Join-Path $TestDrive 'signed/gateway-ca.pem') -Destination (Join-Path $ConfigDirectory 'gateway.pem')
        $script:Config = [ordered]@{
            endpoint = 'https://gw.example.test'; enrollment_endpoint = 'https://enroll.example.test/'; ca_file = 'gateway.pem'
            cert_file = ''; key_file = ''; product = 'vpn'; account = 'alice'; devices = @{ alice = @{ encrypted_key = 'dpapi-v1:AAAA' } }
            encrypted_password = 'dpapi-v1:BBBB'; remember_password = $true; connection_mode = 'proxy'
        }
    }

    It 'installs it without passwords or device credentials' {
        $run = Invoke-TestInstall
        $run.Failure | Should -BeExactly ''
        $run.Result.status | Should -BeExactly 'PASS_INSTALL'
        $client = Read-Json (Join-Path $ServiceDirectory 'client.json')
        foreach ($key in @('account', 'devices', 'encrypted_password', 'remember_password')) {
            $client.PSObject.Properties.Name | Should -Not -Contain $key
        }
        $client.connection_mode | Should -BeExactly 'vpn'
        $client.ca_file | Should -BeExactly (Join-Path $ServiceDirectory 'ca.pem')
        Join-Path $ServiceDirectory 'test-package.json' | Should -Exist
        Join-Path $Desktop 'conf/conf.json' | Should -Exist
        (Get-FakeMachine).Uninstall | Should -BeNullOrEmpty
    }

    It 'reinstalls from an uninstall transaction with the saved configuration and enrollment' {
        $null = Invoke-TestInstall
        $client = Read-Json (Join-Path $ServiceDirectory 'client.json')
        $client | Add-Member -NotePropertyName account -NotePropertyValue 'alice'
        Set-Content -LiteralPath (Join-Path $ServiceDirectory 'client.json') -Value (ConvertTo-Json -Compress $client)
        $removed = Invoke-Manage Uninstall -With @{ PackageProfile = 'HyperVTest'; AccessProfile = ''; SetupExecutable = '' }
        $removed.Result.status | Should -BeExactly 'PASS_UNINSTALL'

        $run = Invoke-Manage Install -With @{ PackageProfile = 'HyperVTest'; AccessProfile = ''; SetupExecutable = ''; RestoreFrom = $removed.Transaction }
        $run.Failure | Should -BeExactly ''
        $run.Result.status | Should -BeExactly 'PASS_INSTALL'
        (Read-Json (Join-Path $ServiceDirectory 'client.json')).account | Should -BeExactly 'alice'
        Get-Content -Raw (Join-Path $Desktop 'conf/conf.json') | Should -BeExactly (Get-Content -Raw (Join-Path $removed.Transaction 'removed-desktop/conf/conf.json'))
    }

    It 'refuses to reinstall from <Why>' -ForEach @(
        @{ Why = 'the data of a newer version'; Text = 'Saved uninstall does not match this owner/version.'
            Change = { param($saved) $marker = Join-Path $saved 'removed-service/test-package.json'; (Get-Content -Raw $marker) -replace '0\.4\.7\.0', '0.4.8.0' | Set-Content -LiteralPath $marker }
        }
        @{ Why = 'a saved uninstall and a configuration at once'; Text = 'Choose either a fresh configuration or a saved uninstall transaction.'
            Change = { param($saved) $script:With = @{ ClientConfig = (Join-Path $ConfigDirectory 'client.json') } }
        }
    ) {
        $null = Invoke-TestInstall
        $removed = Invoke-Manage Uninstall -With @{ PackageProfile = 'HyperVTest'; AccessProfile = ''; SetupExecutable = '' }
        $script:With = @{}
        & $Change $removed.Transaction
        $arguments = @{ PackageProfile = 'HyperVTest'; AccessProfile = ''; SetupExecutable = ''; RestoreFrom = $removed.Transaction } + $With
        $run = Invoke-Manage Install -With $arguments
        $run.Failure | Should -BeExactly $Text
        $run.Result.status | Should -BeExactly 'REJECTED'
        @((Get-FakeMachine).Cim['Win32_Service']).Count | Should -Be 0
    }

    It 'refuses <Why>' -ForEach @(
        @{ Why = 'a gateway URL with a path'; Key = 'endpoint'; Value = 'https://gw.example.test/api'; Text = 'Invalid gateway configuration.' }
        @{ Why = 'a plain http gateway'; Key = 'endpoint'; Value = 'http://gw.example.test'; Text = 'Invalid gateway configuration.' }
        @{ Why = 'user information'; Key = 'enrollment_endpoint'; Value = 'https://user@enroll.example.test'; Text = 'Invalid gateway configuration.' }
        @{ Why = 'a query'; Key = 'endpoint'; Value = 'https://gw.example.test/?a=b'; Text = 'Invalid gateway configuration.' }
        @{ Why = 'a fragment'; Key = 'enrollment_endpoint'; Value = 'https://enroll.example.test/#x'; Text = 'Invalid gateway configuration.' }
        @{ Why = 'a client certificate'; Key = 'cert_file'; Value = 'client.pem'; Text = 'Enrollment-only configuration required.' }
        @{ Why = 'no enrollment server'; Key = 'enrollment_endpoint'; Value = ''; Text = 'Enrollment-only configuration required.' }
        @{ Why = 'a missing CA file'; Key = 'ca_file'; Value = 'missing.pem'; Text = 'Gateway certificate authority is missing.' }
    ) {
        $Config[$Key] = $Value
        $before = Get-State
        $run = Invoke-TestInstall
        $run.Failure | Should -BeExactly $Text
        $run.Result.status | Should -BeExactly 'REJECTED'
        Get-State | Should -Be $before
    }
}

Describe 'Install rollback' {
    BeforeEach {
        Initialize-Machine
        $script:Before = Get-State
    }

    It 'puts the machine back when <Step> fails' -ForEach @(
        @{ Step = 'creating the directories'; Fail = { Set-FailingStep 'New-InstallLayout' }; Text = 'Injected fault.' }
        @{ Step = 'copying the binaries'; Fail = { Set-FailingStep 'Install-Binaries' }; Text = 'Injected fault.' }
        @{ Step = 'writing the configuration'; Fail = { Set-FailingStep 'Install-Configuration' }; Text = 'Injected fault.' }
        @{ Step = 'writing the marker'; Fail = { Set-FailingStep 'Save-Marker' }; Text = 'Injected fault.' }
        @{ Step = 'registering the service'; Fail = { Set-FakeFault 'New-VPNService' }; Text = "Service 'VERARO' cannot be created*" }
        @{ Step = 'starting the service'; Fail = { Set-FakeFault 'Start-VPNService' }; Text = "Service 'VERARO' cannot be started*" }
        @{ Step = 'the service ending during start-up'; Fail = { (Get-FakeMachine).ServiceMode = 'exits' }
            Text = 'VPN service exited during startup. SCM=1066; service=3. See startup_diagnostic in result.json.'
        }
        @{ Step = 'the service staying protected'; Fail = { (Get-FakeMachine).ServiceMode = 'protected' }; Text = 'Service is not safely idle; recovery data retained.' }
        @{ Step = 'the service answering blocked'; Fail = { (Get-FakeMachine).ServiceMode = 'blocked' }; Text = 'Service is not safely idle; recovery data retained.' }
        @{ Step = 'the status request failing'; Fail = { (Get-FakeMachine).ServiceMode = 'failing' }; Text = 'VPN service status request failed; control exit=1.' }
        @{ Step = 'writing the Uninstall entry'; Fail = { Set-FakeFault 'Set-VPNUninstallEntry' -Times 1 }; Text = 'Requested registry access is not allowed.' }
    ) {
        & $Fail
        $run = Invoke-Manage Install
        Assert-RolledBack $run $Before $Text
        # What was made is kept as evidence.
        if (Test-Path -LiteralPath (Join-Path $run.Transaction 'failed-service')) {
            Join-Path $run.Transaction 'failed-desktop' | Should -Exist
        }
        Join-Path $run.Transaction 'stage/vpn-service.exe' | Should -Exist
    }

    It 'keeps the startup diagnostic and the service files of a service that ended' {
        (Get-FakeMachine).ServiceMode = 'exits'
        $run = Invoke-Manage Install
        $run.Result.startup_diagnostic.stage | Should -BeExactly 'configuration'
        $run.Result.startup_diagnostic.win32_code | Should -Be 13
        Join-Path $run.Transaction 'failed-service/startup-diagnostic.json' | Should -Exist
        Join-Path $run.Transaction 'failed-service/installation.json' | Should -Exist
        Join-Path $run.Transaction 'failed-desktop/vpn.exe' | Should -Exist
        Get-Calls | Should -Contain 'delete'
    }

    It 'asks for the idle state 60 times, 500 ms apart, before giving up' {
        (Get-FakeMachine).ServiceMode = 'protected'
        $null = Invoke-Manage Install
        @(Get-Calls | Where-Object { $_ -eq 'control status' }).Count | Should -Be 60
        (Get-FakeMachine).Waited | Should -Be (59 * 500)
    }

    It 'ends RECOVERY_REQUIRED when <Why>, and keeps the next run out' -ForEach @(
        @{ Why = 'the service cannot be deleted'; Fail = { Set-FakeFault 'Remove-VPNService' }; Kept = $true }
        @{ Why = 'the deletion stays pending'; Fail = { Set-FakeFault 'Delete-Pending' }; Kept = $true }
        @{ Why = 'a recovery journal appeared'; Fail = { Set-FakeServiceHook Start { $null = New-Item -ItemType File -Force -Path (Join-Path $ServiceDirectory 'state/network.json') } }; Kept = $true }
    ) {
        (Get-FakeMachine).ServiceMode = 'protected'
        & $Fail
        $run = Invoke-Manage Install
        $run.Result.rollback | Should -BeExactly 'FAILED'
        Assert-RecoveryRequired $run 'Service is not safely idle; recovery data retained.'
        Join-Path $ServiceDirectory 'client.json' | Should -Exist
        @((Get-FakeMachine).Cim['Win32_Service']).Count | Should -Be 1
    }
}

Describe 'Upgrade and Repair' {
    BeforeEach {
        Initialize-Machine
        Install-Ready
        # The enrollment that an upgrade must keep.
        $client = Read-Json (Join-Path $ServiceDirectory 'client.json')
        $client | Add-Member -NotePropertyName account -NotePropertyValue 'alice'
        Set-Content -LiteralPath (Join-Path $ServiceDirectory 'client.json') -Value (ConvertTo-Json -Compress $client)
        $script:Before = Get-State
        $script:Package = New-FakePackage (Join-Path $Packages 'package-0.4.8.0') -Version '0.4.8.0'
    }

    It 'upgrades: disconnects, stops, snapshots, replaces and comes up healthy' {
        $run = Invoke-Manage Upgrade
        $run.Failure | Should -BeExactly ''
        $run.Result.status | Should -BeExactly 'PASS_UPGRADE'
        $run.Result.network | Should -BeExactly 'RESTORED'
        $run.Result.version | Should -BeExactly '0.4.8.0'
        @($run.Result.access_migration) | Should -Be @('preserved', 'preserved')
        Get-Calls | Where-Object { $_ -notlike 'access *' -and $_ -ne 'control status' } | Should -Be @('control disconnect', 'stop', 'start')
        Get-ServiceVersion | Should -BeExactly '0.4.8.0'
        (Read-Json (Join-Path $ServiceDirectory 'installation.json')).version | Should -BeExactly '0.4.8.0'
        (Read-Json (Join-Path $ServiceDirectory 'client.json')).account | Should -BeExactly 'alice'
        (Get-FakeMachine).Uninstall['DisplayVersion'] | Should -BeExactly '0.4.8.0'
        [System.IO.File]::ReadAllText((Join-Path $run.Transaction 'previous-service/vpn-service.exe')) | Should -Match ':0\.4\.7\.0:'
        Join-Path $run.Transaction 'previous-desktop/conf/conf.json' | Should -Exist
    }

    It 'closes the owner''s running desktop client that ignores the exit message, but only once the service has stopped' {
        # A program that keeps running, started from the installed client's path.
        $client = Join-Path $Desktop 'vpn.exe'
        Copy-Item -LiteralPath (Get-Command sleep -CommandType Application | Select-Object -First 1).Source -Destination $client -Force
        $process = Start-Process -FilePath $client -ArgumentList 600 -PassThru
        try {
            Add-FakeProcess -Name 'vpn.exe' -Sid $AliceSid -Process $process -ExecutablePath $client
            $seen = @{ RunningAtStop = $null }
            Set-FakeServiceHook Stop { $seen.RunningAtStop = -not $process.HasExited }.GetNewClosure()
            $run = Invoke-Manage Upgrade -With @{ CloseRunningClient = $true }
            $run.Failure | Should -BeExactly ''
            $run.Result.status | Should -BeExactly 'PASS_UPGRADE'
            $run.Result.desktop_exit | Should -BeExactly 'CONFIRMED'
            @((Get-FakeMachine).Posted).Count | Should -Be 1
            $seen.RunningAtStop | Should -BeTrue
            $process.HasExited | Should -BeTrue
        } finally {
            if (-not $process.HasExited) {
                $process.Kill()
            }
        }
    }

    It 'repairs the same version' {
        $script:Package = New-FakePackage (Join-Path $Packages 'package-again')
        $run = Invoke-Manage Repair
        $run.Failure | Should -BeExactly ''
        $run.Result.status | Should -BeExactly 'PASS_REPAIR'
    }

    It 'refuses <Action> of version <Version> before anything is stopped' -ForEach @(
        @{ Action = 'Upgrade'; Version = '0.4.7.0'; Text = 'Upgrade requires a newer package; use Repair for the same version.' }
        @{ Action = 'Upgrade'; Version = '0.4.6.9'; Text = 'Upgrade requires a newer package; use Repair for the same version.' }
        @{ Action = 'Repair'; Version = '0.4.8.0'; Text = 'Repair requires the same package version; downgrade is not supported.' }
    ) {
        $script:Package = New-FakePackage (Join-Path $Packages "package-$Version") -Version $Version
        $run = Invoke-Manage $Action
        $run.Failure | Should -BeExactly $Text
        $run.Result.status | Should -BeExactly 'REJECTED'
        Get-Calls | Where-Object { $_ -notlike 'access *' } | Should -BeNullOrEmpty
        Get-State | Should -Be $Before
    }

    It 'rolls back to the old version, which answers again, when <Step> fails' -ForEach @(
        @{ Step = 'copying the binaries'; Fail = { Set-FailingStep 'Install-Binaries' }; Text = 'Injected fault.' }
        @{ Step = 'the access migration'; Fail = { Set-FakeFault 'Invoke-VPNAccessTool' -After 1 -Times 1 }; Text = 'Signed access migration failed.' }
        @{ Step = 'starting the new version'; Fail = { Set-FakeFault 'Start-VPNService' -Times 1 }; Text = "Service 'VERARO' cannot be started*" }
        @{ Step = 'the new version ending during start-up'; Fail = { $script:Package = New-FakePackage (Join-Path $Packages 'bad') -Version '0.4.8.0' -Service exits }
            Text = 'VPN service exited during startup. SCM=1066; service=3. See startup_diagnostic in result.json.'
        }
        @{ Step = 'the new version staying blocked'; Fail = { $script:Package = New-FakePackage (Join-Path $Packages 'bad') -Version '0.4.8.0' -Service blocked }
            Text = 'Service is not safely idle; recovery data retained.'
        }
        @{ Step = 'writing the marker'; Fail = { Set-FailingStep 'Save-Marker' }; Text = 'Injected fault.' }
        @{ Step = 'updating the Uninstall entry'; Fail = { Set-FakeFault 'Set-VPNUninstallEntry' -Times 1 }; Text = 'Requested registry access is not allowed.' }
    ) {
        & $Fail
        $run = Invoke-Manage Upgrade
        Assert-RolledBack $run $Before $Text
        Get-ServiceVersion | Should -BeExactly '0.4.7.0'
        (Invoke-FakeControl (Join-Path $ServiceDirectory 'vpn-control.exe') 'status').Reply.state | Should -BeExactly 'idle'
        Join-Path $run.Transaction 'failed-service' | Should -Exist
        Join-Path $run.Transaction 'failed-desktop' | Should -Exist
    }

    It 'ends RECOVERY_REQUIRED when the new version leaves a recovery journal' {
        $script:Package = New-FakePackage (Join-Path $Packages 'bad') -Version '0.4.8.0' -Service blocked
        Set-FakeServiceHook Start { param($service) if ((Get-Content -Raw (Join-Path $ServiceDirectory 'vpn-service.exe')) -match ':0\.4\.8\.0:') { $null = New-Item -ItemType File -Force -Path (Join-Path $ServiceDirectory 'state/network.json') } }
        $run = Invoke-Manage Upgrade
        $run.Result.rollback | Should -BeExactly 'FAILED'
        Assert-RecoveryRequired $run 'Service is not safely idle; recovery data retained.'
        Get-ServiceVersion | Should -BeExactly '0.4.8.0'
    }
}

Describe 'A pending recovery journal' {
    BeforeEach {
        Initialize-Machine
        Install-Ready
        $script:Package = New-FakePackage (Join-Path $Packages 'package-0.4.8.0') -Version '0.4.8.0'
    }

    It 'stops <Action> after the stop, keeping binaries and data' -ForEach @(
        @{ Action = 'Upgrade' }, @{ Action = 'Repair' }, @{ Action = 'Uninstall' }
    ) {
        if ($Action -eq 'Repair') {
            $script:Package = New-FakePackage (Join-Path $Packages 'package-again')
        }
        Set-FakeServiceHook Stop { $null = New-Item -ItemType File -Force -Path (Join-Path $ServiceDirectory 'state/network.json') }
        $run = Invoke-Manage $Action
        Assert-RecoveryRequired $run 'Network recovery is pending; running client and binaries are preserved.'
        $run.Result.network | Should -BeExactly 'RESTORED'
        Get-ServiceVersion | Should -BeExactly '0.4.7.0'
        Join-Path $ServiceDirectory 'client.json' | Should -Exist
        Join-Path $Desktop 'vpn.exe' | Should -Exist
        @((Get-FakeMachine).Cim['Win32_Service']).Count | Should -Be 1
    }

    It 'refuses <Action> while the service reports that it still protects the network, and stops nothing' -ForEach @(
        @{ Action = 'Upgrade' }, @{ Action = 'Uninstall' }
    ) {
        (Get-FakeMachine).ControlMode = 'blocked'
        $before = Get-State
        $run = Invoke-Manage $Action
        $run.Failure | Should -BeExactly 'Disconnect failed; keeping the installed service and recovery data.'
        $run.Result.status | Should -BeExactly 'REJECTED'
        Get-Calls | Should -Not -Contain 'stop'
        Get-State | Should -Be $before
    }
}

Describe 'An installation older than 0.2.0.6 upgraded by another administrator' {
    BeforeEach {
        Initialize-Machine
        Install-Ready
        $marker = Read-Json (Join-Path $ServiceDirectory 'installation.json')
        $marker.version = '0.2.0.5'
        Set-Content -LiteralPath (Join-Path $ServiceDirectory 'installation.json') -Value (ConvertTo-Json -Compress $marker)
    }

    It 'is disconnected by stopping its service' {
        $run = Invoke-Manage Upgrade
        $run.Failure | Should -BeExactly ''
        $run.Result.status | Should -BeExactly 'PASS_UPGRADE'
        Get-Calls | Should -Not -Contain 'control disconnect'
    }

    It 'is restored by its binary, state and exit code after a failed upgrade: <Outcome>' -ForEach @(
        @{ Outcome = 'FAILED_ROLLED_BACK'; Change = {} }
        @{ Outcome = 'RECOVERY_REQUIRED'; Change = {
                $marker = Read-Json (Join-Path $ServiceDirectory 'installation.json')
                $marker.files.'vpn-service.exe' = '0' * 64
                Set-Content -LiteralPath (Join-Path $ServiceDirectory 'installation.json') -Value (ConvertTo-Json -Compress $marker)
            }
        }
    ) {
        & $Change
        $script:Package = New-FakePackage (Join-Path $Packages 'bad') -Version '0.4.8.0' -Service exits
        $run = Invoke-Manage Upgrade
        $run.Failure | Should -BeLike 'VPN service exited during startup.*'
        $run.Result.status | Should -BeExactly $Outcome
        Get-ServiceVersion | Should -BeExactly '0.4.7.0'
        # The old service answers only its owner: no status call after the rollback's start.
        $calls = Get-Calls
        $calls[-1] | Should -BeExactly 'start'
    }

    It 'is refused when its service ends with an error' {
        Set-FakeServiceHook Stop { param($service) $service.ExitCode = [uint32]1 }
        $run = Invoke-Manage Upgrade
        Assert-RecoveryRequired $run 'Legacy service did not finish clean recovery; files retained.'
    }
}

Describe 'Uninstall' {
    BeforeEach {
        Initialize-Machine
        $script:Fresh = Get-State
        Install-Ready
    }

    It 'removes the service and registration, moves both directories into the transaction and deletes nothing' {
        $run = Invoke-Manage Uninstall
        $run.Failure | Should -BeExactly ''
        $run.Result.status | Should -BeExactly 'PASS_UNINSTALL'
        $run.Result.network | Should -BeExactly 'RESTORED'
        Get-Calls | Where-Object { $_ -ne 'control status' } | Should -Be @('control disconnect', 'stop', 'delete')
        Get-State | Should -Be $Fresh
        foreach ($name in @('removed-service/installation.json', 'removed-service/client.json', 'removed-service/access.json', 'removed-desktop/conf/conf.json')) {
            Join-Path $run.Transaction $name | Should -Exist
        }
    }

    It 'ends ALREADY_UNINSTALLED on a machine with nothing installed' {
        $null = Invoke-Manage Uninstall
        $run = Invoke-Manage Uninstall
        $run.Failure | Should -BeExactly ''
        $run.Result.status | Should -BeExactly 'ALREADY_UNINSTALLED'
    }

    It 'refuses retained service data without a service' {
        $null = Invoke-Manage Uninstall
        $null = New-Item -ItemType Directory -Path $ServiceDirectory
        $run = Invoke-Manage Uninstall
        $run.Failure | Should -BeExactly 'Service is not installed; retained files must be inspected before reinstalling.'
        $run.Result.status | Should -BeExactly 'REJECTED'
    }

    It 'keeps everything and ends RECOVERY_REQUIRED when <Step> fails' -ForEach @(
        @{ Step = 'the deletion'; Fail = { Set-FakeFault 'Remove-VPNService' }; Text = 'Service deletion failed; files retained.' }
        @{ Step = 'the stop'; Fail = { Set-FakeFault 'Stop-VPNService' }; Text = "Service 'VERARO' cannot be stopped*" }
        @{ Step = 'the archive move'; Fail = { Set-FailingStep 'Move-OwnedDirectory' }; Text = 'Injected fault.' }
    ) {
        & $Fail
        $run = Invoke-Manage Uninstall
        Assert-RecoveryRequired $run $Text
        Join-Path $ServiceDirectory 'client.json' | Should -Exist
    }
}

Describe 'Status' {
    BeforeAll {
        function Get-Status {
            $run = Invoke-Manage Status -With @{ Apply = $false }
            $run.Failure | Should -BeExactly ''
            return @($run.Output)[0]
        }
    }
    BeforeEach {
        Initialize-Machine
    }

    It 'reports a machine with nothing installed' {
        $status = Get-Status
        @($status.PSObject.Properties.Name) | Should -Be @('status', 'files_retained')
        $status.status | Should -BeExactly 'NOT_INSTALLED'
        $status.files_retained | Should -BeFalse
    }

    It 'reports an installation without changing anything' {
        Install-Ready
        $before = Get-FakeMachineState
        $status = Get-Status
        @($status.PSObject.Properties.Name) | Should -Be @('version', 'service', 'control', 'desktop', 'owner', 'recovery_pending')
        $status.version | Should -BeExactly '0.4.7.0'
        $status.service | Should -BeExactly 'Running'
        $status.control.state | Should -BeExactly 'idle'
        $status.desktop | Should -BeExactly $Desktop
        $status.owner | Should -BeExactly $AliceSid
        $status.recovery_pending | Should -BeFalse
        Get-FakeMachineState | Should -Be $before
        Get-Calls | Should -Be @('control status')
    }

    It 'makes no control call while the service is stopped' {
        Install-Ready
        (Get-FakeMachine).Cim['Win32_Service'][0].State = 'Stopped'
        $null = New-Item -ItemType File -Path (Join-Path $ServiceDirectory 'state/network.json')
        $status = Get-Status
        $status.control | Should -BeNullOrEmpty
        $status.recovery_pending | Should -BeTrue
        Get-Calls | Should -BeNullOrEmpty
    }

    It 'for version <Version>, answers a failed status call with <Outcome>' -ForEach @(
        @{ Version = '0.2.0.6'; Outcome = 'an error' }
        @{ Version = '0.2.0.5'; Outcome = 'an empty control field' }
    ) {
        Install-Ready
        $marker = Read-Json (Join-Path $ServiceDirectory 'installation.json')
        $marker.version = $Version
        Set-Content -LiteralPath (Join-Path $ServiceDirectory 'installation.json') -Value (ConvertTo-Json -Compress $marker)
        (Get-FakeMachine).ControlMode = 'failing'
        $run = Invoke-Manage Status -With @{ Apply = $false }
        if ($Outcome -eq 'an error') {
            $run.Failure | Should -BeExactly 'Cannot read service status.'
        } else {
            $run.Failure | Should -BeExactly ''
            @($run.Output)[0].control | Should -BeNullOrEmpty
        }
    }
}
