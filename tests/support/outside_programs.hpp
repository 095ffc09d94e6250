// The programs from outside the project that tests start, each with the
// Debian package that brings it (scripts/setup installs every one), so that
// a test on a machine without one fails with a sentence naming the package
// instead of an unexplained start failure.
#pragma once

#include <optional>
#include <string>

namespace ostrel::testing {

struct OutsideProgram {
  const char* path;
  const char* package;
};

inline constexpr OutsideProgram kXvfbProgram{"/usr/bin/Xvfb", "xvfb"};
inline constexpr OutsideProgram kWixlProgram{"/usr/bin/wixl", "wixl"};
inline constexpr OutsideProgram kMsibuildProgram{"/usr/bin/msibuild", "msitools"};
inline constexpr OutsideProgram kPython3Program{"/usr/bin/python3", "python3"};
inline constexpr OutsideProgram kStripProgram{"/usr/bin/strip", "binutils"};
inline constexpr OutsideProgram kOpensslProgram{"/usr/bin/openssl", "openssl"};
inline constexpr OutsideProgram kOsslsigncodeProgram{"/usr/bin/osslsigncode", "osslsigncode"};
inline constexpr OutsideProgram kXmessageProgram{"/usr/bin/xmessage", "x11-utils"};

// "PATH is missing: install the Debian package P (scripts/setup installs it)",
// or nothing when the program is there to run.
std::optional<std::string> missing_program(const OutsideProgram& program);

// The same sentence for a program looked up on PATH by name.
std::string missing_program_text(const std::string& name, const char* package);

// Records a test failure with that sentence when the program is missing;
// whether it is there.
bool require_program(const OutsideProgram& program);

}  // namespace ostrel::testing
