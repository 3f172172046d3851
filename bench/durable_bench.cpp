#include "durable_bench.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "dataset.h"
#include "peers/durable_writer.h"
#include "peers/quelvane_peer.h"
#include "store/store.h"
#include "timing.h"
#ifdef QV_BENCH_SQLITE
#include "peers/sqlite_peer.h"
#endif

namespace bench {

namespace {

namespace stdfs = std::filesystem;
// One dataset of a store whose journal is on, made durable by Dataset::flush(). The background
// worker stays off, so that no flush tick of its own lands inside the timed loop.
class StoreDurableWriter final : public DurableWriter {
 public:
  StoreDurableWriter(const stdfs::path& dir, bool journalled) : journalled_(journalled) {
    quelvane::StoreConfig config;
    config.enable_background_thread = false;
    store_ = value_or_die(quelvane::Store::open(dir, config), "open the store");
    dataset_ = value_or_die(store_->create_dataset("bench", "records", quelvane::DataSetConfigBuilder(journalled)),
                            "create_dataset");
    if (dataset_->enable_journal() != journalled) die(name(), "the dataset's journal is not as asked");
  }
  ~StoreDurableWriter() override { close(); }

  std::string_view name() const override { return journalled_ ? "journalled" : "plain"; }

  void put(std::int64_t ts, std::span<const std::uint8_t> data) override {
    check_ok(dataset_->write(ts, data), "write");
  }

  void commit() override { check_ok(dataset_->flush(), "flush"); }

  bool get(std::int64_t ts, RecordSink& sink) override { return read_into(*dataset_, ts, sink); }

  void close() override {
    if (dataset_) check_ok(dataset_->close(), "close");
    dataset_.reset();
    store_.reset();
  }

 private:
  bool journalled_;
  std::unique_ptr<quelvane::Store> store_;
  std::optional<quelvane::Dataset> dataset_;
};

using MakeWriter = std::function<std::unique_ptr<DurableWriter>(const stdfs::path&)>;

struct Contender {
  std::string name;
  MakeWriter make;
};

std::vector<Contender> contenders() {
  std::vector<Contender> c;
  c.push_back({"plain", [](const stdfs::path& dir) { return std::make_unique<StoreDurableWriter>(dir, false); }});
  c.push_back({"journalled", [](const stdfs::path& dir) { return std::make_unique<StoreDurableWriter>(dir, true); }});
#ifdef QV_BENCH_SQLITE
  c.push_back({"sqlite", make_sqlite_durable_writer});
#endif
  return c;
}

stdfs::path fresh_subdir(const stdfs::path& parent, const std::string& name) {
  const stdfs::path dir = parent / name;
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  if (!stdfs::create_directories(dir, ec) || ec) die("bench", "cannot create " + dir.string());
  return dir;
}

// Commits a turn gives each engine. The device is shared and its sync latency swings by tens of
// times from one second to the next; engines that take turns every few syncs meet the
// same swings, so their ratio holds still where back-to-back loads would each catch other ones.
constexpr std::size_t kTurnCommits = 5;

// The first `count` records of the stream into every contender, a commit after every `batch` of
// them (and after the last), the contenders taking turns (the first of each turn rotating); each
// one's records per second over its own turns. Then every record read back and compared, untimed.
std::vector<double> interleaved_rates(const std::vector<Contender>& contenders, const RecordStream& stream,
                                      std::size_t count, std::size_t batch, const stdfs::path& dir,
                                      const std::string& load) {
  std::vector<std::unique_ptr<DurableWriter>> writers;
  for (const Contender& c : contenders) writers.push_back(c.make(fresh_subdir(dir, c.name + "-" + load)));
  std::vector<double> secs(writers.size());
  const std::size_t turn_records = kTurnCommits * batch;
  for (std::size_t begin = 0, turn = 0; begin < count; begin += turn_records, ++turn) {
    const std::size_t end = std::min(count, begin + turn_records);
    for (std::size_t k = 0; k < writers.size(); ++k) {
      const std::size_t w = (turn + k) % writers.size();
      const auto t0 = Clock::now();
      for (std::size_t i = begin; i < end; ++i) {
        writers[w]->put(stream.ts(i), stream.data(i));
        if ((i + 1) % batch == 0 || i + 1 == count) writers[w]->commit();
      }
      secs[w] += secs_since(t0);
    }
  }
  std::vector<double> rates;
  for (std::size_t w = 0; w < writers.size(); ++w) {
    Verifier verifier(stream);
    for (std::size_t i = 0; i < count; ++i)
      if (!writers[w]->get(stream.ts(i), verifier)) die(writers[w]->name(), "a committed record was not found");
    if (verifier.mismatches() != 0 || verifier.seen() != count)
      die(writers[w]->name(),
          std::to_string(verifier.mismatches()) + " records read back differ from what was written");
    writers[w]->close();
    rates.push_back(static_cast<double>(count) / secs[w]);
  }
  return rates;
}

// The commit of a few records that all land in one open block, timed alone: the journalled
// dataset's flush (the data segment, the index and the journal each have one dirty stretch)
// and, in alternation with it, SQLite's commit of the same records: the device's cost of one
// synced commit at the same moments, against which the flush's time can be read on a shared
// device. One untimed round first makes the segments the timed rounds find.
void time_small_commits(const DurableSizes& sizes, const RecordStream& stream, const stdfs::path& dir,
                        DurableRun& run) {
  std::vector<std::unique_ptr<DurableWriter>> writers;
  for (const Contender& c : contenders())
    if (c.name != "plain") writers.push_back(c.make(fresh_subdir(dir, "small-" + c.name)));
  std::vector<std::vector<double>> us(writers.size());
  for (std::size_t round = 0, begin = 0; round <= sizes.flush_rounds; ++round, begin += sizes.records_per_flush) {
    for (std::size_t w = 0; w < writers.size(); ++w) {
      for (std::size_t i = begin; i < begin + sizes.records_per_flush; ++i) writers[w]->put(stream.ts(i), stream.data(i));
      const auto t0 = Clock::now();
      writers[w]->commit();
      const double secs = secs_since(t0);
      if (round > 0) us[w].push_back(secs * 1e6);
    }
  }
  for (auto& w : writers) w->close();
  run.flush_us = std::move(us[0]);
  if (us.size() > 1) run.sqlite_commit_us = std::move(us[1]);
}

}  // namespace

std::size_t durable_records(const DurableSizes& sizes) {
  return std::max({sizes.single_commits, sizes.batch_commits * sizes.batch,
                   (sizes.flush_rounds + 1) * sizes.records_per_flush});
}

DurableRun run_durable(const DurableSizes& sizes, const RecordStream& stream, const stdfs::path& dir) {
  if (stream.count() < durable_records(sizes)) die("bench", "the record stream is shorter than the run");
  const std::vector<Contender> all = contenders();
  const std::vector<double> single = interleaved_rates(all, stream, sizes.single_commits, 1, dir, "single");
  const std::vector<double> batched =
      interleaved_rates(all, stream, sizes.batch_commits * sizes.batch, sizes.batch, dir, "batched");
  DurableRun run;
  run.plain = {single[0], batched[0]};
  run.journalled = {single[1], batched[1]};
  if (all.size() > 2) run.sqlite = DurableRates{single[2], batched[2]};
  time_small_commits(sizes, stream, dir, run);
  return run;
}

}  // namespace bench
