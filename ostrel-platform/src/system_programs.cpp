// The part of the system programs that is the same on every host.
#include "ostrel/platform/system_programs.hpp"

namespace ostrel::platform {

std::string_view system_program_relative_path(SystemProgram program) {
  switch (program) {
    case SystemProgram::kPowerShell: return "WindowsPowerShell\\v1.0\\powershell.exe";
    case SystemProgram::kSc: return "sc.exe";
    case SystemProgram::kIcacls: return "icacls.exe";
    case SystemProgram::kMsiexec: return "msiexec.exe";
    case SystemProgram::kCmd: return "cmd.exe";
    case SystemProgram::kCertutil: return "certutil.exe";
  }
  return {};
}

}  // namespace ostrel::platform
