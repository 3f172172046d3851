#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "queue/mod.h"
#include "support/dataset_fixture.h"
#include "support/file_faults.h"
#include "support/msync_counter.h"

namespace quelvane::testing {
namespace {

class DatasetLifecycle : public DatasetTest {
 protected:
  std::vector<std::string> files(const fs::Path& sub) {
    auto names = fs::list_dir(dir() / sub);
    return names ? *names : std::vector<std::string>{};
  }
  // Poisons the dataset's mutex the way an internal failure under it would.
  static void poison(Dataset& ds) {
    try {
      auto g = ds.lock();
      throw InternalFailure("boom");
    } catch (const InternalFailure&) {
    }
  }
  static void wait_a_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
};

TEST_F(DatasetLifecycle, CreateMakesNoSegmentUntilTheFirstWrite) {
  Dataset ds = create();
  EXPECT_TRUE(fs::path_exists(dir() / "meta"));
  EXPECT_TRUE(fs::path_exists(dir() / "state"));
  EXPECT_TRUE(files("data").empty());
  EXPECT_TRUE(files("index").empty());
  EXPECT_FALSE(fs::path_exists(dir() / "queue"));
  ok(ds.write(7, bytes("a")));
  EXPECT_EQ(files("data"), std::vector<std::string>{DataSegments::file_name(0)});
  EXPECT_EQ(files("index").size(), 1u);
}

TEST_F(DatasetLifecycle, CreateAndOpenRefusals) {
  DataSetConfig bad = small_config();
  bad.data_segment_size = 0;
  EXPECT_FALSE(Dataset::create(key, dir(), bad));
  EXPECT_FALSE(fs::path_exists(dir()));  // nothing touched

  EXPECT_EQ(err(Dataset::open(key, dir())),
            Error::not_found("dataset meta not found at " + (dir() / "meta").string()));

  Dataset ds = create();
  ok(ds.write(1, bytes("a")));
  ok(ds.close());
  const auto meta_before = ok(fs::read_file(dir() / "meta"));
  EXPECT_EQ(err(Dataset::create(key, dir(), small_config())),
            Error::already_exists("dataset already exists at " + dir().string()));
  EXPECT_EQ(ok(fs::read_file(dir() / "meta")), meta_before);
  EXPECT_EQ(ok(reopen().read(1))->second, bytes("a"));
}

// A directory left by an interrupted drop (meta gone, the rest still there) must not leak its
// records, totals or groups into the new dataset.
TEST_F(DatasetLifecycle, CreateOverLeftoversStartsClean) {
  Dataset old = create();
  write_n(old, 1, 20);
  ok(old.close());
  ok(fs::create_dir_all(dir() / "queue"));
  ok(fs::write_file(dir() / "queue" / "g", bytes("x")));
  ok(fs::remove_file(dir() / "meta"));

  Dataset ds = create();
  EXPECT_EQ(ds.latest_timestamp(), std::nullopt);
  EXPECT_TRUE(files("data").empty());
  EXPECT_TRUE(files("index").empty());
  EXPECT_FALSE(fs::path_exists(dir() / "queue"));
  const auto st = ok(ds.inspect()).state;
  EXPECT_EQ(st.total_record_count, 0u);
  EXPECT_EQ(st.min_timestamp, std::nullopt);
  ok(ds.write(1, bytes("new")));
  ok(ds.close());
  Dataset again = reopen();
  EXPECT_EQ(again.latest_timestamp(), 1);
  EXPECT_EQ(ok(again.query_all(0, 100)).size(), 1u);
}

// A create killed or failing while it writes meta leaves none: the directory counts as leftovers
// and the next create succeeds, instead of open failing "meta file too short" and create
// "dataset already exists" for ever.
TEST_F(DatasetLifecycle, AnInterruptedCreateLeavesNoMeta) {
  {
    FileSizeLimit limit(40);
    EXPECT_EQ(err(Dataset::create(key, dir(), small_config())).kind(), ErrorKind::Io);
  }
  EXPECT_EQ(err(Dataset::open(key, dir())),
            Error::not_found("dataset meta not found at " + (dir() / "meta").string()));
  Dataset ds = create();
  ok(ds.write(1, bytes("a")));
  ok(ds.close());
  EXPECT_EQ(ok(reopen().read(1))->second, bytes("a"));
}

// Only a meta that is certainly missing (ENOENT) makes a directory's other files leftovers. A
// meta that cannot be looked at is an I/O error for create and open alike, and every file stays.
TEST_F(DatasetLifecycle, AMetaThatCannotBeLookedAtTouchesNothing) {
  Dataset ds = create();
  write_n(ds, 1, 3);
  ok(ds.close());
  ok(fs::remove_file(dir() / "meta"));
  ASSERT_EQ(::symlink("meta", (dir() / "meta").c_str()), 0);  // a link to itself: ELOOP
  const auto data_before = files("data");
  const auto index_before = files("index");
  for (const auto& attempt : {Dataset::create(key, dir(), small_config()), Dataset::open(key, dir())}) {
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error().kind(), ErrorKind::Io);
    EXPECT_EQ(attempt.error().os_code(), ELOOP) << attempt.error().display();
  }
  EXPECT_EQ(files("data"), data_before);
  EXPECT_EQ(files("index"), index_before);
  EXPECT_TRUE(fs::path_exists(dir() / "state"));
}

TEST_F(DatasetLifecycle, LatestTimestampAfterReopen) {
  {
    Dataset ds = create();
    EXPECT_EQ(reopen().latest_timestamp(), std::nullopt);
    write_n(ds, 5, 7);
    ok(ds.close());
  }
  Dataset ds = reopen();
  EXPECT_EQ(ds.latest_timestamp(), 7);
  ok(ds.delete_record(7));
  ok(ds.close());
  EXPECT_EQ(reopen().latest_timestamp(), 7);  // a deleted last entry still counts
}

TEST_F(DatasetLifecycle, InspectReportsConfigurationAndTotals) {
  DataSetConfig c = small_config();
  c.retention_window = 1000;
  c.enable_journal = true;
  Dataset ds = create(c);
  const auto empty = ok(ds.inspect());
  EXPECT_EQ(empty.info.name, "a");
  EXPECT_EQ(empty.info.dataset_type, "b");
  EXPECT_EQ(empty.info.base_dir, dir().string());
  EXPECT_EQ(empty.info.data_segment_size, c.data_segment_size);
  EXPECT_EQ(empty.info.retention_window, 1000u);
  EXPECT_TRUE(empty.info.enable_journal);
  EXPECT_GT(empty.info.create_time, 0);
  EXPECT_EQ(empty.state, DataSetState{});

  write_n(ds, 3, 9, 100);
  ok(ds.delete_record(4));
  ok(ds.attach_context(context()));
  auto queue = std::make_shared<FakeQueue>();
  queue->groups = 2;
  edit(ds, [&](DatasetInner& g) { g.queue = queue; });
  const auto st = ok(ds.inspect()).state;
  EXPECT_EQ(st.latest_written_timestamp, 9);
  EXPECT_EQ(st.total_record_count, 7u);
  EXPECT_EQ(st.total_invalid_record_count, 1u);
  EXPECT_EQ(st.total_uncompressed_size, 7u * 112);
  EXPECT_GT(st.total_data_size, 7u * 112);
  EXPECT_EQ(st.min_timestamp, 3);
  EXPECT_EQ(st.max_timestamp, 9);
  EXPECT_EQ(st.data_segments, 1u);
  EXPECT_EQ(st.open_data_segments, 1u);
  EXPECT_EQ(st.index_segments, 1u);
  EXPECT_EQ(st.base_timestamp, std::nullopt);  // sparse
  EXPECT_TRUE(st.has_block_cache);
  EXPECT_FALSE(st.has_journal);
  EXPECT_TRUE(st.has_queue);
  EXPECT_EQ(st.queue_consumer_groups, 2u);
  edit(ds, [&](DatasetInner& g) { g.queue.reset(); });
}

TEST_F(DatasetLifecycle, InspectInvalidUtf8DirectoryIsReplaced) {
  const fs::Path odd = tmp.path() / std::string("x\xff" "y");
  Dataset ds = ok(Dataset::create(key, odd, small_config()));
  EXPECT_EQ(ok(ds.inspect()).info.base_dir, (tmp.path() / "x\xEF\xBF\xBDy").string());
}

TEST_F(DatasetLifecycle, CloseCallsBackUnlockedEveryTime) {
  Dataset ds = create();
  ok(ds.attach_context(context()));
  on_close->watched = ds;
  ok(ds.write(1, bytes("a")));
  ok(ds.close());
  ok(ds.close());
  EXPECT_EQ(on_close->keys, (std::vector<DataSetKey>{key, key}));
  EXPECT_EQ(on_close->unlocked, (std::vector<bool>{true, true}));
  const Error closed = Error::invalid_data("dataset a/b is closed");
  EXPECT_EQ(err(ds.flush()), closed);
  EXPECT_EQ(err(ds.inspect()), closed);
  EXPECT_EQ(err(ds.reclaim_expired()), closed);
  EXPECT_EQ(ds.latest_timestamp(), 1);
  ok(ds.flush_targets({}));
  ok(ds.release_idle());
  on_close->watched.reset();
}

TEST_F(DatasetLifecycle, CloseClosesTheQueueFirstAndFailsWithoutClosing) {
  Dataset ds = create();
  ok(ds.attach_context(context()));
  auto queue = std::make_shared<FakeQueue>();
  queue->fail = Error::invalid_data("queue inner mutex poisoned");
  edit(ds, [&](DatasetInner& g) {
    g.queue = queue;
    g.queue_notifier = std::make_shared<QueueNotifier>();
  });
  ok(ds.write(1, bytes("a")));
  EXPECT_EQ(err(ds.close()), *queue->fail);
  EXPECT_TRUE(on_close->keys.empty());
  ok(ds.write(2, bytes("still open")));
  {
    auto g = ok(ds.lock());
    EXPECT_EQ(g->queue, nullptr);          // detached all the same
    EXPECT_NE(g->queue_notifier, nullptr);  // kept after a failure
  }
  ok(ds.close());
  EXPECT_EQ(queue->calls, std::vector<std::string>{"close_all"});
  EXPECT_EQ(on_close->keys.size(), 1u);
}

TEST_F(DatasetLifecycle, ReadOnlyDataset) {
  {
    Dataset ds = create();
    ok(ds.write(1, bytes("a")));
    ok(ds.close());
  }
  Dataset ds = ok(Dataset::open_read_only(key, dir()));
  DatasetContext ctx = context();
  ctx.dirty_queue.reset();
  ctx.read_only = true;
  ok(ds.attach_context(std::move(ctx)));
  EXPECT_EQ(ok(ds.read(1))->second, bytes("a"));
  const Instant before = ds.last_activity();
  wait_a_tick();
  ok(ds.flush());
  EXPECT_EQ(ds.last_activity(), before);
  EXPECT_TRUE(ok(ds.inspect()).state.read_only);
  ok(ds.close());
  EXPECT_EQ(ok(ds.lock())->segments.open_count(), 1u);  // only marked closed
  EXPECT_EQ(on_close->keys.size(), 1u);
  EXPECT_EQ(err(ds.reclaim_expired()),
            Error::invalid_data("read-only dataset cannot reclaim expired segments"));
}

// A kill between a file's creation and its rename leaves it under its temporary name: never
// taken for a segment or the state file, and removed by the next writable open.
TEST_F(DatasetLifecycle, FilesLeftUnderTemporaryNamesGoAtAWritableOpen) {
  {
    Dataset ds = create();
    ok(ds.write(1, bytes("a")));
    ok(ds.close());
  }
  const std::vector<fs::Path> leftovers = {fs::temporary_beside(dir() / "data" / DataSegments::file_name(1 << 20)),
                                           fs::temporary_beside(dir() / "index" / IndexSegment::file_name(9)),
                                           fs::temporary_beside(dir() / "state")};
  for (const fs::Path& p : leftovers) ok(fs::write_file(p, std::vector<std::uint8_t>(4096, 0)));
  {
    Dataset ds = ok(Dataset::open_read_only(key, dir()));
    EXPECT_EQ(ok(ds.read(1))->second, bytes("a"));
    for (const fs::Path& p : leftovers) EXPECT_TRUE(fs::path_exists(p)) << "a read-only open removes nothing";
  }
  Dataset ds = ok(Dataset::open(key, dir()));
  for (const fs::Path& p : leftovers) EXPECT_FALSE(fs::path_exists(p)) << p;
  EXPECT_EQ(ok(ds.read(1))->second, bytes("a"));
  ok(ds.write(2, bytes("b")));
}

// Items of datasets A, B, A, C: a flush of A takes A's and leaves B, C in order.
TEST_F(DatasetLifecycle, TargetedFlushPartitionsTheQueue) {
  Dataset ds = create();
  DatasetContext ctx = context();
  auto dirty = ctx.dirty_queue;
  ok(ds.attach_context(std::move(ctx)));
  const DataSetKey b{"b", "x"}, c{"c", "x"};
  dirty->push(b, FlushTarget::data_segment(0));
  ok(ds.write(1, bytes("a")));  // reports its data and its index segment
  dirty->push(c, FlushTarget::data_segment(0));
  ASSERT_EQ(dirty->size(), 4u);
  ok(ds.write(2, bytes("b")));  // already reported: nothing new
  EXPECT_EQ(dirty->size(), 4u);

  ok(ds.flush());
  EXPECT_EQ(dirty->take_all(), (std::vector<DirtyItem>{{b, FlushTarget::data_segment(0)},
                                                         {c, FlushTarget::data_segment(0)}}));
  EXPECT_TRUE(ok(ds.lock())->segments.find_open(0)->clean());
  ok(ds.write(3, bytes("c")));  // clean again: reports again
  EXPECT_EQ(dirty->take_for(key),
            (std::vector<FlushTarget>{FlushTarget::data_segment(0), FlushTarget::index_segment(1)}));
}

TEST_F(DatasetLifecycle, FlushTargetsSkipWhatIsGoneAndDoNotCountAsActivity) {
  Dataset ds = create();
  DatasetContext ctx = context();
  auto dirty = ctx.dirty_queue;
  ok(ds.attach_context(std::move(ctx)));
  ok(ds.write(1, bytes("a")));
  const Instant before = ds.last_activity();
  wait_a_tick();
  ok(ds.flush_targets(dirty->take_for(key)));
  ok(ds.flush_targets({FlushTarget::data_segment(1u << 30), FlushTarget::index_segment(12345),
                       FlushTarget::consumer_group("g")}));
  EXPECT_EQ(ds.last_activity(), before);
  EXPECT_TRUE(ok(ds.lock())->segments.find_open(0)->clean());
  ok(ds.flush());
  EXPECT_GT(ds.last_activity(), before);
}

// The background flush drained this dataset's items and has not reached it yet: an explicit
// flush must still synchronise what changed.
TEST_F(DatasetLifecycle, ExplicitFlushSyncsWhatTheBackgroundDrained) {
  Dataset ds = create();
  DatasetContext ctx = context();
  auto dirty = ctx.dirty_queue;
  ok(ds.attach_context(std::move(ctx)));
  ok(ds.write(1, bytes("a")));
  auto drained = dirty->take_all();
  ASSERT_EQ(drained.size(), 2u);
  ok(ds.flush());
  EXPECT_TRUE(ok(ds.lock())->segments.find_open(0)->clean());
  std::vector<FlushTarget> targets;
  for (auto& item : drained) targets.push_back(item.target);
  ok(ds.flush_targets(std::move(targets)));
}

// Flushing, closing and idle release synchronise each changed segment once and a clean one not
// at all (one write plus a flush made 4 msyncs, a flush with nothing changed 2).
TEST_F(DatasetLifecycle, FlushesSyncOnlyWhatChangedAndOnce) {
  Dataset ds = create();
  ok(ds.attach_context(context()));
  ok(ds.write(1, bytes("a")));  // creates the data and the index segment
  MsyncCounter msyncs;
  struct Step {
    std::string what;
    std::function<Status()> run;
    std::uint64_t msyncs;
  };
  for (const Step& step : std::vector<Step>{
           {"flush after a write", [&] { return ds.flush(); }, 2},
           {"flush with nothing changed", [&] { return ds.flush(); }, 0},
           {"idle release after a flush", [&] { return ds.release_idle(); }, 0},
           {"write into reopened segments", [&] { return ds.write(2, bytes("b")); }, 0},
           {"idle release after a write", [&] { return ds.release_idle(); }, 2},
           {"write, then close", [&] { return ds.write(3, bytes("c")); }, 0},
           // The data, the index, then the index's mark made to trust all the flush covered.
           {"close", [&] { return ds.close(); }, 3},
       }) {
    ok(step.run());
    EXPECT_EQ(msyncs.take(), step.msyncs) << step.what;
  }
}

// The same for consumer groups: an explicit flush writes back a group only when it changed.
TEST_F(DatasetLifecycle, FlushesSyncOnlyChangedConsumerGroups) {
  Dataset ds = create();
  ok(ds.attach_context(context()));
  ok(ds.write(1, bytes("a")));
  DatasetQueue queue = ok(DatasetQueue::open(ds, [] { return std::int64_t{1'000'000}; }));
  DatasetQueueConsumer group = ok(queue.open_consumer("g", ConsumerGroupConfig{30, 3}));
  ok(ds.write(2, bytes("b")));  // above the new group's watermark
  ok(ds.flush());
  MsyncCounter msyncs;
  ok(ds.flush());
  EXPECT_EQ(msyncs.take(), 0u) << "nothing changed";
  const auto delivered = ok(group.try_poll());
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->first, 2);
  ok(ds.flush());
  EXPECT_EQ(msyncs.take(), 1u) << "the group that delivered";
}

