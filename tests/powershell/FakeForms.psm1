# A stand-in for the Windows Forms seams of the entry script: controls are
# plain objects that keep what the script set on them, a modal dialog
# "presses" the button a test asked for (or is closed), and a message box
# gives the answer a test asked for. Everything shown is kept for the test.
#
# Install-FakeFormsSeams makes each seam function an alias of its fake here;
# aliases come before functions, so the script's own definitions are passed
# over.

Set-StrictMode -Version Latest

class FakeControl {
    [string]$TypeName
    [object]$Text = ''
    [int]$Left = 0
    [int]$Top = 0
    [int]$Width = 0
    [int]$Height = 0
    [bool]$Enabled = $true
    [object]$Tag = $null
    [object]$DialogResult = 'None'
    [object]$StartPosition = 'WindowsDefaultLocation'
    [object]$FormBorderStyle = 'Sizable'
    [bool]$MaximizeBox = $true
    [bool]$ControlBox = $true
    [object]$Style = 'Blocks'
    [object]$AcceptButton = $null
    [System.Collections.Generic.List[object]]$Controls = [System.Collections.Generic.List[object]]::new()
    [System.Collections.Generic.List[scriptblock]]$ClickHandlers = [System.Collections.Generic.List[scriptblock]]::new()
    [string]$Shown = ''
    [bool]$Closed = $false
    [bool]$Disposed = $false

    FakeControl([string]$TypeName) {
        $this.TypeName = $TypeName
    }

    [void] Add_Click([scriptblock]$Handler) {
        $this.ClickHandlers.Add($Handler)
    }

    [void] Show() {
        $this.Shown = 'Modeless'
    }

    [void] Refresh() {
    }

    [void] Close() {
        $this.Closed = $true
    }

    [void] Dispose() {
        $this.Disposed = $true
    }
}

$script:Forms = $null

$script:Seams = [ordered]@{
    'Initialize-VPNForms'   = 'Initialize-FakeForms'
    'New-VPNFormsControl'   = 'New-FakeFormsControl'
    'Show-VPNFormsDialog'   = 'Show-FakeFormsDialog'
    'Show-VPNFormsMessage'  = 'Show-FakeFormsMessage'
    'Invoke-VPNFormsEvents' = 'Invoke-FakeFormsEvents'
}

function Install-FakeFormsSeams {
    foreach ($seam in $script:Seams.Keys) {
        Set-Alias -Name $seam -Value $script:Seams[$seam] -Scope Global -Force
    }
}

function Remove-FakeFormsSeams {
    foreach ($seam in $script:Seams.Keys) {
        Remove-Item -LiteralPath "Alias:$seam" -Force -ErrorAction SilentlyContinue
    }
}

# A fresh screen. $Press: what each modal dialog in turn gets, the text of
# the button to press or 'close'; $Answers: the buttons pressed in the
# message boxes in turn (OK when none is left).
function Reset-FakeForms([string[]]$Press = @(), [string[]]$Answers = @()) {
    $script:Forms = @{
        Initialized = 0
        Press       = [System.Collections.Generic.Queue[string]]::new([string[]]$Press)
        Answers     = [System.Collections.Generic.Queue[string]]::new([string[]]$Answers)
        Created     = [System.Collections.Generic.List[object]]::new()
        Dialogs     = [System.Collections.Generic.List[object]]::new()
        Messages    = [System.Collections.Generic.List[object]]::new()
        Events      = 0
    }
}

function Get-FakeForms {
    return $script:Forms
}

function Initialize-FakeForms {
    $script:Forms.Initialized++
}

function New-FakeFormsControl([string]$TypeName) {
    $control = [FakeControl]::new($TypeName)
    $script:Forms.Created.Add($control)
    return $control
}

function Show-FakeFormsDialog($Form) {
    $Form.Shown = 'Modal'
    $script:Forms.Dialogs.Add($Form)
    $press = 'close'
    if ($script:Forms.Press.Count -gt 0) {
        $press = $script:Forms.Press.Dequeue()
    }
    if ($press -eq 'close') {
        return 'Cancel'
    }
    $button = @($Form.Controls | Where-Object { $_.TypeName -eq 'Button' -and $_.Text -eq $press })
    if ($button.Count -ne 1) {
        throw "The dialog has no button '$press'"
    }
    if (-not $button[0].Enabled) {
        # A disabled button cannot be pressed; the user closes the dialog.
        return 'Cancel'
    }
    foreach ($handler in $button[0].ClickHandlers) {
        & $handler
    }
    return [string]$button[0].DialogResult
}

function Show-FakeFormsMessage([string]$Text, [string]$Caption, [string]$Buttons, [string]$Icon, [string]$DefaultButton) {
    $script:Forms.Messages.Add([pscustomobject]@{
            Text = $Text; Caption = $Caption; Buttons = $Buttons; Icon = $Icon; DefaultButton = $DefaultButton
        })
    if ($script:Forms.Answers.Count -gt 0) {
        return $script:Forms.Answers.Dequeue()
    }
    return 'OK'
}

function Invoke-FakeFormsEvents {
    $script:Forms.Events++
}

Export-ModuleMember -Function * -Alias @()
