#include "enrollment_command.hpp"

#include <utility>

#include "installation_settings.hpp"
#include "ostrel/platform/file_system.hpp"
#include "protected_files.hpp"
#include "trust/credentials.hpp"

namespace ostrel::provision {
EnrollmentCommandContext default_enrollment_command_context() {
  return EnrollmentCommandContext{default_resolve_context(), default_claim_context()};
}

Status<std::string> prepare_enrollment_config(const std::filesystem::path& template_path,
                                              const std::filesystem::path& claim_directory,
                                              const std::filesystem::path& output,
                                              const EnrollmentCommandContext& context) {
  auto text = platform::read_whole_file(template_path);
  if (!text) return fail_text("could not read enrollment template");
  auto read = parse_bootstrap_config_text(*text);
  if (!read) return fail_text("enrollment template JSON is invalid or has unsupported fields");
  BootstrapConfig template_config = std::move(read).value();

  const std::optional<std::string> checked_nonce =
      template_config.claim_nonce ? template_config.claim_nonce : std::string(kPlaceholderClaimNonce);
  if (auto checked = validate_common_settings(template_config.server.address, template_config.device,
                                              template_config.enrollment.token, template_config.defaults,
                                              template_config.provisioning_version, checked_nonce);
      !checked) {
    return checked;
  }
  if (template_config.provisioning_version != 2 || !template_config.device.id.empty()) {
    return fail_text("prepare-enrollment accepts only a fresh version-2 blank-ID installer template");
  }
  if (auto fixed = prepare_enrollment_nonce(template_config, claim_directory, context.claim); !fixed) return fixed;

  auto compact = write_bootstrap_config(template_config);
  if (!compact) return fail_text("could not serialize enrollment setup");
  auto resolved = resolve_config(*compact, context.resolve);
  if (!resolved) return fail(std::move(resolved).error());
  ProvisioningConfig config = std::move(resolved).value();
  const std::string token = config.enrollment.token;

  auto credentials = core::AgentCredentials::open(claim_directory);
  if (!credentials) return fail_text("could not create or open protected agent credentials");
  if (credentials->has_agent_token()) {
    return fail_text("agent credentials already exist; refusing to allocate a new identity");
  }
  const std::filesystem::path token_file = claim_directory / core::kEnrollmentTokenFileName;
  if (auto written = write_protected(token_file, token); !written) return written;
  if (auto claimed = prepare_enrollment(config, claim_directory, token, context.claim); !claimed) return claimed;

  auto resolved_text = write_provisioning_config(config);
  if (!resolved_text) return fail_text("could not serialize resolved agent config");
  if (auto written = write_protected(output, *resolved_text); !written) return written;
  return write_protected(token_file, config.enrollment.token);
}

}  // namespace ostrel::provision
