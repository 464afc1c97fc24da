#pragma once
// A reply body too large to hold in memory: the server pulls it piece by piece as the client takes it.
#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/runtime.hpp"

namespace panel_server::http {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece; empty once the body ended whole; an error text when it broke off. Awaited on the
  // connection's worker thread.
  virtual common::Task<common::TextResult<std::string>> next() = 0;
  // The pieces already at hand (at least one) in order, written together; none once the body ended
  // whole. By default the one piece next() gives.
  virtual common::Task<common::TextResult<std::vector<std::string>>> next_pieces() {
    auto step = next();
    auto piece = co_await std::move(step);
    if (!piece) co_return common::err(std::move(piece).error());
    std::vector<std::string> out;
    if (!piece->empty()) out.push_back(std::move(*piece));
    co_return out;
  }
  // An open regular file whose bytes from file_offset() are the body, sent without copying; -1 when none.
  virtual int file_descriptor() const { return -1; }
  virtual std::uint64_t file_offset() const { return 0; }
  // Asked once the last bytes are at hand and before they are sent: a failure (the source changed while
  // it was sent) keeps them back, so the client sees a cut body, never a whole one of mixed bytes.
  virtual common::Task<common::TextResult<void>> finish() { co_return common::TextResult<void>{}; }
};

}  // namespace panel_server::http
