# network-operations.ps1 against the in-memory network of FakeNetwork.psm1.
# The script runs in this process, unchanged: its cmdlets resolve to the
# fake's functions, standard input, output and error are swapped for strings,
# and `exit` sets $LASTEXITCODE.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'FakeNetwork.psm1') -Force

    $script:ScriptPath = Join-Path $PSScriptRoot '../../package/network-operations.ps1'
    $script:WintunGuid = '{E4E15170-7DCA-49BA-B5E9-38EF5F206F98}'
    $script:EthernetGuid = '{5B1C3A8E-0D4F-4C2A-9E61-7A0B2C3D4E5F}'
    $script:WifiGuid = '{0C9D8E7F-6A5B-4C3D-8E2F-1A0B9C8D7E6F}'

    function Invoke-NetworkScript([string]$Request) {
        $savedIn = [Console]::In
        $savedOut = [Console]::Out
        $savedError = [Console]::Error
        $stdout = New-Object System.IO.StringWriter
        $stderr = New-Object System.IO.StringWriter
        [Console]::SetIn((New-Object System.IO.StringReader $Request))
        [Console]::SetOut($stdout)
        [Console]::SetError($stderr)
        try {
            # Anything the script leaks into its pipeline would reach
            # standard output under powershell.exe.
            $leaked = & $script:ScriptPath | Out-String
        } finally {
            [Console]::SetIn($savedIn)
            [Console]::SetOut($savedOut)
            [Console]::SetError($savedError)
        }
        [pscustomobject]@{ Exit = $LASTEXITCODE; Out = $leaked + $stdout.ToString(); Err = $stderr.ToString() }
    }

    function New-Plan {
        param(
            $Addresses = @('10.8.0.2', 'fd00:8::2'),
            $Routes = @('0.0.0.0/0', '::/0'),
            $DNS = @('10.8.0.1', 'fd00:8::1'),
            [string]$Peer = '198.51.100.7',
            [string]$Backend = 'wintun',
            [int]$Index = 7
        )
        [ordered]@{
            Interface = [ordered]@{ MTU = 1500; InterfaceIndex = $Index; InterfaceLUID = 1688849860263936; Backend = $Backend }
            Peer      = $Peer
            PeerPort  = 443
            Addresses = $Addresses
            Routes    = $Routes
            DNS       = $DNS
            MTU       = 1400
        }
    }

    function Invoke-Plan($Plan) {
        $request = [ordered]@{
            Operation = 'plan'
            Plan      = $Plan
            Mutation  = [ordered]@{ kind = ''; key = ''; before = $null; after = $null }
        }
        Invoke-NetworkScript (ConvertTo-Json -InputObject $request -Compress -Depth 10)
    }

    # The plan's changes; fails the test when planning fails.
    function Get-Changes($Plan) {
        $result = Invoke-Plan $Plan
        $result.Err | Should -BeExactly ''
        $result.Exit | Should -Be 0
        return , @(ConvertFrom-Json $result.Out)
    }

    function Invoke-Change([string]$Operation, $Mutation) {
        $request = [ordered]@{ Operation = $Operation; Plan = $null; Mutation = $Mutation }
        Invoke-NetworkScript (ConvertTo-Json -InputObject $request -Compress -Depth 10)
    }

    function Assert-Succeeds([string]$Operation, $Mutation) {
        $result = Invoke-Change $Operation $Mutation
        $result.Err | Should -BeExactly ''
        $result.Exit | Should -Be 0
    }

    function New-Mutation([string]$Kind, $Key, $Before, $After) {
        [ordered]@{ kind = $Kind; key = (ConvertTo-Json -InputObject $Key -Compress); before = $Before; after = $After }
    }

    function Get-InterfaceKey([string]$Family = 'IPv4') {
        [ordered]@{ Kind = 'interface'; Index = 7; Guid = $script:WintunGuid; Family = $Family }
    }

    function Get-InterfaceState([int]$Mtu = 1500, [string]$Dhcp = 'Enabled', [string]$AutomaticMetric = 'Enabled',
        [int]$Metric = 25, [string]$RouterDiscovery = 'Enabled') {
        [ordered]@{ MTU = $Mtu; Dhcp = $Dhcp; AutomaticMetric = $AutomaticMetric; Metric = $Metric; RouterDiscovery = $RouterDiscovery }
    }

    function Get-InterfaceChange {
        New-Mutation 'interface' (Get-InterfaceKey) (Get-InterfaceState) (Get-InterfaceState 1400 Disabled Disabled 5 Disabled)
    }

    # A laptop on a home network (Ethernet, index 3) with the service's hidden
    # Wintun adapter (index 7) and a Wi-Fi adapter that is not connected.
    function Initialize-Machine {
        Reset-FakeNetwork
        Add-FakeAdapter -Index 3 -Guid $script:EthernetGuid -Name 'Ethernet'
        Add-FakeInterface -Index 3 -Family IPv4
        Add-FakeInterface -Index 3 -Family IPv6
        Add-FakeAddress -Index 3 -Address '192.168.1.20' -PrefixLength 24
        Add-FakeAddress -Index 3 -Address '2001:db8:1::20' -PrefixLength 64
        Add-FakeRoute -Index 3 -Prefix '0.0.0.0/0' -NextHop '192.168.1.1' -Metric 0
        Add-FakeRoute -Index 3 -Prefix '192.168.1.0/24' -NextHop '0.0.0.0' -Metric 256
        Add-FakeRoute -Index 3 -Prefix '::/0' -NextHop 'fe80::1' -Metric 0
        Set-FakeNameServer $script:EthernetGuid IPv4 '192.168.1.1'
        Set-FakeNameServer $script:EthernetGuid IPv6 ''

        Add-FakeAdapter -Index 7 -Guid $script:WintunGuid -Name 'ZEL VPN Wintun' -ServiceName 'Wintun' -Hidden
        Add-FakeInterface -Index 7 -Family IPv4
        Add-FakeInterface -Index 7 -Family IPv6
        Set-FakeNameServer $script:WintunGuid IPv4 ''
        Set-FakeNameServer $script:WintunGuid IPv6 ''

        Add-FakeAdapter -Index 11 -Guid $script:WifiGuid -Name 'Wi-Fi'
        Add-FakeInterface -Index 11 -Family IPv4
    }

    function ConvertTo-Line($Change) {
        ConvertTo-Json -InputObject $Change -Compress -Depth 10
    }
}

