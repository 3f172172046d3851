// What the last completed sync of an index segment made durable, kept in that segment's header
// area (bytes 60-127, which files of every earlier version leave zero). A sync syncs the data
// segments, writes the mark, then syncs the segment, so the entries the mark counts name records
// that were on the disk first. The mark is stamped with the writer's boot: an open in another
// boot knows the page cache went with the machine, and that anything written after the mark may
// have reached the disk torn, or only in part.
//
// One msync does not order its pages: the page holding the mark can reach the disk before the
// entries it counts. So the mark also carries what the sync before it covered (`trusted`): only
// those entries are certainly on the disk; those up to `entries` are if the sync completed, which
// an open finds out by reading them.
//
// A journalled dataset's mark also names the journal sequence through which every change of the
// dataset is certainly in what the marks keep: an open after a power loss applies again what the
// journal's records above it name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "error.h"
#include "util/boot.h"

namespace quelvane {

// The end of the dataset's data as a sync left it: the latest data segment, the bytes of
// blocks it held and its records (none before the first segment exists). A cut goes by the
// records: a seal after the sync shrinks the bytes below the mark's, and what follows it then
// straddles a byte position that no longer ends a block.
struct DataMark {
  bool has_data = false;
  std::uint64_t file_offset = 0;
  std::uint64_t used = 0;
  std::uint64_t records = 0;

  bool operator==(const DataMark&) const = default;
  // Data only grows between two cuts, so the later of two marks is the larger.
  bool before(const DataMark& other) const;
};

// Hands the index a data mark after making the dataset's data durable, so that no index entry
// reaches the disk before the record it names.
class DataSync {
 public:
  virtual ~DataSync() = default;
  virtual Result<DataMark> sync_data() = 0;
  // The mark of the last sync_data() in this process, none before the first: what a new index
  // segment may name without a sync of its own.
  virtual std::optional<DataMark> durable_mark() const = 0;
};

// What a journalled dataset's index may make durable. The journal is where a journalled change
// commits: after a power loss the journal keeps what its watermark covers, and the dataset keeps
// what its marks name plus what the journal's records above the marks name again. So nothing of
// the dataset the journal could lose may reach the disk under a mark: a mark, and a rewrite of an
// entry a sync covered, are written only while the journal holds every record of the dataset
// durably.
class JournalCover {
 public:
  virtual ~JournalCover() = default;
  // The sequence of the dataset's last journal record while the journal holds every record of
  // the dataset durably; none while it does not.
  virtual std::optional<std::int64_t> covered() const = 0;
};

struct Watermark {
  // The writer's boot, folded to 8 bytes (0: not known); see fold_boot.
  std::uint64_t boot = 0;
  DataMark data;
  // Entries of the segment the sync covered.
  std::uint64_t entries = 0;
  // Entries of the segment the sync before it covered: on the disk whatever became of this one.
  std::uint64_t trusted = 0;
  // A journalled dataset's: every change of the dataset whose journal record has this sequence
  // or a lower one is in what an open after a power loss keeps of the marks' entries. None for a
  // dataset without a journal, and in marks of the earlier layouts (not known).
  std::optional<std::int64_t> journal;
  // A mark of the earliest layout, which held no `trusted` (read as `entries`), and which only the
  // newest segment carried.
  bool legacy = false;

  bool operator==(const Watermark&) const = default;
  // The same sync's mark in the current layout, whatever it trusts: rewriting it would only
  // raise `trusted` or `journal`, which an open never needs to find the cut.
  bool same_sync(const Watermark& other) const {
    return !legacy && !other.legacy && boot == other.boot && data == other.data && entries == other.entries &&
           journal.has_value() == other.journal.has_value();
  }
  // Stamped in a boot other than the running one: the machine went down since.
  bool from_other_boot() const;
  // The running boot as a mark holds it.
  static std::uint64_t running_boot();
  static std::uint64_t fold_boot(const util::BootId& id);

  static constexpr std::uint64_t kAt = 60;
  static constexpr std::uint64_t kEnd = 128;
  // The mark in a header area; none when it is zero (an older writer's file) or does not check.
  static std::optional<Watermark> read(std::span<const std::uint8_t> header);
  // Writes it into header (at least kEnd bytes), always in the current layout.
  void write(std::span<std::uint8_t> header) const;
};

}  // namespace quelvane
