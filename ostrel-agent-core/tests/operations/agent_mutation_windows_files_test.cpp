#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "operations/agent_mutation/windows_mutation.hpp"
#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/drives.hpp"
#include "second_process.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::agent_mutation::windows_mutation {
namespace {

namespace fs = std::filesystem;
using platform::drives::DriveType;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string compact(const json::Value& v) {
  auto text = json::write_compact(v);
  return text.ok() ? std::move(text).value() : std::string("<unwritable>");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? "<absent>" : compact(*m);
}

class AgentMutationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"d", "e", "z", "u"}) fs::create_directories(host_.root() / dir);
    ASSERT_TRUE(platform::drives::set_drive_table({{'D', DriveType::kFixed, "d"},
                                                   {'E', DriveType::kFixed, "e"},
                                                   {'Z', DriveType::kRemote, "z"},
                                                   {'U', DriveType::kUnknown, "u"}})
                    .ok());
    fs::create_directories(d() / "Data" / "a" / "b");
    std::ofstream(d() / "Data" / "report.txt") << "hello";
  }

  fs::path d() const { return host_.root() / "d"; }

  // Runs with a callback that answers true `allowed` times, then false.
  Outcome write(std::string_view arguments, int allowed = 100, bool device = true,
                std::vector<std::string> roots = {"D:\\Data"}) {
    asked_ = 0;
    return file(parse(arguments), roots, device, [this, allowed] { return ++asked_ <= allowed; });
  }
  Outcome listing(std::string_view arguments, int allowed = 100) {
    asked_ = 0;
    return list(parse(arguments), [this, allowed] { return ++asked_ <= allowed; });
  }
  Outcome reading(std::string_view arguments, int allowed = 100) {
    asked_ = 0;
    return read(parse(arguments), [this, allowed] { return ++asked_ <= allowed; });
  }

  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ostrel::testing::ScopedHostRoot host_;
  int asked_ = 0;
};

std::string code_of(const Outcome& o) { return o.ok() ? "ok" : o.error().status + "/" + o.error().code; }

