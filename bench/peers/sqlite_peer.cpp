/*
 * Wraps SQLite for two benchmarks. Connection owns one database handle and the statements prepared
 * on it; it finalizes them before closing the handle and turns every failed call into the end of
 * the run. SqlitePeer runs its whole load with synchronous off, inside one transaction opened at
 * open() and committed by finish_load(). SqliteDurableWriter runs at synchronous=FULL, opening a
 * transaction at the first put after each commit and committing it in commit().
 */
#include "sqlite_peer.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace bench {

namespace {

// One database connection and its prepared statements; a failed call ends the run under the
// engine's name.
class Connection {
 public:
  explicit Connection(std::string_view engine) : engine_(engine) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // bench.db in dir, in WAL mode at the given synchronous level, with the records table.
  void open(const std::filesystem::path& dir, const char* synchronous) {
    std::string path = (dir / "bench.db").string();
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
    exec("PRAGMA journal_mode=WAL");
    exec((std::string("PRAGMA synchronous=") + synchronous).c_str());
    // A page cache as large as the store's block cache (negative: KiB).
    exec("PRAGMA cache_size=-262144");
    // There is no IF NOT EXISTS, so a dir that already holds the table makes this fail and ends
    // the run.
    exec("CREATE TABLE records(ts INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  }

  // The SQL text doubles as the label of its error.
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

  // Finalized by close().
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), sql);
    statements_.push_back(s);
    return s;
  }

  void insert(sqlite3_stmt* s, std::int64_t ts, std::span<const std::uint8_t> data) {
    check(sqlite3_bind_int64(s, 1, ts), "bind");
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them. The step that reads
    // them runs before this call returns.
    check(sqlite3_bind_blob(s, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC), "bind");
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    // A finished step returns SQLITE_DONE, not SQLITE_OK, so only other codes go to check, which
    // then always ends the run.
    if (rc != SQLITE_DONE) check(rc, "insert");
  }

  void scan(sqlite3_stmt* s, RecordSink& sink) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) sink.take(sqlite3_column_int64(s, 0), blob(s, 1));
    if (rc != SQLITE_DONE) check(rc, "scan");
    sqlite3_reset(s);
  }

  bool get(sqlite3_stmt* s, std::int64_t ts, RecordSink& sink) {
    check(sqlite3_bind_int64(s, 1, ts), "bind");
    int rc = sqlite3_step(s);
    bool found = rc == SQLITE_ROW;
    // The query selects only data, so the sink is given the timestamp that was asked for.
    if (found) sink.take(ts, blob(s, 0));
    else if (rc != SQLITE_DONE) check(rc, "get");
    sqlite3_reset(s);
    return found;
  }

  void close() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    statements_.clear();
    // Finalizing every statement first keeps sqlite3_close from refusing with SQLITE_BUSY.
    if (db_ != nullptr) check(sqlite3_close(db_), "close");
    db_ = nullptr;
  }

 private:
  void check(int rc, const char* what) {
    if (rc != SQLITE_OK) {
      std::string msg = std::string(what) + ": " + sqlite3_errstr(rc);
      if (db_ != nullptr) msg += std::string(" (") + sqlite3_errmsg(db_) + ")";
      die(engine_, msg);
    }
  }
  static std::span<const std::uint8_t> blob(sqlite3_stmt* s, int col) {
    const void* p = sqlite3_column_blob(s, col);
    int n = sqlite3_column_bytes(s, col);
    // A zero-length blob comes back as a null pointer with n 0, which still makes an empty span.
    return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
  }

  std::string_view engine_;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

class SqlitePeer final : public Peer {
 public:
  std::string_view name() const override { return "sqlite"; }

  void open(const std::filesystem::path& dir) override {
    db_.open(dir, "OFF");
    insert_ = db_.prepare("INSERT INTO records(ts, data) VALUES(?1, ?2)");
    scan_ = db_.prepare("SELECT ts, data FROM records ORDER BY ts");
    get_ = db_.prepare("SELECT data FROM records WHERE ts = ?1");
    db_.exec("BEGIN");
  }

  void put(std::int64_t ts, std::span<const std::uint8_t> data) override { db_.insert(insert_, ts, data); }

  void finish_load() override { db_.exec("COMMIT"); }

  void scan(RecordSink& sink) override { db_.scan(scan_, sink); }

  bool get(std::int64_t ts, RecordSink& sink) override { return db_.get(get_, ts, sink); }

  void close() override { db_.close(); }

 private:
  Connection db_{"sqlite"};
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

class SqliteDurableWriter final : public DurableWriter {
 public:
  explicit SqliteDurableWriter(const std::filesystem::path& dir) {
    db_.open(dir, "FULL");
    insert_ = db_.prepare("INSERT INTO records(ts, data) VALUES(?1, ?2)");
    get_ = db_.prepare("SELECT data FROM records WHERE ts = ?1");
  }

  std::string_view name() const override { return "sqlite FULL"; }

  void put(std::int64_t ts, std::span<const std::uint8_t> data) override {
    // BEGIN runs only at the first put after a commit, so a commit with nothing put does no work.
    if (!in_transaction_) db_.exec("BEGIN");
    in_transaction_ = true;
    db_.insert(insert_, ts, data);
  }

  void commit() override {
    if (in_transaction_) db_.exec("COMMIT");
    in_transaction_ = false;
  }

  bool get(std::int64_t ts, RecordSink& sink) override { return db_.get(get_, ts, sink); }

  void close() override {
    // Pending records are committed first, because closing the handle with a transaction open
    // would roll them back.
    commit();
    db_.close();
  }

 private:
  Connection db_{"sqlite FULL"};
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  bool in_transaction_ = false;
};

}  // namespace

std::unique_ptr<Peer> make_sqlite_peer() { return std::make_unique<SqlitePeer>(); }

std::unique_ptr<DurableWriter> make_sqlite_durable_writer(const std::filesystem::path& dir) {
  return std::make_unique<SqliteDurableWriter>(dir);
}

}  // namespace bench
