# An in-memory stand-in for the Windows network that network-operations.ps1
# works on: adapters (with their Win32_NetworkAdapter objects), IP interfaces,
# addresses, routes and the DNS servers in the TCP/IP registry keys. The
# functions carry the names of the Windows cmdlets the script calls, so they
# take the cmdlets' place (functions come before cmdlets). Tests build the
# machine with the Add-Fake* functions, read it back as text with
# Get-FakeNetworkText, and see every change the script made, in order, with
# Get-FakeNetworkLog.

Set-StrictMode -Version Latest

$script:Net = $null

function Reset-FakeNetwork {
    $script:Net = @{
        Adapters   = New-Object System.Collections.Generic.List[object]
        Interfaces = New-Object System.Collections.Generic.List[object]
        Addresses  = New-Object System.Collections.Generic.List[object]
        Routes     = New-Object System.Collections.Generic.List[object]
        # Registry key path (lower case) -> NameServer value; a key without
        # the value maps to $null.
        Registry   = @{}
        Log        = New-Object System.Collections.Generic.List[string]
        # Changes the fake accepts but does not carry out, as "Command" or
        # "Command:Parameter" (for Set-NetIPInterface).
        Ignored    = @{}
    }
}
Reset-FakeNetwork

function Add-FakeAdapter {
    param(
        [Parameter(Mandatory)][int]$Index,
        [Parameter(Mandatory)][string]$Guid,
        [string]$Name = "adapter$Index",
        [string]$ServiceName = 'e1dexpress',
        [switch]$Hidden,
        # How many Win32_NetworkAdapter objects answer for the index.
        [int]$CimObjects = 1
    )
    $script:Net.Adapters.Add([pscustomobject]@{
            Name = $Name; InterfaceGuid = $Guid; InterfaceIndex = [uint32]$Index; ifIndex = $Index
            ServiceName = $ServiceName; Hidden = [bool]$Hidden; CimObjects = $CimObjects
        })
}

function Add-FakeInterface {
    param(
        [Parameter(Mandatory)][int]$Index,
        [Parameter(Mandatory)][string]$Family,
        [int]$Mtu = 1500,
        [string]$Dhcp = 'Enabled',
        [string]$AutomaticMetric = 'Enabled',
        [int]$Metric = 25,
        [string]$RouterDiscovery = 'Enabled'
    )
    $script:Net.Interfaces.Add([pscustomobject]@{
            InterfaceIndex = [uint32]$Index; AddressFamily = $Family; NlMtu = [uint32]$Mtu; Dhcp = $Dhcp
            AutomaticMetric = $AutomaticMetric; InterfaceMetric = [uint32]$Metric; RouterDiscovery = $RouterDiscovery
        })
}

function Add-FakeAddress {
    param(
        [Parameter(Mandatory)][int]$Index,
        [Parameter(Mandatory)][string]$Address,
        [int]$PrefixLength = 24,
        [bool]$SkipAsSource = $false,
        [string]$PrefixOrigin = 'Dhcp'
    )
    $script:Net.Addresses.Add([pscustomobject]@{
            InterfaceIndex = [uint32]$Index; IPAddress = $Address; AddressFamily = (Get-FakeFamily $Address)
            PrefixLength = [byte]$PrefixLength; SkipAsSource = $SkipAsSource; PrefixOrigin = $PrefixOrigin
        })
}

function Add-FakeRoute {
    param(
        [Parameter(Mandatory)][int]$Index,
        [Parameter(Mandatory)][string]$Prefix,
        [Parameter(Mandatory)][string]$NextHop,
        [int]$Metric = 0,
        [string]$Protocol = 'NetMgmt'
    )
    $script:Net.Routes.Add([pscustomobject]@{
            InterfaceIndex = [uint32]$Index; DestinationPrefix = $Prefix; NextHop = $NextHop
            AddressFamily = (Get-FakeFamily $Prefix.Split('/')[0]); RouteMetric = [uint16]$Metric; Protocol = $Protocol
        })
}

# An adapter unplugged: it goes with its interfaces, addresses and routes.
function Remove-FakeAdapter([int]$Index) {
    foreach ($list in @($script:Net.Adapters, $script:Net.Interfaces, $script:Net.Addresses, $script:Net.Routes)) {
        [void]$list.RemoveAll([Predicate[object]] { param($item) $item.InterfaceIndex -eq $Index })
    }
}