// A target whose sync fails, and every target after it, goes back on the queue.
TEST_F(DatasetLifecycle, FailedFlushPutsTargetsBack) {
  Dataset ds = create();
  DatasetContext ctx = context();
  auto dirty = ctx.dirty_queue;
  ok(ds.attach_context(std::move(ctx)));
  ok(ds.write(1, bytes("a")));
  const std::vector<FlushTarget> reported = dirty->take_for(key);
  ASSERT_EQ(reported.size(), 2u);
  {
    BrokenMapping broken(dir() / "data" / DataSegments::file_name(0));
    ASSERT_TRUE(broken.broken());
    // The background path.
    EXPECT_EQ(err(ds.flush_targets(reported)).kind(), ErrorKind::Io);
    EXPECT_EQ(dirty->take_for(key), reported);
    // The explicit path.
    dirty->push(key, FlushTarget::consumer_group("g"));
    for (const auto& t : reported) dirty->push(key, t);
    EXPECT_EQ(err(ds.flush()).kind(), ErrorKind::Io);
    EXPECT_EQ(dirty->take_for(key), reported);
    EXPECT_FALSE(ok(ds.lock())->segments.find_open(0)->clean());
    for (const auto& t : reported) dirty->push(key, t);
  }
  ok(ds.flush());
  EXPECT_EQ(dirty->size(), 0u);
  EXPECT_TRUE(ok(ds.lock())->segments.find_open(0)->clean());
}

