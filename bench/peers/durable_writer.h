// The face an engine shows the durable-write benchmark: records go in, and a commit returns
// only once everything put before it would survive a power loss. Unlike a Peer's load, where
// waiting for the device is left out, here that wait is the thing measured.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "peer.h"

namespace bench {

class DurableWriter {
 public:
  virtual ~DurableWriter() = default;

  virtual std::string_view name() const = 0;
  // Timestamps arrive strictly increasing; nothing need be durable before the next commit().
  virtual void put(std::int64_t ts, std::span<const std::uint8_t> data) = 0;
  // Returns once every record put so far is on the device.
  virtual void commit() = 0;
  // The record at ts handed to sink; false when there is none.
  virtual bool get(std::int64_t ts, RecordSink& sink) = 0;
  // Releases everything; the files stay.
  virtual void close() = 0;
};

}  // namespace bench