function Get-FakeRegistryPath([string]$Guid, [string]$Family) {
    $service = if ($Family -eq 'IPv6') { 'Tcpip6' } else { 'Tcpip' }
    return "HKLM:\SYSTEM\CurrentControlSet\Services\$service\Parameters\Interfaces\$Guid".ToLowerInvariant()
}

# The NameServer value of an adapter's TCP/IP key; $null removes the value,
# -NoKey the whole key.
function Set-FakeNameServer([string]$Guid, [string]$Family, $Value, [switch]$NoKey) {
    $path = Get-FakeRegistryPath $Guid $Family
    if ($NoKey) {
        $script:Net.Registry.Remove($path)
    } else {
        $script:Net.Registry[$path] = $Value
    }
}

function Set-FakeIgnored([string]$Change) {
    $script:Net.Ignored[$Change] = $true
}

function Get-FakeInterface([int]$Index, [string]$Family) {
    return @($script:Net.Interfaces | Where-Object { $_.InterfaceIndex -eq $Index -and $_.AddressFamily -eq $Family })
}

function Get-FakeNetworkLog {
    $script:Net.Log.ToArray()
}

function Clear-FakeNetworkLog {
    $script:Net.Log.Clear()
}

# The whole machine as sorted lines of text.
function Get-FakeNetworkText {
    $lines = New-Object System.Collections.Generic.List[string]
    foreach ($a in $script:Net.Adapters) {
        $lines.Add("adapter $($a.InterfaceIndex) $($a.InterfaceGuid) $($a.ServiceName) hidden=$($a.Hidden)")
    }
    foreach ($i in $script:Net.Interfaces) {
        $lines.Add("interface $($i.InterfaceIndex) $($i.AddressFamily) mtu=$($i.NlMtu) dhcp=$($i.Dhcp) automatic=$($i.AutomaticMetric) metric=$($i.InterfaceMetric) routerdiscovery=$($i.RouterDiscovery)")
    }
    foreach ($a in $script:Net.Addresses) {
        $lines.Add("address $($a.InterfaceIndex) $($a.IPAddress)/$($a.PrefixLength) skip=$($a.SkipAsSource) origin=$($a.PrefixOrigin)")
    }
    foreach ($r in $script:Net.Routes) {
        $lines.Add("route $($r.InterfaceIndex) $($r.DestinationPrefix) via $($r.NextHop) metric=$($r.RouteMetric) $($r.Protocol)")
    }
    foreach ($path in $script:Net.Registry.Keys) {
        $lines.Add("registry $path NameServer=$($script:Net.Registry[$path])")
    }
    return (@($lines | Sort-Object) -join "`n")
}

function Get-FakeFamily([string]$Address) {
    if (([ipaddress]::Parse($Address)).AddressFamily -eq [System.Net.Sockets.AddressFamily]::InterNetworkV6) {
        return 'IPv6'
    }
    return 'IPv4'
}

function Assert-FakeActiveStore([string]$Command, $Store) {
    if ($Store -ne 'ActiveStore') {
        throw "fake: $Command without -PolicyStore ActiveStore"
    }
}

# Reports an error the way a cmdlet does: as a non-terminating error when the
# caller chose an error action, else terminating (a module's functions do not
# see the caller's preference variables, the cmdlets do).
function Write-FakeError($Cmdlet, [string]$Message, [System.Management.Automation.ErrorCategory]$Category) {
    $record = New-Object System.Management.Automation.ErrorRecord ((New-Object Exception $Message), 'FakeNetwork', $Category, $null)
    if ($Cmdlet.MyInvocation.BoundParameters.ContainsKey('ErrorAction')) {
        $Cmdlet.WriteError($record)
    } else {
        $Cmdlet.ThrowTerminatingError($record)
    }
}

function Write-FakeNotFound($Cmdlet, [string]$Class) {
    Write-FakeError $Cmdlet "No matching $Class objects found" ObjectNotFound
}

function Test-FakeIgnored([string]$Change) {
    return $script:Net.Ignored.ContainsKey($Change)
}

# --- the cmdlets -------------------------------------------------------------