TEST_F(DatasetLifecycle, ConsumerGroupTargetsReachTheQueue) {
  Dataset ds = create();
  DatasetContext ctx = context();
  auto dirty = ctx.dirty_queue;
  ok(ds.attach_context(std::move(ctx)));
  auto queue = std::make_shared<FakeQueue>();
  edit(ds, [&](DatasetInner& g) { g.queue = queue; });
  ok(ds.flush_targets({FlushTarget::consumer_group("g1")}));
  EXPECT_EQ(queue->calls, std::vector<std::string>{"flush_group g1"});
  queue->fail = Error::io("sync failed");
  EXPECT_FALSE(ds.flush_targets({FlushTarget::consumer_group("g2"), FlushTarget::data_segment(0)}));
  EXPECT_EQ(dirty->take_for(key),
            (std::vector<FlushTarget>{FlushTarget::consumer_group("g2"), FlushTarget::data_segment(0)}));
  // An explicit flush syncs every group as well, and reports its failure.
  EXPECT_EQ(err(ds.flush()), *queue->fail);
  queue->fail.reset();
  ok(ds.flush());
  EXPECT_EQ(queue->calls.back(), "flush_all");
  edit(ds, [&](DatasetInner& g) { g.queue.reset(); });
}

TEST_F(DatasetLifecycle, FlushWithoutDirtyQueueDropsQueueFailures) {
  Dataset ds = create();
  auto queue = std::make_shared<FakeQueue>();
  queue->fail = Error::io("sync failed");
  edit(ds, [&](DatasetInner& g) { g.queue = queue; });
  ok(ds.write(1, bytes("a")));
  ok(ds.flush());
  EXPECT_EQ(queue->calls, std::vector<std::string>{"flush_all"});
  edit(ds, [&](DatasetInner& g) { g.queue.reset(); });
}

