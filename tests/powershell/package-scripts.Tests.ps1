# Every package script is a Windows PowerShell 5.1 script stored the way 5.1
# reads it: UTF-8 with a byte-order mark and CRLF line ends, strict mode and
# terminating errors, and no syntax or cmdlet parameter that only PowerShell 7
# knows. The check reads the scripts' syntax trees with PowerShell 7's parser,
# which understands the newer syntax and so can point at it.

# The test package's entry script (testbed/setup) is held to the same rules.
BeforeDiscovery {
    $script:PackageScripts = @(@(Join-Path $PSScriptRoot '../../package'; Join-Path $PSScriptRoot '../../testbed/setup') |
            ForEach-Object { Get-ChildItem -LiteralPath $_ -Filter '*.ps1' } |
            ForEach-Object { @{ Name = $_.Name; Path = $_.FullName } })
}

BeforeAll {
    # Parameters that Windows PowerShell 5.1's cmdlets do not have.
    $script:NewerParameters = @{
        'ConvertFrom-Json' = @('AsHashtable', 'Depth', 'NoEnumerate', 'DateKind')
        'ConvertTo-Json'   = @('AsArray', 'EscapeHandling')
        'Get-Content'      = @('AsByteStream')
        'Set-Content'      = @('AsByteStream')
        'Add-Content'      = @('AsByteStream')
        'ForEach-Object'   = @('Parallel', 'ThrottleLimit', 'TimeoutSeconds', 'AsJob', 'UseNewRunspace')
        'Start-Process'    = @('Environment')
    }
    $script:ForEachNames = @('ForEach-Object', 'foreach', '%')

    # What in a syntax tree only PowerShell 7 reads, one line per finding.
    function Find-NewerSyntax([System.Management.Automation.Language.Ast]$Tree) {
        $findings = New-Object System.Collections.Generic.List[string]
        $nodes = $Tree.FindAll({ $true }, $true)
        foreach ($node in $nodes) {
            $where = "line $($node.Extent.StartLineNumber)"
            $type = $node.GetType().Name
            switch ($type) {
                'TernaryExpressionAst' { $findings.Add("${where}: ternary operator ?:") }
                'PipelineChainAst' { $findings.Add("${where}: pipeline chain && or ||") }
                'BinaryExpressionAst' {
                    if ($node.Operator -eq 'QuestionQuestion') { $findings.Add("${where}: null-coalescing ??") }
                }
                'AssignmentStatementAst' {
                    if ($node.Operator -eq 'QuestionQuestionEquals') { $findings.Add("${where}: null-coalescing assignment ??=") }
                }
                { $_ -in 'MemberExpressionAst', 'InvokeMemberExpressionAst', 'IndexExpressionAst' } {
                    if ($node.NullConditional) { $findings.Add("${where}: null-conditional ?. or ?[]") }
                }
                'ScriptBlockAst' {
                    if ($null -ne $node.CleanBlock) { $findings.Add("${where}: clean block") }
                }
                'CommandAst' {
                    $name = $node.GetCommandName()
                    $canonical = $name
                    if ($script:ForEachNames -contains $name) { $canonical = 'ForEach-Object' }
                    if ($null -ne $canonical -and $script:NewerParameters.ContainsKey($canonical)) {
                        foreach ($parameter in @($node.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] })) {
                            foreach ($newer in $script:NewerParameters[$canonical]) {
                                $given = $parameter.ParameterName
                                # Parameters may be shortened to any unambiguous prefix.
                                if ($given.Length -ge 3 -and $newer.StartsWith($given, [System.StringComparison]::OrdinalIgnoreCase)) {
                                    $findings.Add("${where}: $canonical -$newer")
                                }
                            }
                        }
                    }
                }
                'StringConstantExpressionAst' {
                    if ($node.Value -in 'utf8NoBOM', 'utf8BOM' -and $node.Parent -is [System.Management.Automation.Language.CommandAst]) {
                        $findings.Add("${where}: encoding name $($node.Value)")
                    }
                }
            }
        }
        return , $findings.ToArray()
    }

    function Read-ScriptTree([string]$Text) {
        $tokens = $null
        $errors = $null
        $tree = [System.Management.Automation.Language.Parser]::ParseInput($Text, [ref]$tokens, [ref]$errors)
        $errors | Should -BeNullOrEmpty
        return $tree
    }
}

