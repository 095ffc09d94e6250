// One line the computer-use worker writes to the service, as the service
// reads it: an "authorize" request before an action, or the run's "result".
// The reader is as strict as the computer-use records' own (undeclared or
// repeated members, a missing or unknown "kind", integers outside their
// width: no message). Plain values; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "computer_use/desktop_cua.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::cua_process {

struct WorkerMessage {
  // No member initializers: a nested record with them is not yet default
  // constructible inside this struct, which the variant needs.
  struct Authorize {
    std::uint64_t sequence;
    bool mutating;
    friend bool operator==(const Authorize&, const Authorize&) = default;
  };
  struct Result {
    core::desktop_cua::DesktopCuaResult result;
    friend bool operator==(const Result&, const Result&) = default;
  };

  std::variant<Authorize, Result> message;

  friend bool operator==(const WorkerMessage&, const WorkerMessage&) = default;
};

[[nodiscard]] ostrel::Result<WorkerMessage, core::json::Error> read_worker_message(const core::json::Value& value);
[[nodiscard]] ostrel::Result<WorkerMessage, core::json::Error> read_worker_message_text(std::string_view line);

}  // namespace ostrel::service::cua_process