TEST_F(DatasetLifecycle, IdleReleaseUnmapsAndUseReopens) {
  Dataset ds = create();
  ok(ds.attach_context(context()));
  write_n(ds, 1, 5);
  const Instant before = ds.last_activity();
  wait_a_tick();
  ok(ds.release_idle());
  EXPECT_GT(ds.last_activity(), before);
  auto st = ok(ds.inspect()).state;
  EXPECT_EQ(st.open_data_segments, 0u);
  EXPECT_EQ(st.open_index_segments, 0u);
  EXPECT_EQ(st.total_record_count, 5u);
  EXPECT_EQ(ok(ds.read(3))->second, filled(10, 3));
  ok(ds.write(6, bytes("x")));
  st = ok(ds.inspect()).state;
  EXPECT_EQ(st.open_data_segments, 1u);
  EXPECT_EQ(st.total_record_count, 6u);
}

// A window of 100 over small segments, so that writing every 10 up to 400 leaves several whole
// segments to reclaim.
static DataSetConfig reclaiming_config() {
  DataSetConfig c = small_config();
  c.retention_window = 100;
  c.data_segment_size = 8192;  // seven 1000-byte records per segment
  c.initial_data_segment_size = 8192;
  c.index_segment_size = 256;  // nine entries per index segment
  c.initial_index_segment_size = 256;
  return c;
}

