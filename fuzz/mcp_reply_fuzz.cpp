// The automation driver's output on any bytes: the MCP client's reader
// thread parses its lines (at most 4,194,304 bytes each, the line feed
// counted), each reply is matched by rpc to its request, and every result
// is read as a tool's answer, for a mutating call and for a read.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "cua_driver/mcp.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cua = ostrel::service::cua_driver;
namespace platform = ostrel::platform;

// The driver ends by itself once its output is written.
struct FinishedRun final : cua::DriverRun {
  void terminate() override {}
};

constexpr int kMostCalls = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto requests = platform::create_pipe();
  auto replies = platform::create_pipe();
  if (!requests || !replies) return 0;
  std::string bytes(ostrel::fuzz::as_text(data, size));
  std::thread driver([out = std::move(replies->write), bytes = std::move(bytes)]() mutable { (void)out.write_all(bytes); });
  {
    auto mcp = cua::Mcp::start(std::make_unique<FinishedRun>(), std::move(requests->write), std::move(replies->read));
    OSTREL_FUZZ_CHECK(mcp.ok());
    for (int call = 0; call < kMostCalls; ++call) {
      auto result = (*mcp)->rpc("tools/call", ostrel::core::json::Value(ostrel::core::json::Object{}),
                                std::chrono::seconds(10));
      if (!result) break;
      for (bool mutating : {true, false}) {
        auto value = cua::mcp_tool_value(*result, mutating);
        if (!value) {
          OSTREL_FUZZ_CHECK(value.error() == cua::kDriverProtocolError || value.error() == cua::kActionFailed);
        }
      }
    }
  }
  driver.join();
  return 0;
}