function Get-NetAdapter {
    [CmdletBinding()]
    param([switch]$IncludeHidden)
    @($script:Net.Adapters | Where-Object { $IncludeHidden -or -not $_.Hidden } |
            Select-Object Name, InterfaceGuid, InterfaceIndex, ifIndex)
}

function Get-CimInstance {
    [CmdletBinding()]
    param([string]$ClassName, [string]$Filter)
    if ($ClassName -ne 'Win32_NetworkAdapter' -or $Filter -notmatch '^InterfaceIndex = (\d+)$') {
        throw "fake: unexpected Get-CimInstance $ClassName $Filter"
    }
    $index = [int]$Matches[1]
    foreach ($a in @($script:Net.Adapters | Where-Object { $_.InterfaceIndex -eq $index })) {
        for ($n = 0; $n -lt $a.CimObjects; $n++) {
            [pscustomobject]@{ InterfaceIndex = $a.InterfaceIndex; ServiceName = $a.ServiceName; GUID = $a.InterfaceGuid }
        }
    }
}

function Get-NetIPInterface {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string]$AddressFamily, [string]$PolicyStore)
    Assert-FakeActiveStore 'Get-NetIPInterface' $PolicyStore
    $found = @(Get-FakeInterface $InterfaceIndex $AddressFamily)
    if ($found.Count -eq 0) {
        Write-FakeNotFound $PSCmdlet 'MSFT_NetIPInterface'
        return
    }
    $found[0] | Select-Object *
}

function Set-NetIPInterface {
    [CmdletBinding()]
    param(
        [int]$InterfaceIndex, [string]$AddressFamily, [string]$PolicyStore,
        $NlMtuBytes, $InterfaceMetric, $AutomaticMetric, $RouterDiscovery, $Dhcp
    )
    Assert-FakeActiveStore 'Set-NetIPInterface' $PolicyStore
    $found = @(Get-FakeInterface $InterfaceIndex $AddressFamily)
    if ($found.Count -eq 0) {
        Write-FakeNotFound $PSCmdlet 'MSFT_NetIPInterface'
        return
    }
    $settings = @{ NlMtuBytes = 'NlMtu'; InterfaceMetric = 'InterfaceMetric'; AutomaticMetric = 'AutomaticMetric'; RouterDiscovery = 'RouterDiscovery'; Dhcp = 'Dhcp' }
    foreach ($parameter in @('NlMtuBytes', 'InterfaceMetric', 'AutomaticMetric', 'RouterDiscovery', 'Dhcp')) {
        if ($PSBoundParameters.ContainsKey($parameter)) {
            $value = $PSBoundParameters[$parameter]
            $script:Net.Log.Add("Set-NetIPInterface $InterfaceIndex $AddressFamily $parameter=$value")
            if (-not (Test-FakeIgnored "Set-NetIPInterface:$parameter")) {
                $found[0].($settings[$parameter]) = $value
            }
        }
    }
}

function Get-NetIPAddress {
    [CmdletBinding()]
    param([string]$AddressFamily, [string]$PolicyStore)
    Assert-FakeActiveStore 'Get-NetIPAddress' $PolicyStore
    $found = @($script:Net.Addresses | Where-Object { $_.AddressFamily -eq $AddressFamily })
    if ($found.Count -eq 0) {
        Write-FakeNotFound $PSCmdlet 'MSFT_NetIPAddress'
        return
    }
    $found | Select-Object *
}

function New-NetIPAddress {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string]$AddressFamily, [string]$IPAddress, [byte]$PrefixLength, [bool]$SkipAsSource, [string]$PolicyStore)
    Assert-FakeActiveStore 'New-NetIPAddress' $PolicyStore
    $script:Net.Log.Add("New-NetIPAddress $InterfaceIndex $AddressFamily $IPAddress/$PrefixLength skip=$SkipAsSource")
    if (Test-FakeIgnored 'New-NetIPAddress') {
        return
    }
    Add-FakeAddress -Index $InterfaceIndex -Address $IPAddress -PrefixLength $PrefixLength -SkipAsSource $SkipAsSource -PrefixOrigin 'Manual'
    [pscustomobject]@{ IPAddress = $IPAddress }
}