TEST_F(DatasetLifecycle, ReclaimRemovesWhatFellOutOfTheWindow) {
  const DataSetConfig c = reclaiming_config();
  Dataset ds = create(c);
  ok(ds.attach_context(context()));
  for (std::int64_t t = 0; t < 400; t += 10) ok(ds.write(t, filled(1000, 1)));
  const auto data_before = files("data").size(), index_before = files("index").size();
  const auto total_before = ok(ds.inspect()).state.total_record_count;
  const Instant activity = ds.last_activity();
  wait_a_tick();

  const std::uint64_t removed = ok(ds.reclaim_expired());
  const auto data_removed = data_before - files("data").size();
  EXPECT_GT(data_removed, 0u);
  EXPECT_GT(index_before - files("index").size(), 0u);
  EXPECT_EQ(removed, data_removed + (index_before - files("index").size()));
  EXPECT_EQ(ds.last_activity(), activity);
  const auto st = ok(ds.inspect()).state;
  EXPECT_EQ(st.total_record_count, total_before - 7 * data_removed);
  EXPECT_LE(*st.min_timestamp, 290);
  EXPECT_EQ(st.max_timestamp, 390);
  // Everything from the cutoff on is still readable; nothing below it is served.
  for (std::int64_t t = 290; t < 400; t += 10) EXPECT_TRUE(ok(ds.read(t))) << t;
  EXPECT_EQ(ok(ds.read(0)), std::nullopt);
  EXPECT_EQ(ok(ds.reclaim_expired()), 0u);

  ok(ds.close());
  EXPECT_EQ(reopen().latest_timestamp(), 390);
}

