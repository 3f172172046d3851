// The dataset's lifecycle: create, open, attach, close, flush, idle release, retention and
// inspection, and the accessors that always answer.
#include "dataset.h"

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <utility>

#include "util/boot.h"
#include "util/log.h"
#include "util/text.h"

namespace quelvane {

namespace util {

Result<std::int64_t> unix_secs_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return fail(Error::invalid_data("system time is before Unix epoch"));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock with a wider representation than i64 seconds cannot be represented here.
  if (static_cast<std::uint64_t>(secs) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(Error::invalid_data("system time exceeds i64 Unix timestamp range"));
  return static_cast<std::int64_t>(secs);
}

Result<std::int64_t> unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

}  // namespace util

namespace {

constexpr const char* kLogTarget = "quelvane::dataset";
constexpr std::uint64_t kConfirmCacheBytes = 8ull << 20;

meta::Meta meta_of(const DataSetConfig& c) {
  meta::Meta m;
  m.data_segment_size = c.data_segment_size;
  m.index_segment_size = c.index_segment_size;
  m.initial_data_segment_size = c.initial_data_segment_size;
  m.initial_index_segment_size = c.initial_index_segment_size;
  m.retention_window = c.retention_window;
  m.compress_level = c.compress_level;
  m.compress_type = c.compress_type;
  m.index_continuous = c.index_continuous;
  m.enable_journal = c.enable_journal ? 1 : 0;
  return m;
}

Status validate(const meta::Meta& m) { return config::validate_dataset_options(config::options_of(m)); }

// What a dataset directory holds besides meta and identifier. A directory without meta may
// still hold these, left by an interrupted drop; a new dataset must not inherit its segments,
// totals or consumer groups.
constexpr const char* kDatasetContents[] = {"data", "index", "queue", "state"};

Status remove_leftovers(const fs::Path& dir) {
  for (const char* entry : kDatasetContents) QV_TRY(fs::remove_tree(dir / entry));
  return {};
}

Result<bool> has_leftovers(const fs::Path& dir) {
  for (const char* entry : kDatasetContents)
    if (QV_TRY(fs::exists(dir / entry))) return true;
  return false;
}

std::uint32_t cut32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// Reclaim unlinks expired segments before the state file's subtraction and time range are
// synchronised, and a delete counts an invalid record in its segment before the state file. The
// open has just read every segment header, so after a kill the state file is made to follow the
// files here, whatever instant the kill hit. A roll-over never leaves a segment without records
// behind, so a segment below the watermark whose summary counts none is one whose header could
// not be read: its share of the totals is unknown, and they stay as stored.
Status follow_segment_files(const DataSegments& segments, const Index& index, DatasetStateFile& state,
                            const fs::Path& shown_dir) {
  QV_TRY(state.on_time_range(index.sealed_time_range()));
  std::vector<SegmentStats> sealed;
  for (const auto& [offset, slot] : segments.slots()) {
    if (offset >= state.watermark()) break;
    sealed.push_back(slot.stats());
    if (sealed.back().record_count == 0) return {};
  }
  const std::uint64_t records = state.total_record_count();
  if (QV_TRY(state.refold(sealed)))
    QV_LOG(Warn, kLogTarget, "[open] ", shown_dir.string(), ": totals of the sealed segments corrected from ",
           records, " to ", state.total_record_count(), " records to follow the segment files");
  return {};
}

bool later_in_data(const IndexEntry& a, const IndexEntry& b) {
  return std::pair{a.block_offset, a.in_block} < std::pair{b.block_offset, b.in_block};
}

// After a power loss, whatever the last flush did not cover may have reached the disk torn or in
// part: the data goes back to the latest mark a sync left, and each index segment keeps the
// entries its syncs made durable. A writable open cuts the files; a read-only one, which may
// write nothing, hides the same entries, and the records past the mark are reached by none.
// journal_named: for a journalled dataset, the record lying furthest in the data that a change
// the journal kept names; the data is kept up to it, for the change to be made again.
Result<std::optional<DataCut>> cut_unflushed_tail(const Watermark& newest, DataSegments& segments, Index& index,
                                                  const fs::Path& shown_dir, bool writable,
                                                  const std::optional<IndexEntry>& journal_named) {
  QV_LOG(Warn, kLogTarget, "[open] ", shown_dir.string(),
         writable ? ": first open since the machine restarted; cutting what the last flush did not cover"
                  : ": first open since the machine restarted; reading only what the last flush covered");
  std::optional<DataCut> data;
  if (writable) {
    const DataMark mark = index.durable_data().value_or(newest.data);
    // Files of the earlier layout: only the newest segment's mark counted the data, and an entry
    // the flush covered that a second write since rewrote to name a later copy keeps that copy,
    // and what lies below it, when it reads whole.
    std::optional<IndexEntry> named = journal_named;
    if (newest.legacy && mark.has_data) {
      std::vector<IndexEntry> later = QV_TRY(index.covered_entries_from(newest.entries, mark.file_offset));
      std::ranges::sort(later, [](const IndexEntry& a, const IndexEntry& b) { return later_in_data(b, a); });
      const auto kept = std::ranges::find_if(later, [&](const IndexEntry& e) {
        return segments.holds_record(e, std::numeric_limits<std::uint64_t>::max());
      });
      if (kept != later.end() && (!named || later_in_data(*named, *kept))) named = *kept;
    }
    // Only the mark's segment is walked: what lies past the mark, not the dataset's size, sets
    // the cost.
    data = QV_TRY(segments.cut_to(mark, named));
  } else if (auto mark = index.durable_data()) {
    segments.limit_reads_to(*mark);
  }
  // The records of the entries it confirms lie below the mark; consecutive ones share a block.
  BlockCache blocks(kConfirmCacheBytes);
  const std::uint64_t end = data ? data->end : std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cut = QV_TRY(
      index.cut_unconfirmed(writable, [&](const IndexEntry& e) { return segments.holds_record(e, end, &blocks); }));
  if (cut > 0)
    QV_LOG(Warn, kLogTarget, "[open] ", shown_dir.string(), ": ", cut,
           writable ? " index entries cut" : " index entries no flush covered are not read");
  return data;
}

}  // namespace

// ---- DatasetInner ----

DatasetInner::DatasetInner(DataSetKey key_, fs::Path dir_, meta::Meta meta_, DataSegments segments_, Index index_,
                           DatasetStateFile state_file_)
    : key(std::move(key_)),
      dir(std::move(dir_)),
      shown_dir(dir),
      meta(meta_),
      retention_window(meta_.retention_window),
      segments(std::move(segments_)),
      index(std::move(index_)),
      state_file(std::move(state_file_)),
      last_activity(Clock::now()) {
  index.set_data_sync(&segments);
}

Status DatasetInner::check_open() const {
  if (closed) [[unlikely]]
    return fail(Error::invalid_data(text::cat("dataset ", key.name, "/", key.dataset_type, " is closed")));
  return {};
}

BlockCache* DatasetInner::block_cache() const {
  if (identifier == 0 || !context) return nullptr;
  return context->block_cache.get();
}

JournalHook* DatasetInner::journal_hook() const { return context ? context->journal_hook.get() : nullptr; }

std::optional<std::int64_t> DatasetInner::retention_threshold() const {
  if (retention_window == 0 || !latest_written_timestamp) return std::nullopt;
  const __int128 t = static_cast<__int128>(*latest_written_timestamp) - static_cast<__int128>(retention_window);
  if (t < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

Status DatasetInner::flush() {
  if (read_only()) return {};
  if (context && context->dirty_queue) {
    // The queued targets only name what the whole flush below covers. Without memory for them
    // some may be off the queue unsynced, so the queue is marked missed as well, for the case
    // that the flush below fails too.
    try {
      QV_TRY(flush_queued());
    } catch (const std::bad_alloc&) {
      context->dirty_queue->note_missed();
    }
    // What the background flush drained but has not reached yet, and what an earlier failed
    // flush left behind, is synchronised here too: a flush that succeeds leaves nothing of this
    // dataset unsynchronised.
    QV_TRY(segments.flush());
    QV_TRY(index.flush());
    if (queue) QV_TRY(queue->flush_all());
  } else {
    QV_TRY(segments.flush());
    QV_TRY(index.flush());
    if (queue) {
      if (auto st = queue->flush_all(); !st)
        QV_LOG(Warn, kLogTarget, "[flush] queue state flush failed: ", st.error().display());
    }
  }
  // Told under the mutex, so that no change of this dataset lands between the sync and this.
  if (JournalHook* journal = journal_hook(); journal != nullptr && identifier != 0) journal->dataset_synced(identifier);
  last_activity = Clock::now();
  return {};
}

Status DatasetInner::flush_queued() {
  if (closed || !context || !context->dirty_queue) return {};
  return flush_targets(context->dirty_queue->take_for(key));
}

Status DatasetInner::flush_target(const FlushTarget& target) {
  switch (target.kind()) {
    case FlushTarget::Kind::DataSegment: {
      DataSegment* seg = segments.find_open(target.file_offset());
      if (seg == nullptr || seg->clean()) return {};
      return seg->flush();
    }
    case FlushTarget::Kind::IndexSegment:
      return index.flush_segment(target.start_ts());
    case FlushTarget::Kind::ConsumerGroup:
      if (!queue) return {};
      return queue->flush_group(target.group());
  }
  return {};
}

Status DatasetInner::flush_targets(std::vector<FlushTarget> targets) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto st = flush_target(targets[i]);
    if (!st) {
      // The failing target and those not reached stay owed: back on the queue, so the next
      // flush retries them instead of forgetting them.
      if (context && context->dirty_queue) {
        targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(i));
        context->dirty_queue->put_back(key, std::move(targets));
      }
      return st;
    }
  }
  return {};
}

