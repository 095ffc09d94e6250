// The update-record projection over any JSON lines, then the update and
// agent documents over files made of the input (the installer result, a
// phase journal, a report and the readiness marker): nothing crashes, and
// every record holds only allowlisted members, in key order, that project to
// themselves again.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "reports/device_diagnostics/local_diagnostics.hpp"

namespace dd = ostrel::core::device_diagnostics;
namespace json = ostrel::core::json;

namespace {
constexpr std::array<std::string_view, 13> kAllowed = {
    "at_ms", "error_code", "exit_code", "force_downgrade", "installed_version", "msiexec_exit_code", "occurred_at_ms",
    "phase", "previous_version", "reboot_required", "status", "timestamp_ms", "version"};

void check_record(const json::Value& record) {
  OSTREL_FUZZ_CHECK(record.is_object());
  const json::Object& members = record.as_object();
  OSTREL_FUZZ_CHECK(!members.empty());
  for (std::size_t i = 0; i < members.size(); ++i) {
    OSTREL_FUZZ_CHECK(std::find(kAllowed.begin(), kAllowed.end(), members[i].key) != kAllowed.end());
    OSTREL_FUZZ_CHECK(i == 0 || members[i - 1].key < members[i].key);
  }
  OSTREL_FUZZ_CHECK(dd::project_update(record) == record);
}

constexpr std::string_view kData = "C:\\Data";
constexpr std::string_view kUpdates = "C:\\Data\\updates";

// Files held in memory under their drive paths.
class MemoryFiles final : public dd::SourceFiles {
 public:
  std::map<std::string, std::string, std::less<>> files;

  ostrel::Result<std::string, dd::FileError> program_data() override { return std::string("C:\\ProgramData"); }
  ostrel::Result<std::unique_ptr<dd::SourceFile>, dd::FileError> open_regular(std::string_view path) override {
    auto at = files.find(path);
    if (at == files.end()) return ostrel::fail(dd::FileError{true, "missing"});
    return std::unique_ptr<dd::SourceFile>(new File(at->second));
  }
  ostrel::Result<std::vector<std::string>, dd::FileError> list_folder(std::string_view path,
                                                                      std::size_t max_names) override {
    std::vector<std::string> names;
    for (const auto& [name, text] : files) {
      if (names.size() == max_names) break;
      if (name.size() > path.size() + 1 && name.starts_with(path) && name[path.size()] == '\\' &&
          name.find('\\', path.size() + 1) == std::string::npos)
        names.push_back(name.substr(path.size() + 1));
    }
    return names;
  }

 private:
  class File final : public dd::SourceFile {
   public:
    explicit File(std::string_view text) : text_(text) {}
    ostrel::Result<std::uint64_t, dd::FileError> length() override { return text_.size(); }
    ostrel::Status<dd::FileError> seek(std::uint64_t offset) override {
      at_ = std::min<std::uint64_t>(offset, text_.size());
      return {};
    }
    ostrel::Result<std::size_t, dd::FileError> read(std::span<std::uint8_t> buffer) override {
      const std::size_t n = std::min<std::size_t>(buffer.size(), text_.size() - at_);
      if (n > 0) std::memcpy(buffer.data(), text_.data() + at_, n);
      at_ += n;
      return n;
    }

   private:
    std::string_view text_;
    std::size_t at_ = 0;
  };
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ostrel::fuzz::as_text(data, size);
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    auto value = json::parse_document(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!value) continue;
    if (auto projected = dd::project_update(*value)) check_record(*projected);
  }

  // The input cut into files at form feeds: installer result, journal in
  // `updates`, report, readiness marker, journal of an older build.
  MemoryFiles files;
  const std::string names[] = {
      dd::join_path(kUpdates, "installer-result.json"),
      dd::join_path(kUpdates, "update-j-0123456789abcdef0123456789abcdef.phase.jsonl"),
      dd::join_path(kUpdates, "report-00000000000000000001.json"),
      dd::join_path(kUpdates, "ready.json"),
      dd::join_path(kData, "update-old-0123456789abcdef0123456789abcdef.phase.jsonl"),
  };
  rest = input;
  for (const std::string& name : names) {
    const std::size_t end = std::min(rest.find('\f'), rest.size());
    files.files.emplace(name, std::string(rest.substr(0, end)));
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  const dd::UpdateDiagnostics update = dd::update_diagnostics(files, kData);
  const json::Value* records = update.document.find("records");
  OSTREL_FUZZ_CHECK(records != nullptr && records->is_array());
  OSTREL_FUZZ_CHECK(records->as_array().size() <= dd::kUpdateRecords);
  for (const json::Value& record : records->as_array()) check_record(record);
  OSTREL_FUZZ_CHECK(update.document.find("status")->as_string() == (update.truncated ? "partial" : "complete"));

  const json::Value agent = dd::agent_diagnostics(files, kData);
  const json::Value* connection = agent.find("connection");
  OSTREL_FUZZ_CHECK(connection != nullptr && connection->is_object() && connection->as_object().size() == 2);
  return 0;
}
