#include "update/agent_update/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::agent_update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::write_file;

UpdateReport report(std::string job, std::string phase = "available") {
  UpdateReport r;
  r.job_id = std::move(job);
  r.version = "0.2.133";
  r.phase = std::move(phase);
  r.status = "in_progress";
  r.occurred_at_ms = 1'700'000'000'000;
  return r;
}

class OutboxTest : public ::testing::Test {
 protected:
  fs::path updates() const { return dir_.path() / "updates"; }
  fs::path deferred() const { return updates() / "deferred-reports"; }
  ReportOutbox open() {
    auto outbox = ReportOutbox::open(dir_.path());
    EXPECT_TRUE(outbox) << outbox.error();
    return std::move(outbox).value();
  }
  // Writes a queued report file as enqueue would, with its number inside.
  void put(std::uint64_t seq, const std::string& job) {
    UpdateReport r = report(job);
    r.report_seq = seq;
    write_file(updates() / report_file_name(seq), *write_update_report(r));
  }
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string log() const {
    const fs::path path = host_.program_data() / "Ostrel" / "agent.log";
    return fs::exists(path) ? read_file(path) : std::string();
  }

  ScopedHostRoot host_;
  TempDir dir_;
};

TEST_F(OutboxTest, ANewOutboxCountsFromOneAndWritesCompactReportsInTableOrder) {
  ReportOutbox outbox = open();
  EXPECT_TRUE(fs::is_directory(updates()));
  EXPECT_EQ(*outbox.last_sequence(), 0u);
  UpdateReport r = report("job-1", "failed");
  r.status = "failed";
  r.percent = 100;
  r.error_code = "update_error";
  r.error_message = "x";
  auto stored = outbox.enqueue(r);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->report_seq, 1u);
  EXPECT_EQ(read_file(updates() / "last-sequence"), "1");
  EXPECT_EQ(read_file(updates() / "report-00000000000000000001.json"),
            R"({"job_id":"job-1","report_seq":1,"version":"0.2.133","phase":"failed","status":"failed",)"
            R"("percent":100,"error_code":"update_error","error_message":"x","occurred_at_ms":1700000000000})");
  EXPECT_EQ(names(updates()), (std::vector<std::string>{"last-sequence", "report-00000000000000000001.json"}))
      << "no temporary stays behind";
}

TEST_F(OutboxTest, TheCounterFileIsReadStrictly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {" 41\n", 41}, {"+7", 7}, {"0", 0}, {"18446744073709551615", UINT64_MAX}, {"\xC2\xA0" "5\t", 5},
      {"", std::nullopt}, {"-1", std::nullopt}, {"4x", std::nullopt}, {"+", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"1 2", std::nullopt},
  };
  ReportOutbox outbox = open();
  for (const Case& c : cases) {
    write_file(updates() / "last-sequence", c.text);
    auto last = outbox.last_sequence();
    if (c.value) {
      ASSERT_TRUE(last) << c.text;
      EXPECT_EQ(*last, *c.value) << c.text;
    } else {
      ASSERT_FALSE(last) << c.text;
      EXPECT_EQ(last.error(), kSequenceInvalid) << c.text;
    }
  }
  write_file(updates() / "last-sequence", "18446744073709551615");
  auto exhausted = outbox.enqueue(report("job-1"));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), kSequenceExhausted);
  EXPECT_EQ(names(updates()), std::vector<std::string>{"last-sequence"}) << "nothing written";
}

TEST_F(OutboxTest, WriteAtomicReplacesThroughThePidTemporary) {
  const std::string pid = std::to_string(platform::current_process_id());
  write_file(dir_.path() / "report-3.json", "old");
  // A temporary left by a crashed writer of the same process id is truncated and reused.
  write_file(dir_.path() / ("report-3." + pid + ".tmp"), "leftover leftover leftover");
  ASSERT_TRUE(write_atomic(dir_.path() / "report-3.json", "new"));
  EXPECT_EQ(read_file(dir_.path() / "report-3.json"), "new");
  EXPECT_FALSE(fs::exists(dir_.path() / ("report-3." + pid + ".tmp")));
  ASSERT_TRUE(write_atomic(dir_.path() / "a" / "b" / "last-sequence", "9")) << "parents are created";
  EXPECT_EQ(read_file(dir_.path() / "a" / "b" / "last-sequence"), "9");
}

TEST_F(OutboxTest, ReuseIgnoresSequenceAndTimeOnly) {
  ReportOutbox outbox = open();
  auto first = outbox.enqueue(report("job-1"));
  ASSERT_TRUE(first);
  UpdateReport later = report("job-1");
  later.occurred_at_ms += 5000;
  auto reused = outbox.enqueue_or_reuse(later);
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *first) << "the queued one, with its own number and time";
  UpdateReport with_percent = report("job-1");
  with_percent.percent = 100;
  auto added = outbox.enqueue_or_reuse(with_percent);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->report_seq, 2u);
  EXPECT_EQ(*outbox.last_sequence(), 2u);
}

