// Every provisioning record reader and the Admin identity bundle reader on
// any bytes, in the text form and in the document form. The text form is the
// stricter one (it refuses repeated keys), so a text it accepts must read the
// same in the document form; accepted configurations write and read back as
// themselves.
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "provisioning_records.hpp"
#include "trust/admin_identity.hpp"

namespace {

namespace json = ostrel::core::json;
namespace pv = ostrel::provision;

template <typename Text, typename Document>
void both_forms(std::string_view text, const ostrel::Result<json::Value, json::Error>& document, Text text_read,
                Document document_read) {
  auto from_text = text_read(text);
  if (!document.ok()) {
    OSTREL_FUZZ_CHECK(!from_text.ok());
    return;
  }
  auto from_document = document_read(document.value());
  if (from_text.ok()) OSTREL_FUZZ_CHECK(from_document.ok() && from_document.value() == from_text.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = ostrel::fuzz::as_text(data, size);
  const auto document = json::parse_document(text);

  both_forms(text, document, pv::parse_bootstrap_config_text, pv::read_bootstrap_config);
  both_forms(text, document, pv::parse_provisioning_config_text, pv::read_provisioning_config);
  both_forms(text, document, pv::parse_signed_provisioning_config_text, pv::read_signed_provisioning_config);
  both_forms(text, document, pv::parse_manual_handoff_text, pv::read_manual_handoff);
  both_forms(text, document, pv::parse_enrollment_prepared_result_text, pv::read_enrollment_prepared_result);
  both_forms(text, document, pv::parse_enrollment_prepare_attempt_text, pv::read_enrollment_prepare_attempt);
  both_forms(text, document, ostrel::core::admin_identity::parse_admin_identity,
             ostrel::core::admin_identity::read_admin_identity);

  if (auto config = pv::parse_provisioning_config_text(text); config.ok()) {
    auto written = pv::write_provisioning_config(*config);
    OSTREL_FUZZ_CHECK(written.ok());
    auto reread = pv::parse_provisioning_config_text(*written);
    OSTREL_FUZZ_CHECK(reread.ok() && *reread == *config);
  }
  if (auto plain = pv::parse_bootstrap_config_text(text); plain.ok()) {
    auto written = pv::write_bootstrap_config(*plain);
    OSTREL_FUZZ_CHECK(written.ok());
    auto reread = pv::parse_bootstrap_config_text(*written);
    OSTREL_FUZZ_CHECK(reread.ok() && *reread == *plain);
  }
  if (auto attempt = pv::parse_enrollment_prepare_attempt_text(text); attempt.ok()) {
    auto written = pv::write_enrollment_prepare_attempt(*attempt);
    OSTREL_FUZZ_CHECK(written.ok());
    auto reread = pv::parse_enrollment_prepare_attempt_text(*written);
    OSTREL_FUZZ_CHECK(reread.ok() && *reread == *attempt);
  }
  return 0;
}