Describe 'The check for PowerShell 7 syntax' {
    It 'finds <Construct>' -ForEach @(
        @{ Construct = 'the ternary operator'; Text = '$a = $true ? 1 : 2' }
        @{ Construct = 'null-coalescing'; Text = '$a = $b ?? 1' }
        @{ Construct = 'null-coalescing assignment'; Text = '$a ??= 1' }
        @{ Construct = 'member access that tolerates null'; Text = '${a}?.Length' }
        @{ Construct = 'a method call that tolerates null'; Text = '${a}?.ToString()' }
        @{ Construct = 'indexing that tolerates null'; Text = '${a}?[0]' }
        @{ Construct = 'a pipeline chain with &&'; Text = 'Get-Item x && Get-Item y' }
        @{ Construct = 'a pipeline chain with ||'; Text = 'Get-Item x || Get-Item y' }
        @{ Construct = 'a clean block'; Text = 'function f { process { 1 } clean { 2 } }' }
        @{ Construct = 'ForEach-Object -Parallel'; Text = '1..2 | ForEach-Object -Parallel { $_ }' }
        @{ Construct = 'the % alias with -Parallel shortened'; Text = '1..2 | % -Parall { $_ }' }
        @{ Construct = 'ConvertFrom-Json -AsHashtable'; Text = 'ConvertFrom-Json $t -AsHashtable' }
        @{ Construct = 'Get-Content -AsByteStream'; Text = 'Get-Content x -AsByteStream' }
        @{ Construct = 'the utf8NoBOM encoding'; Text = 'Set-Content x -Encoding utf8NoBOM -Value 1' }
    ) {
        @(Find-NewerSyntax (Read-ScriptTree $Text)).Count | Should -BeGreaterThan 0
    }

    It 'accepts what Windows PowerShell 5.1 reads' {
        $text = @'
$a = if ($b) { 1 } else { 2 }
$c = @($d | ForEach-Object -Process { $_ })
if ($null -ne $e) { $e.Length }
Get-Content -LiteralPath x -Raw -Encoding UTF8 | ConvertFrom-Json
& { param($x) $x -and $true } 1
'@
        Find-NewerSyntax (Read-ScriptTree $text) | Should -BeNullOrEmpty
    }
}

Describe 'Package script <Name>' -ForEach $PackageScripts {
    BeforeAll {
        $script:Bytes = [System.IO.File]::ReadAllBytes($Path)
        $tokens = $null
        $errors = $null
        $script:Tree = [System.Management.Automation.Language.Parser]::ParseFile($Path, [ref]$tokens, [ref]$errors)
        $script:ParseErrors = $errors
    }

    It 'is UTF-8 with a byte-order mark and CRLF line ends only' {
        $Bytes.Length | Should -BeGreaterThan 3
        $Bytes[0..2] | Should -Be @(0xEF, 0xBB, 0xBF)
        $strict = New-Object System.Text.UTF8Encoding($false, $true)
        $text = $strict.GetString($Bytes, 3, $Bytes.Length - 3)
        ([regex]::Matches($text, '(?<!\r)\n')).Count | Should -Be 0 -Because 'every line ends with CR LF'
        ([regex]::Matches($text, '\r(?!\n)')).Count | Should -Be 0 -Because 'a CR only comes before LF'
        $text | Should -Match '\r\n$'
    }

    It 'parses and uses nothing that only PowerShell 7 knows' {
        $ParseErrors | Should -BeNullOrEmpty
        Find-NewerSyntax $Tree | Should -BeNullOrEmpty
    }

    # update-seams.ps1 is no script of its own: the desktop client puts its
    # text in front of each update step script, which sets the mode for both.
    It 'runs in strict mode with terminating errors' -Skip:($Name -in 'update-seams.ps1') {
        $strict = $Tree.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] -and $n.GetCommandName() -eq 'Set-StrictMode' }, $false)
        @($strict).Count | Should -BeGreaterThan 0
        $stop = $Tree.FindAll({
                param($n)
                $n -is [System.Management.Automation.Language.AssignmentStatementAst] -and
                $n.Left.Extent.Text -eq '$ErrorActionPreference' -and $n.Right.Extent.Text -eq "'Stop'"
            }, $false)
        @($stop).Count | Should -BeGreaterThan 0
    }

}

# The scripts that PowerShell starts on their own, rather than loaded by another.
Describe 'Started script <Name>' -ForEach @($PackageScripts | Where-Object { $_.Name -in 'manage-vpn-package.ps1', 'setup-vpn-windows.ps1', 'setup-vpn-menu.ps1', 'network-operations.ps1' }) {
    It 'requires PowerShell 5.1' {
        $tokens = $null
        $errors = $null
        $tree = [System.Management.Automation.Language.Parser]::ParseFile($Path, [ref]$tokens, [ref]$errors)
        $tree.ScriptRequirements.RequiredPSVersion | Should -Be ([version]'5.1')
    }
}
