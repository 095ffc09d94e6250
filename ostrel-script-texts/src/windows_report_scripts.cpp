#include "ostrel/script_texts/windows_report_scripts.hpp"

namespace ostrel::script_texts {

// One line each, passed whole as the argument after "-Command".
constexpr std::string_view kSystemReport =
    R"ps([Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); $ErrorActionPreference='Stop'; $os=Get-CimInstance Win32_OperatingSystem; $cpu=Get-CimInstance Win32_Processor | Select-Object -First 1; $edition=(Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion').EditionID; $reboot=(Test-Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\WindowsUpdate\Auto Update\RebootRequired') -or (Test-Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Component Based Servicing\RebootPending'); [pscustomobject]@{cpu_name=$cpu.Name;caption=$os.Caption;version=$os.Version;architecture=$os.OSArchitecture;edition=$edition;reboot_required=[bool]$reboot} | ConvertTo-Json -Compress)ps";

constexpr std::string_view kLicenseSnapshot =
    R"ps([Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); $ErrorActionPreference='Stop'; $edition=(Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion').EditionID; $products=Get-CimInstance SoftwareLicensingProduct -Filter "ApplicationID='55c92734-d682-4d71-983e-d6ec3f16059f'"; $matching=@($products | Where-Object {$_.Name -eq "Windows(R), $edition edition"}); $lic=$matching | Where-Object {-not [string]::IsNullOrWhiteSpace($_.PartialProductKey)} | Select-Object -First 1; if(!$lic){$lic=$matching | Where-Object {$_.LicenseStatus -eq 1} | Select-Object -First 1}; if(!$lic){$lic=$matching | Select-Object -First 1}; $state='unknown'; $licenseName=$null; if($lic){$licenseName=$lic.Name; $state=switch([int]$lic.LicenseStatus){0 {'unlicensed'} 1 {'licensed'} 2 {'out-of-box grace'} 3 {'out-of-tolerance grace'} 4 {'non-genuine grace'} 5 {'notification'} 6 {'extended grace'} default {'unknown'}}}; [pscustomobject]@{activation_state=$state;license_name=$licenseName} | ConvertTo-Json -Compress)ps";

constexpr std::string_view kUpdateScan =
    R"ps([Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); $ErrorActionPreference='Stop'; $session=New-Object -ComObject Microsoft.Update.Session; $search=$session.CreateUpdateSearcher().Search('IsInstalled=0 and IsHidden=0'); [pscustomobject]@{pending_count=$search.Updates.Count} | ConvertTo-Json -Compress)ps";

}  // namespace ostrel::script_texts
