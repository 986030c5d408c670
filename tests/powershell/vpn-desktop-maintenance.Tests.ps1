# Finding, asking and ending the owner's desktop clients. The clients are real
# processes (a copy of sleep named vpn.exe in a desktop directory), listed in
# the fake Win32_Process class with their real ids and start times; pinning,
# waiting and ending go through the real process objects.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'FakeInstaller.psm1') -Force
    Install-FakeInstallerSeams
    . (Join-Path $PSScriptRoot '../../package/vpn-service-tools.ps1')
    . (Join-Path $PSScriptRoot '../../package/vpn-desktop-maintenance.ps1')
    $script:AliceSid = 'S-1-5-21-100-200-300-1001'
    $script:BobSid = 'S-1-5-21-100-200-300-1002'
    $script:Sleep = (Get-Command sleep -CommandType Application | Select-Object -First 1).Source
    $script:Started = New-Object System.Collections.Generic.List[System.Diagnostics.Process]

    # Starts a client from $Directory/vpn.exe (a copy of sleep) and lists it
    # in Win32_Process under $Sid.
    function Start-Client([string]$Directory, [string]$Sid, [string]$ListedPath = '') {
        $null = New-Item -ItemType Directory -Force -Path $Directory
        $path = Join-Path $Directory 'vpn.exe'
        if (-not (Test-Path -LiteralPath $path)) {
            Copy-Item -LiteralPath $Sleep -Destination $path
        }
        $process = [System.Diagnostics.Process]::Start($path, '600')
        $Started.Add($process)
        if ($ListedPath -eq '') {
            $ListedPath = $path
        }
        Add-FakeProcess -Name 'vpn.exe' -Sid $Sid -Process $process -ExecutablePath $ListedPath
        return $process
    }

    function Stop-Clients {
        foreach ($process in $Started) {
            if (-not $process.HasExited) {
                $process.Kill()
                $null = $process.WaitForExit(5000)
            }
            $process.Dispose()
        }
        $Started.Clear()
    }
}

AfterAll {
    Stop-Clients
    Remove-FakeInstallerSeams
}

Describe 'Get-VPNDesktopProcesses' {
    BeforeEach {
        Reset-FakeMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N')))
        $machine = Get-FakeMachine
        $script:AliceDesktop = Join-Path $machine.Root 'Users/alice/AppData/Local/VERARO-Windows'
        $script:BobDesktop = Join-Path $machine.Root 'Users/bob/AppData/Local/VERARO-Windows'
    }
    AfterEach {
        Stop-Clients
    }

    It 'pins the owner''s client and skips another user''s own copy' {
        $own = Start-Client $AliceDesktop $AliceSid -ListedPath (Join-Path $AliceDesktop 'VPN.EXE')
        $null = Start-Client $BobDesktop $BobSid
        Add-FakeProcess -Name 'notepad.exe' -Sid $BobSid -ProcessId 5 -ExecutablePath $null
        $found = @(Get-VPNDesktopProcesses $AliceDesktop $AliceSid)
        try {
            $found.Count | Should -Be 1
            $found[0].Id | Should -Be $own.Id
            $found[0].HasExited | Should -BeFalse
        } finally {
            $found | ForEach-Object { $_.Dispose() }
        }
    }

    It 'skips a listed client that has ended since' {
        $gone = Start-Client $AliceDesktop $AliceSid
        $gone.Kill()
        $gone.WaitForExit()
        @(Get-VPNDesktopProcesses $AliceDesktop $AliceSid).Count | Should -Be 0
    }

    It 'refuses <Why>' -ForEach @(
        @{ Why = 'the owner''s client run by another account'; Setup = { $null = Start-Client $AliceDesktop $BobSid }; Text = 'Running VPN owner differs from the installed owner.' }
        @{ Why = 'a client whose owner cannot be read'; Setup = {
                $process = Start-Client $AliceDesktop $AliceSid
                (Get-FakeMachine).Owners[[string]$process.Id] = [pscustomobject]@{ ReturnValue = 2; Sid = '' }
            }; Text = 'Running VPN owner differs from the installed owner.'
        }
        @{ Why = 'a vpn.exe anywhere whose path cannot be read'; Setup = { Add-FakeProcess -Name 'vpn.exe' -Sid $BobSid -ProcessId 6 -ExecutablePath '' }; Text = 'Cannot verify a running VPN process.' }
        @{ Why = 'a process id taken by another process since WMI listed it'; Setup = {
                $process = Start-Client $AliceDesktop $AliceSid
                (Get-FakeMachine).Cim['Win32_Process'][-1].CreationDate = $process.StartTime.AddSeconds(-30)
            }; Text = 'Running VPN identity changed during inspection.'
        }
        @{ Why = 'a listed path that is not the program the process runs'; Setup = {
                $other = Join-Path (Get-FakeMachine).Root 'other'
                $process = Start-Client $other $AliceSid -ListedPath (Join-Path $AliceDesktop 'vpn.exe')
            }; Text = 'Running VPN identity changed during inspection.'
        }
    ) {
        & $Setup
        { Get-VPNDesktopProcesses $AliceDesktop $AliceSid } | Should -Throw -ExpectedMessage $Text
    }
}

