#include "index/rewrites.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "util/boot.h"
#include "util/bytes.h"
#include "util/log.h"
#include "util/text.h"

namespace quelvane {

namespace {

constexpr const char* kLogTarget = "quelvane::index";
constexpr const char* kFileName = "rewrites";

// Header: tag u32, version u32, boot id (16 bytes), count u64, generation u64. Records of 32
// bytes from kRecordsAt: segment start i64, timestamp i64, block position u64, offset in the
// block u16, two bytes unused, the generation's low 32 bits. A clear starts a new generation, so
// that a record left from before it never counts again, whatever a kill interrupted. A close
// turns the tag into kReleasedTag before it removes the file.
constexpr std::uint32_t kTag = 0x57525651u;          // "QVRW"
constexpr std::uint32_t kReleasedTag = 0x58525651u;  // "QVRX"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kBootAt = 8;
constexpr std::uint64_t kCountAt = 24;
constexpr std::uint64_t kGenerationAt = 32;
constexpr std::uint64_t kRecordsAt = 64;
constexpr std::uint64_t kRecordSize = 32;
constexpr std::uint64_t kFileSize = kRecordsAt + RewriteLog::kCapacity * kRecordSize;
// A look that keeps meeting a clear gives up after this many tries; a clear takes a moment.
constexpr int kLookAttempts = 1000;
// A reader that found no log keeps that answer this long before it looks at the name again, and
// a writer lets this long pass between making the log and its first record: a read that starts
// after a rewrite returned still finds the log, for one wait of the writer in a log's life
// instead of a stat on each read.
constexpr std::chrono::microseconds kAbsenceKept{200};

std::uint64_t record_at(std::uint64_t i) { return kRecordsAt + i * kRecordSize; }

util::BootId running_boot() { return util::current_boot_id().value_or(util::BootId{}); }

// What a kill leaves is exact, but the stores of one record must come before the count that
// makes it part of the log, and a clear's new generation before anything written after it; a
// reader in another process, on another processor, must see them in that order too.
void order_stores() { std::atomic_thread_fence(std::memory_order_release); }
// The reader's side of the same: what the count names is read after the count.
void order_loads() { std::atomic_thread_fence(std::memory_order_acquire); }

// A log this boot's writer made and still uses.
bool live_log_of_this_boot(const MappedFile& f) {
  if (f.size() < kRecordsAt || f.load<std::uint32_t>(0) != kTag || f.load<std::uint32_t>(4) != kVersion) return false;
  util::BootId stamped{};
  std::copy_n(f.bytes().begin() + kBootAt, stamped.size(), stamped.begin());
  return stamped == running_boot();
}

// How many records the count word names, bounded by the file.
std::uint64_t counted(const MappedFile& f) {
  const std::uint64_t room = (f.size() - kRecordsAt) / kRecordSize;
  return std::min({f.load<std::uint64_t>(kCountAt), RewriteLog::kCapacity, room});
}

// The records [from, to) of the generation, in order; those of an earlier one are passed over.
void read_records(const MappedFile& f, std::uint64_t from, std::uint64_t to, std::uint64_t generation,
                  std::vector<RewriteLog::Rewrite>& out) {
  const auto low = static_cast<std::uint32_t>(generation);
  for (std::uint64_t i = from; i < to; ++i) {
    const std::uint64_t at = record_at(i);
    if (f.load<std::uint32_t>(at + 28) != low) continue;
    out.push_back({f.load<std::int64_t>(at),
                   {f.load<std::int64_t>(at + 8), f.load<std::uint64_t>(at + 16), f.load<std::uint16_t>(at + 24)}});
  }
}

}  // namespace

Result<std::vector<RewriteLog::Rewrite>> RewriteLog::recover() {
  std::vector<Rewrite> out;
  const fs::Path path = dir_ / kFileName;
  if (!QV_TRY(fs::exists(path))) return out;
  auto opened = MappedFile::open(path, MappedFile::Access::ReadWrite);
  if (!opened || !live_log_of_this_boot(*opened)) {
    // Another boot's file, or one a power loss left torn: what it held was never covered. A
    // released one is what a close cut short before its removal, and held nothing.
    const bool released = opened && opened->size() >= kRecordsAt && opened->load<std::uint32_t>(0) == kReleasedTag;
    if (opened) opened->unmap();
    if (!released)
      QV_LOG(Warn, kLogTarget, "[open] ", path.native(), ": removing rewrites a kill in another boot left");
    QV_TRY(fs::remove_file(path));
    return out;
  }
  file_ = std::move(*opened);
  count_ = counted(file_);
  read_records(file_, 0, count_, file_.load<std::uint64_t>(kGenerationAt), out);
  return out;
}

Status RewriteLog::make() {
  file_ = QV_TRY(MappedFile::create(dir_ / kFileName, kFileSize, [](MappedFile& f) -> Status {
    f.store<std::uint32_t>(0, kTag);
    f.store<std::uint32_t>(4, kVersion);
    const util::BootId boot = running_boot();
    f.write(kBootAt, boot);
    f.store<std::uint64_t>(kCountAt, 0);
    f.store<std::uint64_t>(kGenerationAt, 1);
    return {};
  }));
  count_ = 0;
  std::this_thread::sleep_for(kAbsenceKept);
  return {};
}

Status RewriteLog::ready() { return file_.mapped() ? Status{} : make(); }

Status RewriteLog::record(const Rewrite& rewrite) {
  if (full()) return fail(Error::segment_full());
  QV_TRY(ready());
  const std::uint64_t at = record_at(count_);
  file_.store<std::int64_t>(at, rewrite.segment_start);
  file_.store<std::int64_t>(at + 8, rewrite.entry.timestamp);
  file_.store<std::uint64_t>(at + 16, rewrite.entry.block_offset);
  file_.store<std::uint16_t>(at + 24, rewrite.entry.in_block);
  file_.store<std::uint32_t>(at + 28, static_cast<std::uint32_t>(file_.load<std::uint64_t>(kGenerationAt)));
  order_stores();
  file_.store<std::uint64_t>(kCountAt, ++count_);
  return {};
}

void RewriteLog::clear() {
  if (!file_.mapped() || count_ == 0) return;
  file_.store<std::uint64_t>(kGenerationAt, file_.load<std::uint64_t>(kGenerationAt) + 1);
  order_stores();
  file_.store<std::uint64_t>(kCountAt, 0);
  count_ = 0;
}

Status RewriteLog::release() {
  if (!empty()) return fail(Error::invalid_data("rewrite log: released while rewrites wait"));
  if (!file_.mapped()) return {};
  file_.store<std::uint32_t>(0, kReleasedTag);
  file_.unmap();
  return fs::remove_file(dir_ / kFileName);
}

// ---- RewriteLogReader ----

RewriteLogReader::RewriteLogReader(const fs::Path& index_dir)
    : path_(index_dir / kFileName), native_(path_.native()) {}

void RewriteLogReader::reset() {
  generation_ = 0;
  count_ = 0;
}

void RewriteLogReader::ignore() {
  file_.unmap();
  ignored_ = mapped_id_;
  reset();
}

Result<bool> RewriteLogReader::find() {
  const auto now = std::chrono::steady_clock::now();
  if (absent_since_ && now - *absent_since_ < kAbsenceKept) return false;
  const auto absent = [&] {
    absent_since_ = now;
    return false;
  };
  // The name alone, without the dataset's generation guard: a file that is not there holds no
  // rewrite of this dataset or of a successor under its name. A file that is there is opened
  // through the guarded path below.
  struct stat st;
  if (::stat(native_.c_str(), &st) != 0) {
    if (errno == ENOENT) return absent();
    return fail_errno();
  }
  const FileId id{st.st_dev, st.st_ino, st.st_ctim};
  if (ignored_ == id) return absent();
  auto opened = MappedFile::open(path_, MappedFile::Access::ReadOnly);
  if (!opened) {
    // Removed since the stat: a close in between.
    if (opened.error().kind() == ErrorKind::NotFound) return absent();
    return fail(std::move(opened).error());
  }
  file_ = std::move(*opened);
  mapped_id_ = id;
  if (!live_log_of_this_boot(file_)) {
    // Another boot's, torn, or released: the writer's next open removes it.
    ignore();
    return absent();
  }
  absent_since_.reset();
  reset();
  return true;
}

bool RewriteLogReader::may_have_changed() const {
  if (!file_.mapped()) return !absent_since_ || std::chrono::steady_clock::now() - *absent_since_ >= kAbsenceKept;
  return file_.load<std::uint32_t>(0) != kTag || file_.load<std::uint64_t>(kGenerationAt) != generation_ ||
         counted(file_) != count_;
}

Result<std::optional<RewriteLogReader::Changes>> RewriteLogReader::look() {
  if (file_.mapped() && file_.load<std::uint32_t>(0) != kTag) ignore();
  if (!file_.mapped() && !QV_TRY(find())) {
    if (!std::exchange(taken_, false)) return std::optional<Changes>{};
    return std::optional<Changes>{Changes{true, {}}};
  }
  return read_changes();
}

Result<std::optional<RewriteLogReader::Changes>> RewriteLogReader::read_changes() {
  for (int attempt = 1; attempt <= kLookAttempts; ++attempt) {
    const std::uint64_t generation = file_.load<std::uint64_t>(kGenerationAt);
    order_loads();
    const std::uint64_t count = counted(file_);
    if (generation == generation_ && count == count_) return std::optional<Changes>{};
    order_loads();
    Changes changes;
    // A new generation: the writer wrote every rewrite of the one before into its segment.
    changes.restart = generation != generation_ || count < count_;
    read_records(file_, changes.restart ? 0 : count_, count, generation, changes.rewrites);
    order_loads();
    // A clear in between may have let the writer reuse the records read.
    if (file_.load<std::uint64_t>(kGenerationAt) != generation) {
      std::this_thread::yield();
      continue;
    }
    generation_ = generation;
    count_ = count;
    taken_ = true;
    return std::optional<Changes>{std::move(changes)};
  }
  return fail(Error::invalid_data(text::cat("rewrite log ", native_, " kept changing while it was read")));
}

}  // namespace quelvane
