#include "ostrel/platform/system_libraries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"
#include "posix_fd.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::system_libraries {
namespace {

// A plain file name in the system directory; nothing for a path.
std::optional<std::string> library_file(std::u16string_view file_name) {
  auto utf8 = utf16::to_utf8(file_name);
  if (!utf8 || utf8->empty() || utf8->find_first_of("/\\:") != std::string::npos || *utf8 == "." ||
      *utf8 == "..") {
    return std::nullopt;
  }
  return ascii_lowercase(*utf8);
}

std::filesystem::path calls_file() { return system_directory() / "sas.dll.calls"; }

void send_sas(int as_user) {
  const std::string line = std::to_string(::getpid()) + " " + std::to_string(as_user) + "\n";
  {
    std::error_code ec;
    std::filesystem::create_directories(system_directory(), ec);
    posix::Fd fd(::open(calls_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.ok()) (void)posix::write_all(fd.get(), line);
  }
  (void)sessions::update_session_table([](sessions::SessionTable& t) {
    if (sessions::Session* s = t.find(t.console)) s->input_desktop = std::u16string(desktop::kWinlogonDesktop);
  });
}

}  // namespace

Result<Library, std::uint32_t> Library::load_from_system_directory(std::u16string_view file_name) {
  auto name = library_file(file_name);
  if (!name || *name != "sas.dll") return fail(kErrorModNotFound);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(system_directory() / *name, ec)) return fail(kErrorModNotFound);
  return Library(*name);
}

Procedure Library::procedure(std::string_view name) const {
  if (name_ == "sas.dll" && name == "SendSAS") return reinterpret_cast<Procedure>(&send_sas);
  return nullptr;
}

Status<IoError> install_system_library(std::u16string_view file_name) {
  auto name = library_file(file_name);
  if (!name) return fail(IoError::make(IoErrorKind::kInvalidInput, "not a library file name"));
  return standin::write_text(system_directory() / *name, "stand-in system library\n");
}

Status<IoError> remove_system_library(std::u16string_view file_name) {
  auto name = library_file(file_name);
  if (!name) return fail(IoError::make(IoErrorKind::kInvalidInput, "not a library file name"));
  std::error_code ec;
  std::filesystem::remove(system_directory() / *name, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  return {};
}

std::vector<std::string> send_sas_calls() {
  std::vector<std::string> out;
  auto text = standin::read_text_or_nothing(calls_file());
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace ostrel::platform::system_libraries
