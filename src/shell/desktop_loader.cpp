// Loads the desktop module that the program carries in itself (the bytes of
// libruk_desktop.so, placed in the program at build time), from memory: one
// file on disk stays the whole program, which the self-update replaces as a
// unit, and no stale module can sit beside a newer program.

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/fs.hpp"
#include "core/owned_fd.hpp"
#include "shell/shell_app.hpp"

// The module's bytes; the build names the file (RUK_DESKTOP_MODULE).
__asm__(
    ".section .rodata.ruk_desktop_module,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl ruk_desktop_module_begin\n"
    ".hidden ruk_desktop_module_begin\n"
    "ruk_desktop_module_begin:\n"
    ".incbin \"" RUK_DESKTOP_MODULE
    "\"\n"
    ".globl ruk_desktop_module_end\n"
    ".hidden ruk_desktop_module_end\n"
    "ruk_desktop_module_end:\n"
    ".previous\n");
extern "C" const unsigned char ruk_desktop_module_begin[];
extern "C" const unsigned char ruk_desktop_module_end[];

namespace ruk::shell {

namespace {

// Loaded once and never unloaded: the toolkit cannot be taken out of a
// running process.
Result<DesktopAppFactory> load_factory() {
  OwnedFd memory(::memfd_create("ruk-desktop", MFD_CLOEXEC));
  if (memory.get() < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  const unsigned char* at = ruk_desktop_module_begin;
  while (at < ruk_desktop_module_end) {
    ssize_t n = ::write(memory.get(), at, static_cast<std::size_t>(ruk_desktop_module_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("writing the desktop module: ") + std::strerror(errno));
    at += n;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(memory.get());
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(std::string("loading the desktop module: ") + ::dlerror());
  auto entry = reinterpret_cast<DesktopAppFactory (*)()>(::dlsym(module, kDesktopFactoryName));
  if (entry == nullptr)
    return fail(std::string("the desktop module has no ") + kDesktopFactoryName);
  return entry();
}

}  // namespace

Result<std::shared_ptr<ShellApp>> load_desktop_app(ShellOptions& options, const AppContext& context,
                                                   const std::vector<std::string>& args) {
  static const Result<DesktopAppFactory> factory = load_factory();
  if (!factory) return fail(factory.error());
  auto replace_file = [](const std::filesystem::path& target, std::string_view bytes) {
    return fs::replace_file(target, bytes, {.sync = false}).has_value();
  };
  return (*factory)(options, context, args,
                    DesktopHost{.stop_fd = stop_signal_fd(), .replace_file = replace_file});
}

}  // namespace ruk::shell
