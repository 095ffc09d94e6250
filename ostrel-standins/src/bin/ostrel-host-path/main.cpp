// ostrel-host-path: where the host layer keeps a Windows path, for set-up
// scripts that lay out or read a host root without naming its folders
// themselves.
//
//   ostrel-host-path [--host-root DIR] program-data    the ProgramData folder
//   ostrel-host-path [--host-root DIR] host DRIVE-PATH  the host path of "C:\..."
//   ostrel-host-path [--host-root DIR] drive HOST-PATH  the drive path of a host path
//
// Prints the path and a newline; exit status 1, with "ERROR: " and the text
// on standard error, for a path no drive holds, a drive table that cannot be
// read or a usage error.
#include <iostream>
#include <string>
#include <vector>

#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"

namespace drives = ostrel::platform::drives;

namespace {

int usage() {
  std::cerr << "usage: ostrel-host-path [--host-root DIR] program-data\n"
               "       ostrel-host-path [--host-root DIR] host DRIVE-PATH\n"
               "       ostrel-host-path [--host-root DIR] drive HOST-PATH\n";
  return 1;
}

int no_drive(const std::string& path) {
  std::cerr << "ERROR: no drive holds " << path << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--host-root") {
    ostrel::platform::set_host_root(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (auto table = drives::read_drive_table(); !table) {
    std::cerr << "ERROR: the drive table " << drives::drive_table_file().string()
              << " cannot be read: " << table.error().text() << "\n";
    return 1;
  }
  if (args.size() == 1 && args[0] == "program-data") {
    std::cout << ostrel::platform::program_data_directory().string() << "\n";
    return 0;
  }
  if (args.size() != 2) return usage();
  if (args[0] == "host") {
    auto path = drives::host_path_of(args[1]);
    if (!path) return no_drive(args[1]);
    std::cout << path->string() << "\n";
    return 0;
  }
  if (args[0] == "drive") {
    auto path = drives::drive_path_of(args[1]);
    if (!path) return no_drive(args[1]);
    std::cout << *path << "\n";
    return 0;
  }
  return usage();
}
