// Single-threaded comparison of the store with LMDB, RocksDB and SQLite on one workload, and
// with the zstd floor: in-order loads of 100-byte and 1,000-byte records, a full forward scan,
// warm random point reads and the size on disk, each engine on a fresh directory.
// With --queue, the dataset queue's figures instead: push, poll and acknowledge throughput of one
// consumer group, the time from a push to a poll blocked on another thread returning, and a poll
// over a 1M-slot gap and over a 200k deleted tail against query_all over the same slots.
// With --store, the store's: create_dataset throughput against the bare file operations of a
// create, the open and close of a store holding many datasets and a long journal against an
// empty one, one background flush tick over 1,000, 4,000 and 16,000 dirty datasets, closing
// 4,000 datasets beside an empty and a full block cache, and get_dataset_types of one name
// among 1,000 and 20,000 datasets.
// With --journal, the journal's: one dataset's write throughput without and with the journal
// (100- and 1,000-byte records) against the compression of the journal's own records, reads of
// random sequences, one query of the whole journal, and a journal-queue group's poll and ack.
// With --durable, durable writes: 100-byte records written then made durable one at a time and
// 100 at a time, by Dataset::flush() of a dataset without and with the journal and by SQLite
// commits with a synced log (WAL, synchronous=FULL), and one journalled flush of a single dirty
// block.
// With --reopen, the first writable open of a dataset of N records after a reboot (another boot
// identifier), after a clean close and after a flush without a close, against the same open in
// the boot that wrote it, from a cold page cache.
//
//   core_bench [--records-scale F] [--repeat N] [--engines a,b] [--sizes 100,1000] [--dir PARENT]
//   core_bench --queue [--records-scale F] [--repeat N] [--dir PARENT]
//   core_bench --store [--records-scale F] [--repeat N] [--dir PARENT]
//   core_bench --journal [--records-scale F] [--repeat N] [--sizes 100,1000] [--dir PARENT]
//   core_bench --durable [--records-scale F] [--repeat N] [--dir PARENT]
//   core_bench --reopen [--records N] [--repeat ROUNDS] [--dir PARENT]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "floor.h"
#include "peers/peer.h"
#include "timing.h"
#include "workload.h"
#ifdef QV_BENCH_QUELVANE
#include "peers/quelvane_peer.h"
#endif
#ifdef QV_BENCH_QUEUE
#include "queue_bench.h"
#endif
#ifdef QV_BENCH_STORE
#include "store_bench.h"
#endif
#ifdef QV_BENCH_JOURNAL
#include "journal_bench.h"
#endif
#ifdef QV_BENCH_STORE
#include "durable_bench.h"
#endif
#ifdef QV_BENCH_REOPEN
#include "reopen_bench.h"
#endif
#ifdef QV_BENCH_LMDB
#include "peers/lmdb_peer.h"
#endif
#ifdef QV_BENCH_ROCKSDB
#include "peers/rocksdb_peer.h"
#endif
#ifdef QV_BENCH_SQLITE
#include "peers/sqlite_peer.h"
#endif