Status DatasetInner::close_queue() {
  std::shared_ptr<AttachedQueue> q = std::move(queue);
  queue.reset();
  if (!q) return {};
  // The groups' closing sync covers records: those reach the disk first. The groups close even
  // when that fails, and the records' failure is the one reported.
  Status records = read_only() ? Status{} : segments.flush();
  if (records) records = index.flush();
  Status closed = q->close_all(pending_wake_);
  QV_TRY(std::move(records));
  QV_TRY(std::move(closed));
  q.reset();
  queue_notifier.reset();
  return {};
}

DataSetInspectResult DatasetInner::inspect() {
  DataSetInspectResult r;
  DataSetInfo& info = r.info;
  info.name = key.name;
  info.dataset_type = key.dataset_type;
  info.base_dir = text::lossy_utf8(shown_dir.string());
  info.identifier = identifier;
  info.data_segment_size = meta.data_segment_size;
  info.index_segment_size = meta.index_segment_size;
  info.initial_data_segment_size = meta.initial_data_segment_size;
  info.initial_index_segment_size = meta.initial_index_segment_size;
  info.compress_type = meta.compress_type;
  info.compress_level = meta.compress_level;
  info.index_continuous = meta.index_continuous;
  info.retention_window = retention_window;
  info.enable_journal = meta.enable_journal != 0;
  info.create_time = meta.create_time;

  DataSetState& st = r.state;
  st.latest_written_timestamp = latest_written_timestamp;
  st.open_data_segments = cut32(segments.open_count());
  st.data_segments = cut32(segments.slots().size());
  st.total_record_count = state_file.total_record_count();
  st.total_data_size = state_file.total_data_size();
  st.total_uncompressed_size = state_file.total_uncompressed_size();
  st.total_invalid_record_count = state_file.total_invalid_record_count();
  // The state file holds every segment below its watermark; the last segment is added unless
  // an interrupted roll-over already folded it in.
  if (!segments.slots().empty()) {
    const auto& [offset, slot] = *segments.slots().rbegin();
    if (offset >= state_file.watermark()) {
      const SegmentStats last = slot.stats();
      st.total_record_count += last.record_count;
      st.total_data_size += last.data_size;
      st.total_uncompressed_size += last.uncompressed_size;
      st.total_invalid_record_count += last.invalid_record_count;
    }
  }
  std::optional<std::int64_t> state_min, state_max;
  if (state_file.min_timestamp() != DatasetStateFile::kNoMin) state_min = state_file.min_timestamp();
  if (state_file.max_timestamp() != DatasetStateFile::kNoMax) state_max = state_file.max_timestamp();
  if (auto newest = index.newest_time_range()) {
    st.min_timestamp = state_min ? std::min(*state_min, newest->first) : newest->first;
    st.max_timestamp = state_max ? std::max(*state_max, newest->second) : newest->second;
  } else {
    st.min_timestamp = state_min;
    st.max_timestamp = state_max;
  }
  st.open_index_segments = cut32(index.open_segment_count());
  st.index_segments = cut32(index.segment_count());
  st.pending_index_entries = 0;
  st.base_timestamp = index.base();
  st.read_only = read_only();
  st.has_block_cache = context.has_value() && context->block_cache != nullptr;
  st.has_journal = context.has_value() && context->journal_hook != nullptr;
  st.has_queue = queue != nullptr;
  st.queue_consumer_groups = queue ? queue->consumer_group_count() : 0;
  return r;
}