function Remove-NetIPAddress {
    [CmdletBinding(SupportsShouldProcess)]
    param([int]$InterfaceIndex, [string]$AddressFamily, [string]$IPAddress, [string]$PolicyStore)
    Assert-FakeActiveStore 'Remove-NetIPAddress' $PolicyStore
    $script:Net.Log.Add("Remove-NetIPAddress $InterfaceIndex $AddressFamily $IPAddress")
    $found = @($script:Net.Addresses | Where-Object { $_.InterfaceIndex -eq $InterfaceIndex -and $_.IPAddress -eq $IPAddress })
    if ($found.Count -eq 0) {
        Write-FakeNotFound $PSCmdlet 'MSFT_NetIPAddress'
        return
    }
    if (-not (Test-FakeIgnored 'Remove-NetIPAddress')) {
        foreach ($a in $found) {
            [void]$script:Net.Addresses.Remove($a)
        }
    }
}

function Get-NetRoute {
    [CmdletBinding()]
    param([string]$AddressFamily, [string]$PolicyStore)
    Assert-FakeActiveStore 'Get-NetRoute' $PolicyStore
    $found = @($script:Net.Routes | Where-Object { $_.AddressFamily -eq $AddressFamily })
    if ($found.Count -eq 0) {
        Write-FakeNotFound $PSCmdlet 'MSFT_NetRoute'
        return
    }
    $found | Select-Object *
}

function New-NetRoute {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string]$AddressFamily, [string]$DestinationPrefix, [string]$NextHop, [uint16]$RouteMetric, [string]$Protocol, [string]$PolicyStore)
    Assert-FakeActiveStore 'New-NetRoute' $PolicyStore
    $script:Net.Log.Add("New-NetRoute $InterfaceIndex $AddressFamily $DestinationPrefix via $NextHop metric=$RouteMetric $Protocol")
    if (Test-FakeIgnored 'New-NetRoute') {
        return
    }
    Add-FakeRoute -Index $InterfaceIndex -Prefix $DestinationPrefix -NextHop $NextHop -Metric $RouteMetric -Protocol $Protocol
    [pscustomobject]@{ DestinationPrefix = $DestinationPrefix }
}

function Remove-NetRoute {
    [CmdletBinding(SupportsShouldProcess)]
    param([int]$InterfaceIndex, [string]$AddressFamily, [string]$DestinationPrefix, [string]$NextHop, [string]$PolicyStore)
    Assert-FakeActiveStore 'Remove-NetRoute' $PolicyStore
    $script:Net.Log.Add("Remove-NetRoute $InterfaceIndex $AddressFamily $DestinationPrefix via $NextHop")
    $found = @($script:Net.Routes | Where-Object {
            $_.InterfaceIndex -eq $InterfaceIndex -and $_.DestinationPrefix -eq $DestinationPrefix -and $_.NextHop -eq $NextHop })
    if ($found.Count -eq 0) {
        Write-FakeNotFound $PSCmdlet 'MSFT_NetRoute'
        return
    }
    if (-not (Test-FakeIgnored 'Remove-NetRoute')) {
        foreach ($r in $found) {
            [void]$script:Net.Routes.Remove($r)
        }
    }
}

# The route Windows would take to an address: among the routes whose next hop
# can be reached (on-link, IPv6 link-local, or inside an on-link prefix of the
# same interface), the longest matching prefix, then the lowest sum of route
# and interface metric; ties all come back. Like the cmdlet, it answers the
# source address first and then the route.
function Find-NetRoute {
    [CmdletBinding()]
    param([string]$RemoteIPAddress)
    $target = [ipaddress]::Parse($RemoteIPAddress)
    $family = Get-FakeFamily $RemoteIPAddress
    $best = @()
    $bestLength = -1
    $bestCost = [long]::MaxValue
    foreach ($r in @($script:Net.Routes | Where-Object { $_.AddressFamily -eq $family })) {
        $parts = $r.DestinationPrefix.Split('/')
        $length = [int]$parts[1]
        if (-not (Test-FakePrefixMatch ([ipaddress]::Parse($parts[0])) $length $target) -or -not (Test-FakeReachable $r)) {
            continue
        }
        $interface = @(Get-FakeInterface $r.InterfaceIndex $family)
        $cost = [long]$r.RouteMetric
        if ($interface.Count -gt 0) {
            $cost += $interface[0].InterfaceMetric
        }
        if ($length -gt $bestLength -or ($length -eq $bestLength -and $cost -lt $bestCost)) {
            $best = @($r)
            $bestLength = $length
            $bestCost = $cost
        } elseif ($length -eq $bestLength -and $cost -eq $bestCost) {
            $best += $r
        }
    }
    if ($best.Count -eq 0) {
        Write-FakeError $PSCmdlet 'The network location cannot be reached' ConnectionError
        return
    }
    $source = @($script:Net.Addresses | Where-Object { $_.InterfaceIndex -eq $best[0].InterfaceIndex -and $_.AddressFamily -eq $family })
    if ($source.Count -gt 0) {
        $source[0] | Select-Object InterfaceIndex, IPAddress, PrefixLength
    }
    $best | Select-Object *
}

