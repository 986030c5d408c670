# The client-update step scripts (package/update-*.ps1) with the Windows
# seams of update-seams.ps1 replaced by in-memory fakes: each script runs in
# this process, unchanged, its standard output swapped for a string and its
# `exit` read from $LASTEXITCODE.

BeforeAll {
    $script:Package = Join-Path $PSScriptRoot '../../package'
    $script:Signer = [byte[]](1..200)
    $script:Other = [byte[]](2..201)
    $sha = [System.Security.Cryptography.SHA256]::Create()
    $script:Pin = -join ($sha.ComputeHash($script:Signer) | ForEach-Object { $_.ToString('x2') })
    $script:ProductCode = '{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}'

    # The fakes: what Windows would answer, set per test.
    function Get-VPNAuthenticode([string]$Path) {
        $global:UpdateFake.Calls += "authenticode $Path"
        [pscustomobject]@{ Status = $global:UpdateFake.Status; SignerCertificate = $global:UpdateFake.Certificate }
    }
    function Get-VPNMsiPackageProperty([string]$Path, [string]$Name) {
        $global:UpdateFake.Calls += "property $Name"
        $global:UpdateFake.PackageProperties[$Name]
    }
    function Get-VPNMsiProductState([string]$ProductCode) {
        $global:UpdateFake.Calls += "state $ProductCode"
        $global:UpdateFake.ProductState
    }
    function Get-VPNMsiProductVersion([string]$ProductCode) { $global:UpdateFake.ProductVersion }
    function Get-VPNLastBootTime { $global:UpdateFake.BootTime }

    function Invoke-UpdateScript([string]$Name, [hashtable]$Environment) {
        foreach ($variable in 'ZEL_UPDATE_PACKAGE', 'ZEL_UPDATE_PUBLISHER', 'ZEL_UPDATE_PRODUCT') {
            Remove-Item "Env:$variable" -ErrorAction SilentlyContinue
        }
        foreach ($entry in $Environment.GetEnumerator()) {
            Set-Item "Env:$($entry.Key)" $entry.Value
        }
        $savedOut = [Console]::Out
        $stdout = New-Object System.IO.StringWriter
        [Console]::SetOut($stdout)
        try {
            $leaked = & (Join-Path $script:Package $Name) | Out-String
        } finally {
            [Console]::SetOut($savedOut)
        }
        [pscustomobject]@{ Exit = $LASTEXITCODE; Out = $leaked + $stdout.ToString() }
    }
}

