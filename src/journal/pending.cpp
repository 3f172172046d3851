/*
 * Writes, removes and lists the notes of journalled creates and drops, one file per sequence,
 * named as a journal segment would be and kept in the pending directory. write frames the record
 * with a tag, the sequence, the record's length and a CRC-32, then writes the file durably. list
 * reads each file back, keeps only notes whose frame checks out, and returns them sorted by
 * sequence.
 */
#include "journal/pending.h"

#include <zlib.h>

#include <algorithm>

#include "journal/log.h"
#include "util/bytes.h"
#include "util/log.h"
#include "util/text.h"

namespace quelvane::journal::pending {

namespace {

constexpr const char* kLogTarget = "quelvane::journal::pending";
// Layout: tag u32, sequence i64, record length u32, the record, CRC-32 of all before it.
constexpr std::uint32_t kTag = 0x44505651u;  // "QVPD"
// Tag (4 bytes), sequence (8) and record length (4); a 100-byte record makes a 16 + 100 + 4 =
// 120-byte note.
constexpr std::size_t kHead = 16;
// A create's or drop's record: the key parts and the dataset's meta, far below this.
constexpr std::uint64_t kMaxNote = 64 * 1024;

std::uint32_t crc_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

fs::Path note_path(const fs::Path& pending_dir, std::int64_t sequence) {
  return pending_dir / segment_file_name(sequence);
}

}  // namespace

fs::Path dir(const fs::Path& journal_dir) { return journal_dir / "pending"; }

Status write(const fs::Path& pending_dir, std::int64_t sequence, std::span<const std::uint8_t> record) {
  std::vector<std::uint8_t> note(kHead + record.size() + 4);
  bytes::store_le<std::uint32_t>(note.data(), kTag);
  bytes::store_le<std::int64_t>(note.data() + 4, sequence);
  bytes::store_le<std::uint32_t>(note.data() + 12, static_cast<std::uint32_t>(record.size()));
  std::copy(record.begin(), record.end(), note.begin() + kHead);
  // The CRC covers the head and the record, not itself.
  bytes::store_le<std::uint32_t>(note.data() + kHead + record.size(),
                                 crc_of(std::span(note).first(kHead + record.size())));
  // The directory is made first, since the note's file is written into it.
  QV_TRY(fs::create_dir_all(pending_dir, fs::Sync::Durable));
  return fs::write_file_whole(note_path(pending_dir, sequence), note, fs::Sync::Durable);
}

Status remove(const fs::Path& pending_dir, std::int64_t sequence) {
  return fs::remove_file(note_path(pending_dir, sequence));
}

Result<std::vector<Note>> list(const fs::Path& pending_dir) {
  std::vector<Note> out;
  // A missing directory is an empty list, not an error.
  if (!QV_TRY(fs::exists(pending_dir))) return out;
  for (const std::string& name : QV_TRY(fs::list_dir(pending_dir))) {
    const fs::Path path = pending_dir / name;
    const std::optional<std::int64_t> sequence = parse_segment_file_name(path);
    // Files whose name parses as no sequence are not notes and are skipped.
    if (!sequence) continue;
    const std::vector<std::uint8_t> note = QV_TRY(fs::read_bounded(path, kMaxNote));
    const auto whole = [&] {
      if (note.size() < kHead + 4 || bytes::load_le<std::uint32_t>(note.data()) != kTag) return false;
      const std::uint64_t len = bytes::load_le<std::uint32_t>(note.data() + 12);
      // The length must match exactly and the stored sequence must match the file name, so a short
      // file or a note under another name is refused.
      return note.size() == kHead + len + 4 && bytes::load_le<std::int64_t>(note.data() + 4) == *sequence &&
             bytes::load_le<std::uint32_t>(note.data() + kHead + len) == crc_of(std::span(note).first(kHead + len));
    };
    if (!whole()) {
      QV_LOG(Warn, kLogTarget, "[journal] ignoring a torn note of a create or drop: ", text::debug_quoted(path.string()));
      continue;
    }
    out.push_back({*sequence, std::vector<std::uint8_t>(note.begin() + kHead, note.end() - 4)});
  }
  // Directory listing order is not relied on; callers get notes in journal order.
  std::ranges::sort(out, {}, &Note::sequence);
  return out;
}

}  // namespace quelvane::journal::pending