TEST_F(OutboxTest, NextTakesTheLowestNumberAndAcknowledgeRemovesIt) {
  ReportOutbox outbox = open();
  put(10, "job-b");
  put(9, "job-a");
  write_file(updates() / "report-00000000000000000001.4120.tmp", "half");
  auto next = outbox.next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->report_seq, 9u);
  ASSERT_TRUE(outbox.acknowledge(9));
  ASSERT_TRUE(outbox.acknowledge(9)) << "already gone is success";
  EXPECT_EQ((*outbox.next())->report_seq, 10u);
  ASSERT_TRUE(outbox.acknowledge(10));
  EXPECT_FALSE(*outbox.next());
}

TEST_F(OutboxTest, AnUnreadableLowestReportBlocksDeliveryUntilRemoved) {
  ReportOutbox outbox = open();
  put(5, "job-a");
  write_file(updates() / report_file_name(2), "{not json");
  for (int i = 0; i < 2; ++i) {
    auto next = outbox.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), kReportInvalid);
  }
  EXPECT_EQ(outbox.enqueue_or_reuse(report("job-x")).error(), kReportInvalid);
  // A report whose name does not carry its own number could never be
  // acknowledged by name, so it is not delivered either.
  fs::remove(updates() / report_file_name(2));
  UpdateReport r = report("job-a");
  r.report_seq = 4;
  write_file(updates() / report_file_name(3), *write_update_report(r));
  EXPECT_EQ(outbox.next().error(), kReportInvalid);
  fs::remove(updates() / report_file_name(3));
  EXPECT_EQ((*outbox.next())->report_seq, 5u);
}

// The worked examples and the quarantine limits, as one table.
TEST_F(OutboxTest, ReconciliationRebasesParksOrKeepsEachReport) {
  struct Queued {
    std::uint64_t seq;
    const char* job;
  };
  struct Case {
    const char* name;
    std::uint64_t counter;
    std::vector<Queued> queued;
    std::uint64_t ack;
    std::optional<std::string> job;
    std::size_t parked_before = 0;        // files already in the quarantine
    std::uint64_t parked_bytes_each = 0;  // their size
    // Expected:
    std::uint64_t counter_after;
    std::vector<std::uint64_t> queue_after;  // numbers in the queue
    std::vector<std::uint64_t> newly_parked;
    std::uint64_t result;
    bool dropped_logged = false;
  };
  const Case cases[] = {
      {"counter 7, ack 6, job A", 7, {{3, "A"}, {6, "B"}, {7, "A"}}, 6, "A", 0, 0, 8, {7, 8}, {6}, 1},
      {"counter 7, ack 6, no job", 7, {{3, "A"}, {6, "B"}, {7, "A"}}, 6, std::nullopt, 0, 0, 7, {7}, {3, 6}, 2},
      {"ack 100 on an empty queue", 5, {}, 100, std::nullopt, 0, 0, 100, {}, {}, 0},
      {"127 parked files still admit one", 7, {{3, "B"}}, 6, std::nullopt, 127, 10, 7, {}, {3}, 1},
      {"exactly 1 MiB in all admits it", 7, {{3, "B"}}, 6, std::nullopt, 1, 0 /* set below */, 7, {}, {3}, 1},
      {"128 parked files: the report leaves the queue", 7, {{3, "B"}, {7, "B"}}, 6, std::nullopt, 128, 10, 7, {7}, {},
       0, true},
      {"over 1 MiB: the report leaves the queue", 7, {{3, "B"}}, 6, std::nullopt, 1, 1'048'576, 7, {}, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const fs::path up = data.path() / "updates";
    const fs::path quarantine = up / "deferred-reports";
    fs::create_directories(up);
    write_file(up / "last-sequence", std::to_string(c.counter));
    std::size_t queued_size = 0;
    for (const Queued& q : c.queued) {
      UpdateReport r = report(q.job);
      r.report_seq = q.seq;
      const std::string text = *write_update_report(r);
      queued_size = text.size();
      write_file(up / report_file_name(q.seq), text);
    }
    std::uint64_t each = c.parked_bytes_each;
    if (std::string_view(c.name).starts_with("exactly")) each = kMaxDeferredBytes - queued_size;
    if (c.parked_before > 0) fs::create_directories(quarantine);
    for (std::size_t i = 0; i < c.parked_before; ++i) {
      write_file(quarantine / report_file_name(1000 + i), std::string(static_cast<std::size_t>(each), 'x'));
    }
    const std::size_t log_before = log().size();

    auto outbox = ReportOutbox::open(data.path());
    ASSERT_TRUE(outbox);
    auto result = outbox->reconcile_server_ack(c.ack, c.job ? std::optional<std::string_view>(*c.job) : std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(*outbox->last_sequence(), c.counter_after);

    std::vector<std::uint64_t> queue;
    const auto paths = outbox->report_paths();
    ASSERT_TRUE(paths);
    for (const fs::path& p : *paths) queue.push_back(*sequence_of_report_file_name(p.filename().string()));
    EXPECT_EQ(queue, c.queue_after);
    for (std::uint64_t seq : c.newly_parked) {
      EXPECT_TRUE(fs::exists(quarantine / report_file_name(seq))) << seq;
    }
    EXPECT_FALSE(fs::exists(up / rebase_file_name(3))) << "the rebase record is gone once applied";
    const std::string lines = log().substr(log_before);
    EXPECT_EQ(lines.find("deferred update report quarantine is full") != std::string::npos, c.dropped_logged)
        << lines;
  }
}

TEST_F(OutboxTest, ARebasedReportIsTheSameReportUnderItsNewNumber) {
  ReportOutbox outbox = open();
  write_file(updates() / "last-sequence", "7");
  put(3, "A");
  ASSERT_TRUE(outbox.reconcile_server_ack(6, std::string_view("A")));
  auto moved = parse_update_report(read_file(updates() / report_file_name(8)));
  ASSERT_TRUE(moved);
  UpdateReport expected = report("A");
  expected.report_seq = 8;
  EXPECT_EQ(*moved, expected);
  EXPECT_FALSE(fs::exists(updates() / report_file_name(3)));
}

TEST_F(OutboxTest, AParkedTwinIsMergedAndAConflictStopsThePass) {
  ReportOutbox outbox = open();
  put(3, "B");
  fs::create_directories(deferred());
  fs::copy_file(updates() / report_file_name(3), deferred() / report_file_name(3));
  auto merged = outbox.reconcile_server_ack(6, std::nullopt);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, 1u);
  EXPECT_FALSE(fs::exists(updates() / report_file_name(3)));

  put(4, "B");
  write_file(deferred() / report_file_name(4), "other bytes");
  auto conflict = outbox.reconcile_server_ack(6, std::nullopt);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), kQuarantineConflict);
  EXPECT_TRUE(fs::exists(updates() / report_file_name(4)));
  EXPECT_EQ(read_file(deferred() / report_file_name(4)), "other bytes");
}

