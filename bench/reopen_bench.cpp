#include "reopen_bench.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dataset.h"
#include "peers/quelvane_peer.h"
#include "util/boot.h"
#include "workload.h"

namespace bench {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

const quelvane::DataSetKey kKey{"bench", "records"};

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Where create_bench_dataset puts the dataset under dir.
stdfs::path dataset_dir(const stdfs::path& dir) { return dir / "bench" / "records"; }

void write_records(quelvane::Dataset& dataset, std::size_t records, std::size_t payload) {
  std::vector<std::uint8_t> data(payload);
  for (std::size_t i = 0; i < records; ++i) {
    const std::int64_t ts = kFirstTimestamp + static_cast<std::int64_t>(i);
    fill_payload(i, ts, data);
    check_ok(dataset.write(ts, data), "write");
  }
}

// In a child process, so that the flushed dataset's files are left exactly as a process killed
// after its flush leaves them: written and closed under `closed`, written and flushed under
// `flushed`, then the child ends without running a destructor or an exit handler.
void write_both(std::size_t records, std::size_t payload, const stdfs::path& closed, const stdfs::path& flushed) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) die("bench", "fork failed");
  if (child == 0) {
    {
      quelvane::Dataset dataset = create_bench_dataset(closed);
      write_records(dataset, records, payload);
      check_ok(dataset.close(), "close");
    }
    quelvane::Dataset dataset = create_bench_dataset(flushed);
    write_records(dataset, records, payload);
    check_ok(dataset.flush(), "flush");
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("bench", "the writing child failed");
}

std::uint64_t apparent_size(const stdfs::path& dir) {
  std::uint64_t bytes = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) bytes += e.file_size();
  return bytes;
}

// Bytes of the file at fd that the page cache holds.
std::uint64_t resident(int fd, std::uint64_t size) {
  if (size == 0) return 0;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) die("bench", "cannot map a copied file");
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((size + page - 1) / page);
  const int rc = ::mincore(map, size, in_core.data());
  ::munmap(map, size);
  if (rc != 0) die("bench", "mincore failed");
  std::uint64_t pages = 0;
  for (unsigned char c : in_core) pages += c & 1;
  return pages * page;
}

// Every file of dir written back and dropped from the page cache, as a reboot leaves it
// (without dropping the whole machine's cache, which other work shares); what stays resident.
std::uint64_t push_out_of_cache(const stdfs::path& dir) {
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  for (const stdfs::path& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("bench", "cannot open " + f.string());
    const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    if (!ok) die("bench", "cannot drop " + f.string() + " from the page cache");
  }
  std::uint64_t left = 0;
  for (const stdfs::path& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) die("bench", "cannot look at " + f.string());
    left += resident(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
  }
  return left;
}

// A boot identifier no earlier round used (16 random bytes).
quelvane::util::BootId new_boot_id(std::mt19937_64& rng) {
  quelvane::util::BootId id;
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

// Bytes this process has read from block devices so far.
double read_from_disk() {
  struct rusage usage;
  if (::getrusage(RUSAGE_SELF, &usage) != 0) die("bench", "getrusage failed");
  return static_cast<double>(usage.ru_inblock) * 512;
}

struct OpenCost {
  double ms = 0;
  double read_mib = 0;
};

// The writable open of a fresh copy of `source`, the boot identifier set to `boot` (none: the
// kernel's, the boot that wrote it); the latest record checked, untimed.
OpenCost timed_open(const stdfs::path& source, const stdfs::path& copy, std::optional<quelvane::util::BootId> boot,
                    std::int64_t latest, ReopenRun& run) {
  std::error_code ec;
  stdfs::remove_all(copy, ec);
  stdfs::copy(source, copy, stdfs::copy_options::recursive, ec);
  if (ec) die("bench", "cannot copy " + source.string() + ": " + ec.message());
  run.resident_bytes = std::max(run.resident_bytes, push_out_of_cache(copy));
  if (boot) quelvane::util::set_boot_id_for_testing(*boot);
  else quelvane::util::reset_boot_id_for_testing();

  const double read0 = read_from_disk();
  const auto t0 = Clock::now();
  quelvane::Dataset dataset = value_or_die(quelvane::Dataset::open(kKey, dataset_dir(copy)), "open");
  const OpenCost cost{secs_since(t0) * 1e3, (read_from_disk() - read0) / (1 << 20)};

  if (dataset.latest_timestamp() != latest) die(kQuelvaneName, "the reopened dataset lost records");
  check_ok(dataset.close(), "close");
  quelvane::util::reset_boot_id_for_testing();
  stdfs::remove_all(copy, ec);
  return cost;
}

}  // namespace

ReopenRun run_reopen(std::size_t records, std::size_t payload, int rounds, const stdfs::path& dir) {
  ReopenRun run;
  const stdfs::path closed = dir / "closed", flushed = dir / "flushed", copy = dir / "copy";
  const auto t0 = Clock::now();
  write_both(records, payload, closed, flushed);
  run.write_secs = secs_since(t0);
  run.dataset_bytes = apparent_size(flushed);

  const std::int64_t latest = kFirstTimestamp + static_cast<std::int64_t>(records) - 1;
  std::mt19937_64 rng(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "  open round %d\n", round + 1);
    for (auto [source, times] : {std::pair{&closed, &run.closed}, std::pair{&flushed, &run.flushed}}) {
      const OpenCost other = timed_open(*source, copy, new_boot_id(rng), latest, run);
      times->other_boot_ms.push_back(other.ms);
      times->other_boot_read_mib.push_back(other.read_mib);
      const OpenCost same = timed_open(*source, copy, std::nullopt, latest, run);
      times->same_boot_ms.push_back(same.ms);
      times->same_boot_read_mib.push_back(same.read_mib);
    }
  }
  return run;
}

}  // namespace bench