namespace bench {

namespace {

namespace stdfs = std::filesystem;

// Passed to run_floor as the compression level, and printed in each table's heading, so the floor
// row always names the level it was measured at.
constexpr int kZstdLevel = 6;
// At most this many of the random read timestamps are read back again after the timed phases and
// compared byte by byte; fewer when the workload asks for fewer reads.
constexpr std::size_t kVerifiedReads = 2000;

// One engine that can be built, paired with a factory; each call of make gives a new, unopened
// peer, so every run and repetition starts from a peer of its own.
struct Engine {
  std::string_view name;
  std::function<std::unique_ptr<Peer>()> make;
};

// Lists the engines compiled in, in a fixed order; the main workload keeps that order even when
// --engines names them in another, and a name not in this list is rejected in run.
std::vector<Engine> built_engines() {
  std::vector<Engine> e;
#ifdef QV_BENCH_QUELVANE
  e.push_back({kQuelvaneName, make_quelvane_peer});
  e.push_back({kQuelvaneViewName, make_quelvane_view_peer});
#endif
#ifdef QV_BENCH_LMDB
  e.push_back({"lmdb", make_lmdb_peer});
#endif
#ifdef QV_BENCH_ROCKSDB
  e.push_back({"rocksdb", make_rocksdb_peer});
#endif
#ifdef QV_BENCH_SQLITE
  e.push_back({"sqlite", make_sqlite_peer});
#endif
  return e;
}

// One table's workload: the number of records loaded, the payload bytes of each and the number of
// timed point reads, all after scaling.
struct Workload {
  std::size_t records;
  std::size_t payload;
  std::size_t reads;
};

// Parsed command line. At most one mode flag takes effect: run tests queue, store, journal,
// durable and reopen in that order and returns after the first one set.
struct Options {
  double scale = 1.0;
  int repeat = 1;
  // Set only when --repeat appears, so --reopen can default to 3 rounds while the other modes
  // default to 1 repetition.
  bool repeat_given = false;
  std::vector<std::string> engines;  // empty: every engine built
  // Payload sizes to run, in the order given; parse accepts only 100 and 1000.
  std::vector<std::size_t> sizes{100, 1000};
  // Directory under which the temporary root is made; defaults to TMPDIR, or /tmp when TMPDIR is
  // unset or empty.
  stdfs::path parent;
  bool queue = false;
  bool store = false;
  bool journal = false;
  bool durable = false;
  bool reopen = false;
  std::size_t records = 10'000'000;  // --reopen's dataset
};

// ---- the temporary root, removed on every exit path that runs exit handlers

stdfs::path g_root;

// Registered with atexit by make_root, so it also runs when die or usage call std::exit. Clearing
// g_root makes a second call a no-op, and a call before any root exists returns at once.
void remove_root() {
  if (g_root.empty()) return;
  std::error_code ec;
  // Errors are swallowed into ec, since nothing can be reported usefully while the process is
  // exiting.
  stdfs::remove_all(g_root, ec);
  g_root.clear();
}

// Creates a uniquely named directory under parent. mkdtemp rewrites the six trailing X's of the
// template in place, which is why tmpl is a mutable string passed by data().
stdfs::path make_root(const stdfs::path& parent) {
  std::string tmpl = (parent / "quelvane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("bench", "cannot create a temporary directory under " + parent.string());
  g_root = tmpl;
  // Called once per process, on whichever path run takes, so the handler is registered once.
  std::atexit(remove_root);
  return g_root;
}

// Gives a named subdirectory of the root that is empty. Whatever an earlier repetition left under
// that name is removed first, so create_directories must then return true; false or an error means
// the directory could not be made.
stdfs::path fresh_dir(const std::string& name) {
  stdfs::path dir = g_root / name;
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  if (!stdfs::create_directories(dir, ec) || ec) die("bench", "cannot create " + dir.string());
  return dir;
}

// Two sizes of the same files: the blocks they occupy, which can be smaller than their lengths for
// sparse files or larger for small files rounded up to whole blocks, and their lengths.
struct DiskUse {
  std::uint64_t allocated = 0;  // blocks the files hold (what du reports)
  std::uint64_t apparent = 0;   // sum of file lengths
};

// Walks dir recursively and adds up only regular files; lstat does not follow symbolic links and
// S_ISREG rejects directories and links, so neither is counted.
DiskUse disk_use(const stdfs::path& dir) {
  DiskUse u;
  std::error_code ec;
  // The loop stops on the first iteration error; that error is then reported by the die below
  // rather than giving a partial sum.
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // st_blocks counts 512-byte units, so a file holding 8 blocks adds 4,096 bytes here whatever
      // its length.
      u.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
      u.apparent += static_cast<std::uint64_t>(st.st_size);
    }
  }
  if (ec) die("bench", "cannot measure " + dir.string() + ": " + ec.message());
  return u;
}

// ---- one engine through the workload

struct Times {
  double write = 0;
  double scan = 0;
  double read = 0;
  DiskUse disk;
};

// Digests of what a correct engine returns, built once from the record stream in run_workload and
// shared by every engine and repetition.
struct Expected {
  Digest scan;
  Digest reads;
};

// Loads every record in stream order, scans, does the point reads, checks all three against want,
// then closes and measures dir. Any mismatch ends the process through die, so a returned Times
// always belongs to a run that read back what it wrote.
Times run_engine(const Engine& engine, const RecordStream& stream, const std::vector<std::int64_t>& reads,
                 const Expected& want, const stdfs::path& dir) {
  std::unique_ptr<Peer> peer = engine.make();
  peer->open(dir);
  Times t;

  auto t0 = Clock::now();
  // finish_load is inside the timed span, so any work an engine defers to the end of a bulk load
  // is charged to its write rate.
  for (std::size_t i = 0; i < stream.count(); ++i) peer->put(stream.ts(i), stream.data(i));
  peer->finish_load();
  t.write = secs_since(t0);

  Digest scanned;
  t0 = Clock::now();
  // The scan feeds every record into one Digest; comparing it with want.scan checks count and
  // content together, and the message gives both counts.
  peer->scan(scanned);
  t.scan = secs_since(t0);
  if (!(scanned == want.scan))
    die(engine.name, "the scan returned other records than were written (" + std::to_string(scanned.count()) + " of " +
                         std::to_string(want.scan.count()) + ")");

  Digest read;
  t0 = Clock::now();
  // The reads run right after the load and scan on the same open peer, which is what makes them
  // warm. All results go into one Digest compared after the timer stops, so the check adds nothing
  // to the timed figure.
  for (std::int64_t ts : reads)
    if (!peer->get(ts, read)) die(engine.name, "a written record was not found at " + std::to_string(ts));
  t.read = secs_since(t0);
  if (!(read == want.reads)) die(engine.name, "point reads returned other payloads than were written");

  // Untimed: every byte of a sample of records, the first and the last included.
  Verifier verifier(stream);
  std::size_t n = std::min(kVerifiedReads, reads.size());
  for (std::size_t i = 0; i < n; ++i) peer->get(reads[i], verifier);
  peer->get(stream.ts(0), verifier);
  peer->get(stream.ts(stream.count() - 1), verifier);
  // seen must equal n + 2: the n sampled reads plus the first and last records, so a get that
  // found nothing also fails here even though its return value is ignored.
  if (verifier.mismatches() != 0 || verifier.seen() != n + 2)
    die(engine.name, std::to_string(verifier.mismatches()) + " records read back differ from what was written");

  peer->close();
  // Measured after close, so the figure is what the engine leaves on disk once shut down, not what
  // it held while open.
  t.disk = disk_use(dir);
  return t;
}

// ---- the table

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The nearest-rank percentile: the smallest sample at or above the fraction p of them.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rank is ceil(p × count), clamped to 1..count and turned into an index: p = 0.5 over 5 samples
  // gives rank ceil(2.5) = 3, so v[2]; p = 0 clamps to rank 1, the smallest sample.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Rounds to the nearest whole number and puts a comma before each group of three digits from the
// right: 1234567.4 becomes 1234567 and then "1,234,567".
std::string grouped(double value) {
  auto n = static_cast<unsigned long long>(value + 0.5);
  std::string s = std::to_string(n);
  // Inserting from the right keeps the earlier positions valid; a number of three digits or fewer
  // starts with i ≤ 0 and gets no comma.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
  return s;
}

// Bytes in mebibytes with one decimal: 1,572,864 bytes prints "1.5".
std::string mib(std::uint64_t bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return b;
}

// Two decimals and a trailing x, as used for every "A / B" column: 1.234 prints "1.23x".
std::string ratio(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2fx", x);
  return b;
}

// One engine's line in the table: records per second from the median times, and the disk use of
// its last repetition.
struct Row {
  std::string name;
  double write_rate = 0, scan_rate = 0, read_rate = 0;  // records per second; 0: not measured
  DiskUse disk;
};

// Prints the main table, then, when a row named quelvane exists, its ratios to every other row and
// to the floor, and finally pass or miss lines against fixed targets.
void print_workload(const Workload& w, int repeat, const FloorTimes& floor, double floor_compress_rate,
                    double floor_decompress_rate, const std::vector<Row>& rows) {
  std::printf("\n== %s records of %zu bytes, %s point reads; zstd level %d; median of %d run%s\n",
              grouped(static_cast<double>(w.records)).c_str(), w.payload, grouped(static_cast<double>(w.reads)).c_str(),
              kZstdLevel, repeat, repeat == 1 ? "" : "s");
  std::printf("%-12s %14s %14s %14s %12s %12s\n", "engine", "write rec/s", "scan rec/s", "read rec/s", "disk MiB",
              "files MiB");
  // The floor row reuses the write and scan columns for compression and decompression rates, and
  // its disk column holds only the compressed bytes, with no files column.
  std::printf("%-12s %14s %14s %14s %12s %12s\n", "zstd floor", grouped(floor_compress_rate).c_str(),
              grouped(floor_decompress_rate).c_str(), "-", mib(floor.compressed_bytes).c_str(), "-");
  for (const Row& r : rows)
    std::printf("%-12s %14s %14s %14s %12s %12s\n", r.name.c_str(), grouped(r.write_rate).c_str(),
                grouped(r.scan_rate).c_str(), grouped(r.read_rate).c_str(), mib(r.disk.allocated).c_str(),
                mib(r.disk.apparent).c_str());
  std::printf("(zstd floor: write = compression, scan = decompression of %llu blocks; its size is the compressed "
              "blocks alone; raw stream %s MiB)\n",
              static_cast<unsigned long long>(floor.blocks),
              mib(w.records * (kRecordHeader + w.payload)).c_str());

  // Without a quelvane row there is nothing to compare, so the ratio and target sections are
  // skipped entirely.
  auto q = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == "quelvane"; });
  if (q == rows.end()) return;

  std::printf("\nquelvane / X    %10s %10s %10s %10s\n", "write", "scan", "read", "disk");
  // Rate ratios above 1 mean quelvane is faster; the disk ratio is quelvane's allocated bytes over
  // the other's, so there below 1 means quelvane is smaller.
  std::printf("%-15s %10s %10s %10s %10s\n", "zstd floor", ratio(q->write_rate / floor_compress_rate).c_str(),
              ratio(q->scan_rate / floor_decompress_rate).c_str(), "-",
              ratio(static_cast<double>(q->disk.allocated) / static_cast<double>(floor.compressed_bytes)).c_str());
  for (const Row& r : rows) {
    // Compared by address, so the quelvane row itself is left out even if another row carried the
    // same name.
    if (&r == &*q) continue;
    std::printf("%-15s %10s %10s %10s %10s\n", r.name.c_str(), ratio(q->write_rate / r.write_rate).c_str(),
                ratio(q->scan_rate / r.scan_rate).c_str(), ratio(q->read_rate / r.read_rate).c_str(),
                ratio(static_cast<double>(q->disk.allocated) / static_cast<double>(r.disk.allocated)).c_str());
  }

  std::printf("\ntargets\n");
  auto target = [](const char* what, double got, double need) {
    std::printf("  %-44s %8s  (need %s)  %s\n", what, ratio(got).c_str(), ratio(need).c_str(),
                got >= need ? "met" : "MISSED");
  };
  // The write target and the overhead line below are the same bound seen two ways: at wf = 0.8, 1
  // / 0.8 − 1 = 0.25, so meeting 0.8x is exactly spending under 25% of the compression time on
  // everything else.
  double wf = q->write_rate / floor_compress_rate;
  target("write vs compression floor", wf, 0.8);
  std::printf("  %-44s %7.0f%%  (need under 25%%)\n", "  cost besides compression, of compression", (1 / wf - 1) * 100);
  target("scan vs decompression floor", q->scan_rate / floor_decompress_rate, 0.65);
  // The view engine is only checked against the decompression floor, and only when it was built
  // and selected.
  auto view = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == kQuelvaneViewName; });
  if (view != rows.end()) target("view scan vs decompression floor", view->scan_rate / floor_decompress_rate, 0.65);
  if (w.payload != 100) return;  // the peer targets are set on the 100-byte records
  // Finds a peer row by name, or null when that engine was not built or was filtered out by
  // --engines, so each peer target below is printed only when both sides ran.
  auto peer = [&](const char* name) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
    return it == rows.end() ? nullptr : &*it;
  };
  if (const Row* r = peer("rocksdb")) {
    target("write vs rocksdb", q->write_rate / r->write_rate, 2.0);
    target("scan vs rocksdb", q->scan_rate / r->scan_rate, 3.0);
  }
  if (const Row* r = peer("lmdb")) target("warm point reads vs lmdb", q->read_rate / r->read_rate, 1.0);
}

