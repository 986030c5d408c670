#Requires -Version 5.1
# What is installed of the product and since which boot. Environment:
# ZEL_UPDATE_PRODUCT (the product code). Prints one compact JSON object
# with version (empty when the product is not installed) and boot_id (the
# last boot time in UTC, round-trip form). Exit codes: 0; 23 the product is
# in a state other than installed or unknown; 24 no last boot time; 1
# anything else failed.

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0
try {
    $product = [string]$env:ZEL_UPDATE_PRODUCT
    $state = Get-VPNMsiProductState -ProductCode $product
    if ($state -eq 5) {
        $version = [string](Get-VPNMsiProductVersion -ProductCode $product)
    } elseif ($state -eq -1) {
        $version = ''
    } else {
        exit 23
    }
    $boot = Get-VPNLastBootTime
    if ($null -eq $boot) {
        exit 24
    }
    $bootId = ([datetime]$boot).ToUniversalTime().ToString('o', [System.Globalization.CultureInfo]::InvariantCulture)
    $observation = [ordered]@{ version = $version; boot_id = $bootId }
    [Console]::Out.Write((ConvertTo-Json -Compress -InputObject $observation))
    exit 0
} catch {
    exit 1
}
