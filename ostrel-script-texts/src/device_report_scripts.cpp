#include "ostrel/script_texts/device_report_scripts.hpp"

namespace ostrel::script_texts {

// Each text begins with a line feed and ends with one; lines end with a line
// feed only.
constexpr std::string_view kHardwareInventory = R"ps(
$utf8 = New-Object System.Text.UTF8Encoding($false); [Console]::OutputEncoding = $utf8; $OutputEncoding = $utf8
$ErrorActionPreference = 'Stop'
$sources = @(); $items = @(); $partial = $false
function Add-Source($name,$status,$count,$limit) {
  $entry = [ordered]@{name=$name;status=$status;item_count=$count}
  if ($null -ne $limit) { $entry.item_limit=$limit }
  [void]($script:sources += [pscustomobject]$entry)
}
function Add-Failure($name,$reason) {
  $script:partial = $true
  [void]($script:sources += [pscustomobject]@{name=$name;status='unavailable';error=$reason})
}
try {
  $devices = @(Get-CimInstance -ClassName Win32_PnPEntity -ErrorAction Stop | Select-Object -First 5000)
  $truncated = $devices.Count -eq 5000
  if ($truncated) { $partial=$true }
  $driverIds = [System.Collections.Generic.HashSet[string]]::new([System.StringComparer]::OrdinalIgnoreCase)
  $deviceById = [System.Collections.Generic.Dictionary[string,object]]::new([System.StringComparer]::OrdinalIgnoreCase)
  foreach ($device in $devices) {
    if ($device.PNPDeviceID) { $deviceById[[string]$device.PNPDeviceID] = $device }
  }
  $driverRows = @(Get-CimInstance -ClassName Win32_PnPSignedDriver -ErrorAction Stop | Select-Object -First 2000 DeviceName,DeviceID,Manufacturer,DriverVersion,DriverDate,InfName,IsSigned)
  foreach ($driver in $driverRows) {
    if ($driver.DeviceID) { [void]$driverIds.Add([string]$driver.DeviceID) }
    $item = [ordered]@{category='driver';name=$driver.DeviceName;manufacturer=$driver.Manufacturer;driver_version=$driver.DriverVersion;driver_date=$driver.DriverDate;inf_name=$driver.InfName;signed=$driver.IsSigned;driver_status='installed'}
    $device = $null
    if ($driver.DeviceID -and $deviceById.ContainsKey([string]$driver.DeviceID)) {
      $device = $deviceById[[string]$driver.DeviceID]
    }
    if ($device) {
      if (-not $item.manufacturer) { $item.manufacturer = $device.Manufacturer }
      $item.status = $device.Status
      $item.config_manager_error_code = $device.ConfigManagerErrorCode
      $item.class = $device.PNPClass
    }
    $items += [pscustomobject]$item
  }
  if ($driverRows.Count -eq 2000) { $partial=$true }
  Add-Source 'win32_pnp_signed_driver' $(if ($driverRows.Count -eq 2000) { 'truncated' } else { 'available' }) $driverRows.Count 2000
  $withoutDriver = @($devices | Where-Object { $_.PNPDeviceID -and -not $driverIds.Contains([string]$_.PNPDeviceID) } | Select-Object -First 2000)
  foreach ($device in $withoutDriver) {
    $items += [pscustomobject]@{category='pnp_device_without_driver';name=$device.Name;manufacturer=$device.Manufacturer;class=$device.PNPClass;status=$device.Status;config_manager_error_code=$device.ConfigManagerErrorCode}
  }
  if ($withoutDriver.Count -eq 2000) { $partial=$true }
  Add-Source 'win32_pnp_devices_without_signed_driver' $(if ($withoutDriver.Count -eq 2000 -or $truncated) { 'truncated' } else { 'available' }) $withoutDriver.Count 2000
} catch { Add-Failure 'win32_pnp_devices_and_drivers' 'query_failed' }
try {
  $row = Get-CimInstance -ClassName Win32_ComputerSystem -ErrorAction Stop | Select-Object -First 1 Manufacturer,Model,SystemType,TotalPhysicalMemory
  if ($row) { $items += [pscustomobject]@{category='system';manufacturer=$row.Manufacturer;model=$row.Model;system_type=$row.SystemType;physical_memory_bytes=[uint64]$row.TotalPhysicalMemory} }
  Add-Source 'win32_computer_system' 'available' $(if ($row) { 1 } else { 0 }) 1
} catch { Add-Failure 'win32_computer_system' 'query_failed' }
try {
  $rows = @(Get-CimInstance -ClassName Win32_BaseBoard -ErrorAction Stop | Select-Object -First 16 Manufacturer,Product,Version)
  foreach ($row in $rows) { $items += [pscustomobject]@{category='baseboard';manufacturer=$row.Manufacturer;product=$row.Product;version=$row.Version} }
  Add-Source 'win32_baseboard' $(if ($rows.Count -eq 16) { 'truncated' } else { 'available' }) $rows.Count 16
  if ($rows.Count -eq 16) { $partial=$true }
} catch { Add-Failure 'win32_baseboard' 'query_failed' }
try {
  $rows = @(Get-CimInstance -ClassName Win32_BIOS -ErrorAction Stop | Select-Object -First 8 Manufacturer,SMBIOSBIOSVersion,ReleaseDate)
  foreach ($row in $rows) { $items += [pscustomobject]@{category='firmware';manufacturer=$row.Manufacturer;version=$row.SMBIOSBIOSVersion;release_date=$row.ReleaseDate} }
  Add-Source 'win32_bios' 'available' $rows.Count 8
} catch { Add-Failure 'win32_bios' 'query_failed' }
try {
  $rows = @(Get-CimInstance -ClassName Win32_Processor -ErrorAction Stop | Select-Object -First 32 Name,Manufacturer,NumberOfCores,NumberOfLogicalProcessors,MaxClockSpeed)
  foreach ($row in $rows) { $items += [pscustomobject]@{category='cpu';name=$row.Name;manufacturer=$row.Manufacturer;cores=$row.NumberOfCores;logical_processors=$row.NumberOfLogicalProcessors;max_clock_mhz=$row.MaxClockSpeed} }
  Add-Source 'win32_processor' $(if ($rows.Count -eq 32) { 'truncated' } else { 'available' }) $rows.Count 32
  if ($rows.Count -eq 32) { $partial=$true }
} catch { Add-Failure 'win32_processor' 'query_failed' }
try {
  $rows = @(Get-CimInstance -ClassName Win32_PhysicalMemory -ErrorAction Stop | Select-Object -First 128 Manufacturer,PartNumber,Capacity,Speed,ConfiguredClockSpeed,FormFactor)
  foreach ($row in $rows) { $items += [pscustomobject]@{category='physical_memory_module';manufacturer=$row.Manufacturer;part_number=$row.PartNumber;capacity_bytes=[uint64]$row.Capacity;speed_mhz=$row.Speed;configured_speed_mhz=$row.ConfiguredClockSpeed;form_factor=$row.FormFactor} }
  Add-Source 'win32_physical_memory' $(if ($rows.Count -eq 128) { 'truncated' } else { 'available' }) $rows.Count 128
  if ($rows.Count -eq 128) { $partial=$true }
} catch { Add-Failure 'win32_physical_memory' 'query_failed' }
try {
  $rows = @(Get-CimInstance -ClassName Win32_DiskDrive -ErrorAction Stop | Select-Object -First 128 Model,Manufacturer,InterfaceType,MediaType,Size,Status,FirmwareRevision)
  foreach ($row in $rows) { $items += [pscustomobject]@{category='storage';model=$row.Model;manufacturer=$row.Manufacturer;interface_type=$row.InterfaceType;media_type=$row.MediaType;size_bytes=[uint64]$row.Size;status=$row.Status;firmware_revision=$row.FirmwareRevision} }
  Add-Source 'win32_disk_drive' $(if ($rows.Count -eq 128) { 'truncated' } else { 'available' }) $rows.Count 128
  if ($rows.Count -eq 128) { $partial=$true }
} catch { Add-Failure 'win32_disk_drive' 'query_failed' }
try {
  $rows = @(Get-CimInstance -ClassName Win32_VideoController -ErrorAction Stop | Select-Object -First 64 Name,AdapterCompatibility,DriverVersion,DriverDate,VideoProcessor,AdapterRAM,Status)
  foreach ($row in $rows) { $items += [pscustomobject]@{category='gpu';name=$row.Name;manufacturer=$row.AdapterCompatibility;driver_version=$row.DriverVersion;driver_date=$row.DriverDate;video_processor=$row.VideoProcessor;adapter_memory_bytes=[uint64]$row.AdapterRAM;status=$row.Status} }
  Add-Source 'win32_video_controller' $(if ($rows.Count -eq 64) { 'truncated' } else { 'available' }) $rows.Count 64
  if ($rows.Count -eq 64) { $partial=$true }
} catch { Add-Failure 'win32_video_controller' 'query_failed' }
try {
  $rows = @(Get-CimInstance -ClassName Win32_NetworkAdapter -ErrorAction Stop | Select-Object -First 256 Name,Manufacturer,AdapterType,NetEnabled,PhysicalAdapter,Speed)
  foreach ($row in $rows) { $items += [pscustomobject]@{category='network_adapter';name=$row.Name;manufacturer=$row.Manufacturer;adapter_type=$row.AdapterType;enabled=$row.NetEnabled;physical=$row.PhysicalAdapter;speed_bps=$row.Speed} }
  Add-Source 'win32_network_adapter' $(if ($rows.Count -eq 256) { 'truncated' } else { 'available' }) $rows.Count 256
  if ($rows.Count -eq 256) { $partial=$true }
} catch { Add-Failure 'win32_network_adapter' 'query_failed' }
@{schema_version=1;collected_at_ms=0;partial=$partial;sources=$sources;items=$items} | ConvertTo-Json -Depth 6 -Compress
)ps";