// ---- the run

void run_workload(const Workload& w, const Options& opt, const std::vector<Engine>& engines) {
  // Progress goes to stderr so stdout carries only the tables.
  std::fprintf(stderr, "generating %zu records of %zu bytes\n", w.records, w.payload);
  RecordStream stream(w.records, w.payload);

  // A fixed seed offset by the payload size: every run of the same size reads the same timestamps,
  // in the same order, on every engine and repetition, while the two sizes get different sets.
  std::mt19937_64 rng(0x51ed2701u + w.payload);
  std::uniform_int_distribution<std::size_t> pick(0, w.records - 1);
  std::vector<std::int64_t> reads(w.reads);
  // Picks are independent and uniform, so a timestamp can be read more than once; the expected
  // digest below takes each repeat too, matching what run_engine feeds it.
  for (auto& ts : reads) ts = stream.ts(pick(rng));

  Expected want;
  for (std::size_t i = 0; i < stream.count(); ++i) want.scan.take(stream.ts(i), stream.data(i));
  // index_of maps a timestamp back to its stream position, so the expected payload comes from the
  // stream rather than from any engine.
  for (std::int64_t ts : reads) want.reads.take(ts, stream.data(stream.index_of(ts)));

  std::vector<double> fc, fd;
  FloorTimes floor;
  std::vector<std::vector<Times>> runs(engines.size());
  // Each repetition runs the floor and then every engine in turn, so the engines share the
  // machine's conditions of that moment rather than each running all its repetitions back to back.
  for (int rep = 0; rep < opt.repeat; ++rep) {
    std::fprintf(stderr, "run %d: zstd floor\n", rep + 1);
    // Only the times are kept per repetition; floor itself is overwritten, so its block count and
    // compressed size in the table come from the last repetition.
    floor = run_floor(stream, kZstdLevel);
    fc.push_back(floor.compress_secs);
    fd.push_back(floor.decompress_secs);
    for (std::size_t e = 0; e < engines.size(); ++e) {
      std::fprintf(stderr, "run %d: %.*s\n", rep + 1, static_cast<int>(engines[e].name.size()), engines[e].name.data());
      // Named by engine and payload size, and removed right after the run, so at most one engine's
      // files sit under the root at a time.
      stdfs::path dir = fresh_dir(std::string(engines[e].name) + "-" + std::to_string(w.payload));
      runs[e].push_back(run_engine(engines[e], stream, reads, want, dir));
      std::error_code ec;
      stdfs::remove_all(dir, ec);
    }
  }

  auto n = static_cast<double>(w.records);
  auto nr = static_cast<double>(w.reads);
  std::vector<Row> rows;
  for (std::size_t e = 0; e < engines.size(); ++e) {
    std::vector<double> wr, sc, rd;
    for (const Times& t : runs[e]) {
      wr.push_back(t.write);
      sc.push_back(t.scan);
      rd.push_back(t.read);
    }
    // Each rate is the count over the median time rather than a median of rates: 1,000,000 records
    // over a median write of 2.5 s gives 400,000 rec/s.
    rows.push_back({std::string(engines[e].name), n / median(wr), n / median(sc), nr / median(rd),
                    runs[e].back().disk});
  }
  print_workload(w, opt.repeat, floor, n / median(fc), n / median(fd), rows);
}

