// The rewrites of index entries a sync covered, while they wait for the next sync. Such an
// entry is not written into its segment's mapping at once: its page could reach the disk before
// the new copy it names, and a power loss would then leave it naming nothing, with the flushed
// record gone. The segment keeps the new value beside its mapping until the next sync of its
// segment, which comes after the data's. Only a kill has to be covered in between (a power loss
// may lose what no flush covered): this file, `index/rewrites`, which no sync ever writes, keeps
// every such rewrite in order for an open in the same boot, where the page cache kept it. An
// open in another boot, or one that finds the file from another boot, ignores and removes it; an
// older reader ignores it, as it ignores every name in the index directory that is not a start.
#pragma once

#include <cstdint>
#include <optional>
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
  // Makes the file when there is none, so that a record cannot fail for want of it.
  Status ready();
  // Adds one; Error::SegmentFull when full.
  Status record(const Rewrite& rewrite);
  // Every rewrite has reached its segment's mapping after the data was synced.
  void clear();
  // At a close, once nothing waits: unmaps and removes the file.
  Status release();

 private:
  Status make();

  fs::Path dir_;
  MappedFile file_;
  std::uint64_t count_ = 0;
};

}  // namespace quelvane
