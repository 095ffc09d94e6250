// The program's own command-line arguments in UTF-8. Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace ostrel::platform {

// The arguments after the program's name, from main's argc and argv.
// Windows: read again from the UTF-16 command line (GetCommandLineW,
// CommandLineToArgvW), since main's argv holds only what the ANSI code page
// can show of it; an unpaired surrogate becomes U+FFFD. Here: argv's own.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace ostrel::platform
