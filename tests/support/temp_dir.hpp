// Test helpers: a temporary folder, and a host root inside one.
#pragma once

#include <filesystem>
#include <string>

namespace ostrel::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ostrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the host layer at a fresh host root for the lifetime of the object,
// creates its ProgramData folder (the host layer's known folder) and sets
// "ProgramData" to it as Windows gives it to every process, a drive path
// ("C:\ProgramData"). The previous root
// and variable are restored afterwards.
class ScopedHostRoot {
 public:
  ScopedHostRoot();
  ~ScopedHostRoot();
  ScopedHostRoot(const ScopedHostRoot&) = delete;
  ScopedHostRoot& operator=(const ScopedHostRoot&) = delete;
  const std::filesystem::path& root() const { return dir_.path(); }
  // The known folder as the host layer gave it at construction.
  const std::filesystem::path& program_data() const { return program_data_; }

 private:
  TempDir dir_;
  std::filesystem::path program_data_;
  std::filesystem::path previous_root_;
  bool had_program_data_ = false;
  std::string previous_program_data_;
};

// The folder as the service's environment names it: its drive path in the
// current host root. A folder no drive holds gets a drive of its own (the
// next free letter from D:, fixed, added to the drive table), so only a test
// host root (one in the temporary folder) may be current; otherwise a test
// failure and empty text.
std::string drive_path(const std::filesystem::path& folder);

// Writes a file whole (test fixtures only).
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace ostrel::testing
