#pragma once

// Starting the threads that nothing joins (runs, checks, worker pools)
// behind one seam, so that a test can make the system refuse a thread and
// see what a caller leaves behind when it does.

#include <functional>

#include "core/result.hpp"

namespace ruk::threads {

// Starts `body` on a thread of its own, detached at once. The error is the
// system's text of why no thread could be had.
VoidResult start_detached(std::function<void()> body);

namespace testing {
// Consulted before every start: a non-zero error number refuses the thread
// as the system would. An empty function removes it.
void set_start_fault(std::function<int()> fault);
}  // namespace testing

}  // namespace ruk::threads
