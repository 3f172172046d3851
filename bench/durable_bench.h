// Durable writes: 100-byte records each made durable before the next write goes in, one record
// and a batch at a time, for a dataset without and with the journal (its flush also syncs the
// journal's records) and for SQLite with a synced log; and what one journalled flush of a
// single dirty block costs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "workload.h"

namespace bench {

struct DurableSizes {
  std::size_t single_commits = 0;   // commits of one record each
  std::size_t batch_commits = 0;    // commits of `batch` records each
  std::size_t batch = 0;
  std::size_t flush_rounds = 0;     // timed journalled flushes
  std::size_t records_per_flush = 0;
};

// Records per second of one engine: one record per commit, and `batch` per commit.
struct DurableRates {
  double single = 0;
  double batched = 0;
};

struct DurableRun {
  DurableRates plain;       // a dataset without the journal, in a store with the journal on
  DurableRates journalled;  // a journalled dataset of such a store
  std::optional<DurableRates> sqlite;  // none where SQLite is not built
  std::vector<double> flush_us;  // a journalled Dataset::flush() after records_per_flush writes, each round
  std::vector<double> sqlite_commit_us;  // SQLite's commit of the same records, in turn with it; empty
                                         // where SQLite is not built
};

// The records the run needs: enough for the longest of its loads.
std::size_t durable_records(const DurableSizes& sizes);

// One run in dir, an empty directory that exists.
DurableRun run_durable(const DurableSizes& sizes, const RecordStream& stream, const std::filesystem::path& dir);

}  // namespace bench
