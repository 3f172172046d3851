// SQLite: WAL journal, a rowid table whose integer primary key is the timestamp. As a Peer:
// synchronous off, the whole load in one transaction. As a DurableWriter: synchronous=FULL, one
// transaction per commit, so that each commit syncs the log before it returns.
#pragma once

#include <filesystem>
#include <memory>

#include "durable_writer.h"
#include "peer.h"

namespace bench {

std::unique_ptr<Peer> make_sqlite_peer();

// The database in dir, an empty directory that exists.
std::unique_ptr<DurableWriter> make_sqlite_durable_writer(const std::filesystem::path& dir);

}  // namespace bench
