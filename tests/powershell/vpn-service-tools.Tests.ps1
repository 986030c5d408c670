# The setup rules library against the fake machine of FakeInstaller.psm1;
# the control tool is a real program (stand-ins/control-tool).

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'FakeInstaller.psm1') -Force
    Install-FakeInstallerSeams
    . (Join-Path $PSScriptRoot '../../package/vpn-service-tools.ps1')
    $script:ControlTool = Join-Path $PSScriptRoot 'stand-ins/control-tool'

    function New-Platform {
        param(
            $Version = '10.0.19045', $BuildNumber = 19045, $ProductType = 1, $ProcessorArchitectures = @(9, 9),
            $Is64BitProcess = $true, $Is64BitOperatingSystem = $true
        )
        [pscustomobject]@{
            Version = $Version; BuildNumber = $BuildNumber; ProductType = $ProductType; ProcessorArchitectures = $ProcessorArchitectures
            Is64BitProcess = $Is64BitProcess; Is64BitOperatingSystem = $Is64BitOperatingSystem
        }
    }

    # The error record a script block throws.
    function Get-Thrown([scriptblock]$Block) {
        try {
            & $Block
        } catch {
            return $_
        }
        throw 'expected an error'
    }
}

AfterAll {
    Remove-FakeInstallerSeams
}

Describe 'Select-VPNSetupAction' {
    It '<Action> with installed "<Installed>" and package <Package> gives <Expected>' -ForEach @(
        @{ Action = 'Auto'; Installed = '0.4.7.0'; Package = '0.4.7.0'; Expected = 'Repair' }
        @{ Action = 'install'; Installed = '0.4.7.0'; Package = '0.4.7.0'; Expected = 'Repair' }
        @{ Action = 'Auto'; Installed = '0.4.7.0'; Package = '0.4.8.0'; Expected = 'Upgrade' }
        # As text, "0.4.10.0" sorts before "0.4.9.0".
        @{ Action = 'Auto'; Installed = '0.4.9.0'; Package = '0.4.10.0'; Expected = 'Upgrade' }
        @{ Action = 'Install'; Installed = '0.4.7'; Package = '0.4.7.0'; Expected = 'Upgrade' }
        @{ Action = 'Auto'; Installed = ''; Package = '0.4.7.0'; Expected = 'Install' }
        @{ Action = 'Upgrade'; Installed = ''; Package = '0.4.7.0'; Expected = 'Upgrade' }
        @{ Action = 'repair'; Installed = '0.4.8.0'; Package = '0.4.7.0'; Expected = 'Repair' }
        @{ Action = 'Uninstall'; Installed = '0.4.7.0'; Package = '0.4.7.0'; Expected = 'Uninstall' }
        @{ Action = 'STATUS'; Installed = ''; Package = '0.4.7.0'; Expected = 'Status' }
    ) {
        Select-VPNSetupAction $Action $Installed $Package | Should -BeExactly $Expected
    }

    It 'refuses <Why>' -ForEach @(
        @{ Why = 'a downgrade'; Action = 'Auto'; Installed = '0.4.7.0'; Package = '0.4.6.9'; Text = 'A newer VPN is already installed; downgrading is not supported.' }
        @{ Why = 'a downgrade compared as numbers'; Action = 'Install'; Installed = '0.4.10.0'; Package = '0.4.9.0'; Text = 'A newer VPN is already installed; downgrading is not supported.' }
        @{ Why = 'the menu, which the entry script replaces'; Action = 'Menu'; Installed = ''; Package = '0.4.7.0'; Text = 'Unknown setup action.' }
        @{ Why = 'an unknown word'; Action = 'Reinstall'; Installed = ''; Package = '0.4.7.0'; Text = 'Unknown setup action.' }
    ) {
        { Select-VPNSetupAction $Action $Installed $Package } | Should -Throw -ExpectedMessage $Text
    }
}

