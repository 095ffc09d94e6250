// Cases that only the Linux stand-ins can pass: they stage the machine's
// state (a host root's hive, table or drive files) or a refusal that real
// Windows gives only with another account or ACL. In the Windows build
// such a case skips itself with the reason, so that the count shows it.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#define OSTREL_STANDIN_ONLY(reason) GTEST_SKIP() << "Linux stand-in only: " << (reason)
#else
#define OSTREL_STANDIN_ONLY(reason) static_cast<void>(0)
#endif
