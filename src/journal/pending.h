// The journalled creates and drops whose directory change may reach the disk before their
// journal record does. A rename cannot be held back from the disk until the journal's watermark
// covers its record (the file system writes a directory back when it likes), so each such change
// leaves a note first, durable before the rename: the record's sequence and its bytes, one file
// per change under <data_dir>/.journal/logs/pending. The change removes its note once the
// watermark covers the record. A writable open settles every note it finds: the record and the
// directory then say the same (see Store's open), and the note goes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../error.h"
#include "../util/fs.h"

namespace quelvane::journal::pending {

struct Note {
  std::int64_t sequence = 0;
  std::vector<std::uint8_t> record;
};

// <data_dir>/.journal/logs/pending, from the journal's directory (.journal/logs).
fs::Path dir(const fs::Path& journal_dir);
// Durable when it returns: the note's data and its directory entry.
Status write(const fs::Path& pending_dir, std::int64_t sequence, std::span<const std::uint8_t> record);
// Needs no sync: a note left behind is settled again, to the same end.
Status remove(const fs::Path& pending_dir, std::int64_t sequence);
// Every whole note, in sequence order; a missing directory holds none. A torn note (a kill
// while it was written, before its change) is left out: its change never began.
Result<std::vector<Note>> list(const fs::Path& pending_dir);

}  // namespace quelvane::journal::pending