Describe 'network-operations.ps1' {
    BeforeEach {
        Initialize-Machine
    }

    Context 'file' {
        It 'is UTF-8 with a byte-order mark and CRLF line ends' {
            $bytes = [System.IO.File]::ReadAllBytes($script:ScriptPath)
            $bytes[0..2] | Should -Be @(0xEF, 0xBB, 0xBF)
            $text = [System.Text.Encoding]::UTF8.GetString($bytes, 3, $bytes.Length - 3)
            $text | Should -Match "`r`n"
            ($text -replace "`r`n", '') | Should -Not -Match "[`r`n]"
        }

        It 'uses no syntax or parameter that Windows PowerShell 5.1 lacks' {
            $tokens = $null
            $errors = $null
            [System.Management.Automation.Language.Parser]::ParseFile($script:ScriptPath, [ref]$tokens, [ref]$errors) | Out-Null
            $errors | Should -BeNullOrEmpty
            $newer = @('QuestionQuestion', 'QuestionQuestionEquals', 'QuestionDot', 'QuestionLBracket', 'QuestionMark', 'AndAnd', 'OrOr')
            @($tokens | Where-Object { $newer -contains [string]$_.Kind } | ForEach-Object { "$($_.Kind) at line $($_.Extent.StartLineNumber)" }) |
                Should -BeNullOrEmpty
            $text = Get-Content -Raw $script:ScriptPath
            $text | Should -Not -Match '-AsHashtable|-NoEnumerate|-EscapeHandling|ConvertFrom-Json[^\r\n]*-Depth'
        }
    }

    Context 'plan' {
        It 'plans the peer route, then per family the interface, addresses, routes and DNS, and changes nothing' {
            $before = Get-FakeNetworkText
            $result = Invoke-Plan (New-Plan)
            $result.Err | Should -BeExactly ''
            $result.Exit | Should -Be 0
            $eth4 = '\"Index\":3,\"Guid\":\"{5B1C3A8E-0D4F-4C2A-9E61-7A0B2C3D4E5F}\",\"Family\":\"IPv4\"'
            $vpn4 = '\"Index\":7,\"Guid\":\"{E4E15170-7DCA-49BA-B5E9-38EF5F206F98}\",\"Family\":\"IPv4\"'
            $vpn6 = '\"Index\":7,\"Guid\":\"{E4E15170-7DCA-49BA-B5E9-38EF5F206F98}\",\"Family\":\"IPv6\"'
            $interfaceBefore = '{"MTU":1500,"Dhcp":"Enabled","AutomaticMetric":"Enabled","Metric":25,"RouterDiscovery":"Enabled"}'
            $interfaceAfter = '{"MTU":1400,"Dhcp":"Disabled","AutomaticMetric":"Disabled","Metric":5,"RouterDiscovery":"Disabled"}'
            $expected = @(
                '{"kind":"route","key":"{\"Kind\":\"route\",' + $eth4 + ',\"Prefix\":\"198.51.100.7/32\",\"NextHop\":\"192.168.1.1\"}","before":null,"after":{"Metric":1,"Protocol":"NetMgmt"}}'
                '{"kind":"interface","key":"{\"Kind\":\"interface\",' + $vpn4 + '}","before":' + $interfaceBefore + ',"after":' + $interfaceAfter + '}'
                '{"kind":"address","key":"{\"Kind\":\"address\",' + $vpn4 + ',\"Address\":\"10.8.0.2\"}","before":null,"after":{"Prefix":32,"SkipAsSource":false,"PrefixOrigin":"Manual"}}'
                '{"kind":"route","key":"{\"Kind\":\"route\",' + $vpn4 + ',\"Prefix\":\"0.0.0.0/0\",\"NextHop\":\"0.0.0.0\"}","before":null,"after":{"Metric":5,"Protocol":"NetMgmt"}}'
                '{"kind":"dns","key":"{\"Kind\":\"dns\",' + $vpn4 + '}","before":{"Servers":""},"after":{"Servers":"10.8.0.1"}}'
                '{"kind":"interface","key":"{\"Kind\":\"interface\",' + $vpn6 + '}","before":' + $interfaceBefore + ',"after":' + $interfaceAfter + '}'
                '{"kind":"address","key":"{\"Kind\":\"address\",' + $vpn6 + ',\"Address\":\"fd00:8::2\"}","before":null,"after":{"Prefix":128,"SkipAsSource":false,"PrefixOrigin":"Manual"}}'
                '{"kind":"route","key":"{\"Kind\":\"route\",' + $vpn6 + ',\"Prefix\":\"::/0\",\"NextHop\":\"::\"}","before":null,"after":{"Metric":5,"Protocol":"NetMgmt"}}'
                '{"kind":"dns","key":"{\"Kind\":\"dns\",' + $vpn6 + '}","before":{"Servers":""},"after":{"Servers":"fd00:8::1"}}'
            )
            $result.Out | Should -BeExactly ('[' + ($expected -join ',') + ']')
            Get-FakeNetworkText | Should -BeExactly $before
            Get-FakeNetworkLog | Should -BeNullOrEmpty
        }

        It 'plans nothing for a family without an address, whatever its routes and DNS servers' {
            $changes = Get-Changes (New-Plan -Addresses @('10.8.0.2') -Routes @('10.0.0.0/8', '2001:db8::/32') -DNS @('fd00:8::1'))
            @($changes | ForEach-Object { "$($_.kind) $((ConvertFrom-Json $_.key).Family)" }) |
                Should -Be @('route IPv4', 'interface IPv4', 'address IPv4', 'route IPv4')
        }

        It 'answers an empty list for a plan without addresses and a loopback gateway' {
            $result = Invoke-Plan (New-Plan -Addresses $null -Routes $null -DNS $null -Peer '127.0.0.1')
            $result.Exit | Should -Be 0
            $result.Out | Should -BeExactly '[]'
        }

        It 'reads the DNS servers <Name>' -ForEach @(
            @{ Name = 'split at commas, semicolons and white space'; Value = "10.8.0.1; 10.8.0.9 ,`t10.8.0.10"; Family = 'IPv4'; Servers = '10.8.0.1,10.8.0.9,10.8.0.10' }
            @{ Name = 'in standard form'; Value = 'FD00:8:0:0::1 2001:DB8::53'; Family = 'IPv6'; Servers = 'fd00:8::1,2001:db8::53' }
            @{ Name = 'as none without the value'; Value = $null; Family = 'IPv4'; Servers = '' }
            @{ Name = 'as none without the key'; NoKey = $true; Family = 'IPv6'; Servers = '' }
        ) {
            if ($NoKey) {
                Set-FakeNameServer $script:WintunGuid $Family $null -NoKey
            } else {
                Set-FakeNameServer $script:WintunGuid $Family $Value
            }
            $changes = Get-Changes (New-Plan)
            $dns = @($changes | Where-Object { $_.kind -eq 'dns' -and (ConvertFrom-Json $_.key).Family -eq $Family })
            $dns[0].before.Servers | Should -BeExactly $Servers
        }

        It 'finds the adapter for the backend <Backend> with driver <Service>' -ForEach @(
            @{ Backend = ''; Service = 'VerAroNet' }
            @{ Backend = 'self'; Service = 'VerAroNet' }
            @{ Backend = 'wintun'; Service = 'Wintun' }
        ) {
            Reset-FakeNetwork
            Add-FakeAdapter -Index 3 -Guid $script:EthernetGuid
            Add-FakeRoute -Index 3 -Prefix '0.0.0.0/0' -NextHop '192.168.1.1'
            Add-FakeRoute -Index 3 -Prefix '192.168.1.0/24' -NextHop '0.0.0.0'
            Add-FakeAdapter -Index 7 -Guid $script:WintunGuid -ServiceName $Service -Hidden
            Add-FakeInterface -Index 7 -Family IPv4
            $changes = Get-Changes (New-Plan -Backend $Backend -Addresses @('10.8.0.2') -Routes $null -DNS $null)
            $changes.Count | Should -Be 3
        }
    }

    Context 'the route to the gateway' {
        It 'keeps an existing host route with the same next hop and never removes it' {
            Add-FakeRoute -Index 3 -Prefix '198.51.100.7/32' -NextHop '192.168.1.1' -Metric 10 -Protocol 'NetMgmt'
            $before = Get-FakeNetworkText
            $changes = Get-Changes (New-Plan)
            $changes[0].kind | Should -Be 'interface'
            foreach ($change in $changes) {
                Assert-Succeeds 'apply' $change
            }
            [array]::Reverse($changes)
            foreach ($change in $changes) {
                Assert-Succeeds 'undo' $change
            }
            Get-FakeNetworkText | Should -BeExactly $before
        }

        It 'plans a /128 route for an IPv6 gateway through the physical next hop' {
            $changes = Get-Changes (New-Plan -Peer '2001:db8:ffff::7')
            $key = ConvertFrom-Json $changes[0].key
            "$($key.Index) $($key.Family) $($key.Prefix) $($key.NextHop)" | Should -Be '3 IPv6 2001:db8:ffff::7/128 fe80::1'
        }

        It 'plans no route for the loopback gateway <Peer> and needs no route to it' -ForEach @(
            @{ Peer = '127.0.0.1' }
            @{ Peer = '::1' }
        ) {
            Reset-FakeNetwork
            Add-FakeAdapter -Index 7 -Guid $script:WintunGuid -ServiceName 'Wintun'
            Add-FakeInterface -Index 7 -Family IPv4
            $changes = Get-Changes (New-Plan -Peer $Peer -Addresses @('10.8.0.2') -Routes $null -DNS $null)
            @($changes.kind) | Should -Be @('interface', 'address')
        }

        It 'refuses the plan: <Name>' -ForEach @(
            @{ Name = 'no route to the gateway'; Setup = { Reset-FakeNetwork; Add-FakeAdapter -Index 7 -Guid $script:WintunGuid -ServiceName 'Wintun'; Add-FakeInterface -Index 7 -Family IPv4 }; Message = 'No physical peer route' }
            @{ Name = 'the best route goes through the VPN adapter'; Setup = { Add-FakeRoute -Index 7 -Prefix '198.51.100.0/24' -NextHop '0.0.0.0' }; Message = 'No physical peer route' }
            @{ Name = 'two equal routes'; Setup = { Add-FakeRoute -Index 11 -Prefix '10.0.0.0/24' -NextHop '0.0.0.0'; Add-FakeRoute -Index 11 -Prefix '0.0.0.0/0' -NextHop '10.0.0.1' }; Message = 'No physical peer route' }
            @{ Name = 'a stale host route through another next hop'; Setup = { Add-FakeRoute -Index 3 -Prefix '198.51.100.7/32' -NextHop '10.99.0.1' }; Message = 'Conflicting peer route' }
            @{ Name = 'two host routes'; Setup = { Add-FakeRoute -Index 3 -Prefix '198.51.100.7/32' -NextHop '192.168.1.1' -Metric 10; Add-FakeRoute -Index 3 -Prefix '198.51.100.7/32' -NextHop '192.168.1.254' -Metric 20 }; Message = 'Conflicting peer route' }
        ) {
            & $Setup
            $result = Invoke-Plan (New-Plan)
            $result.Err | Should -BeExactly $Message
            $result.Exit | Should -Not -Be 0
            $result.Out | Should -BeExactly ''
        }
    }

    Context 'refused plans' {
        It '<Name>: <Message>' -ForEach @(
            @{ Name = 'Wintun backend on an adapter with another GUID'; Setup = { Reset-FakeNetwork; Add-FakeAdapter -Index 7 -Guid $script:WifiGuid -ServiceName 'Wintun' }; Message = 'Unexpected Wintun adapter identity' }
            @{ Name = 'the Wintun GUID on another index'; Setup = { Reset-FakeNetwork; Add-FakeAdapter -Index 7 -Guid $script:WifiGuid -ServiceName 'Wintun'; Add-FakeAdapter -Index 9 -Guid $script:WintunGuid -ServiceName 'Wintun' }; Message = 'Unexpected Wintun adapter identity' }
            @{ Name = 'an unknown backend'; Backend = 'tap'; Message = 'Unknown driver backend' }
            @{ Name = 'the self backend on the Wintun driver'; Backend = 'self'; Message = 'Unexpected VPN adapter driver' }
            @{ Name = 'no adapter at the index'; Backend = 'self'; Index = 8; Message = 'Unexpected VPN adapter driver' }
            @{ Name = 'no network adapter object'; Setup = { Reset-FakeNetwork; Add-FakeAdapter -Index 7 -Guid $script:WintunGuid -ServiceName 'Wintun' -CimObjects 0 }; Message = 'Unexpected VPN adapter driver' }
            @{ Name = 'two network adapter objects'; Setup = { Reset-FakeNetwork; Add-FakeAdapter -Index 7 -Guid $script:WintunGuid -ServiceName 'Wintun' -CimObjects 2 }; Message = 'Unexpected VPN adapter driver' }
            @{ Name = 'our address already on the adapter'; Setup = { Add-FakeAddress -Index 7 -Address '10.8.0.2' -PrefixLength 32 }; Message = 'Network object already owned' }
            @{ Name = 'our route already on the adapter'; Setup = { Add-FakeRoute -Index 7 -Prefix '::/0' -NextHop '::' -Metric 5 }; Message = 'Network object already owned' }
        ) {
            if ($null -ne $Setup) {
                & $Setup
            }
            $planBackend = 'wintun'
            if ($null -ne $Backend) {
                $planBackend = $Backend
            }
            $planIndex = 7
            if ($null -ne $Index) {
                $planIndex = $Index
            }
            $before = Get-FakeNetworkText
            $result = Invoke-Plan (New-Plan -Backend $planBackend -Index $planIndex)
            $result.Err | Should -BeExactly $Message
            $result.Exit | Should -Not -Be 0
            $result.Out | Should -BeExactly ''
            Get-FakeNetworkText | Should -BeExactly $before
        }
    }

    Context 'apply and undo' {
        It 'connects in order, repeats harmlessly, and disconnects to the exact earlier machine' {
            $before = Get-FakeNetworkText
            $changes = Get-Changes (New-Plan)
            foreach ($change in $changes) {
                Assert-Succeeds 'apply' $change
            }
            (Get-FakeNetworkLog) -join "`n" | Should -BeExactly (@(
                'New-NetRoute 3 IPv4 198.51.100.7/32 via 192.168.1.1 metric=1 NetMgmt'
                'Set-NetIPInterface 7 IPv4 NlMtuBytes=1400'
                'Set-NetIPInterface 7 IPv4 InterfaceMetric=5'
                'Set-NetIPInterface 7 IPv4 AutomaticMetric=Disabled'
                'Set-NetIPInterface 7 IPv4 RouterDiscovery=Disabled'
                'Set-NetIPInterface 7 IPv4 Dhcp=Disabled'
                'New-NetIPAddress 7 IPv4 10.8.0.2/32 skip=False'
                'New-NetRoute 7 IPv4 0.0.0.0/0 via 0.0.0.0 metric=5 NetMgmt'
                'Set-DnsClientServerAddress 7 10.8.0.1'
                'Set-NetIPInterface 7 IPv6 NlMtuBytes=1400'
                'Set-NetIPInterface 7 IPv6 InterfaceMetric=5'
                'Set-NetIPInterface 7 IPv6 AutomaticMetric=Disabled'
                'Set-NetIPInterface 7 IPv6 RouterDiscovery=Disabled'
                'Set-NetIPInterface 7 IPv6 Dhcp=Disabled'
                'New-NetIPAddress 7 IPv6 fd00:8::2/128 skip=False'
                'New-NetRoute 7 IPv6 ::/0 via :: metric=5 NetMgmt'
                'Set-DnsClientServerAddress 7 fd00:8::1'
            ) -join "`n")
            $connected = Get-FakeNetworkText
            $connected | Should -Match 'interface 7 IPv4 mtu=1400 dhcp=Disabled automatic=Disabled metric=5 routerdiscovery=Disabled'
            $connected | Should -Match 'registry hklm:\\system\\currentcontrolset\\services\\tcpip6\\parameters\\interfaces\\\{e4e15170-7dca-49ba-b5e9-38ef5f206f98\} NameServer=fd00:8::1'

            Clear-FakeNetworkLog
            foreach ($change in $changes) {
                Assert-Succeeds 'apply' $change
            }
            Get-FakeNetworkLog | Should -BeNullOrEmpty

            [array]::Reverse($changes)
            foreach ($change in $changes) {
                Assert-Succeeds 'undo' $change
            }
            Get-FakeNetworkText | Should -BeExactly $before
            Get-FakeNetworkLog | Should -Contain 'Remove-NetRoute 3 IPv4 198.51.100.7/32 via 192.168.1.1'

            Clear-FakeNetworkLog
            foreach ($change in $changes) {
                Assert-Succeeds 'undo' $change
            }
            Get-FakeNetworkLog | Should -BeNullOrEmpty
        }

        It 'undoes an address that is already gone without a change' {
            $change = New-Mutation 'address' ([ordered]@{ Kind = 'address'; Index = 7; Guid = $script:WintunGuid; Family = 'IPv4'; Address = '10.8.0.2' }) $null ([ordered]@{ Prefix = 32; SkipAsSource = $false; PrefixOrigin = 'Manual' })
            Assert-Succeeds 'undo' $change
            Get-FakeNetworkLog | Should -BeNullOrEmpty
        }

        It 'with the adapter unplugged during the session: <Name>' -ForEach @(
            @{ Name = 'undo of the gateway route on the Ethernet adapter'; Operation = 'undo'; Unplugged = 3; Pick = { $changes[0] }; Message = '' }
            @{ Name = 'undo of the gateway route, another adapter plugged in'; Operation = 'undo'; Unplugged = 3; Then = { Add-FakeAdapter -Index 14 -Guid '{11111111-2222-3333-4444-555555555555}' -Name 'Ethernet 2' }; Pick = { $changes[0] }; Message = '' }
            @{ Name = 'undo of an address on the Wintun adapter'; Operation = 'undo'; Unplugged = 7; Pick = { $changes | Where-Object { $_.kind -ceq 'address' } | Select-Object -First 1 }; Message = '' }
            @{ Name = 'undo of a route on the Wintun adapter'; Operation = 'undo'; Unplugged = 7; Pick = { $changes | Where-Object { $_.kind -ceq 'route' } | Select-Object -Last 1 }; Message = '' }
            @{ Name = 'apply of the gateway route'; Operation = 'apply'; Unplugged = 3; Pick = { $changes[0] }; Message = 'Adapter identity changed' }
            @{ Name = 'undo of the interface change'; Operation = 'undo'; Unplugged = 7; Pick = { $changes[1] }; Message = 'Adapter identity changed' }
            @{ Name = 'undo of the gateway route, two adapters with its GUID'; Operation = 'undo'; Unplugged = 0; Then = { Add-FakeAdapter -Index 14 -Guid $script:EthernetGuid }; Pick = { $changes[0] }; Message = 'Adapter identity changed' }
        ) {
            $changes = Get-Changes (New-Plan)
            if ($Operation -ceq 'undo') {
                foreach ($change in $changes) {
                    Assert-Succeeds 'apply' $change
                }
            }
            if ($Unplugged -ne 0) {
                Remove-FakeAdapter $Unplugged
            }
            if ($null -ne $Then) {
                & $Then
            }
            $before = Get-FakeNetworkText
            Clear-FakeNetworkLog
            $result = Invoke-Change $Operation (& $Pick)
            $result.Err | Should -BeExactly $Message
            if ($Message -eq '') {
                $result.Exit | Should -Be 0
            } else {
                $result.Exit | Should -Not -Be 0
            }
            Get-FakeNetworkLog | Should -BeNullOrEmpty
            Get-FakeNetworkText | Should -BeExactly $before
        }

        It 'finds the adapter by GUID after Windows renumbered it' {
            Reset-FakeNetwork
            Add-FakeAdapter -Index 12 -Guid $script:WintunGuid -ServiceName 'Wintun' -Hidden
            Add-FakeInterface -Index 12 -Family IPv4
            Assert-Succeeds 'apply' (Get-InterfaceChange)
            Get-FakeNetworkText | Should -Match 'interface 12 IPv4 mtu=1400 dhcp=Disabled automatic=Disabled metric=5 routerdiscovery=Disabled'
        }

        It 'undoes a half-applied interface change to its earlier state' {
            $interface = Get-FakeInterface 7 'IPv4'
            $interface[0].NlMtu = 1400
            $interface[0].InterfaceMetric = 5
            Assert-Succeeds 'undo' (Get-InterfaceChange)
            Get-FakeNetworkText | Should -Match 'interface 7 IPv4 mtu=1500 dhcp=Enabled automatic=Enabled metric=25 routerdiscovery=Enabled'
        }

        It 'refuses to finish a half-applied interface change by apply' {
            $interface = Get-FakeInterface 7 'IPv4'
            $interface[0].NlMtu = 1400
            $result = Invoke-Change 'apply' (Get-InterfaceChange)
            $result.Err | Should -BeExactly 'Object changed by another owner; refusing overwrite'
        }

        It 'resets one family''s DNS servers and keeps the other family''s' {
            Set-FakeNameServer $script:WintunGuid IPv6 'fd00:53::1'
            $change = New-Mutation 'dns' ([ordered]@{ Kind = 'dns'; Index = 7; Guid = $script:WintunGuid; Family = 'IPv4' }) ([ordered]@{ Servers = '' }) ([ordered]@{ Servers = '10.8.0.1' })
            $before = Get-FakeNetworkText
            Assert-Succeeds 'apply' $change
            Assert-Succeeds 'undo' $change
            Get-FakeNetworkText | Should -BeExactly $before
        }

        It '<Name>: <Message>' -ForEach @(
            @{ Name = 'an unknown operation'; Operation = 'remove'; Mutation = { Get-InterfaceChange }; Message = 'Unknown operation' }
            @{ Name = 'an operation in other letter case'; Operation = 'Apply'; Mutation = { Get-InterfaceChange }; Message = 'Unknown operation' }
            @{ Name = 'a kind other than the key''s'; Mutation = { New-Mutation 'address' (Get-InterfaceKey) $null $null }; Message = 'Kind mismatch' }
            @{ Name = 'an unknown kind'; Mutation = { New-Mutation 'firewall' ([ordered]@{ Kind = 'firewall'; Index = 7; Guid = $script:WintunGuid; Family = 'IPv4' }) $null $null }; Message = 'Unknown object kind' }
            @{ Name = 'a key without GUID'; Mutation = { New-Mutation 'interface' ([ordered]@{ Kind = 'interface'; Index = 7; Family = 'IPv4' }) $null $null }; Message = 'Invalid adapter identity' }
            @{ Name = 'a malformed GUID'; Mutation = { New-Mutation 'interface' ([ordered]@{ Kind = 'interface'; Index = 7; Guid = '{E4E15170-7DCA-49BA}'; Family = 'IPv4' }) $null $null }; Message = 'Invalid adapter identity' }
            @{ Name = 'the empty GUID'; Mutation = { New-Mutation 'interface' ([ordered]@{ Kind = 'interface'; Index = 7; Guid = '{00000000-0000-0000-0000-000000000000}'; Family = 'IPv4' }) $null $null }; Message = 'Invalid adapter identity' }
            @{ Name = 'no adapter with the GUID'; Setup = { Reset-FakeNetwork }; Mutation = { Get-InterfaceChange }; Message = 'Adapter identity changed' }
            @{ Name = 'two adapters with the GUID'; Setup = { Add-FakeAdapter -Index 9 -Guid $script:WintunGuid }; Mutation = { Get-InterfaceChange }; Message = 'Adapter identity changed' }
            @{ Name = 'two matching addresses'; Setup = { Add-FakeAddress -Index 7 -Address '10.8.0.2'; Add-FakeAddress -Index 7 -Address '10.8.0.2' }; Mutation = { New-Mutation 'address' ([ordered]@{ Kind = 'address'; Index = 7; Guid = $script:WintunGuid; Family = 'IPv4'; Address = '10.8.0.2' }) $null ([ordered]@{ Prefix = 32; SkipAsSource = $false; PrefixOrigin = 'Manual' }) }; Message = 'Ambiguous address' }
            @{ Name = 'two matching routes'; Setup = { Add-FakeRoute -Index 7 -Prefix '0.0.0.0/0' -NextHop '0.0.0.0'; Add-FakeRoute -Index 7 -Prefix '0.0.0.0/0' -NextHop '0.0.0.0' }; Mutation = { New-Mutation 'route' ([ordered]@{ Kind = 'route'; Index = 7; Guid = $script:WintunGuid; Family = 'IPv4'; Prefix = '0.0.0.0/0'; NextHop = '0.0.0.0' }) $null ([ordered]@{ Metric = 5; Protocol = 'NetMgmt' }) }; Message = 'Ambiguous route' }
            @{ Name = 'someone set the metric to 20'; Setup = { (Get-FakeInterface 7 'IPv4')[0].InterfaceMetric = 20 }; Mutation = { Get-InterfaceChange }; Message = 'Object changed by another owner; refusing overwrite' }
            @{ Name = 'an undo past a field that is neither state'; Operation = 'undo'; Setup = { $i = (Get-FakeInterface 7 'IPv4')[0]; $i.NlMtu = 1400; $i.InterfaceMetric = 20 }; Mutation = { Get-InterfaceChange }; Message = 'Object changed by another owner; refusing overwrite' }
            @{ Name = 'an address that someone else removed and re-added'; Operation = 'undo'; Setup = { Add-FakeAddress -Index 7 -Address '10.8.0.2' -PrefixLength 24 -PrefixOrigin 'Manual' }; Mutation = { New-Mutation 'address' ([ordered]@{ Kind = 'address'; Index = 7; Guid = $script:WintunGuid; Family = 'IPv4'; Address = '10.8.0.2' }) $null ([ordered]@{ Prefix = 32; SkipAsSource = $false; PrefixOrigin = 'Manual' }) }; Message = 'Object changed by another owner; refusing overwrite' }
            @{ Name = 'a setting that does not take'; Setup = { Set-FakeIgnored 'Set-NetIPInterface:RouterDiscovery' }; Mutation = { Get-InterfaceChange }; Message = 'Network readback mismatch' }
            @{ Name = 'a route that does not appear'; Setup = { Set-FakeIgnored 'New-NetRoute' }; Mutation = { New-Mutation 'route' ([ordered]@{ Kind = 'route'; Index = 7; Guid = $script:WintunGuid; Family = 'IPv4'; Prefix = '0.0.0.0/0'; NextHop = '0.0.0.0' }) $null ([ordered]@{ Metric = 5; Protocol = 'NetMgmt' }) }; Message = 'Network readback mismatch' }
        ) {
            if ($null -ne $Setup) {
                & $Setup
            }
            $request = 'apply'
            if ($null -ne $Operation) {
                $request = $Operation
            }
            $result = Invoke-Change $request (& $Mutation)
            $result.Err | Should -BeExactly $Message
            $result.Exit | Should -Not -Be 0
            $result.Out | Should -BeExactly ''
        }
    }
}
