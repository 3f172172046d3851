// The first writable open of a large dataset after a reboot: the dataset written and closed
// cleanly, or flushed and then left as a killed process leaves it, opened with the boot
// identifier changed (the open finds a mark of another boot, as after any reboot), against the
// same open in the boot that wrote it. Every timed open is of a fresh copy whose pages were
// pushed out of the page cache, so each is a first open from a cold cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace bench {

// Each timed open, one per round: milliseconds, and what it read from the disk (the process's
// block input over the open, page faults on its mappings included), in MiB.
struct OpenTimes {
  std::vector<double> other_boot_ms;
  std::vector<double> same_boot_ms;
  std::vector<double> other_boot_read_mib;
  std::vector<double> same_boot_read_mib;
};

struct ReopenRun {
  std::uint64_t dataset_bytes = 0;  // the files of one written dataset, apparent size
  std::uint64_t resident_bytes = 0;  // the most of a copy still in the page cache when its open began
  double write_secs = 0;             // writing both datasets (untimed in the figures)
  OpenTimes closed;   // after a clean close
  OpenTimes flushed;  // after a flush and no close
};

// One run in dir, an empty directory that exists: two datasets of `records` records of
// `payload` bytes, each opened `rounds` times in another boot and in the same one.
ReopenRun run_reopen(std::size_t records, std::size_t payload, int rounds, const std::filesystem::path& dir);

}  // namespace bench
