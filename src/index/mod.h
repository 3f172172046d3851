// The dataset index: every written timestamp mapped to the place of its record, kept as a set
// of index segment files ordered by start timestamp. Segments are opened lazily: at open every
// file is a closed summary, mapped only when an operation needs it.
//
// Sparse mode holds one entry per written timestamp, strictly increasing; a segment starts at
// the first timestamp written into it. Continuous mode holds one slot per timestamp on a grid
// laid from the base timestamp; skipped timestamps hold sentinel placeholders.
//
// The index hands out sentinel entries like any other: callers treat them as absent records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "dataset_state.h"
#include "dirty_queue.h"
#include "error.h"
#include "index/entry.h"
#include "index/rewrites.h"
#include "index/segment.h"
#include "index/watermark.h"
#include "util/fs.h"

namespace quelvane {

// A segment file that is not open.
struct IndexSegmentSummary {
  std::optional<std::int64_t> last_timestamp;  // of its last whole entry, when readable
  fs::Path path;
  std::int64_t start = 0;
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
  std::uint64_t header_len = IndexSegment::kHeaderLen;
  // What its last sync made durable, when it carries a mark.
  std::optional<Watermark> mark;
};

using IndexSegmentSlot = std::variant<IndexSegment, IndexSegmentSummary>;

// Where a range step stopped: a hint for the next step, which the caller gives together with
// a range narrowed past the returned timestamp.
struct IndexCursor {
  std::int64_t segment_start = 0;
  std::uint64_t slot = 0;
};

struct IndexHit {
  std::int64_t segment_start = 0;
  std::uint64_t slot = 0;
  IndexEntry entry;
};

using TimeRange = std::pair<std::int64_t, std::int64_t>;

class Index {
 public:
  class RangeReader;

  // An empty index over a new directory (created with its parents).
  static Result<Index> create(const fs::Path& dir, std::uint64_t index_segment_size,
                              std::uint64_t initial_index_segment_size, bool continuous, std::uint8_t compress_level,
                              std::uint8_t compress_type);
  // Every segment file of dir as a closed summary; a missing directory opens an empty index.
  static Result<Index> open(const fs::Path& dir, std::uint64_t index_segment_size,
                            std::uint64_t initial_index_segment_size, bool continuous, std::uint8_t compress_level,
                            std::uint8_t compress_type);

  ~Index();
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Installed on the index and every open segment; none stops the reports.
  void set_notifier(std::optional<FlushNotifier> notifier);
  // What every sync of an index segment makes durable first; with it the newest segment's
  // header carries the watermark. The index does not own it.
  void set_data_sync(DataSync* data_sync) { data_sync_ = data_sync; }
  // For a journalled dataset: syncs of the index wait for the journal (see JournalCover), and
  // every mark names the journal sequence through which the index files hold every change,
  // `kept` until the next completed flush. The index does not own it.
  void set_journal_cover(const JournalCover* cover, std::int64_t kept) {
    journal_cover_ = cover;
    journal_kept_ = kept;
  }
  // Whether the second write or delete of a synced entry would find the rewrite log full while
  // the journal keeps the index from syncing: the caller makes the journal durable first.
  bool rewrites_wait_for_journal() const { return rewrites_.full() && journal_cover_ && !journal_cover_->covered(); }

  // The watermark the newest segment's header holds, as the last sync left it: its boot tells
  // whether the machine went down since.
  std::optional<Watermark> durable_watermark() const;
  // The latest data mark any segment's mark holds: every record an entry a sync made durable
  // names lies below it. None when no segment carries a mark.
  std::optional<DataMark> durable_data() const;
  // After a power loss: in every segment that carries a mark, the entries past those the sync
  // before its last one covered are kept while they follow each other in order (and `holds`
  // confirms the record of a live one that a torn write could have mixed), up to those its last
  // sync covered; the first that is not, and everything no sync covered, go. Writable, they are
  // cut from the files; read-only, they read as absent while the index is open and the files
  // stay as they are. Returns how many went.
  Result<std::uint64_t> cut_unconfirmed(bool writable, const std::function<bool(const IndexEntry&)>& holds);
  // Files of the earlier layout: the live entries a mark covering the newest segment's first
  // `trusted` covers (every entry of the older segments) that name a block at or past `from`: a
  // second write or a correction since the flush can have rewritten one to name a copy past the
  // mark's data, which only the newest segment's mark counted.
  Result<std::vector<IndexEntry>> covered_entries_from(std::uint64_t trusted, std::uint64_t from);
  // At a writable open in the same boot as a process that was killed: the entries it rewrote
  // since its last sync, kept until the next one as they were before the kill.
  Status recover_rewrites();
  // At the same open: the segments holding entries that process wrote past their marks are
  // synced (the data first), so that what it left counts as covered from here on, as a flush of
  // this process would count it.
  Status settle_unsynced();
  // At a read-only open: from now on every read that starts takes in the rewrites waiting in the
  // log of a writer of this boot, as the writer's own reads do. Writes nothing.
  Status follow_writer_rewrites();
  // Before a second write of ts stores its new copy: when the entry of ts is one a sync
  // covered, its rewrite will wait for the next sync, and the rewrite log has room for it (the
  // whole index synced, the data first, when the log is full), so that the rewrite cannot fail
  // once the copy is stored.
  Status make_room_for_rewrite(std::int64_t ts);

