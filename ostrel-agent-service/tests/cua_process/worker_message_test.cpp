#include "cua_process/worker_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json_writer.hpp"

namespace ostrel::service::cua_process {
namespace {

using core::desktop_cua::DesktopCuaResult;

const std::string kResult = R"({"backend":"cua","status":"completed","applied_steps":0,)"
                            R"("fallback_required":false,"effect_may_have_committed":false})";

TEST(WorkerMessage, ReadingTable) {
  struct Case {
    const char* name;
    std::string line;
    bool reads;
  };
  const Case cases[] = {
      {"authorize", R"({"kind":"authorize","sequence":3,"mutating":true})", true},
      {"authorize with the tag last", R"({"sequence":18446744073709551615,"mutating":false,"kind":"authorize"})",
       true},
      {"authorize without mutating", R"({"kind":"authorize","sequence":3})", false},
      {"authorize without sequence", R"({"kind":"authorize","mutating":true})", false},
      {"a sequence of -1", R"({"kind":"authorize","sequence":-1,"mutating":true})", false},
      {"a sequence beyond 64 bits", R"({"kind":"authorize","sequence":18446744073709551616,"mutating":true})", false},
      {"a fractional sequence", R"({"kind":"authorize","sequence":1.5,"mutating":true})", false},
      {"mutating as a number", R"({"kind":"authorize","sequence":1,"mutating":1})", false},
      {"an undeclared member", R"({"kind":"authorize","sequence":1,"mutating":true,"tool":"click"})", false},
      {"a member of the other kind", R"({"kind":"authorize","sequence":1,"mutating":true,"result":{}})", false},
      {"the tag given twice", R"({"kind":"authorize","kind":"authorize","sequence":1,"mutating":true})", false},
      {"the tag named type", R"({"type":"authorize","sequence":1,"mutating":true})", false},
      {"an unknown kind", R"({"kind":"Authorize","sequence":1,"mutating":true})", false},
      {"no kind", R"({"sequence":1,"mutating":true})", false},
      {"result", R"({"kind":"result","result":)" + kResult + "}", true},
      {"result without its result", R"({"kind":"result"})", false},
      {"result with a null result", R"({"kind":"result","result":null})", false},
      {"result that does not read", R"({"result":{"backend":"cua"},"kind":"result"})", false},
      {"result with a step result of an extra member",
       R"({"kind":"result","result":{"backend":"cua","status":"failed","applied_steps":1,"fallback_required":false,)"
       R"("effect_may_have_committed":true,"steps":[{"status":"completed","action":"click",)"
       R"("effect_may_have_committed":true,"note":""}]}})",
       false},
      {"not an object", R"(["authorize",1,true])", false},
      {"two lines", R"({"kind":"authorize","sequence":1,"mutating":true}{})", false},
  };
  for (const Case& c : cases) {
    auto m = read_worker_message_text(c.line);
    EXPECT_EQ(m.ok(), c.reads) << c.name;
  }

  auto authorize = read_worker_message_text(R"({"mutating":true,"kind":"authorize","sequence":9})");
  ASSERT_TRUE(authorize.ok());
  EXPECT_EQ(authorize->message, (std::variant<WorkerMessage::Authorize, WorkerMessage::Result>(
                                    WorkerMessage::Authorize{9, true})));

  // The bounded value of a result is what a result line carries.
  const std::string line = R"({"kind":"result","result":)" +
                           core::json::write_compact(DesktopCuaResult::unavailable().into_bounded_value()).value() +
                           "}";
  auto result = read_worker_message_text(line);
  ASSERT_TRUE(result.ok()) << line;
  ASSERT_TRUE(std::holds_alternative<WorkerMessage::Result>(result->message));
  EXPECT_EQ(std::get<WorkerMessage::Result>(result->message).result, DesktopCuaResult::unavailable());
}

}  // namespace
}  // namespace ostrel::service::cua_process
