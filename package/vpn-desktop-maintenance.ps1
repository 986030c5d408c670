# Desktop client maintenance of the VERARO installer: finds the installed
# owner's running desktop clients with certainty, asks them to exit through
# the registered window message "VERARO.Setup.Exit.v1", and ends them by
# force only when the transaction says that networking has been restored
# and the service has stopped. A process is touched only after its path, its
# owner, its main module and its start time have been proven; every later
# wait or termination goes through the handle pinned at that moment, so a
# reused process id can never redirect it.

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$VPNExitMessageName = 'VERARO.Setup.Exit.v1'
# Bounds of the exit request and of the forced end, in milliseconds.
$VPNDesktopExitWait = 8000
$VPNDesktopKillWait = 5000

#region System seams

function Initialize-VPNUser32 {
    if ($null -ne ('VERARO.Setup.User32' -as [type])) {
        return
    }
    Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;

namespace VERARO.Setup {
    public static class User32 {
        private delegate bool EnumWindowsProc(IntPtr window, IntPtr parameter);

        [DllImport("user32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        public static extern uint RegisterWindowMessageW(string name);

        [DllImport("user32.dll", SetLastError = true)]
        private static extern bool EnumWindows(EnumWindowsProc callback, IntPtr parameter);

        [DllImport("user32.dll")]
        private static extern uint GetWindowThreadProcessId(IntPtr window, out uint processId);

        [DllImport("user32.dll", SetLastError = true)]
        private static extern bool PostMessageW(IntPtr window, uint message, IntPtr wParam, IntPtr lParam);

        // Posts the message with both parameters zero to every top-level
        // window of the process; returns how many windows took it.
        public static int PostToProcess(uint processId, uint message) {
            int posted = 0;
            EnumWindowsProc visit = delegate(IntPtr window, IntPtr parameter) {
                uint owner;
                GetWindowThreadProcessId(window, out owner);
                if (owner == processId && PostMessageW(window, message, IntPtr.Zero, IntPtr.Zero)) {
                    posted++;
                }
                return true;
            };
            EnumWindows(visit, IntPtr.Zero);
            GC.KeepAlive(visit);
            return posted;
        }
    }
}
'@
}

# The number Windows gives a registered window message name (0 on failure).
function Register-VPNWindowMessage([string]$Name) {
    Initialize-VPNUser32
    return [VERARO.Setup.User32]::RegisterWindowMessageW($Name)
}

# Posts a registered message to every top-level window of a process.
function Send-VPNWindowMessage([int]$ProcessId, [uint32]$Message) {
    Initialize-VPNUser32
    $null = [VERARO.Setup.User32]::PostToProcess([uint32]$ProcessId, $Message)
}

#endregion

function Test-VPNProcessExited($Process) {
    $Process.Refresh()
    return $Process.HasExited
}

# The owner's running desktop clients started from the desktop directory's
# vpn.exe, each pinned by an open process handle. The caller disposes them.
function Get-VPNDesktopProcesses([string]$DesktopDirectory, [string]$Owner) {
    $expected = [System.IO.Path]::Combine($DesktopDirectory, 'vpn.exe')
    $found = New-Object System.Collections.Generic.List[System.Diagnostics.Process]
    try {
        foreach ($candidate in @(Get-VPNCimInstance 'Win32_Process' "Name = 'vpn.exe'")) {
            if (-not [string]::Equals([string]$candidate.Name, 'vpn.exe', [System.StringComparison]::OrdinalIgnoreCase)) {
                continue
            }
            $path = [string]$candidate.ExecutablePath
            if ($path -eq '') {
                throw 'Cannot verify a running VPN process.'
            }
            if (-not [string]::Equals($path, $expected, [System.StringComparison]::OrdinalIgnoreCase)) {
                continue
            }
            $reported = Get-VPNProcessOwnerSid $candidate
            if ($reported.ReturnValue -ne 0 -or -not [string]::Equals($reported.Sid, $Owner, [System.StringComparison]::OrdinalIgnoreCase)) {
                throw 'Running VPN owner differs from the installed owner.'
            }
            $process = $null
            try {
                $process = [System.Diagnostics.Process]::GetProcessById([int]$candidate.ProcessId)
            } catch [System.ArgumentException] {
                continue
            }
            try {
                # Reading the handle opens it and keeps it open until Dispose.
                $null = $process.Handle
                if ($process.HasExited) {
                    $process.Dispose()
                    continue
                }
                $module = [string]$process.MainModule.FileName
                $started = $process.StartTime.ToUniversalTime()
                $created = ([DateTime]$candidate.CreationDate).ToUniversalTime()
                if (-not [string]::Equals($module, $expected, [System.StringComparison]::OrdinalIgnoreCase) -or
                    [Math]::Abs(($started - $created).TotalMilliseconds) -gt 1) {
                    throw 'Running VPN identity changed during inspection.'
                }
            } catch {
                $process.Dispose()
                throw
            }
            $found.Add($process)
        }
    } catch {
        foreach ($process in $found) {
            $process.Dispose()
        }
        throw
    }
    return $found.ToArray()
}

# Asks every client to exit and waits for them, at most the exit wait. Clients
# still running afterwards are not an error here.
function Request-VPNDesktopExit($Processes) {
    $list = @($Processes | Where-Object { $null -ne $_ })
    if ($list.Count -eq 0) {
        return
    }
    $message = Register-VPNWindowMessage $VPNExitMessageName
    if ($message -eq 0) {
        throw 'Cannot register maintenance message.'
    }
    foreach ($process in $list) {
        if (-not (Test-VPNProcessExited $process)) {
            Send-VPNWindowMessage $process.Id $message
        }
    }
    $watch = [System.Diagnostics.Stopwatch]::StartNew()
    while (@($list | Where-Object { -not (Test-VPNProcessExited $_) }).Count -gt 0 -and $watch.ElapsedMilliseconds -lt $VPNDesktopExitWait) {
        Start-Sleep -Milliseconds 100
    }
}

# Ends every client still running and waits for each; called only after
# networking was restored, the service stopped and no recovery is pending.
function Complete-VPNDesktopExit($Processes) {
    foreach ($process in @($Processes | Where-Object { $null -ne $_ })) {
        if (-not (Test-VPNProcessExited $process)) {
            try {
                $process.Kill()
            } catch {
                if (-not (Test-VPNProcessExited $process)) {
                    throw
                }
            }
        }
        if (-not $process.WaitForExit($VPNDesktopKillWait)) {
            throw 'VPN is still running; existing binaries are retained.'
        }
    }
}
