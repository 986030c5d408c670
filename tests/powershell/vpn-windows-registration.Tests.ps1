# The Start-menu shortcut, the maintenance copy of the setup executable and
# the Uninstall entry, with the transaction script's helpers and working
# values; the shortcut and the copy are real files, the registry key lives in
# the fake machine.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'FakeInstaller.psm1') -Force
    Install-FakeInstallerSeams
    . (Join-Path $PSScriptRoot '../../package/vpn-service-tools.ps1')
    . (Get-ScriptDefinitions (Join-Path $PSScriptRoot '../../package/manage-vpn-package.ps1'))
    . (Join-Path $PSScriptRoot '../../package/vpn-windows-registration.ps1')
    $script:AliceSid = 'S-1-5-21-100-200-300-1001'
    $script:Private = 'O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'

    function Get-Digest([string]$Path) {
        return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant()
    }

    function Get-Shortcut {
        return [System.IO.Path]::Combine($AliceFolder, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'ZEL VPN.lnk')
    }
}

AfterAll {
    Remove-FakeInstallerSeams
}

Describe 'Windows registration' {
    BeforeEach {
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        Reset-FakeMachine $root
        $script:AliceFolder = Add-FakeUser 'alice' $AliceSid
        $programData = Join-Path $root 'ProgramData'
        $script:Installer = [pscustomobject]@{
            Profile          = Get-VPNPackageProfile 'Windows'
            Owner            = $AliceSid
            DesktopDirectory = [System.IO.Path]::Combine($AliceFolder, 'AppData', 'Local', 'VERARO-Windows')
            ServiceDirectory = Join-Path $programData 'VERARO-Service'
            HistoryDirectory = Join-Path $programData 'VERARO-Installer'
        }
        $null = New-Item -ItemType Directory -Force -Path $Installer.ServiceDirectory, $Installer.HistoryDirectory, $Installer.DesktopDirectory
        $script:Setup = Join-Path $Installer.ServiceDirectory 'vpn-setup.exe'
        [System.IO.File]::WriteAllBytes($Setup, [byte[]](1..100))
        $script:Client = Join-Path $Installer.DesktopDirectory 'vpn.exe'
    }

    It 'publishes the shortcut, a maintenance copy and the Uninstall entry' {
        Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' })

        Get-Content -LiteralPath (Get-Shortcut) | Should -Be @($Client, $Installer.DesktopDirectory, 'ZEL VPN')
        $maintenance = Join-Path $Installer.HistoryDirectory ('maintenance-' + (Get-Digest $Setup))
        $copy = Join-Path $maintenance 'vpn-setup.exe'
        Get-Digest $copy | Should -BeExactly (Get-Digest $Setup)
        (Get-FakeMachine).Security[$maintenance] | Should -BeExactly $Private

        $entry = (Get-FakeMachine).Uninstall
        $entry['DisplayName'] | Should -BeExactly 'ZEL VPN (Windows x64)'
        $entry['DisplayVersion'] | Should -BeExactly '0.4.7.0'
        $entry['Publisher'] | Should -BeExactly 'ZEL'
        $entry['InstallLocation'] | Should -BeExactly $Installer.ServiceDirectory
        $entry['UninstallString'] | Should -BeExactly "`"$copy`" -action Uninstall"
        $entry['ModifyPath'] | Should -BeExactly "`"$copy`" -action Repair"
        $entry['DisplayIcon'] | Should -BeExactly $Client
        $entry['NoModify'] | Should -BeOfType [int]
        $entry['NoModify'] | Should -Be 0
        $entry['NoRepair'] | Should -BeOfType [int]
        $entry['NoRepair'] | Should -Be 0
        $entry.Count | Should -Be 9
    }

    It 'keeps the maintenance copy on a repair, and adds another for another setup executable' {
        Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' })
        $first = Join-Path $Installer.HistoryDirectory ('maintenance-' + (Get-Digest $Setup))
        $written = (Get-Item -LiteralPath (Join-Path $first 'vpn-setup.exe')).LastWriteTimeUtc
        Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' })
        (Get-Item -LiteralPath (Join-Path $first 'vpn-setup.exe')).LastWriteTimeUtc | Should -Be $written

        [System.IO.File]::WriteAllBytes($Setup, [byte[]](5..150))
        Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.8.0' })
        $second = Join-Path $Installer.HistoryDirectory ('maintenance-' + (Get-Digest $Setup))
        Test-Path -LiteralPath (Join-Path $first 'vpn-setup.exe') | Should -BeTrue
        (Get-FakeMachine).Uninstall['UninstallString'] | Should -BeExactly "`"$(Join-Path $second 'vpn-setup.exe')`" -action Uninstall"
        (Get-FakeMachine).Uninstall['DisplayVersion'] | Should -BeExactly '0.4.8.0'
    }

    It 'refuses a retained maintenance copy that was changed, and publishes no entry' {
        $maintenance = Join-Path $Installer.HistoryDirectory ('maintenance-' + (Get-Digest $Setup))
        $null = New-Item -ItemType Directory -Path $maintenance
        [System.IO.File]::WriteAllBytes((Join-Path $maintenance 'vpn-setup.exe'), [byte[]](9..50))
        { Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' }) } | Should -Throw -ExpectedMessage 'Retained maintenance package digest mismatch.'
        (Get-FakeMachine).Uninstall | Should -BeNullOrEmpty
        # The run's own rollback can then remove what it published.
        { Remove-VPNWindowsRegistration } | Should -Not -Throw
        Test-Path -LiteralPath (Get-Shortcut) | Should -BeFalse
    }

    It 'removes the shortcut and the entry and keeps the maintenance copy' {
        Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' })
        Remove-VPNWindowsRegistration
        Test-Path -LiteralPath (Get-Shortcut) | Should -BeFalse
        (Get-FakeMachine).Uninstall | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $Installer.HistoryDirectory ('maintenance-' + (Get-Digest $Setup)) 'vpn-setup.exe') | Should -BeTrue
        { Remove-VPNWindowsRegistration } | Should -Not -Throw
    }

    It 'leaves a shortcut that points elsewhere as it is' {
        $shortcut = Get-Shortcut
        Save-FakeShortcut $shortcut 'C:\Program Files\Other\other.exe' 'C:\Program Files\Other' 'Other'
        { Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' }) } | Should -Throw -ExpectedMessage 'Start menu shortcut collision.'
        { Remove-VPNWindowsRegistration } | Should -Throw -ExpectedMessage 'Shortcut ownership changed; retained.'
        (Get-Content -LiteralPath $shortcut)[0] | Should -BeExactly 'C:\Program Files\Other\other.exe'
        (Get-FakeMachine).Uninstall | Should -BeNullOrEmpty
    }

    It 'leaves an Uninstall entry of <Whose> as it is' -ForEach @(
        @{ Whose = 'another publisher'; Entry = @{ Publisher = 'Other'; InstallLocation = '' } }
        @{ Whose = 'another location'; Entry = @{ Publisher = 'ZEL'; InstallLocation = 'C:\ProgramData\Elsewhere' } }
        @{ Whose = 'no publisher'; Entry = @{ DisplayName = 'ZEL VPN (Windows x64)' } }
    ) {
        if ($Entry.ContainsKey('InstallLocation') -and $Entry.InstallLocation -eq '') {
            $Entry.InstallLocation = $Installer.ServiceDirectory
        }
        Set-FakeUninstallEntry $Entry
        $before = ConvertTo-Json (Get-FakeMachine).Uninstall
        foreach ($call in { Assert-VPNWindowsRegistration }, { Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' }) }, { Remove-VPNWindowsRegistration }) {
            $call | Should -Throw -ExpectedMessage 'Uninstall entry belongs to another installation.'
        }
        ConvertTo-Json (Get-FakeMachine).Uninstall | Should -BeExactly $before
        Test-Path -LiteralPath (Get-Shortcut) | Should -BeFalse
    }

    It 'accepts its own entry whatever the letter case' {
        Set-FakeUninstallEntry @{ Publisher = 'zel'; InstallLocation = $Installer.ServiceDirectory.ToUpperInvariant() }
        { Assert-VPNWindowsRegistration } | Should -Not -Throw
    }

    It 'needs the owner''s one profile' {
        Set-FakeCim 'Win32_UserProfile' @()
        { Get-VPNWindowsShortcut } | Should -Throw -ExpectedMessage 'Original owner profile unavailable.'
        { Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' }) } | Should -Throw -ExpectedMessage 'Original owner profile unavailable.'
    }

    It 'refuses a shortcut folder behind a reparse point' {
        $programs = Split-Path -Parent (Get-Shortcut)
        $target = Join-Path (Get-FakeMachine).Root 'elsewhere'
        $null = New-Item -ItemType Directory -Force -Path $target, (Split-Path -Parent $programs)
        $null = New-Item -ItemType SymbolicLink -Path $programs -Target $target
        { Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' }) } | Should -Throw -ExpectedMessage 'Reparse points are not supported by the test installer.'
        @(Get-ChildItem -LiteralPath $target).Count | Should -Be 0
    }

    It 'does nothing for the test profile' {
        $Installer.Profile = Get-VPNPackageProfile 'HyperVTest'
        Set-FakeUninstallEntry @{ Publisher = 'Other' }
        { Assert-VPNWindowsRegistration } | Should -Not -Throw
        Publish-VPNWindowsRegistration ([pscustomobject]@{ version = '0.4.7.0' })
        Remove-VPNWindowsRegistration
        Test-Path -LiteralPath (Get-Shortcut) | Should -BeFalse
        (Get-FakeMachine).Uninstall['Publisher'] | Should -BeExactly 'Other'
    }
}
