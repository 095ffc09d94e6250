#include "command_line.hpp"

#include <ostream>
#include <utility>

#include "enrollment_command.hpp"
#include "installation.hpp"
#include "local_retirement.hpp"
#include "msi_installation.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/path_text.hpp"
#include "ostrel/platform/unicode.hpp"
#include "provisioning_config.hpp"
#include "reboot_confirmation.hpp"
#include "update_command.hpp"

namespace ostrel::provision {
namespace {

// Takes the positional arguments of one command in order.
class Arguments {
 public:
  Arguments(std::span<const std::string> all, std::size_t first) : all_(all), next_(first) {}

  // The arguments are UTF-8 on both hosts.
  std::optional<std::filesystem::path> path() {
    if (next_ >= all_.size()) return std::nullopt;
    return platform::utf8_path(all_[next_++]);
  }
  // A text argument that is not valid UTF-8 counts as missing.
  std::optional<std::string> text() {
    if (next_ >= all_.size() || !platform::is_valid_utf8(all_[next_])) return std::nullopt;
    return all_[next_++];
  }
  bool more() const { return next_ < all_.size(); }
  std::vector<std::string> rest() const { return {all_.begin() + static_cast<std::ptrdiff_t>(next_), all_.end()}; }

 private:
  std::span<const std::string> all_;
  std::size_t next_;
};

Result<Command, std::string> parse_install_msi(Arguments& a) {
  auto msi = a.path();
  if (!msi) return fail_text("MSI source path is missing");
  auto setup = a.path();
  if (!setup) return fail_text("secure desktop input option is missing");
  auto option = a.text();
  if (!option) return fail_text("secure desktop input option is missing");
  auto label = a.text();
  if (!label) return fail_text("captured caller-label field is missing");
  if (a.more()) return fail_text("MSI provisioning arguments are invalid");
  if (*option != "0" && *option != "1") return fail_text("secure desktop input option must be 0 or 1");
  InstallMsiCommand c;
  c.msi = std::move(*msi);
  if (!setup->empty()) c.setup_directory = std::move(*setup);
  c.allow_secure_desktop_input = *option == "1";
  if (!label->empty()) c.caller_label = std::move(*label);
  return Command(std::move(c));
}

Result<Command, std::string> parse_prepare_enrollment(Arguments& a) {
  auto template_path = a.path();
  if (!template_path) return fail_text("claim template path is missing");
  auto claim_directory = a.path();
  if (!claim_directory) return fail_text("claim data directory is missing");
  auto output = a.path();
  if (!output) return fail_text("resolved config path is missing");
  if (a.more()) return fail_text("claim preparation arguments are invalid");
  return Command(PrepareEnrollmentCommand{std::move(*template_path), std::move(*claim_directory), std::move(*output)});
}

template <typename C>
Result<Command, std::string> parse_data_directory(Arguments& a, std::string_view extra_text) {
  auto directory = a.path();
  if (!directory) return fail_text("agent data directory is missing");
  if (a.more()) return fail_text(extra_text);
  return Command(C{std::move(*directory)});
}

std::string_view confirmation_word(RebootConfirmation state) {
  switch (state) {
    case RebootConfirmation::kPending: return "PENDING";
    case RebootConfirmation::kVerified: return "VERIFIED";
    case RebootConfirmation::kFailedPrevious: return "FAILED_PREVIOUS";
  }
  return "PENDING";
}

}  // namespace

Result<Command, std::string> parse_command_line(std::span<const std::string> arguments) {
  Arguments a(arguments, 0);
  const std::optional<std::string> word = a.text();
  if (word) {
    if (*word == "update") return Command(UpdateCommand{a.rest()});
    if (*word == "install-msi") return parse_install_msi(a);
    if (*word == "retire-local") return parse_data_directory<RetireLocalCommand>(a, "retirement arguments are invalid");
    if (*word == "prepare-claim" || *word == "prepare-enrollment") return parse_prepare_enrollment(a);
    if (*word == "confirm-reboot") {
      auto job = a.text();
      if (!job) return fail_text("reboot confirmation job id is missing");
      if (a.more()) return fail_text("reboot confirmation arguments are invalid");
      return Command(ConfirmRebootCommand{std::move(*job)});
    }
    if (*word == "ack-retirement") {
      return parse_data_directory<AckRetirementCommand>(a, "retirement ACK arguments are invalid");
    }
    if (*word == "install-adjacent") {
      auto msi = a.path();
      if (!msi) return fail_text("MSI source path is missing");
      if (a.more()) return fail_text("adjacent provisioning arguments are invalid");
      return Command(InstallAdjacentCommand{std::move(*msi)});
    }
    if (*word == "install" && arguments.size() == 3 && arguments[1] == "--config") {
      return Command(InstallCommand{platform::utf8_path(arguments[2])});
    }
  }
  return fail_text(kUsageText);
}

CommandHandlers default_command_handlers() {
  CommandHandlers h;
  h.install = [](std::string_view document, const std::filesystem::path& source) -> Status<std::string> {
    auto resolved = resolve_config(document);
    if (!resolved) return fail(std::move(resolved).error());
    InstallArguments arguments;
    arguments.source = source;
    return install_config(std::move(resolved).value(), arguments, default_install_context());
  };
  h.install_msi = [](const InstallMsiCommand& c) { return install_msi_config(c, default_msi_install_context()); };
  h.prepare_enrollment = [](const PrepareEnrollmentCommand& c) {
    return prepare_enrollment_config(c.template_path, c.claim_directory, c.output,
                                     default_enrollment_command_context());
  };
  h.retire_local = [](const std::filesystem::path& data_directory, std::ostream& out) {
    return retire_local_identity(data_directory, out);
  };
  h.acknowledge_retirement = [](const std::filesystem::path& data_directory) {
    return acknowledge_local_retirement(data_directory);
  };
  h.update = [](const std::vector<std::string>& words) { return run_update(words, default_update_context()); };
  h.confirm_reboot = [](const std::string& job_id) {
    return confirm_rebooted_msi_update(job_id, default_reboot_confirmation_context());
  };
  return h;
}

int run_provisioning_tool(std::span<const std::string> arguments, const CommandHandlers& handlers, std::ostream& out,
                          std::ostream& err) {
  const auto failed = [&err](std::string_view text) {
    err << kFailurePrefix << text << "\n";
    err.flush();
    return 1;
  };
  auto command = parse_command_line(arguments);
  if (!command) return failed(command.error());

  Status<std::string> outcome = std::visit(
      [&](const auto& c) -> Status<std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, InstallCommand>) {
          auto bytes = platform::read_whole_file(c.config);
          if (!bytes) return fail(std::string("could not read provisioning JSON"));
          return handlers.install(*bytes, c.config);
        } else if constexpr (std::is_same_v<C, InstallMsiCommand>) {
          return handlers.install_msi(c);
        } else if constexpr (std::is_same_v<C, InstallAdjacentCommand>) {
          return handlers.install_msi(InstallMsiCommand{c.msi, std::nullopt, false, std::nullopt});
        } else if constexpr (std::is_same_v<C, PrepareEnrollmentCommand>) {
          return handlers.prepare_enrollment(c);
        } else if constexpr (std::is_same_v<C, RetireLocalCommand>) {
          return handlers.retire_local(c.data_directory, out);
        } else if constexpr (std::is_same_v<C, AckRetirementCommand>) {
          auto confirmed = handlers.acknowledge_retirement(c.data_directory);
          if (!confirmed) return fail("retirement acknowledgement remains pending: " + confirmed.error());
          if (*confirmed) out << "Retirement acknowledgement confirmed by Control.\n";
          return {};
        } else if constexpr (std::is_same_v<C, UpdateCommand>) {
          return handlers.update(c.words);
        } else {
          auto state = handlers.confirm_reboot(c.job_id);
          if (!state) return fail(std::move(state).error());
          out << "OSTREL_REBOOT_CONFIRM|" << confirmation_word(*state) << "\n";
          return {};
        }
      },
      command.value());
  out.flush();
  if (!outcome) return failed(outcome.error());
  return 0;
}

}  // namespace ostrel::provision