TEST_F(AgentMutationFiles, WriteCreatesReplacesAndRefuses) {
  auto created = write(R"({"action":"write","path":"d:\\DATA\\new.txt","content_base64":"aGk="})");
  ASSERT_TRUE(created.ok()) << code_of(created);
  EXPECT_EQ(compact(*created),
            R"({"action":"write","bytes_written":2,"path":"d:\\DATA\\new.txt","requested_path":"d:\\DATA\\new.txt",)"
            R"("resolved_path":"D:\\Data\\new.txt","sha256":"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4",)"
            R"("status":"completed"})");
  EXPECT_EQ(asked_, 4);
  EXPECT_EQ(slurp(d() / "Data" / "new.txt"), "hi");

  EXPECT_EQ(code_of(write(R"({"action":"write","path":"D:\\Data\\report.txt","content_base64":"aGk="})")),
            "failed/destination_exists");
  EXPECT_EQ(asked_, 0);
  auto replaced = write(R"({"action":"write","path":"D:\\Data\\REPORT.txt","content_base64":"","overwrite":true})");
  ASSERT_TRUE(replaced.ok()) << code_of(replaced);
  EXPECT_EQ(member(*replaced, "bytes_written"), "0");
  EXPECT_EQ(member(*replaced, "sha256"), "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  EXPECT_EQ(slurp(d() / "Data" / "report.txt"), "");
  EXPECT_EQ(code_of(write(R"({"action":"write","path":"D:\\Data\\none\\x.txt","content_base64":""})")),
            "failed/path_unavailable");
  EXPECT_EQ(code_of(write(R"({"action":"write","path":"D:\\Data\\x.txt","content_base64":"a"})")),
            "failed/invalid_arguments");
  // No staging file is left by any of it.
  EXPECT_EQ(names_in(d() / "Data"), (std::vector<std::string>{"a", "new.txt", "report.txt"}));
}

TEST_F(AgentMutationFiles, RefusalAtEachWriteAuthorizationLeavesNothing) {
  for (int allowed = 0; allowed < 4; ++allowed) {
    const auto out = write(R"({"action":"write","path":"D:\\Data\\report.txt","content_base64":"aGk=","overwrite":true})",
                           allowed);
    EXPECT_EQ(code_of(out), "cancelled/authorization_expired_or_revoked") << allowed;
    EXPECT_EQ(asked_, allowed + 1);
    EXPECT_EQ(slurp(d() / "Data" / "report.txt"), "hello") << allowed;
    EXPECT_EQ(names_in(d() / "Data"), (std::vector<std::string>{"a", "report.txt"})) << allowed;
  }
  EXPECT_EQ(platform::drive_files::testing::open_handle_count(), 0u);
}

// The staging file between its creation and its publication, as another
// handle or another program meets it.
TEST_F(AgentMutationFiles, TheStagingFileIsHeldUntilItIsPublished) {
  namespace df = platform::drive_files;
  const auto staging_in_data = [&]() -> std::optional<std::string> {
    for (const std::string& name : names_in(d() / "Data")) {
      if (name.starts_with(".ostrel-mutation-") && name.ends_with(".tmp")) return name;
    }
    return std::nullopt;
  };
  const std::string arguments = R"({"action":"write","path":"D:\\Data\\new.txt","content_base64":"aGk="})";

  // Nobody else writes it: another handle that asks for write access gets
  // ERROR_SHARING_VIOLATION (32); a reader that shares writing may look.
  int asked = 0;
  std::optional<df::Win32Error> writer_error;
  bool reader_opened = false;
  auto written = file(parse(arguments), {}, true, [&] {
    if (++asked == 2) {
      const auto name = staging_in_data();
      if (!name) return true;
      const std::u16string path = u"D:\\Data\\" + platform::drive_files::windows_name(*name);
      auto writer = df::create_file(path, df::kFileGenericWrite, df::kShareRead | df::kShareWrite | df::kShareDelete,
                                    df::kOpenExisting, 0);
      if (!writer) writer_error = writer.error();
      reader_opened = df::create_file(path, df::kFileGenericRead, df::kShareRead | df::kShareWrite | df::kShareDelete,
                                      df::kOpenExisting, 0)
                          .ok();
    }
    return true;
  });
  ASSERT_TRUE(written.ok()) << code_of(written);
  EXPECT_EQ(writer_error, std::optional<df::Win32Error>(df::kErrorSharingViolation));
  EXPECT_TRUE(reader_opened);
  EXPECT_EQ(slurp(d() / "Data" / "new.txt"), "hi");
  fs::remove(d() / "Data" / "new.txt");

  // A program not bound by this process's handles renames its own file onto
  // the staging name before the publication: the publication fails and
  // neither that file nor anything else appears under the target's name.
  asked = 0;
  std::ofstream(d() / "planted") << "planted";
  auto swapped = file(parse(arguments), {}, true, [&] {
    if (++asked == 4) {
      if (const auto name = staging_in_data()) fs::rename(d() / "planted", d() / "Data" / *name);
    }
    return true;
  });
  EXPECT_EQ(code_of(swapped), "failed/atomic_publish_failed");
  EXPECT_FALSE(fs::exists(d() / "planted")) << "the swap happened";
  EXPECT_FALSE(fs::exists(d() / "Data" / "new.txt"));
  EXPECT_EQ(platform::drive_files::testing::open_handle_count(), 0u);
}

// Another process, at every authorization while the staging file is open:
// it can neither add to the staging file, nor move it or a pinned folder
// above it, nor swap that folder for a junction.
TEST_F(AgentMutationFiles, AnotherProcessCannotTouchTheStagingFileOrItsFolders) {
  fs::create_directories(host_.root() / "e" / "elsewhere");
  std::vector<std::vector<std::uint32_t>> refused;
  const auto arguments = parse(R"({"action":"write","path":"D:\\Data\\a\\new.txt","content_base64":"aGk="})");
  auto out = file(arguments, {}, true, [&] {
    std::string staging;
    for (const auto& e : fs::directory_iterator(d() / "Data" / "a")) {
      if (e.path().filename().string().starts_with(".ostrel-mutation-")) staging = e.path().filename().string();
    }
    if (staging.empty()) return true;  // before the staging file exists
    const std::string name = "D:\\Data\\a\\" + staging;
    std::vector<std::uint32_t> codes;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"drive-append", name, "IL"},
             {"drive-open", name, "2", "7"},
             {"drive-rename", name, "D:\\Data\\a\\stolen.txt"},
             {"drive-rename", "D:\\Data\\a", "D:\\Data\\a2"},
             {"swap-for-link", (d() / "Data").string(), (host_.root() / "e" / "elsewhere").string()},
         }) {
      codes.push_back(ostrel::testing::run_second_process(args).value_or(0xFFFF));
    }
    refused.push_back(codes);
    return true;
  });
  ASSERT_TRUE(out.ok()) << code_of(out);
  ASSERT_EQ(refused.size(), 3u);  // after staging, writing and flushing
  for (const auto& codes : refused) EXPECT_EQ(codes, (std::vector<std::uint32_t>(5, 32)));
  EXPECT_EQ(slurp(d() / "Data" / "a" / "new.txt"), "hi");
  EXPECT_EQ(member(*out, "sha256"), "\"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4\"");
  EXPECT_EQ(names_in(d() / "Data" / "a"), (std::vector<std::string>{"b", "new.txt"}));
  EXPECT_TRUE(fs::is_directory(d() / "Data") && !fs::is_symlink(d() / "Data"));
}

