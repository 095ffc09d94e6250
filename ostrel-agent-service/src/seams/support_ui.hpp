// Entry of the support window role ("--support-ui"). The window is not part
// of this build yet, so the role refuses to run.
#pragma once

namespace ostrel::service::support_runtime {

// Shows the consent or status window driven over standard input and output;
// false when the role could not do its work. Called once, from `main`.
bool run_ui_stdio();

}  // namespace ostrel::service::support_runtime
