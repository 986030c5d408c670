#Requires -Version 5.1
# Network operations of the VERARO service: plans the single, reversible
# changes of network objects that put an address plan into effect, and applies
# or undoes one such change. The service writes this file into its state
# directory at every start and runs it once per operation: a JSON request on
# standard input, for "plan" a JSON array of changes on standard output, exit
# code 0 on success; on failure a non-zero exit code and the error text on
# standard error.
#
# The script trusts nothing it did before: every change carries the object's
# state before and after it, the live state is compared with those first, and
# every change is read back. Adapters are named by GUID in the object keys,
# because Windows may renumber interfaces across a reboot.

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
# Progress records would reach standard error as CLIXML when it is redirected.
$ProgressPreference = 'SilentlyContinue'

# The GUID the service gives its Wintun adapter.
$WintunAdapterGuid = [guid]'e4e15170-7dca-49ba-b5e9-38ef5f206f98'
$ObjectKinds = @('interface', 'address', 'route', 'dns')

# Lists objects through a network cmdlet. A query that finds nothing is an
# empty list (the cmdlets report it as an ObjectNotFound error); any other
# error stops the run.
function Get-VPNObjectList([string]$Command, [hashtable]$Arguments) {
    $problems = @()
    $items = @(& $Command @Arguments -ErrorAction SilentlyContinue -ErrorVariable problems)
    foreach ($problem in @($problems)) {
        if ($problem.CategoryInfo.Category -ne 'ObjectNotFound') {
            throw $problem
        }
    }
    $items
}

function Get-VPNAdapterList {
    Get-VPNObjectList 'Get-NetAdapter' @{ IncludeHidden = $true }
}

function ConvertTo-VPNGuid($Text) {
    $guid = [guid]::Empty
    if ($Text -is [string] -and [guid]::TryParse($Text, [ref]$guid)) {
        return $guid
    }
    return [guid]::Empty
}

function Test-VPNSameAddress([string]$Left, [string]$Right) {
    $a = $null
    $b = $null
    if (-not [ipaddress]::TryParse($Left, [ref]$a) -or -not [ipaddress]::TryParse($Right, [ref]$b)) {
        return $false
    }
    return $a.Equals($b)
}

function Test-VPNSamePrefix([string]$Left, [string]$Right) {
    $l = $Left.Split('/')
    $r = $Right.Split('/')
    if ($l.Count -ne 2 -or $r.Count -ne 2) {
        return $false
    }
    return ($l[1] -eq $r[1]) -and (Test-VPNSameAddress $l[0] $r[0])
}

function Get-VPNAddressFamily([string]$Address) {
    if (([ipaddress]::Parse($Address)).AddressFamily -eq [System.Net.Sockets.AddressFamily]::InterNetworkV6) {
        return 'IPv6'
    }
    return 'IPv4'
}

function ConvertTo-VPNJson($Value) {
    return ConvertTo-Json -InputObject $Value -Compress -Depth 8
}

# The adapters with the GUID a key names (hidden adapters included).
function Get-VPNKeyAdapters($Key) {
    $guid = [guid]::Empty
    if ($null -ne $Key.PSObject.Properties['Guid']) {
        $guid = ConvertTo-VPNGuid $Key.Guid
    }
    if ($guid -eq [guid]::Empty) {
        throw 'Invalid adapter identity'
    }
    @(Get-VPNAdapterList | Where-Object { (ConvertTo-VPNGuid ([string]$_.InterfaceGuid)) -eq $guid })
}

# The adapter a key names, found again by its GUID.
function Resolve-VPNAdapter($Key) {
    $found = @(Get-VPNKeyAdapters $Key)
    if ($found.Count -ne 1 -or [long]$found[0].InterfaceIndex -le 0) {
        throw 'Adapter identity changed'
    }
    return $found[0]
}

# True when no adapter at all has the key's GUID any more (unplugged, undocked,
# enumerated again under another GUID). Several adapters with it are not gone.
function Test-VPNAdapterGone($Key) {
    return @(Get-VPNKeyAdapters $Key).Count -eq 0
}

function Get-VPNKeyFamily($Key) {
    $family = [string]$Key.Family
    if ($family -cne 'IPv4' -and $family -cne 'IPv6') {
        throw 'Unknown address family'
    }
    return $family
}

