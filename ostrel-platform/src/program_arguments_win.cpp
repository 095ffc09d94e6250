#include "ostrel/platform/program_arguments.hpp"

#include <windows.h>

#include <shellapi.h>

#include "win32.hpp"

namespace ostrel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Out of memory: the ANSI arguments are all there is.
  if (words == nullptr) {
    if (argc <= 1 || argv == nullptr) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::narrow(words[i]));
  ::LocalFree(words);
  return arguments;
}

}  // namespace ostrel::platform