#ifdef QV_BENCH_QUEUE
// Every queue record carries 100 bytes of payload, whatever the record count.
constexpr std::size_t kQueuePayload = 100;

// Runs the throughput-and-wake measure and then the gap measure, each once per repetition on a
// fresh directory, and prints one table for each.
void run_queue_workload(std::size_t records, std::size_t wakes, std::size_t gap, std::size_t tail,
                        const Options& opt) {
  std::fprintf(stderr, "generating %zu records of %zu bytes\n", records, kQueuePayload);
  RecordStream stream(records, kQueuePayload);

  // The stream is generated once and reused by every repetition.
  std::vector<QueueRun> runs;
  for (int rep = 0; rep < opt.repeat; ++rep) {
    std::fprintf(stderr, "run %d: queue\n", rep + 1);
    stdfs::path dir = fresh_dir("queue");
    runs.push_back(run_queue(stream, wakes, dir));
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  std::printf("\n== dataset queue, one group: %s records of %zu bytes pushed, then polled and acknowledged; "
              "%s wake-ups of a blocked poll; default options\n",
              grouped(static_cast<double>(records)).c_str(), kQueuePayload,
              grouped(static_cast<double>(wakes)).c_str());
  std::printf("%-8s %14s %16s %20s %15s %12s\n", "run", "push rec/s", "poll+ack rec/s", "push+poll+ack rec/s",
              "wake median us", "wake p99 us");
  auto n = static_cast<double>(records);
  std::vector<double> push, drain, cycle, wake_median, wake_p99;
  auto row = [](const std::string& name, double p, double d, double c, double wm, double wp) {
    std::printf("%-8s %14s %16s %20s %15.1f %12.1f\n", name.c_str(), grouped(p).c_str(), grouped(d).c_str(),
                grouped(c).c_str(), wm, wp);
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const QueueRun& r = runs[i];
    // Per-run rates from that run's own seconds; the cycle rate uses the sum of push and drain
    // time, so it is always lower than either rate alone.
    push.push_back(n / r.push_secs);
    drain.push_back(n / r.drain_secs);
    cycle.push_back(n / (r.push_secs + r.drain_secs));
    // Each run reduces its own wake samples to a median and a p99 first; the median row then takes
    // the median of those per-run figures.
    wake_median.push_back(median(r.wake_us));
    wake_p99.push_back(percentile(r.wake_us, 0.99));
    row(std::to_string(i + 1), push.back(), drain.back(), cycle.back(), wake_median.back(), wake_p99.back());
  }
  // With one repetition the run's own row is the result, so no median row is printed.
  if (runs.size() > 1)
    row("median", median(push), median(drain), median(cycle), median(wake_median), median(wake_p99));
  std::printf("(push+poll+ack: every record pushed, then every record polled and acknowledged; wake: from just "
              "before a push until the poller blocked in poll() has the record, on its own thread)\n");

  // An odd count of polls, so a median over them is a single observed value rather than an average
  // of two.
  constexpr int kGapPolls = 21;
  std::vector<GapRun> gaps;
  for (int rep = 0; rep < opt.repeat; ++rep) {
    std::fprintf(stderr, "run %d: queue gaps\n", rep + 1);
    stdfs::path dir = fresh_dir("queue-gaps");
    gaps.push_back(run_queue_gaps(gap, tail, kGapPolls, dir));
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  std::printf("\n== dataset queue: a poll that finds nothing while the group's watermark lies below a run of empty "
              "slots (median of %d polls), against query_all over the same slots; default options\n",
              kGapPolls);
  std::printf("%-36s %10s %16s %8s\n", "empty slots", "poll ms", "query_all ms", "ratio");
  // Pointers to members let one lambda print both the gap and the tail rows. The ratio is poll
  // over query_all, each side's median across runs: 0.5 would mean the poll took half as long.
  auto gap_row = [&](const std::string& what, double GapRun::*poll, double GapRun::*query) {
    std::vector<double> p, q;
    for (const GapRun& g : gaps) {
      p.push_back(g.*poll);
      q.push_back(g.*query);
    }
    std::printf("%-36s %10.3f %16.3f %8.2f\n", what.c_str(), median(p), median(q), median(p) / median(q));
  };
  gap_row(grouped(static_cast<double>(gap)) + " placeholders (continuous gap)", &GapRun::gap_poll_ms,
          &GapRun::gap_query_ms);
  gap_row(grouped(static_cast<double>(tail)) + " deleted records (sparse tail)", &GapRun::tail_poll_ms,
          &GapRun::tail_query_ms);
  std::printf("(ratio: poll / query_all; query_all passes over empty slots without reading them one by one)\n");
}
#endif

#ifdef QV_BENCH_STORE
// Repeats run_store on a fresh directory and prints four tables from the runs: create and
// open-close costs, flush ticks per dirty count, closes beside empty and full caches, and
// get_dataset_types per store size.
void run_store_workload(const StoreSizes& sizes, const Options& opt) {
  const std::size_t creates = sizes.creates, datasets = sizes.datasets, journal_records = sizes.journal_records;
  // Only printed in the heading here; the rounds themselves are run with this count inside
  // run_store.
  const int kOpenRounds = sizes.open_rounds;
  const std::vector<std::size_t>& dirty_counts = sizes.dirty_counts;
  std::vector<StoreRun> runs;
  for (int rep = 0; rep < opt.repeat; ++rep) {
    std::fprintf(stderr, "run %d: store\n", rep + 1);
    stdfs::path dir = fresh_dir("store");
    runs.push_back(run_store(sizes, dir));
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  std::printf("\n== store: %s create_dataset calls on a fresh store; open then close of a store with %s datasets, "
              "and of one that also holds a journal of %s records, against an empty store (fastest of %d rounds "
              "each, taken in turn: the machine's other load only ever adds; without the worker thread, whose start and "
              "join every store pays alike); small segments\n",
              grouped(static_cast<double>(creates)).c_str(), grouped(static_cast<double>(datasets)).c_str(),
              grouped(static_cast<double>(journal_records)).c_str(), kOpenRounds);
  std::printf("%-8s %10s %13s %7s %10s %12s %7s %14s %7s\n", "run", "create/s", "file floor/s", "ratio", "empty us",
              "datasets us", "ratio", "+journal us", "ratio");
  auto row = [](const std::string& name, double c, double f, double empty, double ds, double full) {
    std::printf("%-8s %10s %13s %7.2f %10.0f %12.0f %7.2f %14.0f %7.2f\n", name.c_str(), grouped(c).c_str(),
                grouped(f).c_str(), c / f, empty, ds, ds / empty, full, full / empty);
  };
  const auto n = static_cast<double>(creates);
  std::vector<double> create, floor_rate, empty, ds, full;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    create.push_back(n / runs[i].create_secs);
    floor_rate.push_back(n / runs[i].create_floor_secs);
    // The fastest of each run's open-and-close rounds, since outside load can only lengthen a
    // round; the median row then takes the median of these minima.
    empty.push_back(*std::min_element(runs[i].open_empty_us.begin(), runs[i].open_empty_us.end()));
    ds.push_back(*std::min_element(runs[i].open_datasets_us.begin(), runs[i].open_datasets_us.end()));
    full.push_back(*std::min_element(runs[i].open_full_us.begin(), runs[i].open_full_us.end()));
    row(std::to_string(i + 1), create.back(), floor_rate.back(), empty.back(), ds.back(), full.back());
  }
  if (runs.size() > 1) row("median", median(create), median(floor_rate), median(empty), median(ds), median(full));
  std::printf("(file floor: the directories, meta, state and identifier files and the max_identifier rewrite of "
              "each create, made with plain calls; ratios: store / floor, and open+close / the empty store's)\n");

  std::printf("\n== store: one background flush tick over N dirty datasets (one write each; two dirty segments "
              "each), against the tick over the fewest; median of %d runs\n",
              opt.repeat);
  std::printf("%10s %12s %14s %10s %15s %16s\n", "dirty", "tick ms", "us/dataset", "tick x", "queue part ms",
              "queue us/dataset");
  // Medians across runs of the tick and queue times at dirty-count index k; the k-th entry of each
  // run's ticks is assumed to belong to dirty_counts[k].
  auto medians = [&](std::size_t k) {
    std::vector<double> tick, queue;
    for (const StoreRun& r : runs) {
      tick.push_back(r.ticks[k].tick_secs);
      queue.push_back(r.ticks[k].queue_secs);
    }
    return std::pair{median(tick), median(queue)};
  };
  // The first dirty count is the baseline of the tick x column: at 1,000 and 4,000 dirty datasets,
  // ticks of 10 ms and 40 ms give 1.00 and 4.00, and the same 10 us/dataset.
  const double tick0 = medians(0).first;
  for (std::size_t k = 0; k < dirty_counts.size(); ++k) {
    const auto [tick, queue] = medians(k);
    const auto n = static_cast<double>(dirty_counts[k]);
    std::printf("%10s %12.2f %14.2f %10.2f %15.3f %16.3f\n", grouped(n).c_str(), tick * 1e3, tick / n * 1e6,
                tick / tick0, queue * 1e3, queue / n * 1e6);
  }
  std::printf("(tick: the whole flush task, the syncs of every dirty segment and the journal included; queue part: "
              "the dirty-target queue's share of it (its keys, then each key's targets taken) over the same items "
              "on a bare queue; tick x: against the first row, %s dirty datasets; linear growth keeps us/dataset level)\n",
              grouped(static_cast<double>(dirty_counts.front())).c_str());

  // Counts for the heading come from the first run only; every run receives the same sizes, so the
  // later runs' counts are not printed.
  const CloseRun& c0 = runs.front().closes;
  std::printf("\n== store: closing %s datasets, each opened just before, beside an empty block cache and beside one "
              "filled to its default budget (%s blocks of another open dataset), then closing that dataset; "
              "median of %d runs\n",
              grouped(static_cast<double>(c0.closes)).c_str(), grouped(static_cast<double>(c0.cached_blocks)).c_str(),
              opt.repeat);
  std::printf("%16s %16s %16s %16s %8s %18s\n", "empty cache ms", "us/close", "full cache ms", "us/close", "ratio",
              "filler close ms");
  std::vector<double> empty_close, full_close, own_close;
  for (const StoreRun& r : runs) {
    empty_close.push_back(r.closes.empty_cache_secs);
    full_close.push_back(r.closes.full_cache_secs);
    own_close.push_back(r.closes.own_close_secs);
  }
  // Per-close microseconds divide the median total by the close count: 4,000 closes in a median of
  // 20 ms is 5 us each.
  const auto closes = static_cast<double>(c0.closes);
  std::printf("%16.2f %16.2f %16.2f %16.2f %8.2f %18.2f\n", median(empty_close) * 1e3,
              median(empty_close) / closes * 1e6, median(full_close) * 1e3, median(full_close) / closes * 1e6,
              median(full_close) / median(empty_close), median(own_close) * 1e3);
  std::printf("(ratio: full / empty; a close removes its own blocks from the cache, so the other dataset's blocks "
              "should cost the closes nothing; filler close: the close that removes every cached block)\n");

  std::printf("\n== store: get_dataset_types of one name (100 types) in a data directory of N datasets laid out with "
              "plain calls (median call over up to 32 names, median of %d runs)\n",
              opt.repeat);
  std::printf("%10s %12s %10s\n", "datasets", "call us", "call x");
  // Set from the first row, which is printed first, so every later row is divided by a value
  // already filled in.
  double types0 = 0;
  for (std::size_t k = 0; k < sizes.type_list_datasets.size(); ++k) {
    std::vector<double> calls;
    for (const StoreRun& r : runs) calls.push_back(r.types[k].call_us);
    const double us = median(calls);
    if (k == 0) types0 = us;
    std::printf("%10s %12.1f %10.2f\n", grouped(static_cast<double>(sizes.type_list_datasets[k])).c_str(), us,
                us / types0);
  }
  std::printf("(call x: against the first row; a call lists its own name's directory, so it should not grow with "
              "the store)\n");
}
#endif

#ifdef QV_BENCH_JOURNAL
// Writes the stream to a dataset without and with the journal and measures reads, a full query and
// a journal-queue drain, once per repetition, then prints one row per run and, with more than one
// run, their medians.
void run_journal_workload(std::size_t records, std::size_t payload, std::size_t reads, const Options& opt) {
  std::fprintf(stderr, "generating %zu records of %zu bytes\n", records, payload);
  RecordStream stream(records, payload);
  std::vector<JournalRun> runs;
  for (int rep = 0; rep < opt.repeat; ++rep) {
    std::fprintf(stderr, "run %d: journal, %zu bytes\n", rep + 1, payload);
    stdfs::path dir = fresh_dir("journal-" + std::to_string(payload));
    runs.push_back(run_journal(stream, reads, dir));
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  std::printf("\n== journal: %s records of %zu bytes written to one dataset without and with the journal; %s reads "
              "of random sequences; one query of all; one journal-queue group; default options\n",
              grouped(static_cast<double>(records)).c_str(), payload, grouped(static_cast<double>(reads)).c_str());
  std::printf("%-8s %13s %13s %7s %11s %12s %12s %12s %14s\n", "run", "plain rec/s", "journal rec/s", "ratio",
              "extra us", "compress us", "read rec/s", "query rec/s", "poll+ack rec/s");
  const auto n = static_cast<double>(records);
  std::vector<double> plain, journalled, extra, compress, read, query, drain;
  auto row = [](const std::string& name, double p, double j, double e, double c, double r, double q, double d) {
    std::printf("%-8s %13s %13s %7.2f %11.3f %12.3f %12s %12s %14s\n", name.c_str(), grouped(p).c_str(),
                grouped(j).c_str(), j / p, e, c, grouped(r).c_str(), grouped(q).c_str(), grouped(d).c_str());
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const JournalRun& r = runs[i];
    plain.push_back(n / r.plain_write_secs);
    journalled.push_back(n / r.journal_write_secs);
    // Extra cost per write in microseconds: 500,000 records written in 1.0 s plain and 1.5 s
    // journalled add (1.5 − 1.0) / 500,000 × 1e6 = 1 us each.
    extra.push_back((r.journal_write_secs - r.plain_write_secs) / n * 1e6);
    compress.push_back(r.record_compress_secs / n * 1e6);
    // The read rate divides by the number of reads, not records, since the two counts differ.
    read.push_back(static_cast<double>(reads) / r.read_secs);
    query.push_back(n / r.query_secs);
    drain.push_back(n / r.drain_secs);
    row(std::to_string(i + 1), plain.back(), journalled.back(), extra.back(), compress.back(), read.back(),
        query.back(), drain.back());
  }
  if (runs.size() > 1)
    row("median", median(plain), median(journalled), median(extra), median(compress), median(read), median(query),
        median(drain));
  std::printf("(extra us: what the journal adds to one write; compress us: the compression of the journal's records "
              "per write, in 64 KiB blocks, the floor of that cost)\n");
}
#endif

#ifdef QV_BENCH_STORE
// Compares durable commits of the store with and without the journal against SQLite, at one record
// and at a batch per commit, then times journalled flushes of a single dirty block; the SQLite
// columns become dashes when no run has SQLite figures.
void run_durable_workload(const DurableSizes& sizes, const Options& opt) {
  constexpr std::size_t kPayload = 100;
  std::fprintf(stderr, "generating %zu records of %zu bytes\n", durable_records(sizes), kPayload);
  // durable_records decides how many records the stream needs for every commit the sizes ask for;
  // the stream is built once and shared by all repetitions.
  RecordStream stream(durable_records(sizes), kPayload);
  std::vector<DurableRun> runs;
  for (int rep = 0; rep < opt.repeat; ++rep) {
    std::fprintf(stderr, "run %d: durable writes\n", rep + 1);
    stdfs::path dir = fresh_dir("durable");
    runs.push_back(run_durable(sizes, stream, dir));
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  // Decided from the first run alone; every run of the same build is taken to carry SQLite figures
  // or none.
  const bool sqlite = runs.front().sqlite.has_value();
  std::printf("\n== durable writes: records of %zu bytes, each commit durable before the next write: %s commits of "
              "one record and %s of %zu; quelvane: write, then Dataset::flush() (a store with the journal on, no "
              "background thread; plain: a dataset without the journal, journalled: with it); sqlite FULL: WAL, "
              "synchronous=FULL, one transaction per commit; the engines take turns of 5 commits, each timed "
              "over its own turns\n",
              kPayload, grouped(static_cast<double>(sizes.single_commits)).c_str(),
              grouped(static_cast<double>(sizes.batch_commits)).c_str(), sizes.batch);
  std::printf("%-8s %8s %13s %17s %17s %13s %18s\n", "run", "records", "plain rec/s", "journalled rec/s",
              "sqlite FULL rec/s", "plain/sqlite", "journalled/sqlite");
  auto row = [&](const std::string& name, std::size_t per_commit, double p, double j, double q, double pq, double jq) {
    if (sqlite)
      std::printf("%-8s %8zu %13s %17s %17s %13.2f %18.2f\n", name.c_str(), per_commit, grouped(p).c_str(),
                  grouped(j).c_str(), grouped(q).c_str(), pq, jq);
    else
      std::printf("%-8s %8zu %13s %17s %17s %13s %18s\n", name.c_str(), per_commit, grouped(p).c_str(),
                  grouped(j).c_str(), "-", "-", "-");
  };
  // Pointers to members walk the single and batched rates with one loop; per_commit is found by
  // comparing the pointer, 1 for single and sizes.batch for batched.
  for (double DurableRates::*rate : {&DurableRates::single, &DurableRates::batched}) {
    const std::size_t per_commit = rate == &DurableRates::single ? 1 : sizes.batch;
    std::vector<double> plain, journalled, q, pq, jq;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const DurableRun& r = runs[i];
      plain.push_back(r.plain.*rate);
      journalled.push_back(r.journalled.*rate);
      // Each run's own ratio: both sides measured within seconds of each other, under the same load.
      q.push_back(sqlite ? (*r.sqlite).*rate : 0);
      pq.push_back(sqlite ? plain.back() / q.back() : 0);
      jq.push_back(sqlite ? journalled.back() / q.back() : 0);
      row(std::to_string(i + 1), per_commit, plain.back(), journalled.back(), q.back(), pq.back(), jq.back());
    }
    if (runs.size() > 1)
      row("median", per_commit, median(plain), median(journalled), median(q), median(pq), median(jq));
  }
  std::printf("(records: per commit; the ratios are each run's own, their median the median of the runs' ratios)\n");

  std::printf("\n== journalled Dataset::flush() of one dirty block: %zu records of %zu bytes written since the last "
              "flush, %s flushes a run, each followed by a commit of the same records to sqlite FULL (the device's "
              "cost of one synced commit at that moment)\n",
              sizes.records_per_flush, kPayload, grouped(static_cast<double>(sizes.flush_rounds)).c_str());
  std::printf("%-8s %12s %12s %12s %18s %16s\n", "run", "median us", "p10 us", "p90 us", "sqlite median us",
              "flush/sqlite");
  auto flush_row = [&](const std::string& name, double m, double lo, double hi, double q, double ratio) {
    if (sqlite)
      std::printf("%-8s %12.0f %12.0f %12.0f %18.0f %16.2f\n", name.c_str(), m, lo, hi, q, ratio);
    else
      std::printf("%-8s %12.0f %12.0f %12.0f %18s %16s\n", name.c_str(), m, lo, hi, "-", "-");
  };
  std::vector<double> med, p10, p90, q, fq;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Each run's flush samples reduce to a median, p10 and p90 of their own; the flush/sqlite
    // ratio divides the medians of the same run.
    med.push_back(median(runs[i].flush_us));
    p10.push_back(percentile(runs[i].flush_us, 0.10));
    p90.push_back(percentile(runs[i].flush_us, 0.90));
    q.push_back(sqlite ? median(runs[i].sqlite_commit_us) : 0);
    fq.push_back(sqlite ? med.back() / q.back() : 0);
    flush_row(std::to_string(i + 1), med.back(), p10.back(), p90.back(), q.back(), fq.back());
  }
  if (runs.size() > 1) flush_row("median", median(med), median(p10), median(p90), median(q), median(fq));
}
#endif

#ifdef QV_BENCH_REOPEN
// Runs run_reopen once with all its rounds inside it, then prints medians for the two ways the
// files were left and every round's raw times below them.
void run_reopen_workload(const Options& opt) {
  constexpr std::size_t kPayload = 100;
  // Unlike the other modes, which default to one repetition, reopen rounds default to 3 when
  // --repeat is not given.
  const int rounds = opt.repeat_given ? opt.repeat : 3;
  std::fprintf(stderr, "reopen: writing two datasets of %zu records\n", opt.records);
  stdfs::path dir = fresh_dir("reopen");
  const ReopenRun run = run_reopen(opt.records, kPayload, rounds, dir);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  std::printf("\n== first writable open (Dataset::open) of a dataset of %s records of %zu bytes (default options, "
              "%s MiB of files), a fresh copy each round pushed out of the page cache (at most %s MiB of it left "
              "resident); another boot: the boot identifier changed before the open, a new one each round; "
              "median of %d rounds (writing both datasets took %.1f s)\n",
              grouped(static_cast<double>(opt.records)).c_str(), kPayload, mib(run.dataset_bytes).c_str(),
              mib(run.resident_bytes).c_str(), rounds, run.write_secs);
  std::printf("%-22s %16s %16s %10s %18s %18s\n", "files as left by", "another boot ms", "same boot ms", "ratio",
              "another boot MiB", "same boot MiB");
  // The ratio is the median open after another boot over the median open in the same boot: 120 ms
  // against 40 ms prints 3.0.
  auto row = [](const char* what, const OpenTimes& t) {
    std::printf("%-22s %16.3f %16.3f %10.1f %18.1f %18.1f\n", what, median(t.other_boot_ms), median(t.same_boot_ms),
                median(t.other_boot_ms) / median(t.same_boot_ms), median(t.other_boot_read_mib),
                median(t.same_boot_read_mib));
  };
  row("a clean close", run.closed);
  row("a flush, no close", run.flushed);
  std::printf("(MiB: read from the disk during the open, page faults on its mappings included)\n");
  auto rounds_of = [](const char* what, const std::vector<double>& ms) {
    std::printf("  %-34s", what);
    for (double m : ms) std::printf(" %10.3f", m);
    std::printf("\n");
  };
  std::printf("(each round, ms)\n");
  rounds_of("clean close, another boot", run.closed.other_boot_ms);
  rounds_of("clean close, same boot", run.closed.same_boot_ms);
  rounds_of("flush without close, another boot", run.flushed.other_boot_ms);
  rounds_of("flush without close, same boot", run.flushed.same_boot_ms);
}
#endif

// Splits on commas and drops empty pieces, so "a,,b" and ",a," both give their names alone and an
// empty argument gives an empty list.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    std::size_t c = s.find(',');
    // When the comma is the first character the piece before it is empty and is skipped; npos as a
    // count takes the rest of the string.
    if (c != 0) out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// Prints the reason and the usage text to stderr and exits with status 2, distinct from die's 1;
// since exit runs the atexit handlers, a root made earlier is removed as well.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: core_bench [--records-scale F] [--repeat N] [--engines quelvane,lmdb,rocksdb,sqlite] "
               "[--sizes 100,1000] [--dir PARENT]\n"
               "       core_bench --queue [--records-scale F] [--repeat N] [--dir PARENT]\n"
               "       core_bench --store [--records-scale F] [--repeat N] [--dir PARENT]\n"
               "       core_bench --journal [--records-scale F] [--repeat N] [--sizes 100,1000] [--dir PARENT]\n"
               "       core_bench --durable [--records-scale F] [--repeat N] [--dir PARENT]\n"
               "       core_bench --reopen [--records N] [--repeat ROUNDS] [--dir PARENT]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  // An empty TMPDIR is treated like an unset one, so the root never lands in the current directory
  // by accident.
  const char* tmp = std::getenv("TMPDIR");
  o.parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Consumes the next argument as this option's value, advancing i so the main loop does not
    // read it again as an option; a flag at the very end is reported as missing its value.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (a == "--records-scale") {
      char* end = nullptr;
      std::string v(value());
      o.scale = std::strtod(v.c_str(), &end);
      // The whole text must parse; !(scale > 0) also rejects a NaN, which every comparison fails,
      // and the upper bound caps scale at 100.
      if (end == v.c_str() || *end != '\0' || !(o.scale > 0) || o.scale > 100) usage("bad --records-scale");
    } else if (a == "--repeat") {
      // atoi yields 0 for text that is not a number, which the range check then rejects along with
      // anything above 99.
      o.repeat = std::atoi(std::string(value()).c_str());
      if (o.repeat < 1 || o.repeat > 99) usage("bad --repeat");
      o.repeat_given = true;
    } else if (a == "--engines") {
      o.engines = split(value());
    } else if (a == "--sizes") {
      o.sizes.clear();
      for (const std::string& s : split(value())) {
        if (s != "100" && s != "1000") usage("--sizes takes 100 and/or 1000");
        // Only "100" and "1000" reach stoul, so the conversion cannot throw here; giving a size
        // twice runs it twice.
        o.sizes.push_back(std::stoul(s));
      }
    } else if (a == "--dir") {
      o.parent = std::string(value());
    } else if (a == "--queue") {
      o.queue = true;
    } else if (a == "--store") {
      o.store = true;
    } else if (a == "--journal") {
      o.journal = true;
    } else if (a == "--durable") {
      o.durable = true;
    } else if (a == "--reopen") {
      o.reopen = true;
    } else if (a == "--records") {
      char* end = nullptr;
      std::string v(value());
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // A negative value such as "-5" is converted by strtoull to a huge unsigned number, so the
      // upper bound rejects it too.
      if (end == v.c_str() || *end != '\0' || n < 1 || n > 1'000'000'000) usage("bad --records");
      o.records = static_cast<std::size_t>(n);
    } else if (a == "--help" || a == "-h") {
      usage("single-threaded benchmark of the store against its peers and the zstd floor");
    } else {
      usage("unknown argument");
    }
  }
  return o;
}

}  // namespace

