#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace ruk::fs {

using Path = std::filesystem::path;

class Folder;  // core/folder.hpp

// The system's text of an error number, as messages quote it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// The whole file; the error is the system's text.
Result<std::string> read_file(const Path& path);

// Creates the folder and its missing parents (0777 less the umask).
VoidResult create_directories(const Path& path);

// As create_directories, for the program's own data: every folder it makes
// is its user's alone (0700), whatever the umask leaves to others. Folders
// that are there already keep their modes.
VoidResult create_private_directories(const Path& path);

// Permission bits of the files the program writes into its data directory:
// they hold the names, addresses and orders of the studio's clients.
inline constexpr mode_t kPrivateFileMode = 0600;

struct ReplaceOptions {
  // Name of the temporary file beside the target; empty picks a unique one.
  std::string temp_name;
  // Permission bits of the new file, less the umask.
  mode_t mode = 0666;
  // Sync the file before the rename and the folder after it.
  bool sync = true;
};

// Replaces `target` with `content` through an AtomicFile (atomic_file.hpp),
// so the target always holds either its former or its new complete text. The
// error is the system's text.
VoidResult replace_file(const Path& target, std::string_view content,
                        const ReplaceOptions& options = {});

// Copies a whole file over `to` through an AtomicFile, unsynced, so `to`
// holds either its former content or the complete copy. The error is the
// system's text.
VoidResult copy_file_replacing(const Path& from, const Path& to);

// The same two beside a file `name` in an opened folder (core/folder.hpp):
// named there, so no link can send the new file elsewhere. The copy reads the
// open regular file `from` from where it stands.
VoidResult replace_file_in(const Folder& folder, const std::string& name, std::string_view content,
                           const ReplaceOptions& options = {});
VoidResult copy_file_into(int from, const Folder& folder, const std::string& name);

// What a rename-replacing writer or an edit in place changes about a file:
// every rename makes a new inode, a write the size or the modification time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);

// Whether two paths name the same existing file (device and inode).
bool same_file(const Path& a, const Path& b);

// Syncs a folder so that a rename inside it is durable.
void sync_directory(const Path& dir);

// Test seam: a hook consulted before the file operations of this module and
// of AtomicFile ("open", "write", "sync" with the path they work on, "rename"
// with its target); a non-zero result is the error number that the operation
// then fails with.
namespace testing {
using FaultHook = std::function<int(std::string_view operation, const Path& path)>;
void set_fault_hook(FaultHook hook);
int injected_fault(std::string_view operation, const Path& path);
}  // namespace testing

}  // namespace ruk::fs
