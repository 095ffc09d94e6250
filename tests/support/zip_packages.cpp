#include "zip_packages.hpp"

#include <zip.h>

namespace ostrel::testing {

Status<std::string> write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return fail("cannot create " + path.string() + ": libzip error " + std::to_string(error));
  for (const ZipEntry& e : entries) {
    zip_source_t* source = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(z, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      const std::string text = zip_strerror(z);
      zip_discard(z);
      return fail("cannot add " + e.name + ": " + text);
    }
    if (e.unix_mode) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    }
  }
  if (zip_close(z) != 0) {
    const std::string text = zip_strerror(z);
    zip_discard(z);
    return fail("cannot write " + path.string() + ": " + text);
  }
  return {};
}

Status<std::string> write_journal_update_package(const std::filesystem::path& path, std::string_view phase) {
  const std::string p(phase);
  // The data directory comes as a drive path, as on Windows.
  const std::string installer = R"(while [ $# -gt 0 ]; do
  case "$1" in
    -DataDirectory) data=$(')" + std::string(OSTREL_HOST_PATH_TOOL) + R"(' host "$2") || exit 1; shift ;;
    -UpdateJobId) job="$2"; shift ;;
    -UpdateVersion) version="$2"; shift ;;
    -UpdateSha256) sha="$2"; shift ;;
  esac
  shift
done
printf '{"job_id":"%s","release_id":"rel-1","old_version":"0.2.132","old_sha256":"%064d","new_version":"%s","artifact_sha256":"%s","new_sha256":"%064d","phase":")" +
                                p + R"(","phase_history":["extracting",")" + p + R"("],"updated_at_ms":1}' \
  "$job" 1 "$version" "$sha" 2 > "$data/updates/transaction.json"
)";
  return write_zip(path, {{"windows-x86_64/install-ostrel-agent.ps1", installer, std::nullopt},
                          {"windows-x86_64/bin/ostrel-agent-service-host.exe", "binary", std::nullopt}});
}

}  // namespace ostrel::testing
