#pragma once

namespace ruk {

// The whole start-up, once main has blocked the stop signals: the data
// directory, the configuration, the shared state and the shell with its
// handlers and set-up step. Never returns; the shell's exit code ends the
// process.
[[noreturn]] void run(int argc, char** argv);

}  // namespace ruk