// ---- Dataset: create and open ----

Result<Dataset> Dataset::create(const DataSetKey& key, const fs::Path& dir, const DataSetConfig& config) {
  meta::Meta m = meta_of(config);
  QV_TRY(validate(m));
  // Only a meta that is certainly missing makes the rest leftovers: a meta that cannot be
  // looked at may belong to a live dataset, whose files must stay.
  if (QV_TRY(fs::exists(dir / "meta")))
    return fail(Error::already_exists(text::cat("dataset already exists at ", dir.string())));
  if (QV_TRY(has_leftovers(dir))) {
    QV_LOG(Warn, kLogTarget, "[create] removing leftovers of an earlier dataset at ", dir.string());
    QV_TRY(remove_leftovers(dir));
  }
  QV_TRY(fs::create_dir_all(dir / "data"));
  QV_TRY(fs::create_dir_all(dir / "index"));
  m.create_time = unix_millis_now();
  QV_TRY(meta::write_meta(m, dir / "meta"));
  auto segments = QV_TRY(DataSegments::create(dir, m.data_segment_size, m.initial_data_segment_size,
                                              m.compress_level, m.compress_type));
  auto index = QV_TRY(Index::create(dir / "index", m.index_segment_size, m.initial_index_segment_size,
                                    m.index_continuous != 0, m.compress_level, m.compress_type));
  auto state = QV_TRY(DatasetStateFile::open_or_create(dir));
  return Dataset(std::make_shared<Mutex<DatasetInner>>("dataset mutex", key, dir, m, std::move(segments),
                                                       std::move(index), std::move(state)));
}

