// The rewrites of index entries a sync covered, while they wait for the next sync. Such an
// entry is not written into its segment's mapping at once: its page could reach the disk before
// the new copy it names, and a power loss would then leave it naming nothing, with the flushed
// record gone. The segment keeps the new value beside its mapping until the next sync of its
// segment, which comes after the data's. Only a kill has to be covered in between (a power loss
// may lose what no flush covered): this file, `index/rewrites`, which no sync ever writes, keeps
// every such rewrite in order for an open in the same boot, where the page cache kept it. An
// open in another boot, or one that finds the file from another boot, ignores and removes it; an
// older reader ignores it, as it ignores every name in the index directory that is not a start.
// A read-only store beside the writer reads the file too (RewriteLogReader), so that its reads
// take the rewrites in as the writer's own do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "index/entry.h"
#include "util/fs.h"
#include "util/mapped_file.h"

namespace quelvane {

class RewriteLog {
 public:
  // Rewrites kept at most between two syncs; the index syncs when the log is full.
  static constexpr std::uint64_t kCapacity = 2048;

  struct Rewrite {
    std::int64_t segment_start = 0;
    IndexEntry entry;
    bool operator==(const Rewrite&) const = default;
  };

  // Nothing is made until the first rewrite.
  explicit RewriteLog(fs::Path index_dir) : dir_(std::move(index_dir)) {}

  // At a writable open: the rewrites a process of this boot left, in the order they were made,
  // with the file kept mapped for more; none, and the file removed, when another boot made it
  // or it does not check.
  Result<std::vector<Rewrite>> recover();

  bool full() const { return count_ >= kCapacity; }
  bool empty() const { return count_ == 0; }
  // Makes the file when there is none, so that a record cannot fail for want of it; a new file
  // is left unused for a moment first, for the readers that looked for it just before (see
  // RewriteLogReader).
  Status ready();
  // Adds one; Error::SegmentFull when full.
  Status record(const Rewrite& rewrite);
  // Every rewrite has reached its segment's mapping after the data was synced.
  void clear();
  // At a close, once nothing waits: unmaps and removes the file, marked as released first, so
  // that a reader that has it mapped lets it go.
  Status release();

 private:
  Status make();

  fs::Path dir_;
  MappedFile file_;
  std::uint64_t count_ = 0;
};

// A read-only store's view of the log of a live writer of the same dataset, in this process or
// another. The writer changes the file while it is read: a record counts only once the count
// names it, and a clear starts a new generation, so a look reads the generation, the count and
// the records, and keeps them only when the generation is still the same afterwards. A file
// from another boot, or one that does not check, is ignored and left as it is: the reader never
// writes. Looks are cheap when nothing changed: a mapped file costs three loads, and an absent
// one a stat of its name at most every 200 microseconds (the writer waits as long after it made
// the file, so that no read that starts after a rewrite returned misses it).
class RewriteLogReader {
 public:
  explicit RewriteLogReader(const fs::Path& index_dir);

  // What changed since the last look. With `restart`, the rewrites taken before no longer stand
  // (the writer has written them into their segments, or the log is gone) and `rewrites` is the
  // whole log; without, `rewrites` come after those taken before. Later ones win.
  struct Changes {
    bool restart = false;
    std::vector<RewriteLog::Rewrite> rewrites;
  };
  // None when nothing changed.
  Result<std::optional<Changes>> look();
  // Whether a look may find a change: false while the mapped log holds the generation and count
  // taken last, or while the answer that there is no log is kept. For every read, so cheap.
  bool may_have_changed() const;
  // Forgets what was taken (the caller could not take it in): the next look starts over.
  void reset();

 private:
  // Tells a file met before from its successor under the same name.
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
    bool operator==(const FileId& o) const {
      return device == o.device && inode == o.inode && changed.tv_sec == o.changed.tv_sec &&
             changed.tv_nsec == o.changed.tv_nsec;
    }
  };
  // Maps the file when its name leads to one not ignored before; false when there is none to
  // follow.
  Result<bool> find();
  // Lets the mapped file go; it is not looked at again while its name leads to it.
  void ignore();
  Result<std::optional<Changes>> read_changes();

  fs::Path path_;
  // The name as the system takes it, for the stat of each look while no file is mapped.
  std::string native_;
  MappedFile file_;
  FileId mapped_id_{};
  std::optional<FileId> ignored_;
  // When a look last found no file to follow.
  std::optional<std::chrono::steady_clock::time_point> absent_since_;
  // What the looks so far have taken: the generation, and how many of its records.
  std::uint64_t generation_ = 0;
  std::uint64_t count_ = 0;
  // Whether the caller may hold rewrites taken before, which a log that is gone takes back.
  bool taken_ = false;
};

}  // namespace quelvane