// Reclaim unlinks the expired files before the state file's subtractions and time range are
// synchronised. A kill in between leaves the files of a finished reclaim beside the state file
// as it was before it, with none, some or all of the subtractions made: replayed here by putting
// that state file back. A writable open must make the totals and the time range follow the files.
TEST_F(DatasetLifecycle, TotalsFollowTheFilesAfterAKillInsideReclaim) {
  const DataSetConfig c = reclaiming_config();
  const auto totals = [](const DataSetState& s) {
    return std::tuple(s.total_record_count, s.total_data_size, s.total_uncompressed_size,
                      s.total_invalid_record_count, s.min_timestamp, s.max_timestamp);
  };
  const auto segment_stats = [](Dataset& ds) {
    std::map<std::uint64_t, SegmentStats> out;
    for (const auto& [offset, slot] : ok(ds.lock())->segments.slots()) out.emplace(offset, slot.stats());
    return out;
  };
  for (const std::size_t subtracted : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(::testing::Message() << subtracted << " subtractions synchronised");
    ok(fs::remove_tree(dir()));
    Dataset ds = create(c);
    for (std::int64_t t = 0; t < 400; t += 10) {
      ok(ds.write(t, filled(1000, 1)));
      if (t == 100) ok(ds.delete_record(20));  // an invalid record in a segment that reclaim removes
    }
    ok(ds.flush());
    const auto state_before = ok(fs::read_file(dir() / "state"));
    std::map<std::uint64_t, SegmentStats> removed = segment_stats(ds);
    ASSERT_GT(ok(ds.reclaim_expired()), 0u);
    for (const auto& [offset, stats] : segment_stats(ds)) removed.erase(offset);
    ASSERT_EQ(removed.size(), 4u);
    const auto reclaimed = totals(ok(ds.inspect()).state);
    ok(ds.close());

    ok(fs::write_file(dir() / "state", state_before));
    {
      DatasetStateFile state = ok(DatasetStateFile::open(dir() / "state"));
      auto it = removed.begin();
      for (std::size_t i = 0; i < subtracted; ++i, ++it) ok(state.subtract_reclaimed(it->second));
    }
    Dataset reopened = reopen();
    EXPECT_EQ(totals(ok(reopened.inspect()).state), reclaimed);
    ok(reopened.close());
    // The mended state is stored: a read-only open, which writes nothing, sees it too.
    EXPECT_EQ(totals(ok(ok(Dataset::open_read_only(key, dir())).inspect()).state), reclaimed);
  }
}