Describe 'Assert-VPNWindowsPlatform' {
    It 'returns a supported platform' {
        $platform = New-Platform
        Assert-VPNWindowsPlatform $platform | Should -Be $platform
    }

    It 'gives <Code> for <Why>' -ForEach @(
        @{ Why = 'build 10239'; Platform = @{ Version = '10.0.10239'; BuildNumber = 10239 }; Code = 'VPN_OS_VERSION' }
        @{ Why = 'a build number other than the version''s'; Platform = @{ BuildNumber = 19044 }; Code = 'VPN_OS_VERSION' }
        @{ Why = 'Windows 8.1'; Platform = @{ Version = '6.3.9600'; BuildNumber = 9600 }; Code = 'VPN_OS_VERSION' }
        @{ Why = 'a missing version'; Platform = @{ Version = '' }; Code = 'VPN_OS_VERSION' }
        @{ Why = 'a server edition'; Platform = @{ ProductType = 3 }; Code = 'VPN_OS_EDITION' }
        @{ Why = 'an ARM64 processor'; Platform = @{ ProcessorArchitectures = @(12) }; Code = 'VPN_OS_ARCHITECTURE' }
        @{ Why = 'one processor of two not x64'; Platform = @{ ProcessorArchitectures = @(9, 12) }; Code = 'VPN_OS_ARCHITECTURE' }
        @{ Why = 'no processor listed'; Platform = @{ ProcessorArchitectures = @() }; Code = 'VPN_OS_ARCHITECTURE' }
        @{ Why = 'a 32-bit PowerShell on 64-bit Windows'; Platform = @{ Is64BitProcess = $false }; Code = 'VPN_OS_ARCHITECTURE' }
        @{ Why = '32-bit Windows'; Platform = @{ Is64BitOperatingSystem = $false; Is64BitProcess = $false }; Code = 'VPN_OS_ARCHITECTURE' }
        # The rules are asked in order: version, edition, architecture.
        @{ Why = 'an old server on ARM64'; Platform = @{ Version = '10.0.9600'; BuildNumber = 9600; ProductType = 3; ProcessorArchitectures = @(12) }; Code = 'VPN_OS_VERSION' }
        @{ Why = 'a server on ARM64'; Platform = @{ ProductType = 2; ProcessorArchitectures = @(12) }; Code = 'VPN_OS_EDITION' }
    ) {
        $record = New-Platform @Platform
        $thrown = Get-Thrown { Assert-VPNWindowsPlatform $record }
        $thrown.Exception | Should -BeOfType System.InvalidOperationException
        $thrown.Exception.Message | Should -Match ('^\[' + $Code + '\] ')
        $thrown.Exception.Data['VPNSetupUserMessage'] | Should -BeExactly $thrown.Exception.Message
    }

    It 'writes each code with its reason' -ForEach @(
        @{ Platform = @{ BuildNumber = 100 }; Message = '[VPN_OS_VERSION] Requires Windows 10 or Windows 11 x64 (Windows 10 build 10240 or later).' }
        @{ Platform = @{ ProductType = 3 }; Message = '[VPN_OS_EDITION] Requires a Windows 10 or Windows 11 desktop edition. Windows Server is not supported.' }
        @{ Platform = @{ ProcessorArchitectures = @(5) }; Message = '[VPN_OS_ARCHITECTURE] Requires native x64 Windows and the x64 installer (AMD or Intel). ARM64 and 32-bit Windows are not supported.' }
        @{ Platform = @{ Version = 'ten' }; Message = '[VPN_OS_QUERY_FAILED] Windows platform information is incomplete; installation has not started.' }
        @{ Platform = @{ BuildNumber = $null }; Message = '[VPN_OS_QUERY_FAILED] Windows platform information is incomplete; installation has not started.' }
        @{ Platform = @{ ProductType = 'workstation' }; Message = '[VPN_OS_QUERY_FAILED] Windows platform information is incomplete; installation has not started.' }
    ) {
        $record = New-Platform @Platform
        { Assert-VPNWindowsPlatform $record } | Should -Throw -ExpectedMessage ([WildcardPattern]::Escape($Message))
    }

    It 'reads the platform from WMI when none is given, and reports a failed query as such' {
        Reset-FakeMachine $TestDrive
        (Assert-VPNWindowsPlatform).BuildNumber | Should -Be '22631'

        Set-FakeCim 'Win32_OperatingSystem' @()
        $thrown = Get-Thrown { Assert-VPNWindowsPlatform }
        $thrown.Exception.Message | Should -BeExactly '[VPN_OS_QUERY_FAILED] Cannot read the Windows version and native CPU architecture. Check Windows Management Instrumentation (WMI).'
        $thrown.Exception.Data['VPNSetupUserMessage'] | Should -BeExactly $thrown.Exception.Message
    }
}

