// The stand-in's answers to the device report scripts, in the form the real
// scripts print (one compact JSON document, PowerShell's line end):
// - hardware inventory: this machine's facts (DMI tables, /proc/cpuinfo,
//   /proc/meminfo, block devices, network interfaces); rows this machine
//   cannot tell (drivers, Plug and Play devices, memory modules, video
//   controllers) are left out, with their sources available and empty;
// - software inventory: the Uninstall keys of the registry stand-in, in both
//   views of HKLM and in every loaded user hive of HKU;
// - Defender status: the state file standin_facts::defender_state_file() for
//   Get-MpPreference and Get-MpComputerStatus, and the Defender policy and
//   installer record keys of the registry stand-in.
// Each throws std::runtime_error where the real script would fail as a whole.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::standins::powershell {

// PowerShell ends every line it writes to a redirected stream this way.
inline constexpr std::string_view kLineEnd = "\r\n";

std::string hardware_inventory();
std::string software_inventory();
std::string defender_status();

}  // namespace ostrel::standins::powershell
