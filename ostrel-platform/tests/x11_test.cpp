#include "x11_linux.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include "xvfb.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace ostrel::platform::x11 {
namespace {

// A connection whose server has gone reads as lost even while events the
// server sent before it went are still unread: a reused display name must not
// hand the old connection to the next server's callers.
TEST(X11Connection, AServerThatIsGoneIsLostWithItsEventsStillUnread) {
  auto server = ostrel::testing::XvfbServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  auto watcher = open_display(server.value()->display());
  auto other = open_display(server.value()->display());
  ASSERT_TRUE(watcher && other);
  Display* w = watcher.get();
  XSelectInput(w, DefaultRootWindow(w), PropertyChangeMask);
  XSync(w, False);
  const Atom name = XInternAtom(other.get(), "OSTREL_TEST_PROPERTY", False);
  const unsigned char value = 1;
  XChangeProperty(other.get(), DefaultRootWindow(other.get()), name, name, 8, PropModeReplace, &value, 1);
  XSync(other.get(), False);
  pollfd p{ConnectionNumber(w), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the property event never reached the watcher";
  EXPECT_FALSE(connection_lost(w));

  server.value().reset();
  EXPECT_TRUE(connection_lost(w));
  EXPECT_TRUE(connection_lost(other.get()));
}

}  // namespace
}  // namespace ostrel::platform::x11
