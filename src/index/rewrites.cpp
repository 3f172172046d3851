#include "index/rewrites.h"

#include <algorithm>
#include <atomic>

#include "util/boot.h"
#include "util/bytes.h"
#include "util/log.h"

namespace quelvane {

namespace {

constexpr const char* kLogTarget = "quelvane::index";
constexpr const char* kFileName = "rewrites";

// Header: tag u32, version u32, boot id (16 bytes), count u64, generation u64. Records of 32
// bytes from kRecordsAt: segment start i64, timestamp i64, block position u64, offset in the
// block u16, two bytes unused, the generation's low 32 bits. A clear starts a new generation, so
// that a record left from before it never counts again, whatever a kill interrupted.
constexpr std::uint32_t kTag = 0x57525651u;  // "QVRW"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kBootAt = 8;
constexpr std::uint64_t kCountAt = 24;
constexpr std::uint64_t kGenerationAt = 32;
constexpr std::uint64_t kRecordsAt = 64;
constexpr std::uint64_t kRecordSize = 32;
constexpr std::uint64_t kFileSize = kRecordsAt + RewriteLog::kCapacity * kRecordSize;

std::uint64_t record_at(std::uint64_t i) { return kRecordsAt + i * kRecordSize; }

util::BootId running_boot() { return util::current_boot_id().value_or(util::BootId{}); }

// What a kill leaves is exact, but the stores of one record must come before the count that
// makes it part of the log.
void order_stores() { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace

Result<std::vector<RewriteLog::Rewrite>> RewriteLog::recover() {
  std::vector<Rewrite> out;
  const fs::Path path = dir_ / kFileName;
  if (!QV_TRY(fs::exists(path))) return out;
  auto opened = MappedFile::open(path, MappedFile::Access::ReadWrite);
  bool usable = opened.has_value() && opened->size() >= kRecordsAt && opened->load<std::uint32_t>(0) == kTag &&
                opened->load<std::uint32_t>(4) == kVersion;
  if (usable) {
    util::BootId stamped{};
    std::copy_n(opened->bytes().begin() + kBootAt, stamped.size(), stamped.begin());
    usable = stamped == running_boot();
  }
  if (!usable) {
    // Another boot's file, or one a power loss left torn: what it held was never covered.
    if (opened) opened->unmap();
    QV_LOG(Warn, kLogTarget, "[open] ", path.native(), ": removing rewrites a kill in another boot left");
    QV_TRY(fs::remove_file(path));
    return out;
  }
  file_ = std::move(*opened);
  const std::uint64_t room = (file_.size() - kRecordsAt) / kRecordSize;
  count_ = std::min({file_.load<std::uint64_t>(kCountAt), kCapacity, room});
  const auto generation = static_cast<std::uint32_t>(file_.load<std::uint64_t>(kGenerationAt));
  for (std::uint64_t i = 0; i < count_; ++i) {
    const std::uint64_t at = record_at(i);
    if (file_.load<std::uint32_t>(at + 28) != generation) continue;
    out.push_back({file_.load<std::int64_t>(at),
                   {file_.load<std::int64_t>(at + 8), file_.load<std::uint64_t>(at + 16), file_.load<std::uint16_t>(at + 24)}});
  }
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
  file_.unmap();
  return fs::remove_file(dir_ / kFileName);
}

}  // namespace quelvane
