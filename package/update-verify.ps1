#Requires -Version 5.1
# Checks a downloaded client package before Windows Installer may see it.
# Environment: ZEL_UPDATE_PACKAGE (the package path), ZEL_UPDATE_PUBLISHER
# (SHA-256 of the pinned publisher's certificate), ZEL_UPDATE_PRODUCT (the
# product code). Exit codes: 0 the package may be installed; 20 no valid
# Authenticode signature or no signer; 21 the signer is not the pinned
# publisher; 22 the package is another product; 1 anything else failed.

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0
try {
    $package = [string]$env:ZEL_UPDATE_PACKAGE
    $publisher = [string]$env:ZEL_UPDATE_PUBLISHER
    $product = [string]$env:ZEL_UPDATE_PRODUCT
    if ($package -eq '' -or $publisher -eq '' -or $product -eq '') {
        exit 1
    }
    $signature = Get-VPNAuthenticode -Path $package
    if ($signature.Status -cne 'Valid' -or $null -eq $signature.SignerCertificate) {
        exit 20
    }
    $sha256 = [System.Security.Cryptography.SHA256]::Create()
    try {
        $hash = $sha256.ComputeHash([byte[]]$signature.SignerCertificate)
    } finally {
        $sha256.Dispose()
    }
    $digest = -join ($hash | ForEach-Object { $_.ToString('x2') })
    if ($digest -ne $publisher) {
        exit 21
    }
    $code = Get-VPNMsiPackageProperty -Path $package -Name 'ProductCode'
    if ($null -eq $code -or $code -ne $product) {
        exit 22
    }
    exit 0
} catch {
    exit 1
}
