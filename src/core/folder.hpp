#pragma once

// Folders reached one name at a time from an opened root, never through a
// link. A configured photo directory may itself be a link (an external disk
// mounted elsewhere), so the root is opened as the system resolves it; below
// it, a link planted in place of a folder or a file cannot lead a write, a
// removal or a copy anywhere else.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace ruk::fs {

class Folder {
 public:
  // The folder at `path`, links on the way followed. The error is the
  // system's text.
  static Result<Folder> open(const Path& path);
  // As open, making the folder and its missing parents first.
  static Result<Folder> open_or_create(const Path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  ~Folder();

  // The folder `relative` below this one: plain names, no "." or "..". With
  // `create`, missing folders are made (0777 less the umask). A link or
  // anything but a folder on the way fails ("Too many levels of symbolic
  // links", "Not a directory"); so does a missing folder without `create`.
  Result<Folder> descend(const Path& relative, bool create) const;

  // What stands at `name` in this folder, a link taken as the link itself;
  // the error number when nothing can be read there.
  std::expected<struct stat, int> entry(const std::string& name) const;

  // Removes the file, link or other non-folder at `name`; the error number
  // when it cannot.
  std::expected<void, int> remove_entry(const std::string& name) const;

  int fd() const { return fd_; }
  // The path this folder was reached by, for messages and test hooks.
  const Path& path() const { return path_; }

 private:
  Folder(int fd, Path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  Path path_;
};

// Where an open file is now, as the system names it: its real path, every
// link resolved. The error is the system's text.
Result<Path> path_of_open_file(int fd);

// Whether `path` is `folder` or lies below it, compared by whole names
// (both already free of links, "." and "..").
bool is_within(const Path& path, const Path& folder);

}  // namespace ruk::fs