  // A new latest entry without filling (sparse datasets).
  Status append(std::int64_t ts, std::uint64_t block_offset, std::uint16_t in_block, TimeRangeHook* hook);
  // A new latest entry after the previous latest; continuous mode fills the skipped slots.
  Status append_after(std::optional<std::int64_t> previous, std::int64_t ts, std::uint64_t block_offset,
                      std::uint16_t in_block, TimeRangeHook* hook);
  // Refuses, naming the file, a new latest entry at ts that could only go into a segment
  // whose file cannot be read; checked before the record is stored, so that a refused write
  // stores nothing. A sparse entry above such a segment's start goes into a new segment.
  Status check_new_latest(std::int64_t ts) {
    if (auto damaged = newest_is_damaged(ts); !damaged) return fail(std::move(damaged).error());
    return {};
  }
  // Continuous mode: makes the segments a new latest entry at ts after previous fills hold its
  // placeholders and its entry (grown, or created empty), so that once its record is stored
  // the append cannot fail for want of space; a write refused here has written nothing.
  // Sparse mode, or before the grid has a base: nothing to do.
  Status make_room_after(std::optional<std::int64_t> previous, std::int64_t ts, TimeRangeHook* hook);
  // The entry stored for exactly ts, sentinels included.
  Result<std::optional<IndexEntry>> lookup(std::int64_t ts);
  // Points the entry of ts at a new location and returns the one it held (a sentinel when a
  // continuous slot is filled for the first time).
  Result<IndexEntry> correct_entry(std::int64_t ts, std::uint64_t block_offset, std::uint16_t in_block,
                                   TimeRangeHook* hook);
  // Turns the entry of ts into the sentinel and returns the entry it held.
  Result<IndexEntry> delete_entry(std::int64_t ts);

  // One step of a range walk over [from, to], upwards resp. downwards. With live_only the
  // step passes over sentinels and returns the first live entry, so a walk over a sparsely
  // written continuous range costs one step per record, not one per slot.
  Result<std::optional<IndexHit>> next_in_range(std::int64_t from, std::int64_t to,
                                                std::optional<IndexCursor> cursor, bool live_only = false);
  Result<std::optional<IndexHit>> prev_in_range(std::int64_t from, std::int64_t to,
                                                std::optional<IndexCursor> cursor, bool live_only = false);
  // Every entry of [from, to] in ascending order, streamed a batch at a time. The reader
  // refers to this index and must not outlive it or see it moved.
  RangeReader read_range(std::int64_t from, std::int64_t to);
  // The same, collected.
  Result<std::vector<IndexEntry>> entries_in_range(std::int64_t from, std::int64_t to);
  // How many entries [from, to] holds, for sizing a range read's result up front, without
  // mapping anything: exact over open segments, a closed segment counted only when it lies
  // wholly inside the range. Never more than the entries the range holds, nor than the
  // segments visited hold, also over a damaged segment whose order the searches cannot trust;
  // 0 in continuous mode, where placeholders would outnumber the records by any margin.
  std::uint64_t entries_hint(std::int64_t from, std::int64_t to) const;

  // (smallest start, greatest last timestamp) over every segment but the newest.
  std::optional<TimeRange> sealed_time_range() const;
  // The newest segment's (start, last timestamp), when it holds a readable entry.
  std::optional<TimeRange> newest_time_range() const;
  // The greatest last timestamp over all segments: the latest indexed timestamp, which may be a
  // deleted record or a placeholder.
  std::optional<std::int64_t> latest_timestamp() const { return latest_; }
  // The latest timestamp as a reopened dataset recomputes it: the last whole entry of the
  // newest closed segment that holds entries, read from its file, and that of the newest open
  // segment that holds entries; unreadable ones contribute nothing.
  std::optional<std::int64_t> read_latest_timestamp() const;

