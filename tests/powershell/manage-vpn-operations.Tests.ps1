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
        $script:Root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        Reset-FakeMachine $Root
        $script:ProgramData = Join-Path $Root 'ProgramData'
        $script:ServiceDirectory = Join-Path $ProgramData 'VERARO-Service'
        $script:History = Join-Path $ProgramData 'VERARO-Installer'
        $script:AliceFolder = Add-FakeDesktopUser 'alice' $AliceSid
        $null = Add-FakeUser 'admin' $AdminSid
        $script:Desktop = [System.IO.Path]::Combine($AliceFolder, 'AppData', 'Local', 'VERARO-Windows')
        $script:Shortcut = [System.IO.Path]::Combine($AliceFolder, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'ZEL VPN.lnk')
        Set-FakeCurrentIdentity $AdminSid
        $script:Package = New-FakePackage (Join-Path $Root 'package')
        $script:Setup = New-FakeSetupExecutable (Join-Path $Root 'vpn-setup.exe')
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
        return Get-FakeMachineState @($History)
    }
}

AfterAll {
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
