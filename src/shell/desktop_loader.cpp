// Loads the desktop modules that the program carries in itself (the bytes of
// libruk_desktop.so and libruk_desktop_page.so, placed in the program at
// build time), from memory: one file on disk stays the whole program, which
// the self-update replaces as a unit, and no stale module can sit beside a
// newer program.

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/fs.hpp"
#include "core/owned_fd.hpp"
#include "shell/shell_app.hpp"

// The modules' bytes; the build names the files (RUK_DESKTOP_MODULE,
// RUK_DESKTOP_PAGE_MODULE).
#define RUK_EMBED_MODULE(name, file)           \
  __asm__(".section .rodata." #name ",\"a\",@progbits\n" \
          ".balign 64\n"                        \
          ".globl " #name "_begin\n"            \
          ".hidden " #name "_begin\n"           \
          #name "_begin:\n"                     \
          ".incbin \"" file "\"\n"            \
          ".globl " #name "_end\n"              \
          ".hidden " #name "_end\n"             \
          #name "_end:\n"                       \
          ".previous\n");                       \
  extern "C" const unsigned char name##_begin[]; \
  extern "C" const unsigned char name##_end[];

RUK_EMBED_MODULE(ruk_desktop_module, RUK_DESKTOP_MODULE)
RUK_EMBED_MODULE(ruk_desktop_page_module, RUK_DESKTOP_PAGE_MODULE)

namespace ruk::shell {

namespace {

// Loaded once and never unloaded: the toolkit cannot be taken out of a
// running process. The address of the module's symbol `entry`.
Result<void*> load_module(const char* name, const unsigned char* begin, const unsigned char* end,
                          const char* entry) {
  OwnedFd memory(::memfd_create(name, MFD_CLOEXEC));
  if (memory.get() < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  const unsigned char* at = begin;
  while (at < end) {
    ssize_t n = ::write(memory.get(), at, static_cast<std::size_t>(end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("writing the module ") + name + ": " + std::strerror(errno));
    at += n;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(memory.get());
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(std::string("loading the module ") + name + ": " + ::dlerror());
  void* symbol = ::dlsym(module, entry);
  if (symbol == nullptr) return fail(std::string("the module ") + name + " has no " + entry);
  return symbol;
}

Result<DesktopAppFactory> load_factory() {
  auto entry = load_module("ruk-desktop", ruk_desktop_module_begin, ruk_desktop_module_end,
                           kDesktopFactoryName);
  if (!entry) return fail(entry.error());
  return reinterpret_cast<DesktopAppFactory (*)()>(*entry)();
}

Result<void*> load_page_module() {
  static std::once_flag once;
  static Result<void*> entry = fail("not loaded");
  std::call_once(once, [] {
    entry = load_module("ruk-desktop-page", ruk_desktop_page_module_begin,
                        ruk_desktop_page_module_end, kDesktopPageEntryName);
  });
  return entry;
}

}  // namespace

Result<std::shared_ptr<ShellApp>> load_desktop_app(ShellOptions& options, const AppContext& context,
                                                   const std::vector<std::string>& args) {
  static const Result<DesktopAppFactory> factory = load_factory();
  if (!factory) return fail(factory.error());
  // The module's files live outside the data directory (the tray icon in the
  // user's cache): the folders made for them are the user's alone, and no
  // one else may change what the desktop shows for the program, whatever
  // the umask.
  auto replace_file = [](const std::filesystem::path& target, std::string_view bytes) {
    return fs::create_private_directories(target.parent_path()).has_value() &&
           fs::replace_file(target, bytes, {.mode = 0644, .sync = false}).has_value();
  };
  return (*factory)(options, context, args,
                    DesktopHost{.stop_fd = stop_signal_fd(),
                                .replace_file = replace_file,
                                .load_page_module = load_page_module});
}

}  // namespace ruk::shell