  std::size_t open_segment_count() const;
  std::size_t segment_count() const { return segments_.size(); }
  std::optional<std::int64_t> base() const { return base_; }
  bool continuous() const { return continuous_; }
  const fs::Path& dir() const { return dir_; }

  // Synchronises every open segment in start order, the data first; the first failure ends
  // the pass. The newest segment takes the watermark, re-stamped with this boot.
  Status flush();
  // Synchronises one segment named by a dirty target; absent, closed or clean ones need nothing.
  Status flush_segment(std::int64_t start);
  // At a close, after a flush: every synced segment's mark comes to trust all that flush covered,
  // so that an open after a reboot has none of their entries to read again. One sync of a
  // header's page for each segment the flush wrote; a flush alone leaves marks one sync behind.
  Status trust_synced();
  // Synchronises and closes every open segment; one whose sync fails stays open, registered
  // and dirty, and ends the pass.
  Status close_segments();
  // Deletes the closed segments whose every entry lies below cutoff (and empty ones); returns
  // how many left the index.
  std::uint64_t retain_after(std::int64_t cutoff);

 private:
  using Segments = std::map<std::int64_t, IndexSegmentSlot>;

  Index(fs::Path dir, std::uint64_t index_segment_size, std::uint64_t initial_index_segment_size, bool continuous,
        std::uint8_t compress_level, std::uint8_t compress_type);

  // Continuous grid: the start of t's segment, and the last timestamp a segment covers.
  Result<std::int64_t> continuous_segment_start(std::int64_t t) const;
  Status check_segment_size() const;
  std::uint64_t entries_per_segment() const;
  std::int64_t segment_end(std::int64_t start) const;
  // The start of the segment that would hold t (continuous: its grid start, errors returned;
  // sparse: the greatest start at or below t, none when there is none).
  Result<std::optional<std::int64_t>> locate(std::int64_t t) const;

  // The open, mapped segment registered at start.
  Result<IndexSegment*> segment_at(std::int64_t start);
  // segment_at, or a new segment file at start after the hook was told the range of the segments
  // before it (reaching filled_to, when given: placeholders the write will add to them).
  Result<IndexSegment*> segment_for(std::int64_t start, TimeRangeHook* hook,
                                    std::optional<std::int64_t> filled_to = std::nullopt);
  // The segment a new latest entry at ts would go into first: ts's grid segment, or the
  // newest; none when there is none.
  Result<std::optional<std::int64_t>> new_latest_segment(std::int64_t ts) const;
  // True when that segment is a closed file that cannot be read and a sparse entry at ts can
  // start a segment of its own; the refusal of check_new_latest when it cannot. Every new
  // record asks, so the answer for a segment found open is kept (see open_newest_).
  Result<bool> newest_is_damaged(std::int64_t ts) {
    if (open_newest_ && ts >= open_newest_->first && ts <= open_newest_->last && open_newest_->base == base_)
      return false;
    return look_at_newest(ts);
  }
  // newest_is_damaged without the kept answer; keeps it for a segment it finds open.
  Result<bool> look_at_newest(std::int64_t ts);
  Status append_growing(IndexSegment& seg, const IndexEntry& entry);
  // The segment at start, made when missing, grown until it holds slots entries or is at its
  // maximum size.
  Status make_room_in(std::int64_t start, std::uint64_t slots, TimeRangeHook* hook,
                      std::optional<std::int64_t> filled_to = std::nullopt);
  Status append_sparse(const IndexEntry& entry, TimeRangeHook* hook);
  Status append_continuous(const IndexEntry& entry, TimeRangeHook* hook);
  Status fill_placeholders(std::int64_t from, std::int64_t to);
  Status fill_segment(IndexSegment& seg, std::int64_t first, std::uint64_t n);
  // A new value for an existing slot: written in place, or, for a slot a sync covered, logged
  // and staged until the segment's next sync.
  Status rewrite_slot(IndexSegment& seg, std::uint64_t slot, const IndexEntry& entry);
  // Whether the entry of ts lies in a slot a sync covered (a closed segment's all do).
  Result<bool> covered(std::int64_t ts);
  // After a sync: the log is cleared once no segment holds a staged value.
  void settle_rewrites();
  // Where a read starts: what the writer's log changed since the last look, for a read-only
  // index that follows one; nothing to do for any other.
  Status show_writer_rewrites() {
    return writer_log_ && writer_log_->may_have_changed() ? take_writer_rewrites() : Status{};
  }
  Status take_writer_rewrites();
  Status show_rewrites(const RewriteLogReader::Changes& changes);
  Result<IndexEntry> insert_out_of_order(const IndexEntry& entry, TimeRangeHook* hook);
  // Continuous appends that set the base drop it again when they leave no entry behind, as a
  // reopened index would. A template, not a std::function: every continuous write passes
  // through here, and a capturing closure would be allocated on each.
  template <class Append>
  Status with_base(std::int64_t ts, Append&& append);
  // Placeholders in ts's grid segment from the slots it holds up to ts - 1; false when the
  // segment already holds ts's slot.
  Result<bool> fill_up_to(std::int64_t ts);
  // Sparse: removes the empty segments above ts at the top of the map (what a roll-over
  // interrupted before its first entry leaves), which would otherwise make every later write
  // start a segment of its own.
  Status drop_empty_above(std::int64_t ts);
  // Forgets a segment that holds no entry and removes its file.
  Segments::iterator discard_empty(Segments::iterator it);
  // Syncs the data, then the segment, the newest one with a watermark naming both; returns
  // the data mark (none without a data sync).
  Result<std::optional<DataMark>> sync_segment(IndexSegment& seg);
  Watermark mark_for(const DataMark& data, std::uint64_t entries, std::uint64_t trusted) const;
  // Whether a sync may write now: always, but for a journalled dataset whose journal does not yet
  // hold every record of it durably.
  bool journal_allows_sync() const { return journal_cover_ == nullptr || journal_cover_->covered().has_value(); }
  // How many of seg's entries the validation after a power loss keeps (see cut_unconfirmed).
  Result<std::uint64_t> confirmed_count(IndexSegment& seg, const Watermark& mark,
                                       const std::function<bool(const IndexEntry&)>& holds);

