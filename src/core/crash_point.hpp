#pragma once

// Named steps inside multi-step writes (a copy renamed into place, a source
// removed after its copy was recorded, a data file written but not yet
// renamed), where a test may stop the program to prove that a restart loses
// nothing.
//
// In builds with the tests, the environment variable RUK_CRASH_POINT names one
// point, read once: "<point>", "<point>:<file name>" (only when the step's path
// ends in that file name) and an optional "#<n>" (at the n-th time the point
// is reached, 1 by default). The program kills itself there with SIGKILL, as a
// power cut or a killed process would end it. Other builds never read it.

#include <filesystem>
#include <functional>
#include <string_view>

namespace ruk::crash_point {

// Called at a named step. Gives 0 to go on, or an error number that the step
// then fails with (only ever from a test's hook).
int reached(std::string_view point, const std::filesystem::path& path = {});

namespace testing {
// A hook consulted at every point inside the test process: it may fail the
// step, change files or wait. An empty function removes it.
using Hook = std::function<int(std::string_view point, const std::filesystem::path& path)>;
void set_hook(Hook hook);
}  // namespace testing

}  // namespace ruk::crash_point
