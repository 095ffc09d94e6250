// The Windows directory, the system directory (GetSystemWindowsDirectoryW,
// GetSystemDirectoryW) and the fixed outside programs in it.
//
// Outside programs are always started by the absolute path given here, never
// by a bare name through the program search path: a bare name on Windows is
// looked for first beside the running executable and in the current folder,
// where anyone could plant a copy. Here the folders are where the drive
// table (drives.hpp) puts "C:\Windows" and "C:\Windows\System32", by default
// "<host root>/drive_c/Windows" and ".../System32"; the programs in it are
// stand-ins installed by tests and set-up scripts, and nowhere else are they
// looked for. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

enum class SystemProgram {
  kPowerShell,  // "WindowsPowerShell\v1.0\powershell.exe"
  kSc,          // "sc.exe"
  kIcacls,      // "icacls.exe"
  kMsiexec,     // "msiexec.exe"
  kCmd,         // "cmd.exe"
  kCertutil,    // "certutil.exe"
};

// "C:\Windows", as the drive table places it. Empty when the system cannot
// tell (no drive C:), which callers treat as a start failure.
std::filesystem::path windows_directory();

// "C:\Windows\System32", as the drive table places it. Empty when the
// system cannot tell.
std::filesystem::path system_directory();

// The program's place below the system directory, with "\" separators as
// the system writes it (e.g. "WindowsPowerShell\v1.0\powershell.exe").
std::string_view system_program_relative_path(SystemProgram program);

// Absolute path of the program, whether or not it exists; empty when the
// system directory is unknown. Never consults PATH.
std::filesystem::path system_program_path(SystemProgram program);

// Whether the machine has a Microsoft Defender whose status can be asked
// (its cmdlets may still fail). Windows: always. Stand-in: Linux has none;
// a stand-in machine has one when its Defender state file
// (standin_facts::defender_state_file()) exists.
bool defender_status_offered();

// Tests and set-up scripts: copies `source` (e.g. the built PowerShell
// stand-in) to `system_program_path(program)` in the current host root,
// creating the folders, executable, replacing an earlier copy in one step.
Status<IoError> install_system_program(SystemProgram program, const std::filesystem::path& source);

// For the stand-in programs themselves: one installed as
// system_program_path(program) of some host root (its own executable is
// <folder of C:>/Windows/System32/<relative path>, and the nearest folder
// above whose drive table says so is the host root) belongs to that host
// root, whatever OSTREL_HOST_ROOT says, and switches to it; run from
// elsewhere (the build tree) it keeps the usual host root. True when it
// switched.
bool adopt_installed_host_root(SystemProgram program);

// Machine facts that the PowerShell stand-in reports, in the host root (no
// Windows counterpart: there PowerShell asks the system itself).
namespace standin_facts {
// JSON object; any of "caption", "version", "architecture", "edition",
// "cpu_name" replaces the stand-in's default for that key.
std::filesystem::path os_identity_file();      // <Windows directory>/os-version.json
// Present: a reboot is pending.
std::filesystem::path reboot_required_flag();  // <Windows directory>/reboot-required
// JSON object; "activation_state", "license_name" replace the defaults.
std::filesystem::path licensing_file();        // <Windows directory>/licensing.json
// JSON object; "pending_count" replaces the default 0.
std::filesystem::path windows_update_file();   // <Windows directory>/windows-update.json
// JSON object with what the Defender cmdlets answer; either member absent
// makes its cmdlet fail:
//   {"preferences": {"ExclusionPath": [...], "HideExclusionsFromLocalAdmins": b,
//                    "HideExclusionsFromLocalUsers": b},
//    "status": {"AntivirusEnabled": b, "RealTimeProtectionEnabled": b,
//               "AMRunningMode": "Normal" | "Passive Mode", "IsTamperProtected": b}}
std::filesystem::path defender_state_file();   // <Windows directory>/defender.json
// The icacls.exe stand-in appends one line per run: its arguments as a JSON
// array of strings (each argument's bytes as UTF-8 text, lossy).
std::filesystem::path icacls_call_log();       // <Windows directory>/icacls-calls.jsonl
// Present: the icacls.exe stand-in records its call, changes nothing and
// exits with the decimal code the file holds (5, access denied, when it
// holds none).
std::filesystem::path icacls_failure_flag();   // <Windows directory>/icacls-fail
// The icacls.exe stand-in appends one line per change it made: the JSON
// object {"path": host path of the file or folder changed (what the named
// path led to), "sddl": the descriptor text applied}.
std::filesystem::path icacls_change_log();     // <Windows directory>/icacls-changes.jsonl
}  // namespace standin_facts

}  // namespace ostrel::platform