Describe 'Get-VPNPackageProfile' {
    It 'names the <Name> profile''s product and locations' -ForEach @(
        @{ Name = 'HyperVTest'; Product = 'VERARO-VM-TEST'; Desktop = 'VERARO-Test'; History = 'VERARO-Test-Installer'; Marker = 'test-package.json' }
        @{ Name = 'windows'; Product = 'VERARO-WINDOWS'; Desktop = 'VERARO-Windows'; History = 'VERARO-Installer'; Marker = 'installation.json' }
    ) {
        $names = Get-VPNPackageProfile $Name
        $names.Product | Should -BeExactly $Product
        $names.Desktop | Should -BeExactly $Desktop
        $names.History | Should -BeExactly $History
        $names.Marker | Should -BeExactly $Marker
    }

    It 'defaults to the test profile and refuses unknown names' {
        (Get-VPNPackageProfile).Product | Should -BeExactly 'VERARO-VM-TEST'
        { Get-VPNPackageProfile 'Server' } | Should -Throw -ExpectedMessage 'Unknown package profile.'
    }
}

Describe 'Resolve-VPNInstalledIdentity' {
    BeforeAll {
        $script:Owner = 'S-1-5-21-1004336348-1177238915-682003330-1001'
        $script:ServiceDirectory = Join-Path $TestDrive 'ProgramData/VERARO-Service'
        $script:ProfileFolder = Join-Path $TestDrive 'Users/alice'
        $script:Desktop = [System.IO.Path]::Combine($ProfileFolder, 'AppData', 'Local', 'VERARO-Windows')
        $script:Binary = "`"$ServiceDirectory/vpn-service.exe`" -config `"$ServiceDirectory/client.json`" -state `"$ServiceDirectory/state`" -owner `"$Owner`""

        function New-Marker([string]$Owner = $script:Owner, [string]$Desktop = $script:Desktop, [string]$Product = 'VERARO-WINDOWS') {
            [pscustomobject]@{ product = $Product; version = '0.4.7.0'; driver_backend = 'wintun'; owner = $Owner; desktop = $Desktop; files = @{} }
        }
        function New-Service([string]$PathName = $script:Binary, [string]$StartName = 'LocalSystem') {
            [pscustomobject]@{ Name = 'VERARO'; PathName = $PathName; StartName = $StartName; State = 'Running' }
        }
    }

    It 'gives the owner, the desktop directory and the service command line' {
        $identity = Resolve-VPNInstalledIdentity (New-Service) (New-Marker) $ServiceDirectory $ProfileFolder 'Windows'
        $identity.Owner | Should -BeExactly $Owner
        $identity.Desktop | Should -BeExactly $Desktop
        $identity.Binary | Should -BeExactly $Binary
    }

    It 'accepts a registered command line that differs only in letter case' {
        $identity = Resolve-VPNInstalledIdentity (New-Service $Binary.ToUpperInvariant()) (New-Marker) $ServiceDirectory $ProfileFolder 'Windows'
        $identity.Binary | Should -BeExactly $Binary
    }

    It 'refuses <Why>' -ForEach @(
        @{ Why = 'a LocalSystem owner'; Marker = @{ Owner = 'S-1-5-18' }; Text = 'Invalid installed package owner.' }
        @{ Why = 'an owner with three groups'; Marker = @{ Owner = 'S-1-5-21-1-2-3' }; Text = 'Invalid installed package owner.' }
        @{ Why = 'an owner with text around it'; Marker = @{ Owner = ' S-1-5-21-1-2-3-4' }; Text = 'Invalid installed package owner.' }
        @{ Why = 'an owner with other digits'; Marker = @{ Owner = 'S-1-5-21-1-2-3-٤' }; Text = 'Invalid installed package owner.' }
        @{ Why = 'the other profile''s product'; Marker = @{ Product = 'VERARO-VM-TEST' }; Text = 'Invalid installed package owner.' }
        @{ Why = 'an owner that is not in its canonical form'; Marker = @{ Owner = 'S-1-5-21-01-2-3-4' }; Text = 'Invalid installed owner profile.' }
        @{ Why = 'an owner group beyond 32 bits'; Marker = @{ Owner = 'S-1-5-21-4294967296-2-3-4' }; Text = 'Invalid installed owner profile.' }
        @{ Why = 'a relative profile folder'; Folder = 'Users/alice'; Text = 'Invalid installed owner profile.' }
        @{ Why = 'a desktop directory of another profile'; Marker = @{ Desktop = '/elsewhere/AppData/Local/VERARO-Windows' }; Text = 'Installed desktop directory does not match its owner profile.' }
        @{ Why = 'a service under another account'; Service = @{ StartName = 'NT AUTHORITY\LocalService' }; Text = 'Service path or identity differs from the protected installation record; no changes made.' }
        @{ Why = 'a service with another owner on its command line'; Service = @{ PathName = ($Binary -replace '1001"$', '1002"') }; Text = 'Service path or identity differs from the protected installation record; no changes made.' }
        @{ Why = 'a service started from elsewhere'; Service = @{ PathName = '"C:\Temp\vpn-service.exe"' }; Text = 'Service path or identity differs from the protected installation record; no changes made.' }
    ) {
        $markerChanges = if ($_.ContainsKey('Marker')) { $Marker } else { @{} }
        $serviceChanges = if ($_.ContainsKey('Service')) { $Service } else { @{} }
        $marker = New-Marker @markerChanges
        $service = New-Service @serviceChanges
        $folder = if ($_.ContainsKey('Folder')) { $Folder } else { $ProfileFolder }
        { Resolve-VPNInstalledIdentity $service $marker $ServiceDirectory $folder 'Windows' } | Should -Throw -ExpectedMessage $Text
    }
}

Describe 'Assert-VPNDriverFiles' {
    BeforeEach {
        Reset-FakeMachine $TestDrive
        $script:Stage = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType Directory -Path $Stage
        [System.IO.File]::WriteAllBytes((Join-Path $Stage 'wintun.dll'), [byte[]](1..200))
        Set-Content -LiteralPath (Join-Path $Stage 'WINTUN-LICENSE.txt') -Value 'Prebuilt Binaries License'
        # The stand-in library's digest in place of the official one.
        $VPNWintunSha256 = (Get-FileHash -LiteralPath (Join-Path $Stage 'wintun.dll') -Algorithm SHA256).Hash.ToLowerInvariant()
        Set-FakeAuthenticode (Join-Path $Stage 'wintun.dll') 'Valid'
    }

    It 'accepts the official library with its signature and licence' {
        { Assert-VPNDriverFiles $Stage 'wintun' } | Should -Not -Throw
        { Assert-VPNDriverFiles $Stage 'Wintun' } | Should -Not -Throw
    }

    It 'refuses <Why>' -ForEach @(
        @{ Why = 'a changed library'; Change = { [System.IO.File]::WriteAllBytes((Join-Path $Stage 'wintun.dll'), [byte[]](2..201)) }; Text = 'Expected the unmodified official Wintun 0.14.1 AMD64 DLL.' }
        @{ Why = 'a missing library'; Change = { Remove-Item (Join-Path $Stage 'wintun.dll') }; Text = 'Expected the unmodified official Wintun 0.14.1 AMD64 DLL.' }
        @{ Why = 'a signature that is not valid'; Change = { Set-FakeAuthenticode (Join-Path $Stage 'wintun.dll') 'HashMismatch' }; Text = 'Wintun Authenticode validation failed.' }
        @{ Why = 'a missing licence'; Change = { Remove-Item (Join-Path $Stage 'WINTUN-LICENSE.txt') }; Text = 'Wintun redistribution license is missing.' }
        @{ Why = 'a licence that is a directory'; Change = { Remove-Item (Join-Path $Stage 'WINTUN-LICENSE.txt'); $null = New-Item -ItemType Directory (Join-Path $Stage 'WINTUN-LICENSE.txt') }; Text = 'Wintun redistribution license is missing.' }
    ) {
        & $Change
        { Assert-VPNDriverFiles $Stage 'wintun' } | Should -Throw -ExpectedMessage $Text
    }

    It 'accepts the self backend only while its driver runs, without looking at files' {
        $missing = Join-Path $TestDrive 'nothing-here'
        Set-FakeCim 'Win32_SystemDriver' @([pscustomobject]@{ Name = 'VerAroNet'; State = 'Running' })
        { Assert-VPNDriverFiles $missing 'self' } | Should -Not -Throw
        Set-FakeCim 'Win32_SystemDriver' @([pscustomobject]@{ Name = 'VerAroNet'; State = 'Stopped' }, [pscustomobject]@{ Name = 'Other'; State = 'Running' })
        { Assert-VPNDriverFiles $missing 'self' } | Should -Throw -ExpectedMessage 'The selected self backend requires the separately installed VerAroNet driver.'
        Set-FakeCim 'Win32_SystemDriver' @()
        { Assert-VPNDriverFiles $missing 'self' } | Should -Throw -ExpectedMessage 'The selected self backend requires the separately installed VerAroNet driver.'
    }

    It 'refuses an unknown backend' {
        { Assert-VPNDriverFiles $Stage 'tap' } | Should -Throw -ExpectedMessage 'Unknown VPN driver backend.'
    }
}

Describe 'Invoke-VPNControl' {
    BeforeAll {
        $script:SavedTimeouts = $VPNControlTimeouts.Clone()
        $VPNControlTimeouts['status'] = 1000
        $VPNControlTimeouts['disconnect'] = 6000
    }
    AfterAll {
        foreach ($key in $SavedTimeouts.Keys) {
            $VPNControlTimeouts[$key] = $SavedTimeouts[$key]
        }
        Remove-Item Env:FAKE_CONTROL, Env:FAKE_CONTROL_PID -ErrorAction SilentlyContinue
    }

    It 'gives the decoded reply of a tool that writes much on its error stream and exits with 0' {
        $env:FAKE_CONTROL = 'idle'
        $answer = Invoke-VPNControl $ControlTool 'status'
        $answer.Code | Should -Be 0
        $answer.Reply.state | Should -BeExactly 'idle'
        $answer.Reply.protected | Should -BeFalse
        $answer.Reply.operation | Should -BeExactly 'status'
        (Invoke-VPNControl $ControlTool 'Status').Reply.operation | Should -BeExactly 'status'
        $answer.Reply.arguments | Should -Be 1
        $answer.Reply.message | Should -BeExactly '服务空闲'
    }

    It 'gives the exit code and no reply when the tool fails' {
        $env:FAKE_CONTROL = 'failing'
        $answer = Invoke-VPNControl $ControlTool 'disconnect'
        $answer.Code | Should -Be 1
        $answer.Reply | Should -BeNullOrEmpty
    }

    It 'throws when a successful reply is no JSON' {
        $env:FAKE_CONTROL = 'garbage'
        { Invoke-VPNControl $ControlTool 'status' } | Should -Throw
    }

    It 'kills a tool that does not end in time and says the state is unknown' {
        $env:FAKE_CONTROL = 'endless'
        $env:FAKE_CONTROL_PID = Join-Path $TestDrive 'endless.pid'
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        { Invoke-VPNControl $ControlTool 'status' } | Should -Throw -ExpectedMessage 'Control client timed out; backend state is unknown'
        $watch.ElapsedMilliseconds | Should -BeLessThan 5000
        $toolId = [int](Get-Content -LiteralPath $env:FAKE_CONTROL_PID)
        Get-Process -Id $toolId -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
    }

    It 'allows disconnect longer than status' {
        $env:FAKE_CONTROL = 'slow'
        { Invoke-VPNControl $ControlTool 'status' } | Should -Throw -ExpectedMessage 'Control client timed out; backend state is unknown'
        (Invoke-VPNControl $ControlTool 'disconnect').Reply.operation | Should -BeExactly 'disconnect'
    }

    It 'refuses other operations and a tool that cannot start' {
        { Invoke-VPNControl $ControlTool 'connect' } | Should -Throw -ExpectedMessage 'Invalid control operation'
        { Invoke-VPNControl (Join-Path $TestDrive 'missing/vpn-control.exe') 'status' } | Should -Throw -ExpectedMessage 'Cannot start control client'
    }

}