TEST_F(AgentMutationFiles, WriteThroughALinkReplacesItsTargetInScope) {
  std::ofstream(host_.root() / "e" / "t.txt") << "old";
  fs::create_symlink(host_.root() / "e" / "t.txt", d() / "Data" / "link.txt");
  EXPECT_EQ(code_of(write(R"({"action":"write","path":"D:\\Data\\link.txt","content_base64":"aGk=","overwrite":true})",
                          100, false)),
            "failed/out_of_scope");
  auto out = write(R"({"action":"write","path":"D:\\Data\\link.txt","content_base64":"aGk=","overwrite":true})", 100,
                   false, {"E:\\"});
  ASSERT_TRUE(out.ok()) << code_of(out);
  EXPECT_EQ(member(*out, "resolved_path"), R"("E:\\t.txt")");
  EXPECT_EQ(slurp(host_.root() / "e" / "t.txt"), "hi");
  // Deleting the link removes the link itself.
  ASSERT_TRUE(write(R"({"action":"delete","path":"D:\\Data\\link.txt"})").ok());
  EXPECT_TRUE(fs::exists(host_.root() / "e" / "t.txt"));
  EXPECT_FALSE(fs::is_symlink(d() / "Data" / "link.txt"));
}

TEST_F(AgentMutationFiles, MkdirDeleteAndMove) {
  struct Case {
    const char* label;
    const char* arguments;
    const char* expected;
  };
  std::ofstream(d() / "Data" / "a" / "inside.txt") << "i";
  std::ofstream(host_.root() / "e" / "e.txt") << "e";
  const std::vector<Case> cases = {
      {"mkdir", R"({"action":"mkdir","path":"D:\\Data\\made"})", "ok"},
      {"mkdir again", R"({"action":"mkdir","path":"D:\\Data\\MADE"})", "failed/destination_exists"},
      {"mkdir over a file", R"({"action":"mkdir","path":"D:\\Data\\report.txt"})", "failed/destination_exists"},
      {"mkdir without parent", R"({"action":"mkdir","path":"D:\\Data\\x\\y"})", "failed/path_unavailable"},
      {"delete a full folder", R"({"action":"delete","path":"D:\\Data\\a"})", "failed/delete_failed"},
      {"delete missing", R"({"action":"delete","path":"D:\\Data\\gone"})", "failed/path_unavailable"},
      {"delete empty folder", R"({"action":"delete","path":"D:\\Data\\made"})", "ok"},
      {"case-only move", R"({"action":"move","path":"D:\\Data\\report.txt","destination":"d:\\data\\REPORT.TXT"})",
       "failed/source_and_destination_match"},
      {"cross volume", R"({"action":"move","path":"D:\\Data\\report.txt","destination":"E:\\r.txt"})",
       "failed/cross_volume_move_unsupported"},
      {"onto existing", R"({"action":"move","path":"D:\\Data\\report.txt","destination":"D:\\Data\\a\\inside.txt"})",
       "failed/destination_exists"},
      {"into its own subtree", R"({"action":"move","path":"D:\\Data\\a","destination":"D:\\Data\\a\\b\\c"})",
       "failed/source_unavailable"},
      {"missing source", R"({"action":"move","path":"D:\\Data\\gone","destination":"D:\\Data\\x"})",
       "failed/source_unavailable"},
      {"move", R"({"action":"move","path":"D:\\Data\\report.txt","destination":"D:\\Data\\a\\b\\moved.txt"})", "ok"},
      {"move over", R"({"action":"move","path":"D:\\Data\\a\\b\\moved.txt","destination":"D:\\Data\\a\\inside.txt","overwrite":true})",
       "ok"},
      {"unknown action", R"({"action":"copy","path":"D:\\Data\\a"})", "failed/invalid_arguments"},
      {"unknown action, bad path", R"({"action":"copy","path":"D:\\Nope\\a"})", "failed/path_unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(write(c.arguments)), c.expected) << c.label;
  EXPECT_EQ(slurp(d() / "Data" / "a" / "inside.txt"), "hello");
  EXPECT_EQ(names_in(d() / "Data"), (std::vector<std::string>{"a"}));
  auto moved = write(R"({"action":"move","path":"D:\\Data\\a\\inside.txt","destination":"D:\\Data\\back.txt"})");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(compact(*moved),
            R"({"action":"move","path":"D:\\Data\\a\\inside.txt","requested_destination":"D:\\Data\\back.txt",)"
            R"("requested_path":"D:\\Data\\a\\inside.txt","resolved_destination":"D:\\Data\\back.txt",)"
            R"("resolved_path":"D:\\Data\\a\\inside.txt","status":"completed"})");
  EXPECT_EQ(code_of(write(R"({"action":"move","path":"D:\\Data\\back.txt","destination":"D:\\Data\\x"})", 0)),
            "cancelled/authorization_expired_or_revoked");
  EXPECT_TRUE(fs::exists(d() / "Data" / "back.txt"));
  EXPECT_EQ(platform::drive_files::testing::open_handle_count(), 0u);
}

TEST_F(AgentMutationFiles, PathsThatAreNotLocalOrSwappedForAJunction) {
  fs::create_directories(host_.root() / "z" / "share");
  fs::create_directory_symlink(host_.root() / "z" / "share", d() / "Data" / "mapped");
  EXPECT_EQ(code_of(write(R"({"action":"mkdir","path":"Z:\\x"})")), "failed/network_or_non_drive_path_denied");
  EXPECT_EQ(code_of(write(R"({"action":"mkdir","path":"D:\\Data\\mapped\\x"})")),
            "failed/network_or_non_drive_path_denied");
  EXPECT_EQ(code_of(write(R"({"action":"mkdir","path":"U:\\x"})")), "failed/network_or_nonlocal_drive_denied");

  // Between canonicalisation and pinning, D:\Data\a becomes a junction.
  fs::create_directories(host_.root() / "e" / "elsewhere" / "b");
  platform::drive_files::testing::on_next_final_path([&] {
    fs::rename(d() / "Data" / "a", d() / "Data" / "a.old");
    fs::create_directory_symlink(host_.root() / "e" / "elsewhere", d() / "Data" / "a");
  });
  EXPECT_EQ(code_of(write(R"({"action":"write","path":"D:\\Data\\a\\b\\f.txt","content_base64":""})")),
            "failed/reparse_or_non_directory_component");
  EXPECT_FALSE(fs::exists(host_.root() / "e" / "elsewhere" / "b" / "f.txt"));
}

TEST_F(AgentMutationFiles, ListingEntriesAndLimits) {
  fs::create_directory_symlink(d() / "Data" / "a", d() / "Data" / "jn");
  std::ofstream(d() / "Data" / "a\xED\xA0\x80z") << "s";  // an unpaired surrogate in its name
  auto all = listing(R"({"path":"d:\\data"})");
  ASSERT_TRUE(all.ok()) << code_of(all);
  EXPECT_EQ(asked_, 2);
  EXPECT_EQ(member(*all, "resolved_path"), R"("D:\\Data")");
  EXPECT_EQ(member(*all, "truncated"), "false");
  std::map<std::string, std::string> types;
  for (const json::Value& e : all->find("entries")->as_array()) {
    types[e.find("name")->as_string()] = e.find("type")->as_string() + " " + compact(*e.find("size_bytes"));
    EXPECT_TRUE(e.find("modified_at_ms")->is_number());
  }
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"a", "directory null"},
                                                       {"a\xEF\xBF\xBDz", "file 1"},
                                                       {"jn", "symlink null"},
                                                       {"report.txt", "file 5"}}));
  auto exact = listing(R"({"path":"D:\\Data","max_entries":4})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(member(*exact, "truncated"), "false");
  auto cut = listing(R"({"path":"D:\\Data","max_entries":3})");
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(member(*cut, "truncated"), "true");
  EXPECT_EQ(cut->find("entries")->as_array().size(), 3u);

  // A junction lists its target; a drive root lists; refusals.
  auto through = listing(R"({"path":"D:\\Data\\jn"})");
  ASSERT_TRUE(through.ok());
  EXPECT_EQ(member(*through, "resolved_path"), R"("D:\\Data\\a")");
  EXPECT_TRUE(listing(R"({"path":"D:\\"})").ok());
  EXPECT_EQ(code_of(listing(R"({"path":"D:\\Data\\report.txt"})")), "failed/not_a_directory");
  EXPECT_EQ(code_of(listing(R"({"path":"D:\\Data\\none"})")), "failed/path_unavailable");
  EXPECT_EQ(code_of(listing(R"({"path":"D:\\Data"})", 1)), "cancelled/authorization_expired_or_revoked");
}

