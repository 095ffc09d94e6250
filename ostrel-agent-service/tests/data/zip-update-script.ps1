$ErrorActionPreference = 'Stop'
$__ostrelArgs = @(
  $env:OSTREL_UPDATE_ARCHIVE,
  $env:OSTREL_UPDATE_EXTRACT,
  $env:OSTREL_UPDATE_JOB_ID,
  $env:OSTREL_UPDATE_VERSION,
  $env:OSTREL_UPDATE_SHA256,
  $env:OSTREL_UPDATE_INSTALL_DIRECTORY,
  $env:OSTREL_UPDATE_DATA_DIRECTORY,
  $env:OSTREL_UPDATE_PREVIOUS_VERSION,
  $env:OSTREL_UPDATE_PREVIOUS_SHA256,
  $env:OSTREL_UPDATE_RESULT_PATH,
  $env:OSTREL_UPDATE_SIGNER_THUMBPRINT,
  $env:OSTREL_UPDATE_RELEASE_ID,
  $env:OSTREL_UPDATE_PLATFORM,
  $env:OSTREL_UPDATE_CHANNEL,
  $env:OSTREL_UPDATE_FORCE_DOWNGRADE
)
& {
  param($Archive, $Extract, $JobId, $Version, $Sha256, $InstallDirectory, $DataDirectory, $PreviousVersion, $PreviousSha256, $ResultPath, $SignerThumbprint, $ReleaseId, $Platform, $Channel, $ForceDowngrade)
  $ErrorActionPreference = 'Stop'
  function Write-OstrelResult([string]$Status, [string]$Message) {
    $record = [ordered]@{
      job_id = $JobId
      release_id = $ReleaseId
      version = $Version
      platform = $Platform
      channel = $Channel
      force_downgrade = ($ForceDowngrade -eq '1')
      status = $Status
      error = $Message
      artifact_binding_sha256 = $Sha256
      artifact_binding_signer_thumbprint = $SignerThumbprint
    }
    $json = $record | ConvertTo-Json -Compress
    $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($json)
    $temporary = $ResultPath + '.' + $PID + '.tmp'
    $stream = [System.IO.File]::Open($temporary, [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
    try {
      $stream.Write($bytes, 0, $bytes.Length)
      $stream.Flush($true)
    } finally {
      $stream.Dispose()
    }
    if (Test-Path -LiteralPath $ResultPath) {
      $backup = $temporary + '.bak'
      [System.IO.File]::Replace($temporary, $ResultPath, $backup)
      Remove-Item -LiteralPath $backup -Force
    } else {
      [System.IO.File]::Move($temporary, $ResultPath)
    }
  }
  trap {
    Write-OstrelResult 'failed' $_.Exception.Message
    exit 1
  }
  Add-Type -AssemblyName System.IO.Compression.FileSystem
  $zip = [System.IO.Compression.ZipFile]::OpenRead($Archive)
  try {
    if ($zip.Entries.Count -gt 5000) { throw 'Package has too many entries' }
    $total = [int64]0
    foreach ($entry in $zip.Entries) {
      $name = $entry.FullName.Replace('\', '/')
      if ([System.IO.Path]::IsPathRooted($name) -or $name.StartsWith('/') -or $name.Contains(':') -or $name -match '(^|/)\.\.(/|$)' -or $name -match '(^|/)\.(/|$)') {
        throw 'Package contains an unsafe path'
      }
      if ((($entry.ExternalAttributes -shr 16) -band 0xF000) -eq 0xA000) { throw 'Package contains a symbolic link' }
      if ($entry.Length -gt 1073741824) { throw 'Package entry exceeds extraction limit' }
      $total += $entry.Length
      if ($total -gt 2147483648) { throw 'Package exceeds extraction limit' }
      if ($entry.Length -gt 1048576 -and $entry.CompressedLength -gt 0 -and ($entry.Length / $entry.CompressedLength) -gt 200) {
        throw 'Package entry compression ratio exceeds limit'
      }
    }
  } finally {
    $zip.Dispose()
  }
  New-Item -ItemType Directory -Force -Path $Extract | Out-Null
  $zip = [System.IO.Compression.ZipFile]::OpenRead($Archive)
  try {
    foreach ($entry in $zip.Entries) {
      $target = Join-Path $Extract $entry.FullName
      if ($entry.FullName.EndsWith('/') -or $entry.FullName.EndsWith('\')) {
        New-Item -ItemType Directory -Force -Path $target | Out-Null
      } else {
        New-Item -ItemType Directory -Force -Path (Split-Path -Parent $target) | Out-Null
        [System.IO.Compression.ZipFileExtensions]::ExtractToFile($entry, $target, $true)
      }
    }
  } finally {
    $zip.Dispose()
  }
  $root = [System.IO.Path]::GetFullPath($Extract).TrimEnd([System.IO.Path]::DirectorySeparatorChar) + [System.IO.Path]::DirectorySeparatorChar
  foreach ($item in Get-ChildItem -LiteralPath $Extract -Recurse -Force) {
    if (-not $item.FullName.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) {
      throw 'Package extraction escaped staging directory'
    }
  }
  $packagePath = Join-Path $Extract 'windows-x86_64'
  $installer = Join-Path $packagePath 'install-ostrel-agent.ps1'
  if (-not (Test-Path -LiteralPath $installer -PathType Leaf)) { throw 'Package installer missing' }
  & $installer -Action Update -PackagePath $packagePath -InstallDirectory $InstallDirectory -DataDirectory $DataDirectory -UpdateJobId $JobId -UpdateVersion $Version -UpdateSha256 $Sha256 -UpdatePreviousVersion $PreviousVersion -UpdatePreviousSha256 $PreviousSha256
  Write-OstrelResult 'succeeded' ''
} @__ostrelArgs