TEST_F(DatasetLifecycle, ReclaimWithoutWindowOrData) {
  Dataset ds = create();
  EXPECT_EQ(ok(ds.reclaim_expired()), 0u);
  write_n(ds, 1, 3);
  EXPECT_EQ(ok(ds.reclaim_expired()), 0u);
  DataSetConfig c = small_config();
  c.retention_window = 5;
  Dataset empty = ok(Dataset::create(key, tmp.path() / "w", c));
  EXPECT_EQ(ok(empty.reclaim_expired()), 0u);
}

TEST_F(DatasetLifecycle, AttachInstallsReportersAndReportsDirtySegments) {
  Dataset ds = create();
  ok(ds.write(1, bytes("a")));  // dirty before any context
  DatasetContext ctx = context();
  auto dirty = ctx.dirty_queue;
  ok(ds.attach_context(std::move(ctx)));
  EXPECT_EQ(dirty->size(), 2u);
  DatasetContext quiet = context();
  quiet.dirty_queue.reset();
  ok(ds.attach_context(std::move(quiet)));
  ok(ds.flush());
  ok(ds.write(2, bytes("b")));
  EXPECT_EQ(dirty->size(), 2u);  // no reporter any more
}

TEST_F(DatasetLifecycle, CloseDropsTheDatasetsCachedBlocks) {
  Dataset ds = create();
  DatasetContext ctx = context();
  auto cache = ctx.block_cache;
  ok(ds.attach_context(std::move(ctx)));
  ok(ds.set_identifier(5));
  EXPECT_EQ(ds.identifier(), 5u);
  for (std::int64_t t = 1; t <= 70; ++t) ok(ds.write(t, filled(1000, 1)));
  ASSERT_TRUE(ok(ds.read(1)));  // sealed: decoded into the cache
  EXPECT_NE(cache->get(BlockKey{5, 0, 0}), nullptr);
  ok(ds.close());
  EXPECT_EQ(cache->get(BlockKey{5, 0, 0}), nullptr);
}