Result<Dataset> Dataset::open(const DataSetKey& key, const fs::Path& dir, const fs::Path& shown_dir,
                              JournalLink link) {
  return open_with(key, dir, shown_dir, false, link);
}

Result<Dataset> Dataset::open_read_only(const DataSetKey& key, const fs::Path& dir, const fs::Path& shown_dir,
                                        JournalLink link) {
  return open_with(key, dir, shown_dir, true, link);
}

Result<Dataset> Dataset::open_with(const DataSetKey& key, const fs::Path& named_dir, const fs::Path& shown_dir,
                                   bool read_only, const JournalLink& link) {
  const fs::Path shown = shown_dir.empty() ? named_dir : shown_dir;
  // Every look of a read-only dataset into its directory goes through the guard.
  std::shared_ptr<GenerationGuard> generation = read_only ? std::make_shared<GenerationGuard>() : nullptr;
  const fs::Path dir(named_dir, generation);
  const fs::Path meta_path = dir / "meta";
  if (!QV_TRY(fs::exists(meta_path)))
    return fail(Error::not_found(text::cat("dataset meta not found at ", (shown / "meta").string())));
  const meta::Meta m = QV_TRY(meta::read_meta(meta_path));
  QV_TRY(validate(m));
  if (!read_only) {
    // Files a kill left before their rename (segments, the state file, the meta); the store
    // lock makes this the only writer, and it has made nothing here yet. One that cannot be
    // removed is still never read.
    for (const char* sub : {"", "data", "index"}) (void)fs::remove_temporaries(dir / sub);
  }
  auto segments = QV_TRY(DataSegments::open(dir, m.data_segment_size, m.initial_data_segment_size,
                                            m.compress_level, m.compress_type));
  auto index = QV_TRY(Index::open(dir / "index", m.index_segment_size, m.initial_index_segment_size,
                                  m.index_continuous != 0, m.compress_level, m.compress_type));
  // A mark stamped in another boot: the machine went down since, and the page cache with it. A
  // read-only reader that opens first sees what the next writable open will keep, never more;
  // once that open has cut and stamped this boot, readers read as beside a live writer.
  const std::optional<Watermark> newest_mark = index.durable_watermark();
  std::optional<Watermark> power_lost;
  if (newest_mark && newest_mark->from_other_boot()) power_lost = newest_mark;
  // A journalled dataset keeps what its marks name plus the changes the journal kept past them:
  // the journal is where such a change commits.
  const bool journalled = m.enable_journal != 0 && link.journal != nullptr;
  std::vector<JournalChange> kept_changes;
  // The records those changes name that the data holds, looked at before the cut, which keeps
  // the data up to the furthest of them.
  std::set<std::pair<std::uint64_t, std::uint16_t>> records_there;
  std::optional<IndexEntry> journal_named;
  if (power_lost && journalled) {
    // A mark without a sequence (a dataset not yet flushed since its create, or files of an
    // earlier layout) holds no change the journal's records could be missing from: every record
    // of the dataset is looked at.
    kept_changes = QV_TRY(link.journal->changes_of(link.identifier, power_lost->journal.value_or(0)));
    // Consecutive changes name records of one block.
    BlockCache blocks(kConfirmCacheBytes);
    for (const JournalChange& c : kept_changes) {
      if (c.deleted || !segments.holds_record(c.entry, UINT64_MAX, &blocks)) continue;
      records_there.emplace(c.entry.block_offset, c.entry.in_block);
      if (!journal_named || later_in_data(*journal_named, c.entry)) journal_named = c.entry;
    }
  }
  std::optional<DataCut> cut;
  if (power_lost) cut = QV_TRY(cut_unflushed_tail(*power_lost, segments, index, shown, !read_only, journal_named));
  std::vector<JournalOutcome> to_make;
  if (!kept_changes.empty()) {
    to_make = QV_TRY(outcomes_to_make(
        index, kept_changes,
        [&](const IndexEntry& e) { return records_there.contains({e.block_offset, e.in_block}); }, shown));
  }
  // A reader writes nothing, and shows no more than the writer's next open keeps: it cannot
  // show a dataset that lacks changes its journal names.
  if (read_only && !to_make.empty())
    return fail(Error::invalid_data(text::cat("dataset ", shown.string(), " lacks ", to_make.size(),
                                              " changes its journal kept through a power loss; the store's next "
                                              "writable open makes them again")));
  if (!read_only) QV_TRY(index.recover_rewrites());
  auto state = read_only ? QV_TRY(DatasetStateFile::open_read_only(dir)) : QV_TRY(DatasetStateFile::open_or_create(dir));
  if (cut) QV_TRY(state.lower_watermark(cut->last_segment));
  if (!read_only) QV_TRY(follow_segment_files(segments, index, state, shown));
  const std::optional<std::int64_t> latest = index.read_latest_timestamp();
  auto mutex = std::make_shared<Mutex<DatasetInner>>("dataset mutex", key, dir, m, std::move(segments),
                                                     std::move(index), std::move(state));
  // Nobody else holds the new mutex yet.
  auto guard = QV_TRY(mutex->lock());
  guard->latest_written_timestamp = latest;
  if (journalled && !read_only) {
    // After a power loss every record of the dataset lies at or below the journal's watermark
    // (the journal was cut there, and the dataset was not open since); otherwise the records a
    // killed writer left above it wait for the journal's next flush.
    const std::int64_t last = power_lost ? link.journal->durable_through() : QV_TRY(link.journal->last_sequence());
    guard->journal_progress.follow(link.journal, last);
    const std::int64_t in_files = power_lost ? power_lost->journal.value_or(0)
                                             : (newest_mark ? newest_mark->journal.value_or(0) : 0);
    guard->index.set_journal_cover(&guard->journal_progress, in_files);
    QV_TRY(guard->apply_journal(to_make));
  }
  // The cut is on the disk, and the mark stamped with this boot, before any write reuses what
  // was cut: a kill later in this boot must not cut the new records.
  if (power_lost && !read_only) QV_TRY(guard->index.flush());
  // After a kill in this boot, what the killed writer left past the marks is made durable now:
  // this process's flushes sync only what it changes itself.
  if (!power_lost && !read_only) QV_TRY(guard->index.settle_unsynced());
  if (read_only) {
    guard->index.set_data_sync(nullptr);
    QV_TRY(guard->index.follow_writer_rewrites());
  }
  guard->shown_dir = shown;
  guard->generation = std::move(generation);
  guard.release();
  return Dataset(std::move(mutex));
}

