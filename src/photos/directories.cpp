#include "photos/directories.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "core/atomic_file.hpp"
#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/text/utf8.hpp"
#include "photos/image_variants.hpp"

namespace ruk {

const DirectoryConfig* current_directory_of_kind(const std::vector<DirectoryConfig>& directories,
                                                 std::string_view kind) {
  const DirectoryConfig* first = nullptr;
  for (const auto& d : directories) {
    if (!same_directory_type(d.dirType, kind)) continue;
    if (d.current) return &d;
    if (first == nullptr) first = &d;
  }
  return first;
}

Result<PhotoFolder> resolve_photo_folder(const PhotoServerState& state, std::string_view kind_text,
                                         std::string_view order_id, std::string_view order_line_id,
                                         std::string_view target_dir, std::uint32_t shoot_round) {
  auto kind = normalize_directory_type(kind_text);
  if (!kind) return fail("照片类型不能为空");
  auto directories = state.config->with([](const PhotoServerConfig& c) { return c.photoDirectories; });
  const DirectoryConfig* dir = current_directory_of_kind(directories, *kind);
  if (dir == nullptr) return fail(std::string(directory_kind_label(*kind)) + "照片目录未配置");

  PhotoFolder folder{dir->path, {}};
  std::string_view rest = target_dir;
  while (true) {
    auto cut = rest.find_first_of("/\\");
    std::string piece = sanitize_file_name(text::trim_unicode_whitespace(rest.substr(0, cut)));
    if (!piece.empty() && piece != "." && piece != "..") folder.below /= piece;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (folder.below.empty()) {
    folder.below = sanitize_file_name(std::string(order_id) + "_" + std::string(order_line_id) + "_" +
                                      std::to_string(shoot_round));
  }
  return folder;
}

Result<std::filesystem::path> resolve_photo_directory(const PhotoServerState& state,
                                                      std::string_view kind,
                                                      std::string_view order_id,
                                                      std::string_view order_line_id,
                                                      std::string_view target_dir,
                                                      std::uint32_t shoot_round) {
  auto folder =
      resolve_photo_folder(state, kind, order_id, order_line_id, target_dir, shoot_round);
  if (!folder) return fail(folder.error());
  return folder->path();
}

std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

std::string trimmed_or_default(std::string_view text, std::string_view fallback) {
  std::string_view t = text::trim_unicode_whitespace(text);
  return std::string(t.empty() ? fallback : t);
}

namespace {

// The last normal component of a "/"-separated path, skipping "." and a
// trailing "/"; nothing for "", "/", "." or a name ending in "..".
std::optional<std::string_view> last_component(std::string_view name) {
  while (true) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    auto slash = name.rfind('/');
    std::string_view comp = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (comp == ".") {
      if (slash == std::string_view::npos) return std::nullopt;
      name = name.substr(0, slash);
      if (name.empty()) return std::nullopt;
      continue;
    }
    if (comp.empty() || comp == "..") return std::nullopt;
    return comp;
  }
}

}  // namespace

std::filesystem::path variant_file_path(const std::filesystem::path& folder,
                                        std::string_view file_name,
                                        std::string_view variant_folder) {
  std::string_view stem = file_name;
  if (auto comp = last_component(file_name)) {
    auto dot = comp->rfind('.');
    std::string_view s = (dot == std::string_view::npos || dot == 0) ? *comp : comp->substr(0, dot);
    stem = text::trim_unicode_whitespace(s).empty() ? file_name : s;
  }
  return folder / "qonjpg" / std::string(variant_folder) / (sanitize_file_name(stem) + ".jpg");
}

PhotoPaths photo_paths(const std::filesystem::path& folder, std::string_view file_name) {
  return PhotoPaths{folder / sanitize_file_name(file_name),
                    variant_file_path(folder, file_name, kPreviewFolder),
                    variant_file_path(folder, file_name, kThumbFolder)};
}

Result<fs::Folder> open_photo_folder(const PhotoFolder& folder, bool create) {
  auto root = create ? fs::Folder::open_or_create(folder.root) : fs::Folder::open(folder.root);
  if (!root) return fail(root.error());
  return root->descend(folder.below, create);
}

namespace {

constexpr const char* kProbeName = ".ruk-disk-check";

// The deepest existing folder on the way to `folder`, walked from its photo
// directory without following a link; a link or a file in the way fails.
// A photo directory that does not exist yet gives its nearest existing
// ancestor (the operator's own path), or, with none, the directory made.
Result<fs::Folder> probe_folder(const PhotoFolder& folder) {
  std::error_code ec;
  const auto root_status = std::filesystem::status(folder.root, ec);
  if (!std::filesystem::exists(root_status)) {
    std::filesystem::path p = folder.root;
    while (p.has_parent_path() && p.parent_path() != p) {
      p = p.parent_path();
      if (std::filesystem::exists(p, ec)) {
        auto found = fs::Folder::open(p);
        if (!found) return fail("创建目录失败: " + found.error());
        return found;
      }
    }
    auto made = open_photo_folder(folder, true);
    if (!made) return fail("创建目录失败: " + made.error());
    return made;
  }
  if (!std::filesystem::is_directory(root_status)) {
    return fail("创建目录失败: " + fs::os_error_text(ENOTDIR));
  }
  auto current = fs::Folder::open(folder.root);
  if (!current) return fail("创建目录失败: " + current.error());
  for (const auto& part : folder.below) {
    std::string name = part.string();
    if (name.empty()) continue;
    auto entry = current->entry(name);
    if (!entry && entry.error() == ENOENT) break;
    if (!entry) return fail("创建目录失败: " + fs::os_error_text(entry.error()));
    if (!S_ISDIR(entry->st_mode)) {
      return fail("创建目录失败: " + fs::os_error_text(S_ISLNK(entry->st_mode) ? ELOOP : ENOTDIR));
    }
    auto next = current->descend(name, false);
    if (!next) return fail("创建目录失败: " + next.error());
    current = std::move(next);
  }
  return current;
}

// Opens the probe file, made where missing. O_NOFOLLOW: a link at its name
// is never followed; it is removed as the link it is and the probe made
// anew. So is anything else that is not a plain file of this folder alone:
// a FIFO, or a hard link to a file elsewhere, which writing would change.
// Uploads into one folder probe side by side and share the one plain file.
int open_probe(const fs::Folder& folder) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(folder.fd(), kProbeName,
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat st {};
    // No link count, when a probe beside this one has just removed it.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1) return fd;
    int err = fd >= 0 ? EEXIST : errno;
    if (fd >= 0) ::close(fd);
    auto entry = folder.entry(kProbeName);
    if (!entry || S_ISDIR(entry->st_mode)) {
      errno = entry ? EISDIR : err;
      return -1;
    }
    (void)folder.remove_entry(kProbeName);
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool is_photo_scratch_name(std::string_view name) {
  return name == kProbeName || fs::is_temp_file_name(name) || is_variant_temp_name(name);
}

VoidResult check_disk_writable(const PhotoFolder& target) {
  auto folder = probe_folder(target);
  if (!folder) return fail(folder.error());
  int err = 0;
  int fd = open_probe(*folder);
  if (fd < 0) {
    err = errno;
  } else {
    char zero = 0;
    if (int injected = fs::testing::injected_fault("write", folder->path() / kProbeName)) {
      err = injected;
    } else if (::pwrite(fd, &zero, 1, 0) != 1) {
      err = errno == 0 ? EIO : errno;
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    (void)folder->remove_entry(kProbeName);
  }
  if (err == 0) return {};
  // A full disk and a spent quota are the failures cleaning up can mend.
  if (err == ENOSPC || err == EDQUOT) {
    return fail("磁盘空间不足，无法写入照片（请清理服务端磁盘后重试）");
  }
  return fail("磁盘写入检查失败: " + fs::os_error_text(err));
}

namespace {

// The names that lead from `root` down to `folder`, when it lies there; both
// normal paths, so "." and ".." are gone from them except at the start,
// which lies within the root.
std::optional<std::filesystem::path> names_below(const std::filesystem::path& folder,
                                                 const std::filesystem::path& root) {
  if (!fs::is_within(folder, root)) return std::nullopt;
  auto name = folder.begin();
  for (const auto& r : root) {
    if (!r.empty()) ++name;
  }
  std::filesystem::path below;
  for (; name != folder.end(); ++name) {
    if (*name == "..") return std::nullopt;
    if (!name->empty()) below /= *name;
  }
  return below;
}

}  // namespace

std::optional<PhotoFolder> locate_photo_folder(const std::vector<DirectoryConfig>& directories,
                                               const std::filesystem::path& path) {
  if (path.empty() || !usable_in_path(path.native())) return std::nullopt;
  // As stored: the directory's path as configured, then the names below it;
  // the deepest directory that holds the folder.
  const std::filesystem::path folder = path.lexically_normal();
  std::optional<PhotoFolder> best;
  std::size_t best_depth = 0;
  for (const auto& dir : directories) {
    if (dir.path.empty()) continue;
    const std::filesystem::path root = std::filesystem::path(dir.path).lexically_normal();
    auto below = names_below(folder, root);
    auto depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
    if (below && (!best || depth > best_depth)) {
      best = PhotoFolder{dir.path, std::move(*below)};
      best_depth = depth;
    }
  }
  if (best) return best;
  // Written another way (through another link to the same disk, say): where
  // the two resolve to. The names found are walked without links all the same.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  for (const auto& dir : directories) {
    if (dir.path.empty()) continue;
    auto root = std::filesystem::canonical(dir.path, ec);
    if (ec) continue;
    if (auto below = names_below(real, root)) return PhotoFolder{dir.path, std::move(*below)};
  }
  return std::nullopt;
}

namespace {

// Whether an opened file or folder is where `path` says, no link anywhere
// on the way to it.
// Whether `real`, the place of an opened file or folder, is where `path`
// says, no link anywhere on the way to it.
bool is_named_place(const std::filesystem::path& real, const std::filesystem::path& path) {
  std::error_code ec;
  auto named = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return false;
  if (!named.has_filename() && named.has_parent_path()) named = named.parent_path();
  return real == named;
}

bool opened_as_named(int fd, const std::filesystem::path& path) {
  auto real = fs::path_of_open_file(fd);
  return real && is_named_place(*real, path);
}

}  // namespace

Result<fs::Folder> open_stored_folder(const std::vector<DirectoryConfig>& directories,
                                      const std::filesystem::path& folder, bool create) {
  if (auto located = locate_photo_folder(directories, folder)) {
    return open_photo_folder(*located, create);
  }
  auto opened = create ? fs::Folder::open_or_create(folder) : fs::Folder::open(folder);
  if (!opened) return opened;
  if (!opened_as_named(opened->fd(), folder)) return fail(fs::os_error_text(ELOOP));
  return opened;
}

namespace {

// Opens the file only when no link lies anywhere on its path: it is then just
// where the path says. -1 for anything else (a link on the way, no such
// file, a kernel without openat2), which the full check then answers.
int open_without_links(const std::string& path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

}  // namespace

std::expected<int, int> open_photo_file(const PhotoServerState& state, std::string_view path) {
  if (path.empty() || !usable_in_path(path)) return std::unexpected(ENOENT);
  // Non-blocking: a FIFO at the path must not hold the thread; reads of a
  // regular file are not affected.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  const std::string path_text(path);
  // The usual case costs one call: a file reached without any link is where
  // its stored path says, which is served wherever it is (below).
  if (int direct = open_without_links(path_text, flags); direct >= 0) return direct;
  int fd = ::open(path_text.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  // Where the opened file really is, asked of the descriptor: a link swapped
  // in after a check of the path could not change what was opened.
  auto real = fs::path_of_open_file(fd);
  if (!real) {
    ::close(fd);
    return std::unexpected(ENOENT);
  }
  // A file just where its stored path says, no link on the way, is served
  // wherever it is (the old or the new place of a moved photo directory,
  // which the index still names for the files that stayed or went): the
  // directories need no look then. Others must lie within one of them.
  if (is_named_place(*real, std::filesystem::path(path))) return fd;
  auto directories = state.config->read(
      [](const PhotoServerConfig& c, auto) { return c.photoDirectories; });
  for (const auto& dir : directories) {
    std::error_code ec;
    auto root = std::filesystem::canonical(dir.path, ec);
    if (!ec && fs::is_within(*real, root)) return fd;
  }
  ::close(fd);
  return std::unexpected(ENOENT);
}

bool is_nonblank_file(std::string_view path) {
  if (text::trim_unicode_whitespace(path).empty()) return false;
  if (!usable_in_path(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

StoredFiles stored_files(const PhotoMeta& photo) {
  return StoredFiles{is_nonblank_file(photo.originalPath), is_nonblank_file(photo.previewPath),
                     is_nonblank_file(photo.thumbPath)};
}

std::string path_text(const std::filesystem::path& path) {
  return text::to_valid_utf8_lossy(path.native());
}

std::string raw_uri(std::string_view photo_id) { return "ruk-photo://raw/" + std::string(photo_id); }
std::string preview_uri(std::string_view photo_id) {
  return "ruk-photo://preview/" + std::string(photo_id);
}
std::string thumb_uri(std::string_view photo_id) {
  return "ruk-photo://thumb/" + std::string(photo_id);
}

bool usable_in_path(std::string_view text) { return text.find('\0') == std::string_view::npos; }

}  // namespace ruk