Describe 'client update scripts' {
BeforeEach {
    $global:UpdateFake = @{}
    $global:UpdateFake.Calls = @()
    $global:UpdateFake.Status = 'Valid'
    $global:UpdateFake.Certificate = $script:Signer
    $global:UpdateFake.PackageProperties = @{ ProductCode = $script:ProductCode }
    $global:UpdateFake.ProductState = 5
    $global:UpdateFake.ProductVersion = '1.1.0'
    $global:UpdateFake.BootTime = [datetime]::new(2027, 1, 15, 7, 0, 0, 250, [System.DateTimeKind]::Utc)
}

Describe 'update-verify.ps1' {
    BeforeAll {
        function Invoke-Verify {
            Invoke-UpdateScript 'update-verify.ps1' @{
                ZEL_UPDATE_PACKAGE   = 'C:\Users\u\AppData\Roaming\VERARO\updates\package-1\a.msi'
                ZEL_UPDATE_PUBLISHER = $global:UpdateFake.PinSent
                ZEL_UPDATE_PRODUCT   = $script:ProductCode
            }
        }
    }
    BeforeEach { $global:UpdateFake.PinSent = $script:Pin }

    It 'lets the pinned publisher''s valid package through' {
        $run = Invoke-Verify
        $run.Exit | Should -Be 0
        $run.Out | Should -BeNullOrEmpty
    }

    It 'refuses <Case> with exit <Exit>' -TestCases @(
        @{ Case = 'an unsigned package'; Exit = 20; Set = { $global:UpdateFake.Status = 'NotSigned'; $global:UpdateFake.Certificate = $null } }
        @{ Case = 'a changed package'; Exit = 20; Set = { $global:UpdateFake.Status = 'HashMismatch' } }
        @{ Case = 'an untrusted chain'; Exit = 20; Set = { $global:UpdateFake.Status = 'UnknownError' } }
        @{ Case = 'a valid status without a signer'; Exit = 20; Set = { $global:UpdateFake.Certificate = $null } }
        @{ Case = 'another publisher'; Exit = 21; Set = { $global:UpdateFake.Certificate = $script:Other } }
        @{ Case = 'another product'; Exit = 22; Set = { $global:UpdateFake.PackageProperties = @{ ProductCode = '{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F1}' } } }
        @{ Case = 'no product code'; Exit = 22; Set = { $global:UpdateFake.PackageProperties = @{} } }
        @{ Case = 'no pin'; Exit = 1; Set = { $global:UpdateFake.PinSent = '' } }
    ) {
        param($Case, $Exit, $Set)
        . $Set
        (Invoke-Verify).Exit | Should -Be $Exit
    }

    It 'checks the signer before it opens the package database' {
        $global:UpdateFake.Status = 'NotSigned'
        (Invoke-Verify).Exit | Should -Be 20
        $global:UpdateFake.Calls | Should -Not -Contain 'property ProductCode'
    }

    It 'compares the publisher digest without regard to case' {
        $global:UpdateFake.PinSent = $script:Pin.ToUpperInvariant()
        (Invoke-Verify).Exit | Should -Be 0
    }

    It 'fails with 1 when a seam throws' {
        function Get-VPNAuthenticode { throw 'no such file' }
        (Invoke-Verify).Exit | Should -Be 1
    }
}

Describe 'update-observe.ps1' {
    BeforeAll {
        function Invoke-Observe { Invoke-UpdateScript 'update-observe.ps1' @{ ZEL_UPDATE_PRODUCT = $script:ProductCode } }
    }

    It 'prints the installed version and the boot time in round-trip form' {
        $run = Invoke-Observe
        $run.Exit | Should -Be 0
        $run.Out | Should -BeExactly '{"version":"1.1.0","boot_id":"2027-01-15T07:00:00.2500000Z"}'
        $global:UpdateFake.Calls | Should -Contain "state $($script:ProductCode)"
    }

    It 'prints an empty version for a product that is not installed' {
        $global:UpdateFake.ProductState = -1
        (Invoke-Observe).Out | Should -BeExactly '{"version":"","boot_id":"2027-01-15T07:00:00.2500000Z"}'
    }

    It 'writes a local boot time in UTC' {
        $global:UpdateFake.BootTime = [datetimeoffset]::new(2027, 1, 15, 15, 0, 0, [timespan]::FromHours(8)).UtcDateTime.ToLocalTime()
        (Invoke-Observe).Out | Should -BeLike '*"boot_id":"2027-01-15T07:00:00.0000000Z"}'
    }

    It 'exits <Exit> when <Case>' -TestCases @(
        @{ Case = 'the product is advertised'; Exit = 23; Set = { $global:UpdateFake.ProductState = 1 } }
        @{ Case = 'the product is absent'; Exit = 23; Set = { $global:UpdateFake.ProductState = 2 } }
        @{ Case = 'there is no boot time'; Exit = 24; Set = { $global:UpdateFake.BootTime = $null } }
    ) {
        param($Case, $Exit, $Set)
        . $Set
        $run = Invoke-Observe
        $run.Exit | Should -Be $Exit
        $run.Out | Should -BeNullOrEmpty
    }
}

Describe 'update-confirm.ps1' {
    It 'prints the installed version' {
        $run = Invoke-UpdateScript 'update-confirm.ps1' @{ ZEL_UPDATE_PRODUCT = $script:ProductCode }
        $run.Exit | Should -Be 0
        $run.Out | Should -BeExactly '{"version":"1.1.0"}'
    }

    It 'exits 23 when the product is not installed' {
        $global:UpdateFake.ProductState = -1
        (Invoke-UpdateScript 'update-confirm.ps1' @{ ZEL_UPDATE_PRODUCT = $script:ProductCode }).Exit | Should -Be 23
    }
}

Describe 'the update scripts' {
    It '<Name> is Windows PowerShell text that -Command can carry' -TestCases @(
        @{ Name = 'update-seams.ps1' }, @{ Name = 'update-verify.ps1' },
        @{ Name = 'update-observe.ps1' }, @{ Name = 'update-confirm.ps1' }
    ) {
        param($Name)
        $bytes = [System.IO.File]::ReadAllBytes((Join-Path $script:Package $Name))
        $bytes[0..2] | Should -Be @(0xEF, 0xBB, 0xBF)
        $text = [System.Text.Encoding]::UTF8.GetString($bytes, 3, $bytes.Length - 3)
        # Double quotes would have to survive the command line's quoting.
        $text | Should -Not -Match '"'
        ($text -replace "`r`n", '') | Should -Not -Match "`n"
    }
}
}