  static std::optional<TimeRange> contribution(const IndexSegmentSlot& slot);
  static std::optional<TimeRange> time_range(Segments::const_iterator first, Segments::const_iterator last);
  bool holds_entries() const;
  void refresh_base();
  void refresh_latest();
  void note_latest(std::optional<std::int64_t> ts);

  std::optional<std::int64_t> base_;
  fs::Path dir_;
  RewriteLog rewrites_;
  std::optional<RewriteLogReader> writer_log_;
  std::optional<FlushNotifier> notifier_;
  DataSync* data_sync_ = nullptr;
  const JournalCover* journal_cover_ = nullptr;
  // The journal sequence through which every change of the dataset is in the index files, as the
  // last completed flush left them.
  std::int64_t journal_kept_ = 0;
  std::uint64_t index_segment_size_ = 0;
  std::uint64_t initial_index_segment_size_ = 0;
  Segments segments_;
  std::uint64_t header_len_ = IndexSegment::kHeaderLen;
  bool continuous_ = false;
  std::uint8_t compress_level_ = 0;
  std::uint8_t compress_type_ = 0;
  // The greatest last timestamp over all segments, kept so that a sparse append need not
  // visit every segment.
  std::optional<std::int64_t> latest_;
  // The timestamps whose new latest entry goes into a segment found open, so that
  // newest_is_damaged has nothing to look up for them: worked out when that segment is first
  // found open (a closed one opened; a damaged one never is), forgotten whenever a segment is
  // closed or discarded. A new segment changes nothing: it is open, and one that becomes the
  // newest of a sparse index takes the place of an open one. A continuous range holds on the
  // grid of the base it was worked out under; a sparse one takes every timestamp, as the
  // newest segment takes them all.
  struct OpenNewest {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> base;
  };
  std::optional<OpenNewest> open_newest_;
};

// Streams the entries of a range segment by segment, holding at most one batch. It finds its
// place again by segment start and slot on every refill, so the index may change in between.
class Index::RangeReader {
 public:
  // The next entry in ascending order, sentinels included; none once the range is exhausted.
  Result<std::optional<IndexEntry>> next();
  // The entries next() would give up to the end of the current batch, taken all at once; an
  // empty span once the range is exhausted. The span lasts until the reader is next used.
  Result<std::span<const IndexEntry>> next_batch();

 private:
  friend class Index;
  static constexpr std::size_t kBatch = 4096;

  RangeReader(Index& index, std::int64_t from, std::int64_t to)
      : index_(&index), from_(from), to_(to), done_(to < from) {}
  Status refill();

  Index* index_;
  std::int64_t from_;
  std::int64_t to_;
  bool done_;
  bool started_ = false;
  std::int64_t segment_ = 0;  // the segment being read
  bool positioned_ = false;   // slot_ is the next slot of segment_
  std::uint64_t slot_ = 0;
  std::vector<IndexEntry> batch_;
  std::size_t pos_ = 0;
};

}  // namespace quelvane
