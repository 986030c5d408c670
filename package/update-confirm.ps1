#Requires -Version 5.1
# Confirms an install: the product must be installed. Environment:
# ZEL_UPDATE_PRODUCT (the product code). Prints one compact JSON object
# with the installed version. Exit codes: 0; 23 the product is not
# installed; 1 anything else failed.

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0
try {
    $product = [string]$env:ZEL_UPDATE_PRODUCT
    if ((Get-VPNMsiProductState -ProductCode $product) -ne 5) {
        exit 23
    }
    $confirmed = [ordered]@{ version = [string](Get-VPNMsiProductVersion -ProductCode $product) }
    [Console]::Out.Write((ConvertTo-Json -Compress -InputObject $confirmed))
    exit 0
} catch {
    exit 1
}
