// A dataset reopened from the disks a power loss can leave: what a completed flush covered is
// there, nothing torn or never written reads as data, and writes go on. The disks come from the
// images the syncs made durable (support/power_loss.h), reopened as another boot would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "header.h"
#include "index/rewrites.h"
#include "support/dataset_fixture.h"
#include "support/msync_counter.h"
#include "support/payloads.h"
#include "support/power_loss.h"
#include "util/boot.h"

namespace quelvane::testing {
namespace {

constexpr util::BootId kWriterBoot{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr util::BootId kNextBoot{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();

// After the flush, a flushed record changed: written again, or appended to (len bytes in
// `appends` calls). Either the record as flushed or as changed may be found.
struct Change {
  enum class Kind { none, write, append } kind = Kind::none;
  std::int64_t ts = 0;
  std::size_t len = 0;
  std::size_t appends = 1;
  std::vector<std::uint8_t> value(const std::vector<std::uint8_t>& before) const {
    std::vector<std::uint8_t> v = kind == Kind::append ? before : std::vector<std::uint8_t>{};
    const std::vector<std::uint8_t> more = noise(len, static_cast<std::uint32_t>(ts + 1000));
    v.insert(v.end(), more.begin(), more.end());
    return v;
  }
};

struct Workload {
  const char* name;
  std::int64_t flushed;    // records 1..flushed, then flush()
  std::int64_t unflushed;  // the records after it, which no flush covers
  std::size_t len;
  DataSetConfig config;
  // A write is made after the unflushed records; an append grows the latest record, before them.
  Change change{};
  // Flushed timestamps written again after the flush, with the value they hold (a new copy the
  // entry the flush covered is rewritten to name), before the unflushed records.
  std::vector<std::int64_t> rewritten = {};
  std::size_t unflushed_len = 0;  // of the unflushed records; 0: len
  bool compressible = false;      // values a seal shrinks to a fraction of their bytes
};

std::size_t len_at(const Workload& w, std::int64_t ts) {
  return ts > w.flushed && w.unflushed_len != 0 ? w.unflushed_len : w.len;
}

std::vector<std::uint8_t> value_at(const Workload& w, std::int64_t ts) {
  std::vector<std::uint8_t> v = noise(len_at(w, ts), static_cast<std::uint32_t>(ts));
  if (w.compressible) {
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 64 == 0 ? v[i] : 'a';
  }
  return v;
}

DataSetConfig continuous_config() {
  DataSetConfig c = small_config();
  c.index_continuous = true;
  return c;
}

// Room in the first data segment for a record to grow past 64 KiB (an append does not grow it).
DataSetConfig roomy_config() {
  DataSetConfig c = small_config();
  c.initial_data_segment_size = 128 << 10;
  return c;
}

const Workload kWorkloads[] = {
    {"records after a flush", 40, 5, 100, small_config()},
    {"records torn across pages", 3, 3, 7708, small_config()},
    {"an index roll-over after a flush", 40, 700, 20, small_config()},
    {"a continuous index", 40, 5, 100, continuous_config()},
    {"a seal over flushed records", 71, 1, 900, small_config()},
    {"a correction of the flushed latest record", 40, 0, 900, small_config(), {Change::Kind::write, 40, 3500}},
    {"a second write of a flushed record", 40, 0, 100, small_config(), {Change::Kind::write, 10, 100}},
    {"an append to the flushed latest record", 40, 0, 900, small_config(), {Change::Kind::append, 40, 5000}},
    {"several appends to the flushed latest record, then a record", 40, 1, 900, small_config(),
     {Change::Kind::append, 40, 5000, 5}},
    // The grown record ends past the 64 KiB a shared block's records start within.
    {"an append that takes the flushed latest record past 64 KiB", 40, 0, 900, roomy_config(),
     {Change::Kind::append, 40, 30000, 3}},
    // The record's length word starts in the last byte of a page: half old and half new, it
    // counts fewer bytes than the flush covered (0x030B grows to 0x0405, torn 0x0305).
    {"an append to a flushed record whose length straddles two pages", 6, 0, 779, small_config(),
     {Change::Kind::append, 6, 250}},
    // A seal after the flush shrinks the block below the flush's byte end; what follows it
    // then lies across that end.
    {"a seal after the flush, then records", 71, 8, 900, small_config(), {}, {}, 0, true},
    {"a seal after the flush, then a record of its own block", 71, 2, 900, small_config(), {}, {}, 70000, true},
    // Only the first seal syncs: the blocks after it hold nothing the flush covered, though they
    // seal below the flush's byte end too.
    {"seals after the flush, each below its end", 71, 150, 900, small_config(), {}, {}, 0, true},
    {"flushed records written again after the flush", 40, 5, 100, small_config(), {}, {10, 40}},
    {"flushed records written again, a continuous index", 40, 5, 100, continuous_config(), {}, {10, 40}},
};

struct Loss {
  std::string name;
  PowerLoss loss;
};

bool segment_file(const std::filesystem::path& file) {
  const std::string p = file.string();
  return p.find("/data/") != std::string::npos || p.find("/index/") != std::string::npos;
}

// The segment files' pages as `is_new` answers. The small files (meta, identifier, the state
// file) are taken as written: whether they reach the disk is another matter than these pages.
PowerLoss pages_where(std::function<bool(const std::filesystem::path&, std::uint64_t)> is_new) {
  PowerLoss l;
  l.pages = PowerLoss::Pages::chosen;
  l.lose_unsynced_entries = false;
  l.page_is_new = [is_new = std::move(is_new)](const std::filesystem::path& file, std::uint64_t page) {
    return !segment_file(file) || is_new(file, page);
  };
  return l;
}

// flushed_page: the data page the last flush's bytes ended in. A record the flush covered that
// grew since has its length there or before, and what it grew by there or after.
std::vector<Loss> losses(std::uint64_t flushed_page) {
  auto in = [](const std::filesystem::path& file, const char* part) {
    return file.string().find(part) != std::string::npos;
  };
  auto under = [in](const char* part) {
    return pages_where([in, part](const std::filesystem::path& file, std::uint64_t) { return in(file, part); });
  };
  // The index's pages new; the data's pages old or new as they lie before `split`.
  auto data_split = [in](std::uint64_t split, bool early_new) {
    return pages_where([in, split, early_new](const std::filesystem::path& file, std::uint64_t page) {
      return in(file, "/index/") || (in(file, "/data/") && (page < split) == early_new);
    });
  };
  std::vector<Loss> out{{"only the synced images", pages_where([](const auto&, std::uint64_t) { return false; })},
                        {"every page written", pages_where([](const auto&, std::uint64_t) { return true; })},
                        {"the index's pages and not the data's", under("/index/")},
                        {"the data's pages and not the index's", under("/data/")},
                        {"the data's pages through the flush's end and not after it", data_split(flushed_page + 1, true)},
                        {"the data's pages after the flush's end and not through it", data_split(flushed_page + 1, false)},
                        {"the data's pages before the flush's last and not from it", data_split(flushed_page, true)}};
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    out.push_back({"page mix " + std::to_string(seed),
                   pages_where([seed](const std::filesystem::path& file, std::uint64_t page) {
                     std::uint64_t h = std::hash<std::string>{}(file.filename().string()) ^ (seed << 32) ^ page;
                     h = (h ^ (h >> 31)) * 0x9E3779B97F4A7C15ull;
                     return ((h ^ (h >> 29)) & 1) != 0;
                   })});
  }
  return out;
}

class DatasetPowerLossTest : public DatasetTest {
 protected:
  void TearDown() override { util::reset_boot_id_for_testing(); }

  // Runs the workload under the writer's boot while the recorder keeps the synced images.
  void run(const Workload& w) {
    util::set_boot_id_for_testing(kWriterBoot);
    recorder_ = std::make_unique<PowerLossRecorder>(tmp.path().native());
    live_ = ok(Dataset::create(key, dir(), w.config));
    for (std::int64_t t = 1; t <= w.flushed; ++t) ok(live_->write(t, value_at(w, t)));
    ok(live_->flush());
    {
      auto inner = ok(live_->lock());
      flushed_page_ = (header::kDataHeaderSize + inner->segments.mark().used - 1) / power_loss_page;
    }
    for (std::int64_t t : w.rewritten) ok(live_->write(t, value_at(w, t)));
    const std::vector<std::uint8_t> changed = w.change.value(value_at(w, w.change.ts));
    if (w.change.kind == Change::Kind::append) {
      const std::span<const std::uint8_t> extra = std::span(changed).subspan(w.len);
      const std::size_t piece = (extra.size() + w.change.appends - 1) / w.change.appends;
      for (std::size_t at = 0; at < extra.size(); at += piece)
        ok(live_->append(w.change.ts, extra.subspan(at, std::min(piece, extra.size() - at))));
    }
    for (std::int64_t t = w.flushed + 1; t <= w.flushed + w.unflushed; ++t) ok(live_->write(t, value_at(w, t)));
    if (w.change.kind == Change::Kind::write) ok(live_->write(w.change.ts, changed));
  }

  fs::Path disk(const PowerLoss& loss, const std::string& name) {
    const fs::Path out = disks_.path() / name;
    recorder_->build_disk(out.native(), loss);
    return out / "a" / "b";
  }

  // Opens the disk as the given boot and checks it: records 1..k for some k at least `least`
  // (at most `most`), each with the bytes written at its timestamp, a next write that reads
  // back, and a reopen that finds them all. A read-only open first, as a reader that starts
  // before the writer does, reads exactly what the writable open then keeps.
  static void check(const fs::Path& at, const util::BootId& boot, std::int64_t least, std::int64_t most,
                    const Workload& w) {
    util::set_boot_id_for_testing(boot);
    std::vector<RecordData> read_first;
    std::optional<std::int64_t> latest_first;
    {
      Dataset reader = ok(Dataset::open_read_only(DataSetKey{"a", "b"}, at));
      auto all = reader.query_all(0, kMaxTs);
      ASSERT_TRUE(all) << "read-only first: " << all.error().display();
      read_first = std::move(*all);
      latest_first = reader.latest_timestamp();
      ok(reader.close());
    }
    auto opened = Dataset::open(DataSetKey{"a", "b"}, at);
    ASSERT_TRUE(opened) << opened.error().display();
    Dataset ds = std::move(*opened);
    auto all = ds.query_all(0, kMaxTs);
    ASSERT_TRUE(all) << all.error().display();
    const auto k = static_cast<std::int64_t>(all->size());
    EXPECT_GE(k, least);
    EXPECT_LE(k, most);
    for (std::int64_t i = 0; i < k; ++i) {
      ASSERT_EQ((*all)[i].first, i + 1);
      const auto& got = (*all)[i].second;
      const Change& change = w.change;
      const bool changed =
          change.kind != Change::Kind::none && change.ts == i + 1 && got == change.value(value_at(w, i + 1));
      ASSERT_TRUE(changed || got == value_at(w, i + 1)) << "record " << i + 1 << " reads wrong";
    }
    EXPECT_EQ(ds.latest_timestamp(), k == 0 ? std::nullopt : std::optional<std::int64_t>{k});
    EXPECT_TRUE(read_first == *all) << "read-only first: " << read_first.size() << " records, then " << k;
    EXPECT_EQ(latest_first, ds.latest_timestamp()) << "read-only first";
    ok(ds.write(k + 1, value_at(w, k + 1)));
    ok(ds.close());
    Dataset again = ok(Dataset::open(DataSetKey{"a", "b"}, at));
    auto after = again.query_all(0, kMaxTs);
    ASSERT_TRUE(after) << after.error().display();
    ASSERT_EQ(after->size(), static_cast<std::size_t>(k + 1));
    EXPECT_EQ(after->back().second, value_at(w, k + 1));
    ok(again.close());
  }

  std::unique_ptr<PowerLossRecorder> recorder_;
  std::optional<Dataset> live_;
  std::uint64_t flushed_page_ = 0;
  TempDir disks_;
};

// After a power loss every flushed record is there and reads as written; a record no flush
// covered may be gone, never torn, and an index entry never outlives its record.
TEST_F(DatasetPowerLossTest, FlushedRecordsSurviveAndNothingTornReads) {
  for (const Workload& w : kWorkloads) {
    SCOPED_TRACE(w.name);
    run(w);
    int n = 0;
    for (const Loss& l : losses(flushed_page_)) {
      SCOPED_TRACE(l.name);
      check(disk(l.loss, std::string(w.name) + std::to_string(n++)), kNextBoot, w.flushed, w.flushed + w.unflushed, w);
    }
    recorder_.reset();
    ok(live_->close());
    live_.reset();
    (void)fs::remove_tree(dir());
  }
}

// Writes after a flush that a power loss takes back in part: what the flush covered reads right,
// nothing after it outlives its record, and the latest timestamp is the last record kept.
TEST_F(DatasetPowerLossTest, WritesAfterAFlushGoWithoutTakingWhatItCovered) {
  const auto synced_only = pages_where([](const auto&, std::uint64_t) { return false; });
  const auto index_not_data = pages_where([](const std::filesystem::path& file, std::uint64_t) {
    return file.string().find("/index/") != std::string::npos;
  });
  struct Case {
    const char* name;
    DataSetConfig config;
    std::int64_t flushed;
    std::vector<std::int64_t> after;  // written after the flush, in this order
    PowerLoss loss;
  };
  const Case cases[] = {
      // The skip to 1000 makes a later grid segment the newest; 210 then fills a slot of the older
      // one, after that one's last sync.
      {"a back-fill into an older grid segment", continuous_config(), 200, {1000, 210}, index_not_data},
      {"a back-fill into a grid segment the skip left out", continuous_config(), 200, {1000, 600}, index_not_data},
      // The placeholders before 8 outlive it unless the cut takes them too.
      {"a skip in a continuous index", continuous_config(), 5, {8}, synced_only},
      // Its index entry reached the disk and its record did not: the cut leaves no entry, and
      // the grid the entry laid goes with it, so that an earlier timestamp can be written.
      {"a first continuous record no flush covered", continuous_config(), 0, {2}, index_not_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Workload w{c.name, c.flushed, 0, 100, c.config};
    util::set_boot_id_for_testing(kWriterBoot);
    recorder_ = std::make_unique<PowerLossRecorder>(tmp.path().native());
    live_ = ok(Dataset::create(key, dir(), w.config));
    for (std::int64_t t = 1; t <= w.flushed; ++t) ok(live_->write(t, value_at(w, t)));
    ok(live_->flush());
    for (const std::int64_t t : c.after) ok(live_->write(t, noise(100, static_cast<std::uint32_t>(t))));
    check(disk(c.loss, c.name), kNextBoot, w.flushed, w.flushed, w);
    recorder_.reset();
    ok(live_->close());
    live_.reset();
    (void)fs::remove_tree(dir());
  }
}

// A flush's mark and the entries it counts go down in one msync, which does not order its pages:
// the disk can hold the page with the new mark over entry pages as the flush before left them.
TEST_F(DatasetPowerLossTest, AMarkPageOverOlderEntryPagesKeepsWhatTheFlushBeforeCovered) {
  const Workload w{"two flushes", 200, 200, 100, DataSetConfig{}};
  util::set_boot_id_for_testing(kWriterBoot);
  recorder_ = std::make_unique<PowerLossRecorder>(tmp.path().native());
  live_ = ok(Dataset::create(key, dir(), w.config));
  const auto synced_only = pages_where([](const auto&, std::uint64_t) { return false; });
  for (std::int64_t t = 1; t <= 200; ++t) ok(live_->write(t, value_at(w, t)));
  ok(live_->flush());
  const fs::Path first = disk(synced_only, "first flush");
  for (std::int64_t t = 201; t <= 400; ++t) ok(live_->write(t, value_at(w, t)));
  ok(live_->flush());
  const fs::Path second = disk(synced_only, "second flush");
  // The index's first page (its header and mark) as the second flush left it, the next one as
  // the first flush did.
  const fs::Path segment = fs::Path("index") / IndexSegment::file_name(1);
  {
    MappedFile older = ok(MappedFile::open(first / segment, MappedFile::Access::ReadOnly));
    MappedFile mixed = ok(MappedFile::open(second / segment, MappedFile::Access::ReadWrite));
    ASSERT_TRUE(older.fits(0, 2 * power_loss_page) && mixed.fits(0, 2 * power_loss_page));
    mixed.write(power_loss_page, older.bytes().subspan(power_loss_page, power_loss_page));
  }
  check(second, kNextBoot, 200, 400, w);
  recorder_.reset();
  ok(live_->close());
}

// An append to a record a flush covered syncs nothing, however many follow the flush: what the
// flush covered is restored by the open after a power loss instead (the table above). The next
// flush pays what it pays after a single one.
TEST_F(DatasetPowerLossTest, AppendsToAFlushedRecordSyncNothing) {
  Dataset ds = create();
  ok(ds.write(1, bytes("a")));
  ok(ds.write(2, bytes("b")));
  for (const int appends : {1, 20}) {
    SCOPED_TRACE(appends);
    ok(ds.flush());
    MsyncCounter msyncs;
    for (int i = 0; i < appends; ++i) ok(ds.append(2, bytes("more")));
    EXPECT_EQ(msyncs.take(), 0u) << "the appends";
    ok(ds.flush());
    EXPECT_EQ(msyncs.take(), 2u) << "the flush after them: the data, then the index's mark";
  }
  auto got = ok(ds.read(2));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.size(), 1u + 21 * 4);
  ok(ds.close());
}

// A writer killed in this boot leaves entries and records no sync covered, in an index segment
// a roll-over left behind and in the last data segment; the next process's first flush covers
// them too, so a power loss after it keeps everything.
TEST_F(DatasetPowerLossTest, AFlushAfterAKillCoversWhatTheKilledWriterLeft) {
  const Workload w{"killed writer", 40, 300, 100, small_config()};
  util::set_boot_id_for_testing(kWriterBoot);
  recorder_ = std::make_unique<PowerLossRecorder>(tmp.path().native());
  ok(Dataset::create(key, dir(), w.config)).close();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Dataset ds = ok(Dataset::open(key, dir()));
    for (std::int64_t t = 1; t <= w.flushed; ++t) ok(ds.write(t, value_at(w, t)));
    ok(ds.flush());
    // Past the 283 entries of an index segment: the roll-over leaves some behind unsynced.
    for (std::int64_t t = w.flushed + 1; t <= w.flushed + w.unflushed; ++t) ok(ds.write(t, value_at(w, t)));
    ::_exit(0);  // killed: no close, nothing synced
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  live_ = ok(Dataset::open(key, dir()));
  ok(live_->flush());
  const std::int64_t total = w.flushed + w.unflushed;
  check(disk(pages_where([](const auto&, std::uint64_t) { return false; }), "after the kill"), kNextBoot, total,
        total, w);
  recorder_.reset();
  ok(live_->close());
}

// After a clean close every index segment's mark trusts all its entries, so that the first open
// after a reboot reads none of them again; a flush leaves the mark one sync behind.
TEST_F(DatasetPowerLossTest, ACloseLeavesMarksTrustingEverything) {
  Dataset ds = create();
  for (std::int64_t t = 1; t <= 700; ++t) ok(ds.write(t, noise(20, static_cast<std::uint32_t>(t))));
  ok(ds.flush());
  for (std::int64_t t = 701; t <= 710; ++t) ok(ds.write(t, noise(20, static_cast<std::uint32_t>(t))));
  auto marks = [&] {
    std::vector<Watermark> out;
    for (const std::string& name : ok(fs::list_dir(dir() / "index"))) {
      if (name == "rewrites") continue;
      auto mark = IndexSegment::read_watermark(dir() / "index" / name);
      EXPECT_TRUE(mark.has_value()) << name;
      if (mark) out.push_back(*mark);
    }
    return out;
  };
  ok(ds.flush());
  EXPECT_TRUE(std::ranges::any_of(marks(), [](const Watermark& m) { return m.trusted < m.entries; }))
      << "a flush leaves the newest mark one sync behind";
  ok(ds.close());
  const std::vector<Watermark> closed = marks();
  EXPECT_GE(closed.size(), 3u);
  for (const Watermark& m : closed) EXPECT_EQ(m.trusted, m.entries);
}

// A kill keeps the page cache: reopened in the same boot, nothing written is cut.
TEST_F(DatasetPowerLossTest, AKillInTheSameBootKeepsEverything) {
  const Workload& w = kWorkloads[0];
  run(w);
  const std::int64_t total = w.flushed + w.unflushed;
  check(disk(pages_where([](const auto&, std::uint64_t) { return true; }), "kill"), kWriterBoot, total, total, w);
}

// A second write or a delete of a record a flush covered changes no page of the index until the
// next sync, which comes after the data's: between flushes it costs no sync until the rewrite
// log is full, which costs one flush. A kill keeps the rewrites; a power loss, which they were
// not covered against, leaves the flushed values.
TEST_F(DatasetPowerLossTest, RewritesOfFlushedEntriesWaitForTheNextSync) {
  for (const bool continuous : {false, true}) {
    SCOPED_TRACE(continuous ? "continuous" : "sparse");
    const Workload w{"flushed", 40, 0, 100, continuous ? continuous_config() : small_config()};
    util::set_boot_id_for_testing(kWriterBoot);
    recorder_ = std::make_unique<PowerLossRecorder>(tmp.path().native());
    live_ = ok(Dataset::create(key, dir(), w.config));
    for (std::int64_t t = 1; t <= w.flushed; ++t) ok(live_->write(t, value_at(w, t)));
    ok(live_->delete_record(20));
    ok(live_->flush());
    // What each timestamp holds after the changes: a new value, none (deleted), or its own.
    auto rewritten = [](std::int64_t t) { return noise(120, static_cast<std::uint32_t>(t + 5000)); };
    auto expected = [&](std::int64_t t, bool changes_kept) -> std::optional<std::vector<std::uint8_t>> {
      if (changes_kept && (t == 7 || t == 33)) return std::nullopt;
      if (changes_kept && (t % 3 == 0 || t == 20)) return rewritten(t);
      if (t == 20) return std::nullopt;
      return value_at(w, t);
    };
    auto holds = [&](Dataset& ds, bool changes_kept) {
      std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> want;
      for (std::int64_t t = 1; t <= w.flushed; ++t) {
        const auto v = expected(t, changes_kept);
        const auto got = ok(ds.read(t));
        EXPECT_EQ(got.has_value(), v.has_value()) << "read " << t;
        if (got && v) {
          EXPECT_EQ(got->second, *v) << "read " << t;
        }
        if (v) want.emplace_back(t, *v);
      }
      auto all = ok(ds.query_all(0, kMaxTs));
      ASSERT_EQ(all.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(all[i].first, want[i].first);
        EXPECT_EQ(all[i].second, want[i].second) << "query at " << want[i].first;
      }
      QueryState back = ok(ds.query(0, kMaxTs));
      back.reverse();
      std::vector<std::int64_t> down;
      for (const auto& r : ok(back.collect_records())) down.push_back(r.first);
      ASSERT_EQ(down.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(down[i], want[want.size() - 1 - i].first);
    };
    {
      MsyncCounter syncs;
      for (std::int64_t t = 3; t <= w.flushed; t += 3) ok(live_->write(t, rewritten(t)));
      ok(live_->write(20, rewritten(20)));  // a deleted one written again
      ok(live_->delete_record(7));
      ok(live_->write(33, rewritten(33)));  // rewritten, then deleted
      ok(live_->delete_record(33));
      EXPECT_EQ(syncs.take(), 0u) << "a rewrite of a flushed entry synced";
    }
    holds(*live_, true);
    {
      SCOPED_TRACE("a kill");
      const fs::Path at = disk(pages_where([](const auto&, std::uint64_t) { return true; }), "kill");
      util::set_boot_id_for_testing(kWriterBoot);
      Dataset ds = ok(Dataset::open(DataSetKey{"a", "b"}, at));
      holds(ds, true);
      ok(ds.flush());
      ok(ds.close());
      Dataset again = ok(Dataset::open(DataSetKey{"a", "b"}, at));
      holds(again, true);
      ok(again.close());
    }
    for (const Loss& l : losses(1)) {
      SCOPED_TRACE(l.name);
      const fs::Path at = disk(l.loss, "lost " + l.name);
      util::set_boot_id_for_testing(kNextBoot);
      Dataset ds = ok(Dataset::open(DataSetKey{"a", "b"}, at));
      holds(ds, false);
      ok(ds.close());
    }
    util::set_boot_id_for_testing(kWriterBoot);
    ok(live_->flush());
    {
      SCOPED_TRACE("after the flush, a power loss");
      const fs::Path at = disk(pages_where([](const auto&, std::uint64_t) { return false; }), "flushed");
      util::set_boot_id_for_testing(kNextBoot);
      Dataset ds = ok(Dataset::open(DataSetKey{"a", "b"}, at));
      holds(ds, true);
      ok(ds.close());
    }
    // A full log costs one flush, and nothing before it. The values are small, so that no block
    // fills up and seals in between.
    util::set_boot_id_for_testing(kWriterBoot);
    recorder_.reset();
    {
      MsyncCounter syncs;
      const std::vector<std::uint8_t> small{1};
      for (std::uint64_t i = 0; i < RewriteLog::kCapacity; ++i) ok(live_->write(1 + static_cast<std::int64_t>(i % 6), small));
      EXPECT_EQ(syncs.take(), 0u);
      ok(live_->write(2, rewritten(2)));
      EXPECT_GT(syncs.take(), 0u) << "a full rewrite log syncs the index";
      EXPECT_EQ(ok(live_->read(2)).value_or(RecordData{}).second, rewritten(2));
    }
    ok(live_->close());
    live_.reset();
    EXPECT_FALSE(fs::path_exists(dir() / "index" / "rewrites")) << "a close leaves no rewrite log";
    (void)fs::remove_tree(dir());
  }
}

// A dataset dropped without a close syncs as a close does: what it made durable is kept.
TEST_F(DatasetPowerLossTest, ADropCoversWhatItSynced) {
  const Workload& w = kWorkloads[0];
  run(w);
  live_.reset();
  const std::int64_t total = w.flushed + w.unflushed;
  check(disk(pages_where([](const auto&, std::uint64_t) { return false; }), "dropped"), kNextBoot, total, total, w);
}

// A file of an older writer holds no mark (bytes 60-127 of the index header are zero): it opens
// in another boot as it always did, nothing cut.
TEST_F(DatasetPowerLossTest, AnIndexWithoutAMarkIsNotCut) {
  const Workload& w = kWorkloads[0];
  run(w);
  const fs::Path at = disk(pages_where([](const auto&, std::uint64_t) { return true; }), "older writer");
  {
    MappedFile index = ok(MappedFile::open(at / "index" / IndexSegment::file_name(1), MappedFile::Access::ReadWrite));
    ASSERT_TRUE(index.fits(0, 128));
    for (std::uint64_t i = 60; i < 128; ++i) index.store<std::uint8_t>(i, 0);
  }
  const std::int64_t total = w.flushed + w.unflushed;
  check(at, kNextBoot, total, total, w);
}

}  // namespace
}  // namespace quelvane::testing