Describe 'Asking clients to exit and ending them' {
    BeforeEach {
        Reset-FakeMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N')))
        $script:Desktop = Join-Path (Get-FakeMachine).Root 'Users/alice/AppData/Local/VERARO-Windows'
        $VPNDesktopExitWait = 700
        $VPNDesktopKillWait = 700
    }
    AfterEach {
        Stop-Clients
    }

    It 'posts the registered message to a client, which exits at once' {
        $client = Start-Client $Desktop $AliceSid
        $pinned = Get-VPNDesktopProcesses $Desktop $AliceSid
        Set-FakeWindowHandler $client.Id { $client.Kill() }
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        Request-VPNDesktopExit $pinned
        $watch.ElapsedMilliseconds | Should -BeLessThan 600
        $client.HasExited | Should -BeTrue
        $message = (Get-FakeMachine).Messages['VERARO.Setup.Exit.v1']
        @((Get-FakeMachine).Posted) | Should -Be @("$($client.Id)|$message")
        { Complete-VPNDesktopExit $pinned } | Should -Not -Throw
    }

    It 'leaves a client without a handler running after the wait, then ends it by force' {
        $client = Start-Client $Desktop $AliceSid
        $pinned = Get-VPNDesktopProcesses $Desktop $AliceSid
        Request-VPNDesktopExit $pinned
        $client.HasExited | Should -BeFalse
        Complete-VPNDesktopExit $pinned
        $client.HasExited | Should -BeTrue
    }

    It 'does nothing for no clients, not even register the message' {
        Request-VPNDesktopExit @()
        Complete-VPNDesktopExit @()
        (Get-FakeMachine).Messages.Count | Should -Be 0
    }

    It 'stops when the message cannot be registered' {
        $null = Start-Client $Desktop $AliceSid
        $pinned = Get-VPNDesktopProcesses $Desktop $AliceSid
        (Get-FakeMachine).Messages['VERARO.Setup.Exit.v1'] = [uint32]0
        { Request-VPNDesktopExit $pinned } | Should -Throw -ExpectedMessage 'Cannot register maintenance message.'
        (Get-FakeMachine).Posted.Count | Should -Be 0
    }

    It 'says so when a client does not end after being ended by force' {
        # A process that has ended but that its parent has not reaped stays
        # in the process table: killing it changes nothing.
        $start = New-Object System.Diagnostics.ProcessStartInfo (Get-Command sh -CommandType Application | Select-Object -First 1).Source
        $start.ArgumentList.Add('-c')
        $start.ArgumentList.Add("'$Sleep' 0 & exec '$Sleep' 60")
        $shell = [System.Diagnostics.Process]::Start($start)
        $Started.Add($shell)
        $zombie = $null
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        while ($null -eq $zombie -and $watch.Elapsed.TotalSeconds -lt 10) {
            $children = @(Get-ChildItem "/proc/$($shell.Id)/task/$($shell.Id)/children" -ErrorAction SilentlyContinue | Get-Content)
            $ids = @(-split ($children -join ' '))
            foreach ($id in $ids) {
                if ((Get-Content "/proc/$id/stat" -ErrorAction SilentlyContinue) -match '^\d+ \([^)]*\) Z') {
                    $zombie = [System.Diagnostics.Process]::GetProcessById([int]$id)
                }
            }
            Start-Sleep -Milliseconds 50
        }
        $zombie | Should -Not -BeNullOrEmpty
        { Complete-VPNDesktopExit @($zombie) } | Should -Throw -ExpectedMessage 'VPN is still running; existing binaries are retained.'
    }
}

Describe 'The window message seam' {
    It 'compiles its user32 calls' {
        { Initialize-VPNUser32 } | Should -Not -Throw
        'VERARO.Setup.User32' -as [type] | Should -Not -BeNullOrEmpty
    }
}
