#include "update_phase_log.hpp"

#include <algorithm>
#include <utility>

#include "base/json_writer.hpp"

namespace ostrel::provision {

std::filesystem::path update_phase_path(const std::filesystem::path& directory, std::string_view job_id,
                                        std::string_view nonce) {
  return directory / ("update-" + std::string(job_id) + "-" + std::string(nonce) + ".phase.jsonl");
}

UpdatePhaseLog::UpdatePhaseLog(std::filesystem::path path, platform::File file, std::string job_id,
                               std::string version, std::string nonce)
    : path_(std::move(path)),
      file_(std::move(file)),
      job_id_(std::move(job_id)),
      version_(std::move(version)),
      nonce_(std::move(nonce)) {}

void UpdatePhaseLog::record(std::string_view phase) {
  if (disabled_ || std::find(kUpdatePhases.begin(), kUpdatePhases.end(), phase) == kUpdatePhases.end()) return;
  core::json::Writer writer;
  writer.begin_object()
      .field("job_id", job_id_)
      .field("nonce", nonce_)
      .field("phase", phase)
      .field("version", version_)
      .end_object();
  auto line = std::move(writer).finish();
  if (!line) {
    disabled_ = true;
    return;
  }
  line->push_back('\n');
  if (written_ + line->size() > kPhaseJournalMaxBytes) {
    disabled_ = true;
    return;
  }
  if (!file_.write_all(*line) || !file_.flush_to_disk()) {
    disabled_ = true;
    return;
  }
  written_ += line->size();
}

void UpdatePhaseLog::remove() && {
  (void)file_.close();
  (void)platform::remove_file(path_);
  disabled_ = true;
}

}  // namespace ostrel::provision