Result<Dataset::Guard> Dataset::lock() const { return mutex_->lock(); }

// ---- Dataset: context, identifier, close ----

Status Dataset::attach_context(DatasetContext context) {
  auto g = QV_TRY(lock());
  std::optional<FlushNotifier> notifier;
  if (context.dirty_queue) notifier = FlushNotifier{g->key, context.dirty_queue};
  g->segments.set_notifier(notifier);
  g->index.set_notifier(notifier);
  // A read-only handle never writes the mark: a live writer beside it owns the file.
  g->index.set_data_sync(context.read_only ? nullptr : &g->segments);
  std::optional<DatasetContext> previous = std::exchange(g->context, std::move(context));
  g.release();
  return {};
}

Status Dataset::set_identifier(std::uint64_t identifier) {
  auto g = QV_TRY(lock());
  g->identifier = identifier;
  g->segments.set_cache_id(identifier);
  return {};
}

Status Dataset::guard_generation(GenerationGuard::Check still_here) {
  auto g = QV_TRY(lock());
  if (!g->generation) return {};
  g->generation->arm(std::move(still_here));
  return g->generation->confirm();
}

Status Dataset::close() {
  // A journalled dataset's index syncs only once the journal holds its records: made so first,
  // with no lock held, so that the close's own sync finds nothing left to wait for.
  bool journal_first = false;
  {
    auto g = QV_TRY(lock());
    journal_first = !g->closed && !g->read_only() && g->journal_hook() != nullptr;
  }
  if (journal_first) {
    if (Status flushed = flush(); !flushed) {
      // Closed by another caller meanwhile: as a close of a closed dataset, nothing to do.
      auto g = QV_TRY(lock());
      if (!g->closed) return flushed;
    }
  }
  auto g = QV_TRY(lock());
  DatasetInner& d = *g;
  Status closed = [&]() -> Status {
    if (d.closed) return {};
    if (d.identifier != 0 && d.context && d.context->block_cache) d.context->block_cache->remove_dataset(d.identifier);
    if (!d.read_only()) {
      QV_TRY(d.close_queue());
      QV_TRY(d.flush());
      QV_TRY(d.index.trust_synced());
      QV_TRY(d.segments.close_all());
      QV_TRY(d.index.close_segments());
    }
    d.closed = true;
    return {};
  }();
  // The queue's close took the wake callbacks out of their slots; releasing one may run user
  // code, so they are let go of once the dataset is unlocked, on failure too.
  Wake released = d.take_wake();
  const DataSetKey key = d.key;
  std::shared_ptr<OnCloseCallback> on_close = closed && d.context ? d.context->on_close : nullptr;
  std::shared_ptr<JournalHook> journal = closed && d.context ? d.context->journal_hook : nullptr;
  g.release();
  released.run();
  QV_TRY(std::move(closed));
  // What the close synced is in the journal's durable part too, as after a flush.
  Status journalled = journal ? journal->make_durable() : Status{};
  if (on_close) on_close->on_close(key, *this);
  return journalled;
}

