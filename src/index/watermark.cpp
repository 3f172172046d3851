#include "index/watermark.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "util/bytes.h"

namespace quelvane {

namespace {

// Layouts inside the header, each ending in the CRC-32 of everything before it:
// - "MRK4" (written): tag u32, boot folded u64, flags u32 (bit 0: has data, bit 1: names a
//   journal sequence), data file offset, data used, entries, data records, trusted entries,
//   journal sequence. The boot is folded to make room for the sequence within the 68 bytes.
// - "MRK3": tag, boot id (16 bytes), flags, offset, used, entries, records, trusted.
// - "MRK2": the same without trusted.
// A mark under the first tag, which held no record count, reads as none: it cannot place a cut
// once a seal moved the bytes.
constexpr std::uint32_t kLegacyTag = 0x324B524Du;  // "MRK2"
constexpr std::uint32_t kFullBootTag = 0x334B524Du;  // "MRK3"
constexpr std::uint32_t kTag = 0x344B524Du;          // "MRK4"
constexpr std::uint32_t kHasData = 1u;
constexpr std::uint32_t kHasJournal = 2u;

struct Layout {
  std::uint64_t boot_len, flags, offset, used, entries, records, trusted, journal, crc;
};
constexpr Layout layout_after_boot(std::uint64_t boot_len, bool trusted, bool journal) {
  const std::uint64_t flags = Watermark::kAt + 4 + boot_len;
  const std::uint64_t records = flags + 4 + 24;
  const std::uint64_t trusted_at = records + 8;
  const std::uint64_t journal_at = trusted_at + (trusted ? 8 : 0);
  return {boot_len, flags,      flags + 4,  flags + 12, flags + 20,
          records,  trusted_at, journal_at, journal_at + (journal ? 8 : 0)};
}
constexpr Layout kCurrent = layout_after_boot(8, true, true);
constexpr Layout kFullBoot = layout_after_boot(16, true, false);
constexpr Layout kLegacy = layout_after_boot(16, false, false);
constexpr std::uint64_t kTagAt = Watermark::kAt;
constexpr std::uint64_t kBootAt = kTagAt + 4;
static_assert(kCurrent.crc + 4 == Watermark::kEnd && kFullBoot.crc + 4 == Watermark::kEnd);

std::uint32_t crc_until(const std::uint8_t* area, std::uint64_t crc_at) {
  return static_cast<std::uint32_t>(::crc32(0, area + kTagAt, static_cast<uInt>(crc_at - kTagAt)));
}

}  // namespace

std::uint64_t Watermark::fold_boot(const util::BootId& id) {
  const std::uint64_t folded = bytes::load_le<std::uint64_t>(id.data()) ^ bytes::load_le<std::uint64_t>(id.data() + 8);
  // 0 stands for "not known": a known boot never folds to it.
  if (folded == 0 && id != util::BootId{}) return 1;
  return folded;
}

std::uint64_t Watermark::running_boot() {
  const std::optional<util::BootId> id = util::current_boot_id();
  return id ? fold_boot(*id) : 0;
}

bool Watermark::from_other_boot() const {
  const std::uint64_t running = running_boot();
  return boot != 0 && running != 0 && boot != running;
}

bool DataMark::before(const DataMark& other) const {
  if (has_data != other.has_data) return !has_data;
  if (file_offset != other.file_offset) return file_offset < other.file_offset;
  if (records != other.records) return records < other.records;
  return used < other.used;
}

std::optional<Watermark> Watermark::read(std::span<const std::uint8_t> header) {
  if (header.size() < kEnd) return std::nullopt;
  const std::uint8_t* h = header.data();
  const std::uint32_t tag = bytes::load_le<std::uint32_t>(h + kTagAt);
  const Layout* at = tag == kTag ? &kCurrent : tag == kFullBootTag ? &kFullBoot : tag == kLegacyTag ? &kLegacy : nullptr;
  if (at == nullptr) return std::nullopt;
  if (bytes::load_le<std::uint32_t>(h + at->crc) != crc_until(h, at->crc)) return std::nullopt;
  Watermark w;
  if (at->boot_len == 8) {
    w.boot = bytes::load_le<std::uint64_t>(h + kBootAt);
  } else {
    util::BootId id{};
    std::copy_n(h + kBootAt, id.size(), id.begin());
    w.boot = fold_boot(id);
  }
  const std::uint32_t flags = bytes::load_le<std::uint32_t>(h + at->flags);
  w.data.has_data = (flags & kHasData) != 0;
  w.data.file_offset = bytes::load_le<std::uint64_t>(h + at->offset);
  w.data.used = bytes::load_le<std::uint64_t>(h + at->used);
  w.entries = bytes::load_le<std::uint64_t>(h + at->entries);
  w.data.records = bytes::load_le<std::uint64_t>(h + at->records);
  w.legacy = at == &kLegacy;
  w.trusted = w.legacy ? w.entries : std::min(w.entries, bytes::load_le<std::uint64_t>(h + at->trusted));
  if (at == &kCurrent && (flags & kHasJournal) != 0) {
    const std::uint64_t sequence = bytes::load_le<std::uint64_t>(h + at->journal);
    if (sequence > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    w.journal = static_cast<std::int64_t>(sequence);
  }
  return w;
}

void Watermark::write(std::span<std::uint8_t> header) const {
  std::array<std::uint8_t, kEnd - kAt> image{};
  std::uint8_t* base = image.data() - kAt;
  bytes::store_le<std::uint32_t>(base + kTagAt, kTag);
  bytes::store_le<std::uint64_t>(base + kBootAt, boot);
  bytes::store_le<std::uint32_t>(base + kCurrent.flags, (data.has_data ? kHasData : 0u) | (journal ? kHasJournal : 0u));
  bytes::store_le<std::uint64_t>(base + kCurrent.offset, data.file_offset);
  bytes::store_le<std::uint64_t>(base + kCurrent.used, data.used);
  bytes::store_le<std::uint64_t>(base + kCurrent.entries, entries);
  bytes::store_le<std::uint64_t>(base + kCurrent.records, data.records);
  bytes::store_le<std::uint64_t>(base + kCurrent.trusted, trusted);
  bytes::store_le<std::uint64_t>(base + kCurrent.journal, static_cast<std::uint64_t>(journal.value_or(0)));
  bytes::store_le<std::uint32_t>(base + kCurrent.crc, crc_until(base, kCurrent.crc));
  std::copy(image.begin(), image.end(), header.begin() + kAt);
}

}  // namespace quelvane