function Assert-VPNObjectKind($Key) {
    if ($ObjectKinds -cnotcontains [string]$Key.Kind) {
        throw 'Unknown object kind'
    }
}

function Get-VPNInterfaceState($Index, [string]$Family) {
    $interface = Get-NetIPInterface -InterfaceIndex $Index -AddressFamily $Family -PolicyStore ActiveStore
    return [ordered]@{
        MTU             = [long]$interface.NlMtu
        Dhcp            = [string]$interface.Dhcp
        AutomaticMetric = [string]$interface.AutomaticMetric
        Metric          = [long]$interface.InterfaceMetric
        RouterDiscovery = [string]$interface.RouterDiscovery
    }
}

function Get-VPNDnsServers($Adapter, [string]$Family) {
    $service = 'Tcpip'
    if ($Family -ceq 'IPv6') {
        $service = 'Tcpip6'
    }
    $path = "HKLM:\SYSTEM\CurrentControlSet\Services\$service\Parameters\Interfaces\$([string]$Adapter.InterfaceGuid)"
    # A missing key or value means no servers are set.
    $item = Get-ItemProperty -Path $path -Name NameServer -ErrorAction SilentlyContinue
    $servers = @()
    if ($null -ne $item -and $null -ne $item.PSObject.Properties['NameServer']) {
        foreach ($entry in ([string]$item.NameServer -split '[,;\s]+')) {
            if ($entry -ne '') {
                $servers += ([ipaddress]::Parse($entry)).ToString()
            }
        }
    }
    return ($servers -join ',')
}

# The live state of the object a key names: an ordered dictionary, or $null
# when the object does not exist.
function Get-VPNState($Key) {
    Assert-VPNObjectKind $Key
    $family = Get-VPNKeyFamily $Key
    $adapter = Resolve-VPNAdapter $Key
    $index = [long]$adapter.InterfaceIndex
    switch -CaseSensitive ([string]$Key.Kind) {
        'interface' {
            return Get-VPNInterfaceState $index $family
        }
        'dns' {
            return [ordered]@{ Servers = (Get-VPNDnsServers $adapter $family) }
        }
        'address' {
            $found = @(Get-VPNObjectList 'Get-NetIPAddress' @{ AddressFamily = $family; PolicyStore = 'ActiveStore' } |
                    Where-Object { [long]$_.InterfaceIndex -eq $index -and (Test-VPNSameAddress ([string]$_.IPAddress) ([string]$Key.Address)) })
            if ($found.Count -eq 0) {
                return $null
            }
            if ($found.Count -gt 1) {
                throw 'Ambiguous address'
            }
            return [ordered]@{
                Prefix       = [long]$found[0].PrefixLength
                SkipAsSource = [bool]$found[0].SkipAsSource
                PrefixOrigin = [string]$found[0].PrefixOrigin
            }
        }
        'route' {
            $found = @(Get-VPNObjectList 'Get-NetRoute' @{ AddressFamily = $family; PolicyStore = 'ActiveStore' } |
                    Where-Object { [long]$_.InterfaceIndex -eq $index -and
                        (Test-VPNSamePrefix ([string]$_.DestinationPrefix) ([string]$Key.Prefix)) -and
                        (Test-VPNSameAddress ([string]$_.NextHop) ([string]$Key.NextHop)) })
            if ($found.Count -eq 0) {
                return $null
            }
            if ($found.Count -gt 1) {
                throw 'Ambiguous route'
            }
            return [ordered]@{
                Metric   = [long]$found[0].RouteMetric
                Protocol = [string]$found[0].Protocol
            }
        }
    }
}

# Resets one family's DNS servers. The reset covers both families, so the
# other family's servers are put back when it took them.
function Reset-VPNDnsServers($Key, [string]$Family) {
    $other = 'IPv6'
    if ($Family -ceq 'IPv6') {
        $other = 'IPv4'
    }
    $otherServers = Get-VPNDnsServers (Resolve-VPNAdapter $Key) $other
    Set-DnsClientServerAddress -InterfaceIndex ([long](Resolve-VPNAdapter $Key).InterfaceIndex) -ResetServerAddresses
    if ($otherServers -ne '' -and (Get-VPNDnsServers (Resolve-VPNAdapter $Key) $other) -cne $otherServers) {
        Set-DnsClientServerAddress -InterfaceIndex ([long](Resolve-VPNAdapter $Key).InterfaceIndex) -ServerAddresses ($otherServers -split ',')
    }
}

