// A journalled dataset after a power loss: the changes its journal kept past its marks, made
// again over what the marks kept.
#include <map>

#include "dataset.h"
#include "util/log.h"
#include "util/text.h"

namespace quelvane {

namespace {

constexpr const char* kLogTarget = "quelvane::dataset";

bool same_outcome(const std::optional<IndexEntry>& wanted, const std::optional<IndexEntry>& found) {
  const bool found_live = found && found->live();
  if (!wanted) return !found_live;
  return found_live && *found == *wanted;
}

}  // namespace

Result<std::vector<JournalOutcome>> outcomes_to_make(Index& index, const std::vector<JournalChange>& changes,
                                                     const std::function<bool(const IndexEntry&)>& record_there,
                                                     const fs::Path& shown_dir) {
  // The last change of each timestamp decides what it holds: every change sets a value.
  std::map<std::int64_t, std::optional<IndexEntry>> last;
  for (const JournalChange& change : changes) {
    if (change.deleted) last[change.entry.timestamp] = std::nullopt;
    else last[change.entry.timestamp] = change.entry;
  }
  std::vector<JournalOutcome> out;
  std::uint64_t missing = 0;
  for (const auto& [ts, wanted] : last) {
    if (same_outcome(wanted, QV_TRY(index.lookup(ts)))) continue;
    // The journal's watermark passed the record only after its data was synced: a record that is
    // not there was damaged since, and its change cannot be made.
    if (wanted && !record_there(*wanted)) {
      ++missing;
      continue;
    }
    out.push_back({ts, wanted});
  }
  if (missing > 0)
    QV_LOG(Warn, kLogTarget, "[open] ", shown_dir.string(), ": ", missing,
           " changes the journal kept name a record that is not there");
  return out;
}

Status DatasetInner::apply_journal(const std::vector<JournalOutcome>& outcomes) {
  for (const auto& [ts, wanted] : outcomes) {
    std::optional<IndexEntry> replaced;
    if (!wanted) {
      // Past the latest there is nothing to delete: the timestamp was never kept.
      if (!latest_written_timestamp || ts > *latest_written_timestamp) continue;
      QV_TRY(index.make_room_for_rewrite(ts));
      replaced = QV_TRY(index.delete_entry(ts));
    } else if (!latest_written_timestamp || ts > *latest_written_timestamp) {
      QV_TRY(index.check_new_latest(ts));
      QV_TRY(index.make_room_after(latest_written_timestamp, ts, &state_file));
      QV_TRY(index.continuous()
                 ? index.append_after(latest_written_timestamp, ts, wanted->block_offset, wanted->in_block, &state_file)
                 : index.append(ts, wanted->block_offset, wanted->in_block, &state_file));
      latest_written_timestamp = ts;
    } else {
      QV_TRY(index.make_room_for_rewrite(ts));
      replaced = QV_TRY(index.correct_entry(ts, wanted->block_offset, wanted->in_block, &state_file));
    }
    retire(replaced, nullptr);
  }
  if (!outcomes.empty())
    QV_LOG(Warn, kLogTarget, "[open] ", shown_dir.string(), ": ", outcomes.size(),
           " timestamps changed again as the journal kept them past the last flush");
  return {};
}

}  // namespace quelvane
