// How records come in: new in-order records, corrections of the latest record, replacements
// of older ones, appends to the latest record, and deletes.
#include <limits>

#include "dataset.h"
#include "util/log.h"
#include "util/text.h"

namespace quelvane {

namespace {

BlockKey block_key(const DataSegments& segments, std::uint64_t identifier, std::uint64_t position) {
  const std::uint64_t segment = segments.segment_offset_of(position);
  return BlockKey{identifier, segment, position - segment};
}

Error expired(std::int64_t ts, std::int64_t threshold) {
  return Error::expired(text::cat("timestamp ", ts, " is older than retention threshold ", threshold));
}

}  // namespace

Status DatasetInner::check_writable_ts(std::int64_t ts, std::size_t len) const {
  if (ts < 0) [[unlikely]]
    return fail(Error::invalid_data("write timestamp must be non-negative"));
  if (len > DataSegment::kMaxRecordLen) [[unlikely]]
    return fail(Error::invalid_data("record data_len exceeds 4MiB limit"));
  if (retention_window != 0) {
    const auto threshold = retention_threshold();
    if (threshold && ts < *threshold) return fail(expired(ts, *threshold));
  }
  return {};
}

Result<JournalRoom> DatasetInner::journal_room(JournalHook* journal, JournalHook::Change change) const {
  if (journal == nullptr) return JournalRoom{};
  return journal->make_room(change, identifier);
}

Status DatasetInner::stage(JournalStep& step, const IndexEntry& at) {
  if (step.journal == nullptr) return {};
  journal_progress.staged(step.appended ? QV_TRY(step.journal->stage_append(step.room, identifier, at, 0, *step.appended))
                                        : QV_TRY(step.journal->stage_write(step.room, identifier, at)));
  return {};
}

Status DatasetInner::publish(JournalStep& step) {
  if (step.journal == nullptr) return {};
  return step.journal->publish(std::move(step.room), pending_wake_);
}

Status DatasetInner::write(std::int64_t ts, std::span<const std::uint8_t> data) {
  if (read_only()) return fail(Error::invalid_data("read-only dataset cannot be written"));
  BlockCache* cache = block_cache();
  JournalHook* journal = journal_hook();
  QV_TRY(check_writable_ts(ts, data.size()));
  JournalStep step{journal, QV_TRY(journal_room(journal, JournalHook::Change::Write))};
  const StoredRecord stored = QV_TRY(write_record(ts, data, cache, step));
  Status published = publish(step);
  retire(stored.replaced, cache);
  return published;
}

Result<DatasetInner::StoredRecord> DatasetInner::write_record(std::int64_t ts, std::span<const std::uint8_t> data,
                                                              BlockCache* cache, JournalStep& step) {
  if (!latest_written_timestamp || ts > *latest_written_timestamp)
    return StoredRecord{QV_TRY(new_write(ts, data, step)), {}};
  // A journalled correction is a replacement too: its record names a place of its own, which
  // tells an open after a kill whether the change was made.
  if (ts < *latest_written_timestamp || step.journal != nullptr) return write_out_of_order(ts, data, step);

  // ts is the latest timestamp: rewrite the record in place while it is still the last record
  // of the open raw block; anything else makes it a replacement.
  const std::optional<IndexEntry> found = QV_TRY(index.lookup(ts));
  if (!found) return fail(Error::not_found(text::cat("no index entry for correction timestamp ", ts)));
  if (found->live() && segments.correction_write(found->block_offset, found->in_block, data)) {
    if (cache != nullptr) cache->invalidate(block_key(segments, identifier, found->block_offset));
    last_activity = Clock::now();
    return StoredRecord{*found, {}};
  }
  return write_out_of_order(ts, data, step);
}

Result<IndexEntry> DatasetInner::new_write(std::int64_t ts, std::span<const std::uint8_t> data, JournalStep& step) {
  // An entry the index must refuse is refused before its record is stored and counted, and a
  // continuous index makes the room for the placeholders and the entry first.
  QV_TRY(index.check_new_latest(ts));
  QV_TRY(index.make_room_after(latest_written_timestamp, ts, &state_file));
  const WritePlace place = QV_TRY(segments.write(ts, data, &state_file));
  const std::uint64_t position = place.position();
  // Until its entry is set the stored record is no change: nothing names it.
  QV_TRY(stage(step, IndexEntry{ts, position, place.in_block}));
  const Status indexed = index.continuous()
                             ? index.append_after(latest_written_timestamp, ts, position, place.in_block, &state_file)
                             : index.append(ts, position, place.in_block, &state_file);
  if (!indexed) [[unlikely]] {
    // A continuous step may have written placeholders before it failed; the latest timestamp
    // follows the index as a reopen would compute it, so the next write fills on from there.
    const std::optional<std::int64_t> indexed_latest = index.latest_timestamp();
    if (indexed_latest && (!latest_written_timestamp || *indexed_latest > *latest_written_timestamp))
      latest_written_timestamp = indexed_latest;
    return fail(indexed.error());
  }
  latest_written_timestamp = ts;
  last_activity = Clock::now();
  if (queue_notifier) pending_wake_.absorb(queue_notifier->wake());
  return IndexEntry{ts, position, place.in_block};
}

Result<DatasetInner::StoredRecord> DatasetInner::write_out_of_order(std::int64_t ts, std::span<const std::uint8_t> data,
                                                                   JournalStep& step) {
  // The room for the rewrite is made before the copy is stored, so that a refused write stores
  // nothing.
  QV_TRY(index.make_room_for_rewrite(ts));
  const WritePlace place = QV_TRY(segments.write(ts, data, &state_file));
  const IndexEntry fresh{ts, place.position(), place.in_block};
  QV_TRY(stage(step, fresh));
  const IndexEntry old = QV_TRY(index.correct_entry(ts, fresh.block_offset, fresh.in_block, &state_file));
  last_activity = Clock::now();
  return StoredRecord{fresh, old};
}

void DatasetInner::retire(const std::optional<IndexEntry>& old, BlockCache* cache) {
  if (!old || !old->live()) return;
  if (cache != nullptr) cache->invalidate(block_key(segments, identifier, old->block_offset));
  // Evaluated only now: a new copy may have rolled over and folded the old segment into the
  // state file's totals.
  Status counted = segments.invalidate(old->block_offset);
  if (counted && segments.segment_offset_of(old->block_offset) < state_file.watermark())
    counted = state_file.record_delete();
  if (!counted)
    QV_LOG(Warn, "quelvane::dataset", "[write] the record replaced or deleted at timestamp ", old->timestamp,
           " is not counted as invalid: ", counted.error().display());
}

Status DatasetInner::append(std::int64_t ts, std::span<const std::uint8_t> data) {
  if (read_only()) return fail(Error::invalid_data("read-only dataset cannot be appended"));
  JournalHook* journal = journal_hook();
  QV_TRY(check_writable_ts(ts, data.size()));
  if (latest_written_timestamp && ts < *latest_written_timestamp)
    return fail(Error::invalid_data("append timestamp is older than latest_written_timestamp"));
  if (data.empty()) return {};
  const auto appended = static_cast<std::uint32_t>(data.size());
  JournalStep step{journal, QV_TRY(journal_room(journal, JournalHook::Change::Append)), appended};
  if (!latest_written_timestamp || ts > *latest_written_timestamp) {
    QV_TRY(new_write(ts, data, step));
    return publish(step);
  }
  const std::optional<IndexEntry> found = QV_TRY(index.lookup(ts));
  if (!found) return fail(Error::not_found(text::cat("no index entry for append timestamp ", ts)));
  if (!found->live()) return fail(Error::not_found(text::cat("latest index entry at timestamp ", ts, " is deleted")));
  std::uint32_t staged_previous = 0;
  if (journal != nullptr) {
    staged_previous = QV_TRY(segments.entry_record_len(*found, nullptr));
    journal_progress.staged(QV_TRY(journal->stage_append(step.room, identifier, *found, staged_previous, appended)));
  }
  // No fallback: a record that cannot grow in place stays as it is. Its new length is what
  // makes the append: the bytes before it count for nothing.
  const std::uint32_t previous = QV_TRY(segments.append_to_record(found->block_offset, found->in_block, data));
  QV_ASSERT(journal == nullptr || previous == staged_previous, "an append's record names another length");
  last_activity = Clock::now();
  return publish(step);
}

Result<std::int64_t> DatasetInner::push_next(std::span<const std::uint8_t> data) {
  constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();
  // Past the largest timestamp there is no next one: writing at the latest again would replace
  // a stored record and report it as a new one.
  if (latest_written_timestamp == kMaxTs)
    return fail(Error::invalid_data(
        text::cat("cannot push: the latest timestamp is already the largest timestamp (", kMaxTs, ")")));
  const std::int64_t ts = latest_written_timestamp ? *latest_written_timestamp + 1 : 1;
  QV_TRY(write(ts, data));
  return ts;
}

Status DatasetInner::delete_record(std::int64_t ts) {
  if (read_only()) return fail(Error::invalid_data("read-only dataset cannot be deleted"));
  BlockCache* cache = block_cache();
  JournalHook* journal = journal_hook();
  if (ts < 0) return fail(Error::invalid_data("write timestamp must be non-negative"));
  if (!latest_written_timestamp)
    return fail(Error::not_found(text::cat("no entry to delete at timestamp ", ts, " (dataset is empty)")));
  if (const auto threshold = retention_threshold(); threshold && ts < *threshold) return fail(expired(ts, *threshold));
  JournalStep step{journal, QV_TRY(journal_room(journal, JournalHook::Change::Delete))};
  bool staged = false;
  if (journal != nullptr) {
    // What can refuse the delete comes before its record: the lookup, and the room for the
    // rewrite (which the delete's own call then finds made). A timestamp with nothing live to
    // delete is refused by that call below, with nothing staged.
    const std::optional<IndexEntry> found = QV_TRY(index.lookup(ts));
    if (found && found->live()) {
      QV_TRY(index.make_room_for_rewrite(ts));
      journal_progress.staged(QV_TRY(journal->stage_delete(step.room, identifier, *found)));
      staged = true;
    }
  }
  const IndexEntry old = QV_TRY(index.delete_entry(ts));
  QV_ASSERT(journal == nullptr || staged, "a journalled delete made without its record");
  last_activity = Clock::now();
  Status published = publish(step);
  retire(old, cache);
  return published;
}

// ---- the locked forms ----

Status Dataset::write(std::int64_t ts, std::span<const std::uint8_t> data) {
  return run_changing([&](DatasetInner& d) { return d.write(ts, data); });
}

Status Dataset::write_now(std::span<const std::uint8_t> data) {
  return run_changing([&](DatasetInner& d) -> Status {
    const std::int64_t now = QV_TRY(util::unix_now_secs());
    return d.write(now, data);
  });
}

Status Dataset::append(std::int64_t ts, std::span<const std::uint8_t> data) {
  return run_open([&](DatasetInner& d) { return d.append(ts, data); });
}

Status Dataset::append_now(std::span<const std::uint8_t> data) {
  return run_open([&](DatasetInner& d) -> Status {
    const std::int64_t now = QV_TRY(util::unix_now_secs());
    return d.append(now, data);
  });
}

Result<std::int64_t> Dataset::push_next(std::span<const std::uint8_t> data) {
  return run_open([&](DatasetInner& d) { return d.push_next(data); });
}

Status Dataset::delete_record(std::int64_t ts) {
  return run_changing([&](DatasetInner& d) { return d.delete_record(ts); });
}

}  // namespace quelvane
