// The session status window manager of the remote-support runtime is not
// built into this agent yet: it starts nothing and reports that it could not
// be started, so the service logs that line and shows no status window.
#pragma once

namespace ostrel::service::support_runtime {

[[nodiscard]] bool start_status_manager();

}  // namespace ostrel::service::support_runtime
