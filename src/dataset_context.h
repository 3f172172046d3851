// What the store hands a dataset once it has created or opened it: the shared block cache, the
// journal (seen through the three calls a dataset makes), the dirty-target queue, and the
// callback that takes the dataset out of the store's registry when it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dataset_key.h"
#include "error.h"
#include "index/entry.h"
#include "queue/notifier.h"

namespace quelvane {

class BlockCache;
class Dataset;
class DirtyQueue;

class JournalHook;

// One change of a journalled dataset as its journal record names it: the record a write or an
// append leaves at the entry's timestamp, or the delete of it.
struct JournalChange {
  IndexEntry entry;
  bool deleted = false;
};

// The room a journal keeps for the record of one change, made before the change: while it is
// held no other change reaches the journal, so the record cannot be refused for want of space.
// Letting it go without publishing gives the room back, and takes back a record staged in it.
class JournalRoom {
 public:
  JournalRoom() = default;  // holds nothing
  explicit JournalRoom(JournalHook& hook) : hook_(&hook) {}
  JournalRoom(JournalRoom&& o) noexcept : hook_(std::exchange(o.hook_, nullptr)) {}
  JournalRoom& operator=(JournalRoom&& o) noexcept {
    if (this != &o) {
      release();
      hook_ = std::exchange(o.hook_, nullptr);
    }
    return *this;
  }
  ~JournalRoom() { release(); }

  bool held() const { return hook_ != nullptr; }
  inline void release() noexcept;

 private:
  JournalHook* hook_ = nullptr;
};

// How a journalled dataset's changes reach the journal, which is where a change commits: its
// record goes down before the change becomes visible, so that a kill at any instant keeps both
// or, once an open took the record back, neither. make_room comes first, and its failure is
// the operation's result; once every step that can refuse the change is done, a stage call
// stores the record unpublished; the change is made; publish lets readers see the record. A
// step that fails between the stage and publish refuses the change, and the room let go takes
// the record back. All of it under the dataset's mutex. The journal queue's wake callbacks are
// user code, so they are not run here: the hook absorbs them into `wake`, which the dataset
// runs once its mutex is released.
class JournalHook {
 public:
  enum class Change : std::uint8_t { Write, Delete, Append };

  virtual ~JournalHook() = default;
  virtual Result<JournalRoom> make_room(Change change, std::uint64_t identifier) = 0;
  // entry is the new record's position: the index entry of its timestamp once it is made.
  // Each stage call returns the record's sequence.
  virtual Result<std::int64_t> stage_write(JournalRoom& room, std::uint64_t identifier, const IndexEntry& entry) = 0;
  // entry is the removed record's position, as the index holds it before the delete.
  virtual Result<std::int64_t> stage_delete(JournalRoom& room, std::uint64_t identifier, const IndexEntry& entry) = 0;
  // previous_len is the record's data length before the append (0 for a record the append
  // creates).
  virtual Result<std::int64_t> stage_append(JournalRoom& room, std::uint64_t identifier, const IndexEntry& entry,
                                            std::uint32_t previous_len, std::uint32_t appended_len) = 0;
  // The staged change is made: readers see its record, and the room is given back.
  virtual Status publish(JournalRoom room, Wake& wake) = 0;

  // Makes the journal records of every change made so far durable, after syncing the other
  // datasets they name; called by a flush with no dataset's mutex held.
  virtual Status make_durable() = 0;
  // The same without syncing any dataset: the watermark passes no record of a dataset still
  // owed. For a dataset that has just synced its own data under its mutex, which a sync of the
  // others would have to wait for.
  virtual Status make_records_durable() = 0;
  // A sync of the dataset covered every change it made so far; called under the dataset's
  // mutex, under which its changes are recorded too, so none of them escapes it. Until then no
  // journal flush makes the records of its changes durable.
  virtual void dataset_synced(std::uint64_t /*identifier*/) noexcept {}
  // The durable watermark: every record up to it survives a power loss, and so does the data of
  // the change each names (the dataset's data is synced before the watermark passes its records).
  virtual std::int64_t durable_through() const = 0;
  // The sequence of the last published record (0 for none).
  virtual Result<std::int64_t> last_sequence() = 0;
  // After a power loss: the changes of the dataset the journal's records above `after` name, in
  // order (an open applies them again over what the dataset's marks kept).
  virtual Result<std::vector<JournalChange>> changes_of(std::uint64_t identifier, std::int64_t after) = 0;

 private:
  friend class JournalRoom;
  // Called once for each room handed out, when it is let go (published or not).
  virtual void give_back_room() noexcept = 0;
};

void JournalRoom::release() noexcept {
  if (hook_ != nullptr) std::exchange(hook_, nullptr)->give_back_room();
}

// Called with the closing dataset's key and handle after the dataset has released its own
// mutex, so the registry's lock is never taken under a dataset's. The store's implementation
// refers to its registry without owning it and does nothing once the registry is gone.
class OnCloseCallback {
 public:
  virtual ~OnCloseCallback() = default;
  virtual void on_close(const DataSetKey& key, const Dataset& closing) = 0;
};

struct DatasetContext {
  std::shared_ptr<BlockCache> block_cache;
  std::shared_ptr<JournalHook> journal_hook;  // only for journalled datasets of a writable store
  std::shared_ptr<DirtyQueue> dirty_queue;    // every dataset of a writable store has one
  std::shared_ptr<OnCloseCallback> on_close;
  bool read_only = false;
};

}  // namespace quelvane