TEST_F(OutboxTest, OpenFinishesARebaseInterruptedByACrash) {
  fs::create_directories(updates());
  put(3, "A");
  ReportRebase rebase{3, report("A")};
  rebase.report.report_seq = 8;
  write_file(updates() / rebase_file_name(3), *write_report_rebase(rebase));
  ReportOutbox outbox = open();
  EXPECT_EQ(names(updates()), std::vector<std::string>{report_file_name(8)});
  EXPECT_EQ(*parse_update_report(read_file(updates() / report_file_name(8))), rebase.report);

  // The crash came after the old file was removed: the open still succeeds.
  write_file(updates() / rebase_file_name(3), *write_report_rebase(rebase));
  ASSERT_TRUE(ReportOutbox::open(dir_.path()));
  EXPECT_EQ(names(updates()), std::vector<std::string>{report_file_name(8)});

  write_file(updates() / rebase_file_name(5), R"({"from_sequence":5})");
  auto broken = ReportOutbox::open(dir_.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kRebaseInvalid);
}

TEST_F(OutboxTest, ConcurrentProducersGetDistinctNumbers) {
  ASSERT_TRUE(ReportOutbox::open(dir_.path()));
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto outbox = ReportOutbox::open(dir_.path());
        ASSERT_TRUE(outbox);
        ASSERT_TRUE(outbox->enqueue(report("job-" + std::to_string(t))));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto outbox = open();
  EXPECT_EQ(*outbox.last_sequence(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(outbox.report_paths()->size(), std::size_t{kThreads * kEach});
}

TEST(UpdateReportRecord, ReadingIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto read = parse_update_report(
      R"({"job_id":"j","report_seq":2,"version":"1","phase":"p","status":"s","percent":null,"extra":[1],)"
      R"("occurred_at_ms":5})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->percent);
  for (const char* bad : {
           R"({"job_id":"j","report_seq":2,"version":"1","phase":"p","status":"s"})",
           R"({"job_id":"j","report_seq":2.0,"version":"1","phase":"p","status":"s","occurred_at_ms":5})",
           R"({"job_id":"j","report_seq":2,"version":"1","phase":"p","status":"s","percent":256,"occurred_at_ms":5})",
           R"({"job_id":1,"report_seq":2,"version":"1","phase":"p","status":"s","occurred_at_ms":5})",
       }) {
    EXPECT_FALSE(parse_update_report(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::core::agent_update