// ---- Dataset: flushing, idle release, retention, inspection ----

Status Dataset::flush() {
  std::shared_ptr<JournalHook> journal;
  {
    auto g = QV_TRY(lock());
    QV_TRY(g->check_open());
    QV_TRY(g->flush());
    if (g->context) journal = g->context->journal_hook;
  }
  if (!journal) return {};
  // The journal syncs other datasets first, taking their locks: this one's is released. A
  // journalled dataset's index waited for it (its marks name only what the journal holds).
  QV_TRY(journal->make_durable());
  return flush_index_quietly();
}

Status Dataset::flush_index_quietly() const {
  auto g = QV_TRY(lock());
  if (g->closed || g->read_only()) return {};
  JournalHook* journal = g->journal_hook();
  if (journal != nullptr && g->identifier != 0 && !g->journal_progress.covered()) {
    // Changed since the journal's flush began, as a writer that never pauses does: its data and
    // the records are made durable once more under the lock, where no change can follow, so that
    // the marks keep up with it. The others' records stay owed, so none of theirs is covered.
    QV_TRY(g->segments.flush());
    journal->dataset_synced(g->identifier);
    QV_TRY(journal->make_records_durable());
  }
  return g->index.flush();
}

Status Dataset::flush_quietly() const {
  auto g = QV_TRY(lock());
  if (g->closed) return {};
  const Instant activity = g->last_activity;
  Status st = g->flush();
  g->last_activity = activity;
  Wake wake = g->take_wake();
  g.release();
  wake.run();
  return st;
}

