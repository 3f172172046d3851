#include "log.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <new>

#include "../util/bytes.h"
#include "../util/log.h"
#include "../util/text.h"
#include "pending.h"
#include "queue.h"

namespace quelvane {

namespace {

constexpr const char* kLogTarget = "quelvane::journal::log";

Error disabled_error() { return Error::not_found("journal is disabled"); }
Error closed_error() { return Error::invalid_data("journal is closed"); }

// A directory entry that is a regular file, following symbolic links; an entry that cannot be
// looked at (a dangling link, a file removed meanwhile) is not one.
bool regular_file(const fs::Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The change an encoded record names, as the open's settling of an unpublished record needs
// it: the kind, the identifier, and the index entry and lengths or the name and type (a
// create's or drop's metadata is left out).
Result<JournalEntry> decode_change(std::span<const std::uint8_t> r) {
  const auto bad = [] { return fail(Error::invalid_data("journal record does not decode")); };
  constexpr std::array<std::size_t, 5> kWidth{0, 1, 2, 4, 8};
  if (r.size() < 2 || r[1] < 1 || r[1] > 4 || !bytes::fits(r.size(), 2, kWidth[r[1]])) return bad();
  JournalEntry e;
  e.kind = static_cast<JournalEntry::Kind>(r[0]);
  for (std::size_t i = 0; i < kWidth[r[1]]; ++i) e.identifier |= std::uint64_t{r[2 + i]} << (8 * i);
  std::size_t at = 2 + kWidth[r[1]];
  switch (e.kind) {
    case JournalEntry::Kind::Write:
    case JournalEntry::Kind::Delete:
    case JournalEntry::Kind::Append:
      if (!bytes::fits(r.size(), at, 19) || r[at] != journal::record::kMarkIndexEntry) return bad();
      e.index_entry = IndexEntry{bytes::load_le<std::int64_t>(r.data() + at + 1),
                                 bytes::load_le<std::uint64_t>(r.data() + at + 9),
                                 bytes::load_le<std::uint16_t>(r.data() + at + 17)};
      at += 19;
      if (e.kind == JournalEntry::Kind::Append) {
        if (!bytes::fits(r.size(), at, 9) || r[at] != journal::record::kMarkAppendInfo) return bad();
        e.append_info = JournalAppendInfo{bytes::load_le<std::uint32_t>(r.data() + at + 1),
                                          bytes::load_le<std::uint32_t>(r.data() + at + 5)};
      }
      return e;
    case JournalEntry::Kind::CreateDataset:
    case JournalEntry::Kind::DropDataset:
      while (bytes::fits(r.size(), at, 3)) {
        const std::uint8_t tag = r[at];
        const std::size_t len = bytes::load_le<std::uint16_t>(r.data() + at + 1);
        if (!bytes::fits(r.size(), at + 3, len)) return bad();
        const std::string value(r.begin() + static_cast<std::ptrdiff_t>(at + 3),
                                r.begin() + static_cast<std::ptrdiff_t>(at + 3 + len));
        if (tag == journal::record::kTagName) e.name = value;
        if (tag == journal::record::kTagDatasetType) e.dataset_type = value;
        at += 3 + len;
      }
      if (!e.name || !e.dataset_type) return bad();
      return e;
  }
  return bad();
}

}  // namespace

// ---- names ----

fs::Path journal::journal_dir(const fs::Path& data_dir) { return data_dir / ".journal" / "logs"; }

std::optional<std::int64_t> journal::parse_segment_file_name(const fs::Path& path) {
  const std::string name = path.filename().string();
  if (name.size() != 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::string journal::segment_file_name(std::int64_t base) {
  std::string digits = text::cat(base);
  return std::string(20 - std::min<std::size_t>(20, digits.size()), '0') + digits;
}

// ---- JournalLog ----

JournalLog::Settings JournalLog::Settings::of(const StoreConfig& config) {
  return {.segment_size = config.data_segment_size,
          .initial_segment_size = config.initial_data_segment_size,
          .compress_level = config.compress_level,
          .compress_type = config.compress_type};
}

Result<JournalLog> JournalLog::open(fs::Path data_dir, Settings settings, bool read_only) {
  JournalLog log(std::move(data_dir), settings, read_only);
  // Its one allocation up front: marking a segment as used then allocates nothing.
  log.mapped_sealed_.reserve(kMappedSealedSegments + 1);
  // Takes the listed segments based at up_to or below.
  const auto take = [&log](const std::vector<std::string>& names, std::int64_t up_to) -> Status {
    for (const std::string& name : names) {
      // A segment not yet in place; a writable open removes it.
      if (fs::is_temporary_name(name)) continue;
      fs::Path path = log.data_dir_ / name;
      if (!regular_file(path)) continue;
      const std::optional<std::int64_t> base = journal::parse_segment_file_name(path);
      if (!base) {
        QV_LOG(Warn, kLogTarget, "[journal] skipping invalid segment filename: ", text::debug_quoted(path.string()));
        continue;
      }
      if (*base > up_to) continue;
      if (!QV_TRY(JournalSegment::check_header(path, *base))) {
        QV_LOG(Warn, kLogTarget, "[journal] skipping unwritten segment file: ", text::debug_quoted(path.string()));
        continue;
      }
      log.segments_.insert_or_assign(*base, Slot{std::move(path), std::nullopt});
    }
    return {};
  };
  std::vector<std::string> names = QV_TRY(fs::list_dir(log.data_dir_));
  QV_TRY(take(names, INT64_MAX));
  if (read_only && !log.segments_.empty()) {
    // A live writer that rolls over twice during the listing can have it show the later segment
    // and not the earlier one, a hole below the last. Every segment up to the last one taken was
    // in place before a second listing starts, so that one shows them all; only what the first
    // left out is taken from it, each name looked at once.
    std::ranges::sort(names);
    std::vector<std::string> again = QV_TRY(fs::list_dir(log.data_dir_));
    std::erase_if(again, [&](const std::string& name) { return std::ranges::binary_search(names, name); });
    QV_TRY(take(again, log.segments_.rbegin()->first));
  }
  const fs::Path mark_path = journal::durable_path(log.data_dir_.parent_path());
  const std::optional<journal::Watermark> mark = QV_TRY(journal::read_watermark(mark_path));
  // Stamped by another boot: the machine went down since the journal's last flush, and every
  // page written after it may be old, new or torn. The same boot (a kill keeps the page cache)
  // or no stamp keeps everything.
  const bool lost = mark && util::is_other_boot(mark->boot);
  log.power_lost_ = lost;
  if (lost) QV_TRY(log.cut_above(mark->sequence));
  QV_TRY(log.find_next_sequence());
  if (lost && log.next_sequence_ <= mark->sequence)
    QV_LOG(Warn, kLogTarget, "[journal] journal ends at sequence ", log.next_sequence_ - 1,
           " below its durable sequence ", mark->sequence, ": records a flush covered are damaged");
  if (!read_only) QV_TRY(log.settle_watermark(mark_path, mark, lost));
  return log;
}

Status JournalLog::find_next_sequence() {
  next_sequence_ = 1;
  published_next_ = 1;
  if (segments_.empty()) return {};
  auto& [base, slot] = *segments_.rbegin();
  JournalSegment* last = QV_TRY(opened(base, slot));
  if (last->record_count() > static_cast<std::uint64_t>(INT64_MAX))
    return fail(Error::invalid_data("journal segment record_count exceeds i64"));
  const auto count = static_cast<std::int64_t>(last->record_count());
  if (base > INT64_MAX - count) return fail(Error::invalid_data("journal next_sequence overflow"));
  next_sequence_ = base + count;
  published_next_ = next_sequence_ - static_cast<std::int64_t>(std::min(last->unpublished(), last->record_count()));
  if (durable_cap_ && next_sequence_ > *durable_cap_ + 1) next_sequence_ = *durable_cap_ + 1;
  published_next_ = std::min(published_next_, next_sequence_);
  return {};
}

Status JournalLog::cut_above(std::int64_t sequence) {
  std::uint64_t removed = 0;
  // Whole segments above the watermark hold nothing a flush covered.
  while (!segments_.empty() && segments_.rbegin()->first > sequence) {
    auto last = std::prev(segments_.end());
    if (!read_only_) QV_TRY(fs::remove_file(last->second.path));
    std::erase(mapped_sealed_, last->first);
    segments_.erase(last);
    ++removed;
  }
  std::int64_t cut = 0;
  if (!segments_.empty()) {
    auto& [base, slot] = *segments_.rbegin();
    JournalSegment* last = QV_TRY(opened(base, slot));
    cut = std::max<std::int64_t>(0, last->next_sequence() - 1 - sequence);
    // A read-only log cannot change the file: it serves nothing above the watermark.
    if (read_only_) durable_cap_ = sequence;
    else QV_TRY(last->cut_after(sequence));
  }
  if (removed > 0 || cut > 0)
    QV_LOG(Warn, kLogTarget, "[journal] power loss: dropped ", removed, " segments and ", cut,
           " records above durable sequence ", sequence);
  if (removed > 0 && !read_only_) dir_unsynced_ = true;
  return {};
}

Status JournalLog::settle_watermark(const fs::Path& path, const std::optional<journal::Watermark>& found, bool lost) {
  if (found && !lost) {
    durable_ = QV_TRY(journal::DurableWatermark::open(path, *found));
    return {};
  }
  // The cut, or what a journal older than the watermark holds, is made durable before the
  // watermark says so, and before any new record takes a cut sequence.
  QV_TRY(flush());
  const std::int64_t covered = published_next_ - 1;
  if (found) {
    durable_ = QV_TRY(journal::DurableWatermark::open(path, *found));
    return durable_->stamp(covered);
  }
  durable_ = QV_TRY(journal::DurableWatermark::create(path, covered));
  return {};
}

std::optional<std::int64_t> JournalLog::latest_sequence() const {
  if (published_next_ > 1) return published_next_ - 1;
  return std::nullopt;
}

std::optional<std::int64_t> JournalLog::unpublished() const {
  if (published_next_ < next_sequence_) return next_sequence_ - 1;
  return std::nullopt;
}

std::size_t JournalLog::opened_segment_count() const {
  std::size_t n = 0;
  for (const auto& [base, slot] : segments_) n += slot.segment.has_value();
  return n;
}

Result<JournalSegment*> JournalLog::opened(std::int64_t base, Slot& slot) {
  if (!slot.segment) {
    slot.segment = QV_TRY(read_only_ ? JournalSegment::open_read_only(slot.path, base, settings_.segment_size)
                                     : JournalSegment::open(slot.path, base, settings_.segment_size));
  }
  // The last segment keeps its mapping; a sealed one is mapped again when it was let go.
  if (base != segments_.rbegin()->first) keep_mapped(base);
  return &*slot.segment;
}

void JournalLog::keep_mapped(std::int64_t base) {
  std::erase(mapped_sealed_, base);
  mapped_sealed_.push_back(base);
  // A segment that cannot let go (its sync failed) stays mapped and in the set, to be tried
  // again at the next use of another.
  for (std::size_t i = 0; i < mapped_sealed_.size() && mapped_sealed_.size() > kMappedSealedSegments;) {
    const std::int64_t old = mapped_sealed_[i];
    auto it = segments_.find(old);
    Status released = it != segments_.end() && it->second.segment ? it->second.segment->unmap() : Status{};
    if (released) {
      mapped_sealed_.erase(mapped_sealed_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      QV_LOG(Warn, kLogTarget, "[journal] keeping segment mapped after a failed sync: ",
             text::debug_quoted(it->second.path.string()), ": ", released.error().payload());
      ++i;
    }
  }
}

Result<JournalSegment*> JournalLog::segment_for(std::int64_t sequence) {
  if (sequence <= 0 || sequence >= published_next_ || segments_.empty()) return nullptr;
  auto it = segments_.upper_bound(sequence);
  if (it == segments_.begin()) return nullptr;
  --it;
  JournalSegment* seg = QV_TRY(opened(it->first, it->second));
  if (sequence >= seg->next_sequence()) return nullptr;
  return seg;
}

Result<JournalSegment*> JournalLog::last_segment() {
  QV_ASSERT(!segments_.empty(), "journal append without a segment");
  auto& [base, slot] = *segments_.rbegin();
  return opened(base, slot);
}

Status JournalLog::rollover(std::int64_t base) {
  fs::Path path = data_dir_ / journal::segment_file_name(base);
  JournalSegment seg = QV_TRY(JournalSegment::create(path, base,
                                                     std::min(settings_.segment_size, settings_.initial_segment_size),
                                                     settings_.segment_size, settings_.compress_level,
                                                     settings_.compress_type));
  const bool follows = !segments_.empty() && segments_.rbegin()->first != base;
  const std::int64_t previous = follows ? segments_.rbegin()->first : 0;
  segments_.insert_or_assign(base, Slot{std::move(path), std::move(seg)});
  // The segment it follows is sealed now, and mapped as one of those used last.
  if (follows) keep_mapped(previous);
  return {};
}

Status JournalLog::check_appendable() const {
  if (read_only_) return fail(Error::invalid_data("read-only journal cannot append records"));
  if (next_sequence_ < 1 || next_sequence_ > journal::kMaxSequence)
    return fail(Error::invalid_data("journal sequence overflow"));
  return {};
}

template <class Step>
Status JournalLog::in_last_segment(Step&& step) {
  QV_TRY(check_appendable());
  const std::int64_t sequence = next_sequence_;
  if (segments_.empty()) QV_TRY(rollover(sequence));
  JournalSegment* last = QV_TRY(last_segment());
  Status done = step(*last);
  if (!done) {
    if (done.error().kind() != ErrorKind::SegmentFull) return fail(std::move(done).error());
    // The full segment is made durable before the journal moves past it.
    QV_TRY(last->flush());
    QV_TRY(rollover(sequence));
    last = QV_TRY(last_segment());
    QV_TRY(step(*last));
  }
  return {};
}

Status JournalLog::make_room(std::uint64_t len) {
  return in_last_segment([len](JournalSegment& seg) { return seg.make_room(len); });
}

Result<std::int64_t> JournalLog::stage(std::span<const std::uint8_t> record) {
  // One record at a time is in doubt, so that an open after a kill has only the last to settle.
  if (unpublished()) return fail(Error::invalid_data("journal holds an unpublished record"));
  const std::int64_t sequence = next_sequence_;
  QV_TRY(in_last_segment([&](JournalSegment& seg) { return seg.append(sequence, record); }));
  next_sequence_ = sequence + 1;
  return sequence;
}

Status JournalLog::publish() {
  if (!unpublished()) return {};
  JournalSegment* last = QV_TRY(last_segment());
  QV_TRY(last->publish());
  published_next_ = next_sequence_;
  return {};
}

Result<std::optional<JournalRecordData>> JournalLog::read_unpublished() {
  const std::optional<std::int64_t> sequence = unpublished();
  if (!sequence) return std::nullopt;
  JournalSegment* last = QV_TRY(last_segment());
  std::optional<std::vector<std::uint8_t>> data = QV_TRY(last->read(*sequence));
  if (!data) return fail(Error::invalid_data("journal's unpublished record does not read"));
  return JournalRecordData{*sequence, std::move(*data)};
}

Status JournalLog::withdraw() {
  const std::optional<std::int64_t> sequence = unpublished();
  if (!sequence) return {};
  JournalSegment* last = QV_TRY(last_segment());
  QV_TRY(last->cut_after(*sequence - 1));
  next_sequence_ = *sequence;
  return {};
}

Result<std::int64_t> JournalLog::append(std::span<const std::uint8_t> record) {
  const std::int64_t sequence = QV_TRY(stage(record));
  QV_TRY(publish());
  return sequence;
}

Result<std::optional<JournalRecordData>> JournalLog::read(std::int64_t sequence) {
  JournalSegment* seg = QV_TRY(segment_for(sequence));
  if (seg == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> data = QV_TRY(seg->read(sequence));
  if (!data) return std::nullopt;
  return JournalRecordData{sequence, std::move(*data)};
}

Result<std::vector<JournalRecordData>> JournalLog::query(std::int64_t start, std::int64_t end) {
  std::vector<JournalRecordData> out;
  if (end < start) return out;
  end = std::min(end, published_next_ - 1);
  start = std::max<std::int64_t>(start, 1);
  if (end < start || segments_.empty()) return out;
  // The segment holding start, or the first one above it, and every later one up to end.
  auto it = segments_.upper_bound(start);
  if (it != segments_.begin()) --it;
  const JournalSegment::Visitor collect = [&](std::int64_t seq, std::span<const std::uint8_t> data) {
    out.emplace_back(seq, std::vector<std::uint8_t>(data.begin(), data.end()));
  };
  for (; it != segments_.end() && it->first <= end; ++it) {
    JournalSegment* seg = QV_TRY(opened(it->first, it->second));
    if (seg->next_sequence() <= start) continue;
    QV_TRY(seg->visit(start, end, collect));
  }
  return out;
}

Result<std::optional<std::int64_t>> JournalLog::first_present_from(std::int64_t from) {
  from = std::max<std::int64_t>(from, 1);
  if (from >= published_next_ || segments_.empty()) return std::nullopt;
  auto it = segments_.upper_bound(from);
  if (it != segments_.begin()) --it;
  for (; it != segments_.end(); ++it) {
    JournalSegment* seg = QV_TRY(opened(it->first, it->second));
    const std::int64_t at = std::max(from, seg->base_sequence());
    if (at < seg->next_sequence()) return at < published_next_ ? std::optional<std::int64_t>(at) : std::nullopt;
  }
  return std::nullopt;
}

Status JournalLog::flush() {
  for (auto& [base, slot] : segments_) {
    if (slot.segment) QV_TRY(slot.segment->flush());
  }
  if (dir_unsynced_ && !read_only_) {
    QV_TRY(fs::sync_dir(data_dir_));
    dir_unsynced_ = false;
  }
  return {};
}

Status JournalLog::mark_durable(std::int64_t sequence) {
  if (!durable_) return {};
  return durable_->advance(sequence);
}

// ---- OwedDatasets ----

void OwedDatasets::note(std::uint64_t identifier, std::int64_t sequence) noexcept {
  try {
    // An earlier record's sequence stays: the dataset is owed from its first record on.
    first_owed_.try_emplace(identifier, sequence);
  } catch (const std::bad_alloc&) {
    if (!unknown_from_) unknown_from_ = sequence;
    unknown_last_ = sequence;
  }
}

void OwedDatasets::all_synced_through(std::int64_t covered) noexcept {
  if (!unknown_from_) return;
  // A record that could not be noted after those syncs began lies above covered.
  if (unknown_last_ <= covered) unknown_from_.reset();
  else unknown_from_ = std::max(*unknown_from_, covered + 1);
}

std::int64_t OwedDatasets::durable_bound(std::int64_t covered) const {
  std::int64_t bound = covered;
  for (const auto& [identifier, first] : first_owed_) bound = std::min(bound, first - 1);
  if (unknown_from_) bound = std::min(bound, *unknown_from_ - 1);
  return bound;
}

// ---- Journal ----

Journal::Journal(Mode mode, SharedJournalLog log, fs::Path queue_dir, fs::Path shown_queue_dir)
    : mode_(mode),
      log_(std::move(log)),
      queue_dir_(std::move(queue_dir)),
      shown_queue_dir_(std::move(shown_queue_dir)),
      queue_slot_("journal queue mutex") {}

Journal::~Journal() = default;

std::shared_ptr<Journal> Journal::disabled() { return std::make_shared<Journal>(Mode::Disabled); }

Result<std::shared_ptr<Journal>> Journal::open(const fs::Path& data_dir, const StoreConfig& config,
                                               const fs::Path& shown_data_dir) {
  if (!config.enable_journal) return disabled();
  const fs::Path dir = journal::journal_dir(data_dir);
  // The directories' entries are durable before a watermark inside them can be.
  QV_TRY(fs::create_dir_all(dir / "data", fs::Sync::Durable));
  const fs::Path marker = dir / "meta";
  // Made once, with the journal: durable like the store's other small files, so that a power
  // loss never leaves it empty.
  if (!fs::path_exists(marker))
    QV_TRY(fs::write_file_whole(marker, bytes::as_bytes(journal::kMarkerText), fs::Sync::Durable));
  // Segment and group state files a kill left before their rename; this store is the only
  // writer, and it has made nothing yet. One that cannot be removed is still never read.
  (void)fs::remove_temporaries(dir / "data");
  (void)fs::remove_temporaries(dir / "queue");
  JournalLog log = QV_TRY(JournalLog::open(dir / "data", JournalLog::Settings::of(config), false));
  const std::int64_t durable = log.durable_sequence();
  auto shared = std::make_shared<Mutex<JournalLog>>("journal log mutex", std::move(log));
  const fs::Path shown_queue_dir =
      shown_data_dir.empty() ? fs::Path{} : journal::journal_dir(shown_data_dir) / "queue";
  auto journal = std::make_shared<Journal>(Mode::Writable, std::move(shared), dir / "queue", shown_queue_dir);
  journal->durable_through_.store(durable, std::memory_order_release);
  journal->pending_dir_ = journal::pending::dir(dir);
  (void)fs::remove_temporaries(journal->pending_dir_);
  return journal;
}

Result<std::shared_ptr<Journal>> Journal::open_read_only(const fs::Path& data_dir, const StoreConfig& config) {
  if (!config.enable_journal) return disabled();
  const fs::Path dir = journal::journal_dir(data_dir);
  if (!fs::path_exists(dir) || !fs::path_exists(dir / "data")) return std::make_shared<Journal>(Mode::ReadOnly);
  JournalLog log = QV_TRY(JournalLog::open(dir / "data", JournalLog::Settings::of(config), true));
  auto shared = std::make_shared<Mutex<JournalLog>>("journal log mutex", std::move(log));
  auto journal = std::make_shared<Journal>(Mode::ReadOnly, std::move(shared));
  journal->pending_dir_ = journal::pending::dir(dir);
  return journal;
}

bool Journal::power_lost() {
  if (!log_) return false;
  auto log = log_->lock();
  return log && (*log)->power_lost();
}

Result<JournalRoom> Journal::room_for(const JournalEntry& like) {
  if (mode_ == Mode::ReadOnly) return fail(Error::invalid_data("read-only journal cannot append records"));
  if (mode_ == Mode::Disabled) return JournalRoom{};
  TakenRoom room(room_);
  {
    auto log = QV_TRY(log_->lock());
    // Looked at under the log's lock, and a close waits for the room: a change either lands
    // before the final flush of a close or is refused before it is made.
    if (closed()) return fail(closed_error());
    QV_TRY(log->make_room(journal::record::encoded_size(like)));
  }
  room.keep();
  return JournalRoom(*this);
}

void Journal::give_back_room() noexcept {
  if (staged_) {
    staged_ = false;
    // A change refused after its record was staged is a change not made: its record goes. A
    // record that cannot be taken back stays unpublished, and the journal takes no other
    // record until an open settles it.
    Status withdrawn = [&]() -> Status {
      auto log = QV_TRY(log_->lock());
      return log->withdraw();
    }();
    if (!withdrawn)
      QV_LOG(Error, kLogTarget, "[journal] cannot take back the record of a refused change: ",
             withdrawn.error().display());
  }
  room_.give_back();
}

void Journal::RoomToken::take() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [this] { return !taken_; });
  taken_ = true;
}

void Journal::RoomToken::give_back() noexcept {
  {
    std::lock_guard lock(mu_);
    taken_ = false;
  }
  free_.notify_one();
}

Result<std::optional<std::int64_t>> Journal::append(JournalRoom room, const JournalEntry& entry, Wake& wake) {
  return append_entry(std::move(room), entry, 0, wake);
}

Result<std::optional<std::int64_t>> Journal::append_entry(JournalRoom room, const JournalEntry& entry,
                                                          std::uint64_t dataset, Wake& wake) {
  if (mode_ == Mode::ReadOnly) return fail(Error::invalid_data("read-only journal cannot append records"));
  if (mode_ == Mode::Disabled) return std::nullopt;
  if (!room.held()) room = QV_TRY(room_for(entry));
  const std::optional<std::int64_t> sequence = QV_TRY(stage_entry(room, entry, dataset));
  QV_TRY(publish(std::move(room), wake));
  return sequence;
}

Result<std::optional<std::int64_t>> Journal::stage(JournalRoom& room, const JournalEntry& entry) {
  return stage_entry(room, entry, 0);
}

Result<std::optional<std::int64_t>> Journal::stage_entry(JournalRoom& room, const JournalEntry& entry,
                                                         std::uint64_t dataset) {
  if (mode_ == Mode::ReadOnly) return fail(Error::invalid_data("read-only journal cannot append records"));
  if (mode_ == Mode::Disabled) return std::nullopt;
  QV_ASSERT(room.held() && !staged_, "a journal record staged without its room");
  const std::vector<std::uint8_t> record = QV_TRY(journal::record::encode(entry));
  auto log = QV_TRY(log_->lock());
  const std::int64_t sequence = QV_TRY(log->stage(record));
  staged_ = true;
  if (dataset != 0) log->owed().note(dataset, sequence);
  return sequence;
}

Status Journal::publish(JournalRoom room, Wake& wake) {
  if (mode_ != Mode::Writable || !room.held()) return {};
  {
    auto log = QV_TRY(log_->lock());
    QV_TRY(log->publish());
    staged_ = false;
  }
  room.release();
  return wake_queue(wake);
}

Status Journal::wake_queue(Wake& wake) {
  // The queue is taken out of its slot and woken with no journal lock held.
  std::shared_ptr<JournalQueue> queue;
  {
    auto slot = QV_TRY(queue_slot_.lock());
    queue = *slot;
  }
  if (queue) wake.absorb(queue->notify_all());
  return {};
}

Status Journal::settle_unpublished(const SettleCheck& happened) {
  if (mode_ != Mode::Writable) return {};
  std::optional<JournalRecordData> record;
  {
    auto log = QV_TRY(log_->lock());
    record = QV_TRY(log->read_unpublished());
    if (!record) return {};
  }
  const JournalEntry change = QV_TRY(decode_change(record->second));
  // Looked at with no journal lock held: the check opens datasets.
  const bool made = QV_TRY(happened(change));
  auto log = QV_TRY(log_->lock());
  QV_LOG(Info, kLogTarget, "[journal] the change of unpublished record ", record->first,
         made ? " was made: published" : " was not made: taken back");
  if (!made) return log->withdraw();
  // Its dataset's sync covers it before a watermark may.
  if (change.index_entry) log->owed().note(change.identifier, record->first);
  QV_TRY(log->publish());
  log.release();
  // Made durable at once: the dataset, opened by the check, names the change in its marks only
  // once the journal holds its record.
  return make_durable();
}

Result<std::optional<std::int64_t>> Journal::append(const JournalEntry& entry, Wake& wake) {
  return append(JournalRoom{}, entry, wake);
}

Result<std::optional<std::int64_t>> Journal::append(const JournalEntry& entry) {
  Wake wake;
  auto sequence = append(entry, wake);
  wake.run();
  return sequence;
}

Result<JournalRoom> Journal::make_room(Change change, std::uint64_t identifier) {
  // Records of one kind are as long whatever the index entry holds.
  switch (change) {
    case Change::Write:
      return room_for(JournalEntry::write(identifier, {}));
    case Change::Delete:
      return room_for(JournalEntry::remove(identifier, {}));
    case Change::Append:
      return room_for(JournalEntry::append(identifier, {}, 0, 0));
  }
  internal_failure("journal change of an unknown kind");
}

Result<std::int64_t> Journal::stage_change(JournalRoom& room, const JournalEntry& entry) {
  const std::optional<std::int64_t> sequence = QV_TRY(stage_entry(room, entry, entry.identifier));
  return sequence.value_or(0);
}

Result<std::int64_t> Journal::stage_write(JournalRoom& room, std::uint64_t identifier, const IndexEntry& entry) {
  return stage_change(room, JournalEntry::write(identifier, entry));
}

Result<std::int64_t> Journal::stage_delete(JournalRoom& room, std::uint64_t identifier, const IndexEntry& entry) {
  return stage_change(room, JournalEntry::remove(identifier, entry));
}

Result<std::int64_t> Journal::stage_append(JournalRoom& room, std::uint64_t identifier, const IndexEntry& entry,
                                           std::uint32_t previous_len, std::uint32_t appended_len) {
  return stage_change(room, JournalEntry::append(identifier, entry, previous_len, appended_len));
}

Status Journal::visit_changes(std::int64_t after, const std::function<Status(std::int64_t, const JournalEntry&)>& visit) {
  if (!log_) return {};
  // A bounded batch at a time: the records since a mark can be many, and most name other datasets.
  constexpr std::int64_t kBatch = 4096;
  for (std::int64_t from = std::max<std::int64_t>(after, 0) + 1;;) {
    std::vector<JournalRecordData> batch;
    {
      auto log = QV_TRY(log_->lock());
      const std::int64_t last = log->next_sequence() - 1;
      if (from > last) return {};
      batch = QV_TRY(log->query(from, std::min(last, from + kBatch - 1)));
      if (batch.empty()) {
        // A gap the journal's damage left: go on after it.
        const std::optional<std::int64_t> next = QV_TRY(log->first_present_from(from));
        if (!next) return {};
        from = *next;
        continue;
      }
    }
    for (const auto& [sequence, bytes] : batch) QV_TRY(visit(sequence, QV_TRY(decode_change(bytes))));
    from = batch.back().first + 1;
  }
}

Result<std::vector<JournalChange>> Journal::changes_of(std::uint64_t identifier, std::int64_t after) {
  std::vector<JournalChange> out;
  QV_TRY(visit_changes(after, [&](std::int64_t, const JournalEntry& e) -> Status {
    if (e.identifier == identifier && e.index_entry)
      out.push_back({*e.index_entry, e.kind == JournalEntry::Kind::Delete});
    return {};
  }));
  return out;
}

Result<std::int64_t> Journal::stage_dir_change(JournalRoom& room, const JournalEntry& entry) {
  const std::optional<std::int64_t> sequence = QV_TRY(stage(room, entry));
  if (!sequence) return std::int64_t{0};
  QV_TRY(journal::pending::write(pending_dir_, *sequence, QV_TRY(journal::record::encode(entry))));
  return *sequence;
}

Status Journal::forget_dir_change(std::int64_t sequence) {
  if (mode_ != Mode::Writable || sequence == 0) return {};
  return journal::pending::remove(pending_dir_, sequence);
}

Result<std::vector<Journal::DirChange>> Journal::dir_changes() {
  std::vector<DirChange> out;
  if (mode_ == Mode::Disabled || !log_) return out;
  for (journal::pending::Note& note : QV_TRY(journal::pending::list(pending_dir_))) {
    const std::optional<JournalRecordData> found = QV_TRY(read(note.sequence));
    const bool kept = found && found->second == note.record;
    JournalEntry change = QV_TRY(decode_change(note.record));
    out.push_back({note.sequence, std::move(note.record), kept, std::move(change)});
  }
  return out;
}

Status Journal::append_record(std::span<const std::uint8_t> record) {
  if (mode_ != Mode::Writable) return {};
  {
    TakenRoom room(room_);
    auto log = QV_TRY(log_->lock());
    if (closed()) return fail(closed_error());
    QV_TRY(log->make_room(record.size()));
    QV_TRY(log->append(record));
  }
  Wake wake;
  Status woken = wake_queue(wake);
  wake.run();
  return woken;
}

Status Journal::settle_unflushed(const std::function<Status(std::uint64_t)>& sync_dataset) {
  if (mode_ != Mode::Writable) return {};
  std::vector<std::uint64_t> named;
  QV_TRY(visit_changes(durable_through(), [&](std::int64_t, const JournalEntry& e) -> Status {
    if (e.index_entry && std::ranges::find(named, e.identifier) == named.end()) named.push_back(e.identifier);
    return {};
  }));
  if (named.empty()) return {};
  QV_LOG(Info, kLogTarget, "[journal] syncing ", named.size(),
         " datasets a killed writer changed after the journal's last flush");
  for (const std::uint64_t identifier : named) QV_TRY(sync_dataset(identifier));
  return make_durable();
}

Result<std::optional<std::int64_t>> Journal::latest_sequence() {
  if (mode_ == Mode::Disabled) return fail(disabled_error());
  if (waits_for_writer_) return fail(Error::invalid_data(*waits_for_writer_));
  if (!log_) return std::nullopt;
  auto log = QV_TRY(log_->lock());
  return log->latest_sequence();
}

Result<std::optional<JournalRecordData>> Journal::read(std::int64_t sequence) {
  if (mode_ == Mode::Disabled) return fail(disabled_error());
  if (waits_for_writer_) return fail(Error::invalid_data(*waits_for_writer_));
  if (!log_) return std::nullopt;
  auto log = QV_TRY(log_->lock());
  return log->read(sequence);
}

Result<std::vector<JournalRecordData>> Journal::query(std::int64_t start, std::int64_t end) {
  if (mode_ == Mode::Disabled) return fail(disabled_error());
  if (waits_for_writer_) return fail(Error::invalid_data(*waits_for_writer_));
  if (!log_) return std::vector<JournalRecordData>{};
  auto log = QV_TRY(log_->lock());
  return log->query(start, end);
}

Status Journal::flush() {
  if (mode_ != Mode::Writable || closed()) return {};
  QV_TRY(sync_log());
  auto slot = QV_TRY(queue_slot_.lock());
  if (*slot) QV_TRY((*slot)->flush_groups());
  return {};
}

Status Journal::make_durable() {
  if (mode_ != Mode::Writable || closed()) return {};
  return sync_log();
}

void Journal::dataset_synced(std::uint64_t identifier) noexcept {
  if (mode_ != Mode::Writable || identifier == 0) return;
  // A poisoned lock leaves the dataset owed: the watermark only waits longer.
  if (auto log = log_->lock()) (*log)->owed().synced(identifier);
}

// What the watermark may cover and the datasets it owes are looked at under the log's lock; the
// datasets are synced with it released, since a writer holds its dataset's lock while it
// appends here. Only a dataset's own sync takes it off the owed set, so a flush running beside
// this one, or after a sync here failed, never lets the watermark pass a dataset's records
// before they are durable. Records appended meanwhile reach the disk with the segments but stay
// above the watermark until a later flush.
Status Journal::sync_log() {
  std::int64_t covered = 0;
  OwedDatasets owed;
  {
    auto log = QV_TRY(log_->lock());
    covered = log->next_sequence() - 1;
    owed = log->owed();
  }
  const bool sync_all = owed.owes_all() && sync_datasets_;
  if (!owed.empty() && sync_datasets_) QV_TRY(sync_datasets_(owed, DatasetPart::Data));
  {
    auto log = QV_TRY(log_->lock());
    if (sync_all) log->owed().all_synced_through(covered);
    QV_TRY(log->flush());
    QV_TRY(log->mark_durable(log->owed().durable_bound(covered)));
    durable_through_.store(log->durable_sequence(), std::memory_order_release);
  }
  // The datasets' marks may name their changes now that the journal holds the records.
  if (!owed.empty() && sync_datasets_) QV_TRY(sync_datasets_(owed, DatasetPart::Index));
  return {};
}

Status Journal::make_records_durable() {
  if (mode_ != Mode::Writable || closed()) return {};
  auto log = QV_TRY(log_->lock());
  const std::int64_t covered = log->next_sequence() - 1;
  QV_TRY(log->flush());
  QV_TRY(log->mark_durable(log->owed().durable_bound(covered)));
  durable_through_.store(log->durable_sequence(), std::memory_order_release);
  return {};
}

Result<std::shared_ptr<JournalQueue>> Journal::open_queue(std::shared_ptr<const void> writer_token) {
  if (mode_ == Mode::ReadOnly) return fail(Error::invalid_data("journal queue is not available in read-only store"));
  if (mode_ == Mode::Disabled) return fail(disabled_error());
  auto slot = QV_TRY(queue_slot_.lock());
  if (closed()) return fail(closed_error());
  if (!*slot) {
    *slot = std::make_shared<JournalQueue>(log_, queue_dir_, system_unix_clock(), shown_queue_dir_);
    (*slot)->hold_writer_lock(std::move(writer_token));
  }
  return *slot;
}

Status Journal::close() {
  if (mode_ != Mode::Writable) return {};
  Status flushed = flush();
  std::shared_ptr<JournalQueue> queue;
  {
    // A change that holds room is waited for: its record lands before the final flush below.
    TakenRoom room(room_);
    auto slot = QV_TRY(queue_slot_.lock());
    // Set under the slot: no queue can be opened after this.
    if (closed_.exchange(true)) return {};
    queue = *slot;
  }
  Status queue_closed = queue ? queue->close() : Status{};
  // Whatever was appended between the flush above and the flag reaches the disk too.
  QV_TRY(sync_log());
  QV_TRY(std::move(flushed));
  return queue_closed;
}

}  // namespace quelvane