# Changes the object a key names to `Target` in the active store.
function Set-VPNState($Key, $Target) {
    Assert-VPNObjectKind $Key
    $family = Get-VPNKeyFamily $Key
    switch -CaseSensitive ([string]$Key.Kind) {
        'interface' {
            # One setting at a time, the adapter found again for each: Windows
            # refuses some combinations after applying them partly, so the
            # metric goes before the automatic-metric mode and DHCP comes last.
            $settings = @(
                @{ NlMtuBytes = [uint32]$Target.MTU },
                @{ InterfaceMetric = [uint32]$Target.Metric },
                @{ AutomaticMetric = [string]$Target.AutomaticMetric },
                @{ RouterDiscovery = [string]$Target.RouterDiscovery },
                @{ Dhcp = [string]$Target.Dhcp }
            )
            foreach ($setting in $settings) {
                $index = [long](Resolve-VPNAdapter $Key).InterfaceIndex
                Set-NetIPInterface -InterfaceIndex $index -AddressFamily $family -PolicyStore ActiveStore @setting
            }
        }
        'dns' {
            $servers = [string]$Target.Servers
            if ($servers.Trim() -eq '') {
                Reset-VPNDnsServers $Key $family
            } else {
                $index = [long](Resolve-VPNAdapter $Key).InterfaceIndex
                Set-DnsClientServerAddress -InterfaceIndex $index -ServerAddresses ($servers -split ',')
            }
        }
        'address' {
            $index = [long](Resolve-VPNAdapter $Key).InterfaceIndex
            if ($null -eq $Target) {
                Remove-NetIPAddress -InterfaceIndex $index -AddressFamily $family -IPAddress ([string]$Key.Address) -PolicyStore ActiveStore -Confirm:$false
            } else {
                New-NetIPAddress -InterfaceIndex $index -AddressFamily $family -IPAddress ([string]$Key.Address) -PrefixLength ([byte]$Target.Prefix) -SkipAsSource ([bool]$Target.SkipAsSource) -PolicyStore ActiveStore | Out-Null
            }
        }
        'route' {
            $index = [long](Resolve-VPNAdapter $Key).InterfaceIndex
            if ($null -eq $Target) {
                Remove-NetRoute -InterfaceIndex $index -AddressFamily $family -DestinationPrefix ([string]$Key.Prefix) -NextHop ([string]$Key.NextHop) -PolicyStore ActiveStore -Confirm:$false
            } else {
                New-NetRoute -InterfaceIndex $index -AddressFamily $family -DestinationPrefix ([string]$Key.Prefix) -NextHop ([string]$Key.NextHop) -RouteMetric ([uint16]$Target.Metric) -Protocol NetMgmt -PolicyStore ActiveStore | Out-Null
            }
        }
    }
}

# One planned change of an object of `Adapter`: its key, its current state and
# the target. Addresses and routes are only ever created by the transaction,
# so one that exists already is refused.
function New-VPNChange([string]$Kind, $Adapter, [string]$Family, $ObjectKeys, $Target) {
    $key = [ordered]@{
        Kind   = $Kind
        Index  = [long]$Adapter.InterfaceIndex
        Guid   = [string]$Adapter.InterfaceGuid
        Family = $Family
    }
    foreach ($name in $ObjectKeys.Keys) {
        $key[$name] = $ObjectKeys[$name]
    }
    $keyText = ConvertTo-VPNJson $key
    $before = Get-VPNState (ConvertFrom-Json $keyText)
    if (($Kind -ceq 'address' -or $Kind -ceq 'route') -and $null -ne $before) {
        throw 'Network object already owned'
    }
    return [ordered]@{ kind = $Kind; key = $keyText; before = $before; after = $Target }
}

function Get-VPNList($Value) {
    if ($null -eq $Value) {
        return , @()
    }
    return , @($Value)
}

