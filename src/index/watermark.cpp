#include "index/watermark.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "util/bytes.h"

namespace quelvane {

namespace {

// Layout inside the header: tag u32, boot id, flags u32 (bit 0: has data), data file offset,
// data used, entries, data records, then (current tag only) trusted entries; last the CRC-32 of
// everything before it. A mark under the first tag, which held no record count, reads as none:
// it cannot place a cut once a seal moved the bytes.
constexpr std::uint32_t kLegacyTag = 0x324B524Du;  // "MRK2"
constexpr std::uint32_t kTag = 0x334B524Du;        // "MRK3"
constexpr std::uint64_t kTagAt = Watermark::kAt;
constexpr std::uint64_t kBootAt = kTagAt + 4;
constexpr std::uint64_t kFlagsAt = kBootAt + 16;
constexpr std::uint64_t kOffsetAt = kFlagsAt + 4;
constexpr std::uint64_t kUsedAt = kOffsetAt + 8;
constexpr std::uint64_t kEntriesAt = kUsedAt + 8;
constexpr std::uint64_t kRecordsAt = kEntriesAt + 8;
constexpr std::uint64_t kLegacyCrcAt = kRecordsAt + 8;
constexpr std::uint64_t kTrustedAt = kRecordsAt + 8;
constexpr std::uint64_t kCrcAt = kTrustedAt + 8;
static_assert(kCrcAt + 4 <= Watermark::kEnd);

std::uint32_t crc_until(const std::uint8_t* area, std::uint64_t crc_at) {
  return static_cast<std::uint32_t>(::crc32(0, area + kTagAt, static_cast<uInt>(crc_at - kTagAt)));
}

}  // namespace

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
  if (tag != kTag && tag != kLegacyTag) return std::nullopt;
  const bool legacy = tag == kLegacyTag;
  const std::uint64_t crc_at = legacy ? kLegacyCrcAt : kCrcAt;
  if (bytes::load_le<std::uint32_t>(h + crc_at) != crc_until(h, crc_at)) return std::nullopt;
  Watermark w;
  std::copy_n(h + kBootAt, w.boot.size(), w.boot.begin());
  w.data.has_data = (bytes::load_le<std::uint32_t>(h + kFlagsAt) & 1u) != 0;
  w.data.file_offset = bytes::load_le<std::uint64_t>(h + kOffsetAt);
  w.data.used = bytes::load_le<std::uint64_t>(h + kUsedAt);
  w.entries = bytes::load_le<std::uint64_t>(h + kEntriesAt);
  w.data.records = bytes::load_le<std::uint64_t>(h + kRecordsAt);
  w.trusted = legacy ? w.entries : std::min(w.entries, bytes::load_le<std::uint64_t>(h + kTrustedAt));
  w.legacy = legacy;
  return w;
}

void Watermark::write(std::span<std::uint8_t> header) const {
  std::array<std::uint8_t, kEnd - kAt> image{};
  std::uint8_t* base = image.data() - kAt;
  bytes::store_le<std::uint32_t>(base + kTagAt, kTag);
  std::copy(boot.begin(), boot.end(), base + kBootAt);
  bytes::store_le<std::uint32_t>(base + kFlagsAt, data.has_data ? 1u : 0u);
  bytes::store_le<std::uint64_t>(base + kOffsetAt, data.file_offset);
  bytes::store_le<std::uint64_t>(base + kUsedAt, data.used);
  bytes::store_le<std::uint64_t>(base + kEntriesAt, entries);
  bytes::store_le<std::uint64_t>(base + kRecordsAt, data.records);
  bytes::store_le<std::uint64_t>(base + kTrustedAt, trusted);
  bytes::store_le<std::uint32_t>(base + kCrcAt, crc_until(base, kCrcAt));
  std::copy(image.begin(), image.end(), header.begin() + kAt);
}

}  // namespace quelvane