TEST_F(AgentMutationFiles, ReadingInChunks) {
  std::ofstream(d() / "Data" / "big.bin", std::ios::binary) << std::string(10000, 'q');
  auto first = reading(R"({"path":"D:\\Data\\big.bin"})");
  ASSERT_TRUE(first.ok()) << code_of(first);
  EXPECT_EQ(asked_, 2);
  EXPECT_EQ(member(*first, "bytes_read"), "8192");
  EXPECT_EQ(member(*first, "eof"), "false");
  EXPECT_EQ(member(*first, "size_bytes"), "10000");
  auto second = reading(R"({"path":"D:\\Data\\big.bin","offset":8192})");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(member(*second, "bytes_read"), "1808");
  EXPECT_EQ(member(*second, "eof"), "true");
  auto small = reading(R"({"path":"D:\\Data\\report.txt","offset":1,"length":3})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(member(*small, "content_base64"), R"("ZWxs")");
  auto end = reading(R"({"path":"D:\\Data\\report.txt","offset":5})");
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(member(*end, "bytes_read"), "0");
  EXPECT_EQ(member(*end, "content_base64"), R"("")");
  EXPECT_EQ(member(*end, "eof"), "true");
  EXPECT_EQ(member(*end, "sha256"), R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")");
  EXPECT_EQ(code_of(reading(R"({"path":"D:\\Data\\report.txt","offset":6})")), "failed/invalid_offset");
  EXPECT_EQ(code_of(reading(R"({"path":"D:\\Data\\a"})")), "failed/file_unavailable");
  EXPECT_EQ(code_of(reading(R"({"path":"D:\\Data\\report.txt"})", 1)), "cancelled/authorization_expired_or_revoked");
  EXPECT_EQ(asked_, 2);
  EXPECT_EQ(platform::drive_files::testing::open_handle_count(), 0u);
}

}  // namespace
}  // namespace ostrel::core::agent_mutation::windows_mutation