function Get-VPNExpectedDriver($Plan, $Adapters) {
    $backend = [string]$Plan.Interface.Backend
    if ($backend -ceq 'wintun') {
        $index = [long]$Plan.Interface.InterfaceIndex
        $own = @($Adapters | Where-Object { (ConvertTo-VPNGuid ([string]$_.InterfaceGuid)) -eq $WintunAdapterGuid })
        if ($own.Count -ne 1 -or [long]$own[0].InterfaceIndex -ne $index) {
            throw 'Unexpected Wintun adapter identity'
        }
        return 'Wintun'
    }
    if ($backend -ceq '' -or $backend -ceq 'self') {
        return 'VerAroNet'
    }
    throw 'Unknown driver backend'
}

# The route that keeps the tunnel's own connection to the gateway outside the
# tunnel, or $null when none is needed.
function Get-VPNPeerRouteChange($Plan, $Adapter) {
    $peer = [ipaddress]::Parse([string]$Plan.Peer)
    if ([ipaddress]::IsLoopback($peer)) {
        return $null
    }
    $family = Get-VPNAddressFamily $peer.ToString()
    $found = @()
    try {
        $found = @(Find-NetRoute -RemoteIPAddress $peer.ToString() -ErrorAction Stop |
                Where-Object { $null -ne $_.PSObject.Properties['DestinationPrefix'] })
    } catch {
        throw 'No physical peer route'
    }
    if ($found.Count -ne 1 -or [long]$found[0].InterfaceIndex -eq [long]$Adapter.InterfaceIndex) {
        throw 'No physical peer route'
    }
    $via = $found[0]
    $physical = @(Get-VPNAdapterList | Where-Object { [long]$_.InterfaceIndex -eq [long]$via.InterfaceIndex })
    if ($physical.Count -ne 1) {
        throw 'No physical peer route'
    }
    $hostPrefix = "$($peer.ToString())/32"
    if ($family -ceq 'IPv6') {
        $hostPrefix = "$($peer.ToString())/128"
    }
    $existing = @(Get-VPNObjectList 'Get-NetRoute' @{ AddressFamily = $family; PolicyStore = 'ActiveStore' } |
            Where-Object { [long]$_.InterfaceIndex -eq [long]$via.InterfaceIndex -and (Test-VPNSamePrefix ([string]$_.DestinationPrefix) $hostPrefix) })
    if ($existing.Count -eq 0) {
        return New-VPNChange 'route' $physical[0] $family ([ordered]@{ Prefix = $hostPrefix; NextHop = [string]$via.NextHop }) ([ordered]@{ Metric = 1; Protocol = 'NetMgmt' })
    }
    if ($existing.Count -eq 1 -and (Test-VPNSameAddress ([string]$existing[0].NextHop) ([string]$via.NextHop))) {
        # Somebody else's route that already does the job; it stays theirs.
        return $null
    }
    throw 'Conflicting peer route'
}

function Invoke-VPNPlan($Plan) {
    $index = [long]$Plan.Interface.InterfaceIndex
    $adapters = @(Get-VPNAdapterList)
    $byIndex = @($adapters | Where-Object { [long]$_.InterfaceIndex -eq $index })
    $driver = Get-VPNExpectedDriver $Plan $adapters
    $network = @(Get-CimInstance -ClassName Win32_NetworkAdapter -Filter "InterfaceIndex = $index")
    if ($byIndex.Count -ne 1 -or $network.Count -ne 1 -or [string]$network[0].ServiceName -ne $driver) {
        throw 'Unexpected VPN adapter driver'
    }
    $adapter = $byIndex[0]

    $changes = New-Object System.Collections.Generic.List[object]
    $peerRoute = Get-VPNPeerRouteChange $Plan $adapter
    if ($null -ne $peerRoute) {
        $changes.Add($peerRoute)
    }
    $addresses = Get-VPNList $Plan.Addresses
    $routes = Get-VPNList $Plan.Routes
    $dns = Get-VPNList $Plan.DNS
    foreach ($family in @('IPv4', 'IPv6')) {
        $familyAddresses = @($addresses | Where-Object { (Get-VPNAddressFamily $_) -ceq $family })
        if ($familyAddresses.Count -eq 0) {
            continue
        }
        $hostLength = 32
        $anyHop = '0.0.0.0'
        if ($family -ceq 'IPv6') {
            $hostLength = 128
            $anyHop = '::'
        }
        $changes.Add((New-VPNChange 'interface' $adapter $family ([ordered]@{}) ([ordered]@{
                        MTU             = [long]$Plan.MTU
                        Dhcp            = 'Disabled'
                        AutomaticMetric = 'Disabled'
                        Metric          = 5
                        RouterDiscovery = 'Disabled'
                    })))
        foreach ($address in $familyAddresses) {
            $changes.Add((New-VPNChange 'address' $adapter $family ([ordered]@{ Address = [string]$address }) ([ordered]@{
                            Prefix       = $hostLength
                            SkipAsSource = $false
                            PrefixOrigin = 'Manual'
                        })))
        }
        foreach ($route in @($routes | Where-Object { (Get-VPNAddressFamily (([string]$_).Split('/')[0])) -ceq $family })) {
            $changes.Add((New-VPNChange 'route' $adapter $family ([ordered]@{ Prefix = [string]$route; NextHop = $anyHop }) ([ordered]@{
                            Metric   = 5
                            Protocol = 'NetMgmt'
                        })))
        }
        $servers = @($dns | Where-Object { (Get-VPNAddressFamily $_) -ceq $family })
        if ($servers.Count -gt 0) {
            $changes.Add((New-VPNChange 'dns' $adapter $family ([ordered]@{}) ([ordered]@{ Servers = ($servers -join ',') })))
        }
    }
    [Console]::Out.Write((ConvertTo-VPNJson $changes.ToArray()))
}

