// A read-only handle beside a writer of the same boot: second writes and deletes of flushed
// records wait in the writer's rewrite log until its next flush, and the reader takes them in
// from there as the writer's own reads do; a log of another boot is ignored and left as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/dataset_fixture.h"
#include "support/payloads.h"
#include "util/boot.h"
#include "util/bytes.h"

namespace quelvane::testing {
namespace {

constexpr util::BootId kWriterBoot{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr util::BootId kNextBoot{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr std::int64_t kRecords = 40;
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();

std::vector<std::uint8_t> first_value(std::int64_t t) { return noise(100, static_cast<std::uint32_t>(t)); }
std::vector<std::uint8_t> new_value(std::int64_t t, int round) {
  return noise(120, static_cast<std::uint32_t>(t * 100 + round));
}

// What each timestamp holds: a value, or none (deleted).
using Expected = std::map<std::int64_t, std::optional<std::vector<std::uint8_t>>>;

class ReadOnlyRewrites : public DatasetTest {
 protected:
  void TearDown() override { util::reset_boot_id_for_testing(); }

  Dataset open_reader() {
    Dataset ds = ok(Dataset::open_read_only(key, dir()));
    DatasetContext ctx;
    ctx.read_only = true;
    ok(ds.attach_context(std::move(ctx)));
    return ds;
  }

  // Every read path of the reader agrees with `want`: point reads, existence, range reads, the
  // visit of a range and a cursor walked both ways.
  static void holds(Dataset& ds, const Expected& want, const std::string& what) {
    SCOPED_TRACE(what);
    std::vector<RecordData> all;
    for (const auto& [t, v] : want) {
      const auto got = ok(ds.read(t));
      EXPECT_EQ(got ? std::optional(got->second) : std::nullopt, v) << "read " << t;
      EXPECT_EQ(ok(ds.read_exist(t)), v.has_value()) << "exist " << t;
      if (v) all.emplace_back(t, *v);
    }
    EXPECT_EQ(ok(ds.query_all(0, kMaxTs)), all);
    std::vector<RecordData> visited;
    ok(ds.visit_range(0, kMaxTs, [&](const RecordView& r) {
      visited.emplace_back(r.timestamp, std::vector<std::uint8_t>(r.data.begin(), r.data.end()));
      return true;
    }));
    EXPECT_EQ(visited, all);
    EXPECT_EQ(ok(ok(ds.query(0, kMaxTs)).collect_records()), all);
    QueryState back = ok(ds.query(0, kMaxTs));
    back.reverse();
    const std::vector<RecordData> down = ok(back.collect_records());
    EXPECT_EQ(std::vector<RecordData>(down.rbegin(), down.rend()), all);
  }

  // Records 1..kRecords, 20 deleted, flushed.
  Dataset flushed_writer(Expected& want) {
    Dataset writer = create();
    for (std::int64_t t = 1; t <= kRecords; ++t) {
      ok(writer.write(t, first_value(t)));
      want[t] = first_value(t);
    }
    ok(writer.delete_record(20));
    want[20] = std::nullopt;
    ok(writer.flush());
    return writer;
  }
};

// Readers opened before and after the writer's changes see each change once the writer's call
// returned: while it waits in the log, after the flush that writes it into the index, after the
// close that removes the log, and in the new log of the next writable open.
TEST_F(ReadOnlyRewrites, ReadersSeeEveryRewriteTheWriterSees) {
  Expected want;
  std::optional<Dataset> writer = flushed_writer(want);
  Dataset early = open_reader();
  holds(early, want, "before any rewrite");
  // The log is made by the first rewrite, just after the reader found none: past the time a
  // reader keeps that answer, so that its read here looks at the name again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ok(early.read(3)).value_or(RecordData{}).second, first_value(3));
  ok(writer->write(3, new_value(3, 1)));
  EXPECT_EQ(ok(early.read(3)).value_or(RecordData{}).second, new_value(3, 1)) << "a log made after the reader looked";

  for (std::int64_t t = 3; t <= kRecords; t += 3) {
    ok(writer->write(t, new_value(t, 1)));
    want[t] = new_value(t, 1);
  }
  ok(writer->write(20, new_value(20, 1)));  // deleted before the flush, written again
  want[20] = new_value(20, 1);
  ok(writer->delete_record(7));
  want[7] = std::nullopt;
  ok(writer->write(33, new_value(33, 1)));  // rewritten, then deleted
  ok(writer->delete_record(33));
  want[33] = std::nullopt;
  ASSERT_TRUE(fs::path_exists(dir() / "index" / "rewrites"));
  holds(*writer, want, "the writer");
  Dataset late = open_reader();
  holds(early, want, "opened before the rewrites");
  holds(late, want, "opened after the rewrites");

  ok(writer->flush());
  holds(early, want, "after the flush");
  // The log's next generation.
  ok(writer->write(1, new_value(1, 2)));
  want[1] = new_value(1, 2);
  ok(writer->delete_record(2));
  want[2] = std::nullopt;
  holds(early, want, "rewritten after the flush");

  ok(writer->close());
  writer.reset();
  ASSERT_FALSE(fs::path_exists(dir() / "index" / "rewrites"));
  holds(early, want, "after the close");
  holds(late, want, "after the close");

  writer = reopen();
  ok(writer->write(4, new_value(4, 3)));
  want[4] = new_value(4, 3);
  ok(writer->delete_record(5));
  want[5] = std::nullopt;
  holds(early, want, "a new log of the next writer");
  holds(late, want, "a new log of the next writer");
  ok(writer->close());
}

// The log as a live writer or a kill can leave it: a record the count does not name yet, and a
// clear that has started the next generation but not yet set the count back, take nothing in.
// The reader writes nothing to the log.
TEST_F(ReadOnlyRewrites, ALogBeingWrittenOrClearedShowsOnlyWhatItHolds) {
  Expected want;
  Dataset writer = flushed_writer(want);
  ok(writer.write(2, new_value(2, 1)));
  ok(writer.write(5, new_value(5, 1)));
  const fs::Path log = dir() / "index" / "rewrites";
  const std::vector<std::uint8_t> whole = ok(fs::read_file(log));
  Dataset reader = open_reader();
  const Expected rewritten = [&] {
    Expected e = want;
    e[2] = new_value(2, 1);
    e[5] = new_value(5, 1);
    return e;
  }();
  const Expected second_pending = [&] {
    Expected e = rewritten;
    e[5] = want[5];
    return e;
  }();
  struct Case {
    std::string name;
    std::uint64_t at;  // 0: the log as written
    std::uint64_t value;
    const Expected& seen;
  };
  // The count at byte 24, the generation at 32.
  const std::vector<Case> cases{
      {"the second record written, the count not yet raised", 24, 1, second_pending},
      {"the count raised", 0, 0, rewritten},
      {"a clear: the next generation, the count not yet zero", 32, bytes::get<std::uint64_t>(whole, 32) + 1, want},
      {"the clear not begun", 0, 0, rewritten},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> state = whole;
    if (c.value != 0) bytes::put<std::uint64_t>(state, c.at, c.value);
    ok(fs::overwrite_file(log, state));
    holds(reader, c.seen, c.name);
    EXPECT_EQ(ok(fs::read_file(log)), state) << c.name << ": the reader wrote to the log";
  }
  ok(fs::overwrite_file(log, whole));
  ok(writer.close());
}

// A log stamped in another boot holds what no flush covered: a reader ignores it, and leaves it
// for the next writable open to remove.
TEST_F(ReadOnlyRewrites, ALogOfAnotherBootIsIgnoredAndKept) {
  util::set_boot_id_for_testing(kWriterBoot);
  Expected want;
  Dataset writer = flushed_writer(want);
  ok(writer.write(2, new_value(2, 1)));
  ok(writer.delete_record(5));
  const fs::Path log = dir() / "index" / "rewrites";
  const std::vector<std::uint8_t> before = ok(fs::read_file(log));

  util::set_boot_id_for_testing(kNextBoot);
  Dataset other = open_reader();
  holds(other, want, "another boot");
  ok(other.close());
  EXPECT_EQ(ok(fs::read_file(log)), before) << "the log was written or removed";

  util::set_boot_id_for_testing(kWriterBoot);
  want[2] = new_value(2, 1);
  want[5] = std::nullopt;
  Dataset same = open_reader();
  holds(same, want, "the writer's boot");
  ok(writer.close());
}

}  // namespace
}  // namespace quelvane::testing
