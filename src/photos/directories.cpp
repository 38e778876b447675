#include "photos/directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/text/utf8.hpp"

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

Result<std::filesystem::path> resolve_photo_directory(const PhotoServerState& state,
                                                      std::string_view kind_text,
                                                      std::string_view order_id,
                                                      std::string_view order_line_id,
                                                      std::string_view target_dir,
                                                      std::uint32_t shoot_round) {
  auto kind = normalize_directory_type(kind_text);
  if (!kind) return fail("照片类型不能为空");
  auto directories = state.config->with([](const PhotoServerConfig& c) { return c.photoDirectories; });
  const DirectoryConfig* dir = current_directory_of_kind(directories, *kind);
  if (dir == nullptr) return fail(std::string(directory_kind_label(*kind)) + "照片目录未配置");

  std::filesystem::path folder = dir->path;
  bool nested = false;
  std::string_view rest = target_dir;
  while (true) {
    auto cut = rest.find_first_of("/\\");
    std::string piece = sanitize_file_name(text::trim_unicode_whitespace(rest.substr(0, cut)));
    if (!piece.empty() && piece != "." && piece != "..") {
      folder /= piece;
      nested = true;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!nested) {
    folder /= sanitize_file_name(std::string(order_id) + "_" + std::string(order_line_id) + "_" +
                                 std::to_string(shoot_round));
  }
  return folder;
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

VoidResult check_disk_writable(const std::filesystem::path& directory) {
  std::filesystem::path probe_dir = directory;
  std::error_code ec;
  if (!std::filesystem::exists(directory, ec)) {
    std::filesystem::path p = directory;
    bool found = false;
    while (p.has_parent_path() && p.parent_path() != p) {
      p = p.parent_path();
      if (std::filesystem::exists(p, ec)) {
        found = true;
        break;
      }
    }
    probe_dir = found ? p : directory;
  }
  if (auto made = fs::create_directories(probe_dir); !made) {
    return fail("创建目录失败: " + made.error());
  }
  if (!std::filesystem::is_directory(probe_dir, ec)) {
    return fail("创建目录失败: " + fs::os_error_text(ENOTDIR));
  }
  auto probe = probe_dir / ".ruk-disk-check";
  int err = 0;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    err = errno;
  } else {
    char zero = 0;
    if (int injected = fs::testing::injected_fault("write", probe)) {
      err = injected;
    } else if (::write(fd, &zero, 1) != 1) {
      err = errno == 0 ? EIO : errno;
    }
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err == 0) {
    ::unlink(probe.c_str());
    return {};
  }
  ::unlink(probe.c_str());
  // A full disk and a spent quota are the failures cleaning up can mend.
  if (err == ENOSPC || err == EDQUOT) {
    return fail("磁盘空间不足，无法写入照片（请清理服务端磁盘后重试）");
  }
  return fail("磁盘写入检查失败: " + fs::os_error_text(err));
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