function Test-FakeReachable($Route) {
    $hop = [ipaddress]::Parse($Route.NextHop)
    if ($hop.Equals([ipaddress]::Any) -or $hop.Equals([ipaddress]::IPv6Any) -or $hop.IsIPv6LinkLocal) {
        return $true
    }
    foreach ($r in @($script:Net.Routes | Where-Object { $_.InterfaceIndex -eq $Route.InterfaceIndex -and $_.AddressFamily -eq $Route.AddressFamily })) {
        $onLink = [ipaddress]::Parse($r.NextHop)
        $parts = $r.DestinationPrefix.Split('/')
        if (($onLink.Equals([ipaddress]::Any) -or $onLink.Equals([ipaddress]::IPv6Any)) -and
            (Test-FakePrefixMatch ([ipaddress]::Parse($parts[0])) ([int]$parts[1]) $hop)) {
            return $true
        }
    }
    return $false
}

function Test-FakePrefixMatch([ipaddress]$Network, [int]$Length, [ipaddress]$Address) {
    $n = $Network.GetAddressBytes()
    $a = $Address.GetAddressBytes()
    for ($bit = 0; $bit -lt $Length; $bit++) {
        $mask = 0x80 -shr ($bit % 8)
        if (($n[[math]::Floor($bit / 8)] -band $mask) -ne ($a[[math]::Floor($bit / 8)] -band $mask)) {
            return $false
        }
    }
    return $true
}

function Get-ItemProperty {
    [CmdletBinding()]
    param([string]$Path, [string]$Name)
    $key = $Path.ToLowerInvariant()
    if (-not $script:Net.Registry.ContainsKey($key)) {
        Write-FakeError $PSCmdlet "Cannot find path '$Path' because it does not exist." ObjectNotFound
        return
    }
    $value = $script:Net.Registry[$key]
    if ($null -eq $value) {
        Write-FakeError $PSCmdlet "Property $Name does not exist at path $Path." InvalidArgument
        return
    }
    [pscustomobject]@{ $Name = $value }
}

# Windows keeps the servers of each family in that family's TCP/IP key;
# setting a list sets the families it contains, a reset clears both.
function Set-DnsClientServerAddress {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string[]]$ServerAddresses, [switch]$ResetServerAddresses)
    $adapter = @($script:Net.Adapters | Where-Object { $_.InterfaceIndex -eq $InterfaceIndex })
    if ($adapter.Count -ne 1) {
        Write-FakeNotFound $PSCmdlet 'MSFT_DNSClientServerAddress'
        return
    }
    $guid = $adapter[0].InterfaceGuid
    if ($ResetServerAddresses) {
        $script:Net.Log.Add("Set-DnsClientServerAddress $InterfaceIndex reset")
        if (-not (Test-FakeIgnored 'Set-DnsClientServerAddress')) {
            Set-FakeNameServer $guid 'IPv4' ''
            Set-FakeNameServer $guid 'IPv6' ''
        }
        return
    }
    $script:Net.Log.Add("Set-DnsClientServerAddress $InterfaceIndex $($ServerAddresses -join ',')")
    if (Test-FakeIgnored 'Set-DnsClientServerAddress') {
        return
    }
    foreach ($family in @('IPv4', 'IPv6')) {
        $list = @($ServerAddresses | Where-Object { (Get-FakeFamily $_) -eq $family })
        if ($list.Count -gt 0) {
            Set-FakeNameServer $guid $family ($list -join ',')
        }
    }
}

Export-ModuleMember -Function *
