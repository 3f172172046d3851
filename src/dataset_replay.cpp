// A journalled dataset after a power loss: the changes its journal kept past its marks, made
// again over what the marks kept.
#include "dataset.h"
#include "util/log.h"
#include "util/text.h"

namespace quelvane {

namespace {

constexpr const char* kLogTarget = "quelvane::dataset";

}  // namespace

Status DatasetInner::apply_journal(const std::vector<JournalChange>& changes) {
  std::uint64_t made = 0;
  std::uint64_t missing = 0;
  for (const JournalChange& change : changes) {
    const IndexEntry& named = change.entry;
    const std::int64_t ts = named.timestamp;
    const std::optional<IndexEntry> current = QV_TRY(index.lookup(ts));
    std::optional<IndexEntry> replaced;
    if (change.kind == JournalChange::Kind::Delete) {
      if (!current || !current->live()) continue;
      QV_TRY(index.make_room_for_rewrite(ts));
      replaced = QV_TRY(index.delete_entry(ts));
    } else {
      // The journal's watermark passed the record only after its data was synced: a record that
      // is not there was damaged since, and its change cannot be made.
      if (!segments.holds_record(named, UINT64_MAX)) {
        ++missing;
        continue;
      }
      if (!latest_written_timestamp || ts > *latest_written_timestamp) {
        QV_TRY(index.check_new_latest(ts));
        QV_TRY(index.make_room_after(latest_written_timestamp, ts, &state_file));
        QV_TRY(index.continuous()
                   ? index.append_after(latest_written_timestamp, ts, named.block_offset, named.in_block, &state_file)
                   : index.append(ts, named.block_offset, named.in_block, &state_file));
        latest_written_timestamp = ts;
      } else if (current != named) {
        QV_TRY(index.make_room_for_rewrite(ts));
        replaced = QV_TRY(index.correct_entry(ts, named.block_offset, named.in_block, &state_file));
      }
    }
    retire(replaced, nullptr);
    ++made;
  }
  if (made > 0 || missing > 0)
    QV_LOG(Warn, kLogTarget, "[open] ", shown_dir.string(), ": ", made, " changes the journal kept past the last flush made again",
           missing > 0 ? text::cat("; ", missing, " name a record that is not there") : std::string{});
  return {};
}

}  // namespace quelvane