Status Dataset::flush_targets(std::vector<FlushTarget> targets) {
  auto g = QV_TRY(lock());
  return g->flush_targets(std::move(targets));
}

Status Dataset::release_idle() {
  auto g = QV_TRY(lock());
  // A closed dataset holds no files; its key's queued targets belong to whoever has it now.
  if (g->closed) return {};
  QV_TRY(g->flush());
  QV_TRY(g->segments.close_all());
  return g->index.close_segments();
}

Result<std::uint64_t> Dataset::reclaim_expired() {
  {
    auto g = QV_TRY(lock());
    if (g->read_only())
      return fail(Error::invalid_data("read-only dataset cannot reclaim expired segments"));
  }
  auto g = QV_TRY(lock());
  DatasetInner& d = *g;
  QV_TRY(d.check_open());
  const std::optional<std::int64_t> cutoff = d.retention_threshold();
  if (!cutoff) return std::uint64_t{0};
  const Instant activity = d.last_activity;
  QV_TRY(d.flush());
  QV_TRY(d.segments.close_all());
  QV_TRY(d.index.close_segments());
  const std::uint64_t index_removed = d.index.retain_after(*cutoff);
  const std::vector<SegmentStats> removed = d.segments.reclaim_expired(*cutoff);
  for (const SegmentStats& s : removed)
    if (s.file_offset < d.state_file.watermark()) QV_TRY(d.state_file.subtract_reclaimed(s));
  QV_TRY(d.state_file.on_time_range(d.index.sealed_time_range()));
  d.last_activity = activity;
  return index_removed + removed.size();
}

Result<DataSetInspectResult> Dataset::inspect() {
  auto g = QV_TRY(lock());
  QV_TRY(g->check_open());
  return g->inspect();
}

// ---- Dataset: accessors that always answer ----

std::uint64_t Dataset::identifier() const {
  auto g = lock();
  return g ? (*g)->identifier : 0;
}

std::optional<std::int64_t> Dataset::latest_timestamp() const {
  auto g = lock();
  return g ? (*g)->latest_written_timestamp : std::nullopt;
}

bool Dataset::enable_journal() const {
  auto g = lock();
  return g ? (*g)->meta.enable_journal != 0 : false;
}

std::uint64_t Dataset::retention_window() const {
  auto g = lock();
  return g ? (*g)->retention_window : 0;
}

fs::Path Dataset::dir_path() const {
  auto g = lock();
  return g ? (*g)->shown_dir : fs::Path{};
}

Instant Dataset::last_activity() const {
  auto g = lock();
  return g ? (*g)->last_activity : Clock::now();
}

}  // namespace quelvane