// Shared by every part of the benchmark for fatal failures: the message names the engine or area,
// the exit status is 1, and the atexit handler still removes the temporary root.
[[noreturn]] void die(std::string_view engine, std::string_view what) {
  std::fprintf(stderr, "core_bench: %.*s: %.*s\n", static_cast<int>(engine.size()), engine.data(),
               static_cast<int>(what.size()), what.data());
  std::exit(1);
}

int run(int argc, char** argv) {
  Options opt = parse(argc, argv);
  // A count of the full run, scaled, never below one.
  const auto scaled = [&](double n) { return std::max<std::size_t>(1, static_cast<std::size_t>(n * opt.scale)); };
  if (opt.queue) {
#ifdef QV_BENCH_QUEUE
    std::printf("core_bench: dataset queue, records-scale %g\n", opt.scale);
    // The root is made only once a mode is chosen and its figures are known to be built, so an
    // unbuilt mode exits through usage without touching the disk.
    make_root(opt.parent);
    // In order: records pushed and polled, wake-ups timed, empty slots of the continuous gap and
    // deleted records of the sparse tail.
    run_queue_workload(scaled(100'000), scaled(10'000), scaled(1'000'000), scaled(200'000), opt);
    std::fflush(stdout);
    return 0;
#else
    usage("the queue figures are not built");
#endif
  }
  if (opt.store) {
#ifdef QV_BENCH_STORE
    std::printf("core_bench: store, records-scale %g\n", opt.scale);
    make_root(opt.parent);
    StoreSizes sizes;
    sizes.creates = scaled(10'000);
    sizes.datasets = scaled(1'000);
    sizes.journal_records = scaled(1'000'000);
    // Fixed rather than scaled, so a small --records-scale still takes the fastest of 9 rounds.
    sizes.open_rounds = 9;
    sizes.dirty_counts = {scaled(1'000), scaled(4'000), scaled(16'000)};
    sizes.closes = scaled(4'000);
    sizes.type_list_datasets = {scaled(1'000), scaled(20'000)};
    run_store_workload(sizes, opt);
    std::fflush(stdout);
    return 0;
#else
    usage("the store figures are not built");
#endif
  }
  if (opt.journal) {
#ifdef QV_BENCH_JOURNAL
    std::printf("core_bench: journal, records-scale %g\n", opt.scale);
    make_root(opt.parent);
    for (std::size_t size : opt.sizes) {
      // The 1,000-byte records get fewer records than the 100-byte ones; the random reads are
      // 100,000 for both, scaled.
      const double base = size == 100 ? 500'000 : 200'000;
      run_journal_workload(scaled(base), size, scaled(100'000), opt);
    }
    std::fflush(stdout);
    return 0;
#else
    usage("the journal figures are not built");
#endif
  }
  if (opt.durable) {
#ifdef QV_BENCH_STORE
    std::printf("core_bench: durable writes, records-scale %g\n", opt.scale);
    make_root(opt.parent);
    DurableSizes sizes;
    sizes.single_commits = scaled(2'000);
    sizes.batch_commits = scaled(400);
    // The batch size and the records per flushed block are fixed; only the counts of commits and
    // flushes follow --records-scale.
    sizes.batch = 100;
    sizes.flush_rounds = scaled(300);
    sizes.records_per_flush = 4;
    run_durable_workload(sizes, opt);
    std::fflush(stdout);
    return 0;
#else
    usage("the durable-write figures are not built");
#endif
  }
  if (opt.reopen) {
#ifdef QV_BENCH_REOPEN
    std::printf("core_bench: reopen after a reboot, %s records\n", grouped(static_cast<double>(opt.records)).c_str());
    make_root(opt.parent);
    run_reopen_workload(opt);
    std::fflush(stdout);
    return 0;
#else
    usage("the reopen figures are not built");
#endif
  }
  std::vector<Engine> engines;
  // Filtering walks the built list, so the table keeps the built order whatever order --engines
  // gave.
  for (const Engine& e : built_engines())
    if (opt.engines.empty() || std::find(opt.engines.begin(), opt.engines.end(), e.name) != opt.engines.end())
      engines.push_back(e);
  // Every requested name must match a built engine, or the run stops before any work is done; a
  // repeated name is kept only once since filtering walks the built list.
  for (const std::string& want : opt.engines)
    if (std::none_of(engines.begin(), engines.end(), [&](const Engine& e) { return e.name == want; }))
      usage(("engine not built: " + want).c_str());

  std::printf("core_bench: single thread, records-scale %g, engines:", opt.scale);
  for (const Engine& e : engines) std::printf(" %.*s", static_cast<int>(e.name.size()), e.name.data());
  std::printf("\n");
  make_root(opt.parent);

  for (std::size_t size : opt.sizes) {
    // Same sizes as the journal mode's 1,000-byte case but more 100-byte records: 1,000,000 and
    // 200,000 before scaling, each with 100,000 scaled point reads.
    std::size_t base = size == 100 ? 1'000'000 : 200'000;
    run_workload({scaled(static_cast<double>(base)), size, scaled(100'000)}, opt, engines);
  }
  // Flushed explicitly before returning so the tables are written in full even when stdout is a
  // pipe or a file.
  std::fflush(stdout);
  return 0;
}

}  // namespace bench

// The exit status is run's: 0 after a completed mode, while failures leave earlier through die (1)
// or usage (2).
int main(int argc, char** argv) { return bench::run(argc, argv); }
