#include "core/receive_batch.hpp"

namespace ruk {

namespace {

thread_local std::uint64_t last_batch = 0;
thread_local std::uint64_t running_batch = 0;
thread_local unsigned depth = 0;

}  // namespace

// A batch opened inside another (a connection handed from one protocol to
// the other within one read) is part of it.
ReceiveBatch::ReceiveBatch() {
  if (depth++ == 0) running_batch = ++last_batch;
}

ReceiveBatch::~ReceiveBatch() {
  if (--depth == 0) running_batch = 0;
}

std::uint64_t ReceiveBatch::current() { return running_batch; }

}  // namespace ruk
