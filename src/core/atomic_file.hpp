#pragma once

// The one writer of files that must never be seen half-written (the
// configuration, the data files, uploads, variants, export and backup
// copies): the bytes go to a new file beside the target, which is renamed
// over the target once complete, so the target always holds either its former
// or its new content. The temporary file disappears on every way out that did
// not commit it.

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/folder.hpp"
#include "core/fs.hpp"
#include "core/owned_fd.hpp"
#include "core/result.hpp"

namespace ruk::fs {

// Whether a finished file reaches the disk before it takes the target's place.
enum class Sync {
  // The rename alone: after a power cut the target may hold nothing at all.
  kNo,
  // The file is synced before the rename and its folder after it.
  kYes,
};

struct AtomicFileOptions {
  // The temporary file's name in the target's folder, where the system fixes
  // one ("<name>.ruk-backup-tmp"); empty picks ".ruk-tmp-<uuid>", which stays
  // within the length of a file name beside a target of any name.
  std::string temp_name;
  // Permission bits of the new file, less the umask.
  mode_t mode = 0666;
};

class AtomicFile {
 public:
  // Creates the temporary file; it never follows a link and never opens a
  // file that is already there. The error is the system's text.
  static Result<AtomicFile> create(Path target, const AtomicFileOptions& options = {});
  // The same for the file `name` in an opened folder: the temporary file is
  // made and renamed there by name, so no link on the way to the folder can
  // move either elsewhere, and a link standing at `name` is replaced, never
  // written through.
  static Result<AtomicFile> create_in(const Folder& folder, const std::string& name,
                                      const AtomicFileOptions& options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // Closes the file and removes it unless it was committed or kept.
  ~AtomicFile();

  VoidResult write(std::string_view bytes);

  // commit in two steps, for callers that look at the finished file (by its
  // temporary path) before it replaces the target, or word the failures of
  // the two steps apart: close syncs (kYes) and closes the file,
  // replace_target renames it over the target (and with kYes syncs the folder).
  VoidResult close(Sync sync);
  VoidResult replace_target(Sync sync);
  VoidResult commit(Sync sync);

  // Leaves the temporary file where it is when this object goes uncommitted.
  void keep() { done_ = true; }

  // The temporary file opened again for reading, by its name in its own
  // folder, before it replaces the target: a hold on the very file written,
  // wherever it is renamed to. The error is the system's text.
  Result<OwnedFd> open_for_reading() const;

  const Path& target() const { return target_; }
  const Path& temp_path() const { return temp_; }

 private:
  AtomicFile(int dir, std::string target_at, std::string temp_at, Path target, Path temp, int fd);

  // The folder the two names below are taken in: our own descriptor, or
  // AT_FDCWD with whole paths as the names.
  int dir_ = AT_FDCWD;
  std::string target_at_;
  std::string temp_at_;
  Path target_;
  Path temp_;
  int fd_ = -1;
  bool done_ = false;
};

// Whether `name` is a temporary name that AtomicFile picked itself
// (".ruk-tmp-<uuid>"): a file under it is never anyone's finished content.
bool is_temp_file_name(std::string_view name);

// Removes the temporary files of AtomicFiles that a process ended before it
// could commit or remove them (a kill, a power cut), from `folder` alone:
// plain files with the default temporary name, never a link or a folder.
// Only for folders that nothing else writes to while it runs.
void remove_abandoned_temp_files(const Path& folder);

}  // namespace ruk::fs
