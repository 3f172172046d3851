/*
 * Times zstd alone over the stream's blocks, as a floor for the store's own block coding. Every
 * block is compressed at the given level into its own preallocated slot, then every block is
 * decompressed, each pass timed with one reused context. An untimed third pass compares each
 * decompressed block with the source bytes. FloorTimes carries the block count, both times and the
 * summed compressed size.
 */
#include "floor.h"

#include <zstd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "timing.h"

namespace bench {

namespace {

// ZSTD_isError recognises the error codes that zstd folds into its size returns, and any of them
// ends the run.
void check_zstd(std::size_t rc, const char* what) {
  if (ZSTD_isError(rc)) die("zstd floor", std::string(what) + ": " + ZSTD_getErrorName(rc));
}

}  // namespace

FloorTimes run_floor(const RecordStream& stream, int level) {
  std::vector<BlockRange> blocks = block_ranges(stream);
  std::span<const std::uint8_t> src = stream.bytes();

  // Every output slot sized by the bound up front, so the timed loop only compresses.
  std::vector<std::uint64_t> slot(blocks.size() + 1, 0);
  // slot is a prefix sum of bounds. With blocks of sizes a and b, slot is {0, bound(a),
  // bound(a)+bound(b)}, and block b is written into [slot[b], slot[b+1]).
  for (std::size_t b = 0; b < blocks.size(); ++b)
    slot[b + 1] = slot[b] + ZSTD_compressBound(blocks[b].end - blocks[b].begin);
  std::vector<std::uint8_t> out(slot.back());
  std::vector<std::uint64_t> packed(blocks.size());

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (cctx == nullptr || dctx == nullptr) die("zstd floor", "cannot create a context");

  FloorTimes t;
  t.blocks = blocks.size();
  auto t0 = Clock::now();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::size_t n = ZSTD_compressCCtx(cctx, out.data() + slot[b], slot[b + 1] - slot[b], src.data() + blocks[b].begin,
                                      blocks[b].end - blocks[b].begin, level);
    check_zstd(n, "compress");
    packed[b] = n;
  }
  t.compress_secs = secs_since(t0);
  for (std::uint64_t n : packed) t.compressed_bytes += n;

  // Blocks are decompressed into this 64 KiB buffer. A block longer than that makes
  // ZSTD_decompressDCtx return an error, which ends the run.
  std::vector<std::uint8_t> raw(64 << 10);
  t0 = Clock::now();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), out.data() + slot[b], packed[b]);
    check_zstd(n, "decompress");
    if (n != blocks[b].end - blocks[b].begin) die("zstd floor", "a block decompressed to the wrong size");
  }
  t.decompress_secs = secs_since(t0);

  // Untimed: the blocks must come back byte for byte, or the floor measured nothing.
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), out.data() + slot[b], packed[b]);
    check_zstd(n, "decompress");
    if (std::memcmp(raw.data(), src.data() + blocks[b].begin, n) != 0) die("zstd floor", "a block came back changed");
  }

  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  return t;
}

}  // namespace bench
