// Entry of the computer-use worker role ("--cua-worker"). The pinned outside
// automation driver is not part of this build yet, so the role refuses to run.
#pragma once

namespace ostrel::service::cua_driver {

// Speaks the worker's line protocol on standard input and output until the
// executor closes it; false when the role could not do its work. Called once,
// from `main`.
bool run_worker_stdio();

}  // namespace ostrel::service::cua_driver
