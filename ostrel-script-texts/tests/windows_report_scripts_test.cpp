// The report scripts are compared with an independent copy of their text:
// one changed character and PowerShell prints something else (or the
// stand-in no longer recognises the script).
#include "ostrel/script_texts/windows_report_scripts.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace ostrel::script_texts {
namespace {

struct Golden {
  const char* name;
  std::string_view actual;
  std::string_view expected;
  std::size_t length;
};

TEST(WindowsReportScripts, TextsAreExactlyTheFixedScripts) {
  const Golden cases[] = {
      {"system report", kSystemReport,
      "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); $ErrorActionPreference="
      "'Stop'; $os=Get-CimInstance Win32_OperatingSystem; $cpu=Get-CimInstance Win32_Processor | "
      "Select-Object -First 1; $edition=(Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\Cu"
      "rrentVersion').EditionID; $reboot=(Test-Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVers"
      "ion\\WindowsUpdate\\Auto Update\\RebootRequired') -or (Test-Path 'HKLM:\\SOFTWARE\\Microsoft\\Wi"
      "ndows\\CurrentVersion\\Component Based Servicing\\RebootPending'); [pscustomobject]@{cpu_name"
      "=$cpu.Name;caption=$os.Caption;version=$os.Version;architecture=$os.OSArchitecture;edition"
      "=$edition;reboot_required=[bool]$reboot} | ConvertTo-Json -Compress",
       697},
      {"licence snapshot", kLicenseSnapshot,
      "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); $ErrorActionPreference="
      "'Stop'; $edition=(Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion').E"
      "ditionID; $products=Get-CimInstance SoftwareLicensingProduct -Filter \"ApplicationID='55c92"
      "734-d682-4d71-983e-d6ec3f16059f'\"; $matching=@($products | Where-Object {$_.Name -eq \"Wind"
      "ows(R), $edition edition\"}); $lic=$matching | Where-Object {-not [string]::IsNullOrWhiteSp"
      "ace($_.PartialProductKey)} | Select-Object -First 1; if(!$lic){$lic=$matching | Where-Obje"
      "ct {$_.LicenseStatus -eq 1} | Select-Object -First 1}; if(!$lic){$lic=$matching | Select-O"
      "bject -First 1}; $state='unknown'; $licenseName=$null; if($lic){$licenseName=$lic.Name; $s"
      "tate=switch([int]$lic.LicenseStatus){0 {'unlicensed'} 1 {'licensed'} 2 {'out-of-box grace'"
      "} 3 {'out-of-tolerance grace'} 4 {'non-genuine grace'} 5 {'notification'} 6 {'extended gra"
      "ce'} default {'unknown'}}}; [pscustomobject]@{activation_state=$state;license_name=$licens"
      "eName} | ConvertTo-Json -Compress",
       1023},
      {"update scan", kUpdateScan,
      "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); $ErrorActionPreference="
      "'Stop'; $session=New-Object -ComObject Microsoft.Update.Session; $search=$session.CreateUp"
      "dateSearcher().Search('IsInstalled=0 and IsHidden=0'); [pscustomobject]@{pending_count=$se"
      "arch.Updates.Count} | ConvertTo-Json -Compress",
       316},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
    EXPECT_EQ(c.actual.size(), c.length);
    // One line: passed whole as a single argument.
    EXPECT_EQ(c.actual.find_first_of("\r\n"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace ostrel::script_texts