constexpr std::string_view kSoftwareInventory = R"ps(
$utf8 = New-Object System.Text.UTF8Encoding($false); [Console]::OutputEncoding = $utf8; $OutputEncoding = $utf8
$ErrorActionPreference = 'Stop'
$sources = @(); $items = @(); $partial = $false
try {
  $rows = @()
  foreach ($path in @('HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\*','HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*','Registry::HKEY_USERS\*\Software\Microsoft\Windows\CurrentVersion\Uninstall\*','Registry::HKEY_USERS\*\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*')) {
    $rows += @(Get-ItemProperty -Path $path -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName } | Select-Object -First 1500 DisplayName,DisplayVersion,Publisher,InstallDate,WindowsInstaller,PSChildName)
  }
  if ($rows.Count -ge 6000) { $partial=$true }
  foreach ($r in $rows) { $items += [pscustomobject]@{category='uninstall';name=$r.DisplayName;version=$r.DisplayVersion;publisher=$r.Publisher;install_date=$r.InstallDate;msi=([int]$r.WindowsInstaller -eq 1);product_code=$r.PSChildName;status='installed'} }
  $partial=$true
  $sources += [pscustomobject]@{name='uninstall_registry_32_64_loaded_users';status=$(if ($rows.Count -ge 6000) { 'truncated_loaded_hives_only' } else { 'loaded_hives_only' });item_count=$rows.Count;item_limit_per_path=1500;loaded_user_hives_only=$true;unloaded_hives_omitted=$true}
} catch { $partial=$true; $sources += [pscustomobject]@{name='uninstall_registry_32_64_loaded_users';status='unavailable';error='query_failed'} }
try {
  $users = @(Get-CimInstance -ClassName Win32_UserProfile -ErrorAction Stop | Where-Object { $_.Loaded })
  if ($users.Count -gt 0) { $items += [pscustomobject]@{category='loaded_users';count=$users.Count;status='available'} }
  $sources += [pscustomobject]@{name='loaded_user_profiles';status='available';item_count=$users.Count;identity_values_omitted=$true}
} catch { $partial=$true; $sources += [pscustomobject]@{name='loaded_user_profiles';status='unavailable';error='query_failed'} }
try {
  $apps = @(Get-AppxPackage -AllUsers -ErrorAction Stop | Select-Object -First 2000 Name,Version,Publisher,PackageFullName,PackageUserInformation)
  if ($apps.Count -eq 2000) { $partial=$true }
  foreach ($a in $apps) { $items += [pscustomobject]@{category='appx';name=$a.Name;version=[string]$a.Version;publisher=$a.Publisher;package_full_name=$a.PackageFullName;user_count=@($a.PackageUserInformation).Count;status='registered'} }
  $sources += [pscustomobject]@{name='appx_all_users';status=$(if ($apps.Count -eq 2000) { 'truncated' } else { 'available' });item_count=$apps.Count;item_limit=2000;user_identifiers_omitted=$true}
} catch { $partial=$true; $sources += [pscustomobject]@{name='appx_all_users';status='unavailable';error='query_failed'} }
@{schema_version=1;collected_at_ms=0;partial=$partial;sources=$sources;items=$items} | ConvertTo-Json -Depth 6 -Compress
)ps";

