#include "app/run.hpp"
#include "shell/app_shell.hpp"

int main(int argc, char** argv) {
  // Before anything else: a stop signal that arrives while the program starts
  // must wait for the event loop, which ends the program with 0, instead of
  // killing it half-way through writing its files.
  ruk::block_shell_signals();
  ruk::prepare_shell_environment();
  ruk::run(argc, argv);
}