# True when each of the interface's five settings has either its value before
# or after the change: an interface change that stopped half-way.
function Test-VPNHalfAppliedInterface($Live, $Mutation) {
    if ($null -eq $Live -or $null -eq $Mutation.before -or $null -eq $Mutation.after) {
        return $false
    }
    foreach ($name in @('MTU', 'Dhcp', 'AutomaticMetric', 'Metric', 'RouterDiscovery')) {
        $value = ConvertTo-VPNJson ($Live[$name])
        if ($value -cne (ConvertTo-VPNJson $Mutation.before.$name) -and $value -cne (ConvertTo-VPNJson $Mutation.after.$name)) {
            return $false
        }
    }
    return $true
}

function Invoke-VPNChange([string]$Operation, $Mutation) {
    $key = ConvertFrom-Json ([string]$Mutation.key)
    $keyKind = $null
    if ($null -ne $key.PSObject.Properties['Kind']) {
        $keyKind = [string]$key.Kind
    }
    if ([string]$Mutation.kind -cne $keyKind) {
        throw 'Kind mismatch'
    }
    $from = $Mutation.before
    $target = $Mutation.after
    if ($Operation -ceq 'undo') {
        $from = $Mutation.after
        $target = $Mutation.before
    }
    # An address or route goes with its adapter: undoing one whose adapter has
    # gone altogether finds it gone, which is what the undo wanted.
    $kind = [string]$key.Kind
    if ($Operation -ceq 'undo' -and ($kind -ceq 'address' -or $kind -ceq 'route') -and (Test-VPNAdapterGone $key)) {
        $live = $null
    } else {
        $live = Get-VPNState $key
    }
    $liveText = ConvertTo-VPNJson $live
    if ($liveText -ceq (ConvertTo-VPNJson $target)) {
        return
    }
    if ($liveText -cne (ConvertTo-VPNJson $from)) {
        $halfApplied = $Operation -ceq 'undo' -and [string]$key.Kind -ceq 'interface' -and (Test-VPNHalfAppliedInterface $live $Mutation)
        if (-not $halfApplied) {
            throw 'Object changed by another owner; refusing overwrite'
        }
    }
    Set-VPNState $key $target
    if ((ConvertTo-VPNJson (Get-VPNState $key)) -cne (ConvertTo-VPNJson $target)) {
        throw 'Network readback mismatch'
    }
}

try {
    $request = ConvertFrom-Json ([Console]::In.ReadToEnd())
    $operation = [string]$request.Operation
    if ($operation -ceq 'plan') {
        Invoke-VPNPlan $request.Plan
    } elseif ($operation -ceq 'apply' -or $operation -ceq 'undo') {
        Invoke-VPNChange $operation $request.Mutation
    } else {
        throw 'Unknown operation'
    }
} catch {
    [Console]::Error.Write($_.Exception.Message)
    exit 1
}
exit 0