constexpr std::string_view kDefenderStatus = R"ps(
$ErrorActionPreference='Stop'
$ProgressPreference='SilentlyContinue'; $utf8=New-Object System.Text.UTF8Encoding($false); [Console]::OutputEncoding=$utf8; $OutputEncoding=$utf8
$r=[ordered]@{schema=1;installRoot=[string]$env:OSTREL_DEFENDER_INSTALL_ROOT;preferenceState='unavailable';exclusions=$null;exclusionsHidden=$null;antivirusEnabled=$null;realtimeProtectionEnabled=$null;passiveMode=$null;tamperProtected=$null;installerState='unavailable';installerStatus=$null;installerUpdatedUtc=$null;installerOwned=@()}
try { $p=Get-MpPreference -ErrorAction Stop; $r.preferenceState='available'; $r.exclusions=@($p.ExclusionPath | ForEach-Object { [string]$_ }); $prefsHideKnown=($null -ne $p.PSObject.Properties['HideExclusionsFromLocalAdmins']) -and ($null -ne $p.PSObject.Properties['HideExclusionsFromLocalUsers']); $prefsHide=([bool]$p.HideExclusionsFromLocalAdmins) -or ([bool]$p.HideExclusionsFromLocalUsers) } catch { $prefsHideKnown=$false; $prefsHide=$false; $r.preferenceState='unavailable' }
try { $policy=Get-ItemProperty -LiteralPath 'HKLM:\SOFTWARE\Policies\Microsoft\Windows Defender' -ErrorAction Stop; $policyHideKnown=$true; $policyHide=([bool]$policy.HideExclusionsFromLocalAdmins) -or ([bool]$policy.HideExclusionsFromLocalUsers) } catch { if ($_.CategoryInfo.Category -eq 'ObjectNotFound') {$policyHideKnown=$true; $policyHide=$false} else {$policyHideKnown=$false; $policyHide=$false} }
if ($prefsHide -or $policyHide) {$r.exclusionsHidden=$true} elseif ($prefsHideKnown -and $policyHideKnown) {$r.exclusionsHidden=$false}
try { $s=Get-MpComputerStatus -ErrorAction Stop; if ($null -ne $s.AntivirusEnabled) {$r.antivirusEnabled=[bool]$s.AntivirusEnabled}; if ($null -ne $s.RealTimeProtectionEnabled) {$r.realtimeProtectionEnabled=[bool]$s.RealTimeProtectionEnabled}; if ($null -ne $s.AMRunningMode) {$r.passiveMode=([string]$s.AMRunningMode -match 'Passive')}; if ($null -ne $s.IsTamperProtected) {$r.tamperProtected=[bool]$s.IsTamperProtected} } catch { }
$key='HKLM:\SOFTWARE\Fernwick\OstrelControl\InstallerDefenderExclusions'
try { $i=Get-ItemProperty -LiteralPath $key -ErrorAction Stop; $r.installerState='ownership_unavailable'; if ($null -ne $i.Status) {$r.installerStatus=[string]$i.Status}; if ($null -ne $i.UpdatedUtc) {$r.installerUpdatedUtc=[string]$i.UpdatedUtc}; if ($null -ne $i.PSObject.Properties['Owned']) {$r.installerState='available'; $r.installerOwned=@($i.Owned | ForEach-Object { [string]$_ })} } catch { if ($_.CategoryInfo.Category -eq 'ObjectNotFound') {$r.installerState='missing'} }
$r | ConvertTo-Json -Compress -Depth 4
)ps";

}  // namespace ostrel::script_texts