TEST_F(DatasetLifecycle, PoisonedMutexFallbacks) {
  DataSetConfig c = small_config();
  c.retention_window = 9;
  Dataset ds = create(c);
  ok(ds.set_identifier(3));
  ok(ds.write(1, bytes("a")));
  poison(ds);
  EXPECT_EQ(ds.identifier(), 0u);
  EXPECT_EQ(ds.latest_timestamp(), std::nullopt);
  EXPECT_EQ(ds.retention_window(), 0u);
  EXPECT_FALSE(ds.enable_journal());
  EXPECT_EQ(ds.dir_path(), fs::Path{});
  const Instant before = Clock::now();
  EXPECT_GE(ds.last_activity(), before);
  const Error poisoned = Error::invalid_data("dataset mutex poisoned");
  EXPECT_EQ(err(ds.write(2, bytes("b"))), poisoned);
  EXPECT_EQ(err(ds.read(1)), poisoned);
  EXPECT_EQ(err(ds.flush_targets({FlushTarget::data_segment(0)})), poisoned);
  EXPECT_EQ(err(ds.close()), poisoned);
  EXPECT_EQ(err(ds.reclaim_expired()), poisoned);
}

// A caller that already holds the lock (a callback gone wrong) gets an error, not a hang.
TEST_F(DatasetLifecycle, SameThreadRelockIsRefused) {
  Dataset ds = create();
  ok(ds.write(1, bytes("a")));
  auto held = ok(ds.lock());
  EXPECT_EQ(err(ds.read(1)), Error::invalid_data("dataset mutex already held by this thread"));
  EXPECT_EQ(ds.latest_timestamp(), std::nullopt);  // the accessors fall back
  held.release();
  EXPECT_EQ(ds.latest_timestamp(), 1);
}

TEST_F(DatasetLifecycle, AccessorsAndClock) {
  DataSetConfig c = small_config();
  c.retention_window = 9;
  c.enable_journal = true;
  Dataset ds = create(c);
  EXPECT_EQ(ds.retention_window(), 9u);
  EXPECT_TRUE(ds.enable_journal());
  EXPECT_EQ(ds.dir_path(), dir());
  EXPECT_EQ(ds.identifier(), 0u);
  EXPECT_GT(ok(util::unix_now_secs()), 1'600'000'000);
  EXPECT_EQ(err(util::unix_secs_at(std::chrono::system_clock::time_point(std::chrono::seconds(-1)))),
            Error::invalid_data("system time is before Unix epoch"));
  EXPECT_EQ(ok(util::unix_secs_at(std::chrono::system_clock::time_point(std::chrono::milliseconds(1999)))), 1);
}

}  // namespace
}  // namespace quelvane::testing
