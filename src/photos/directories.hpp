#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder.hpp"
#include "core/result.hpp"
#include "core/state.hpp"
#include "photos/photo_meta.hpp"

namespace ruk {

// A folder in a configured photo directory: the directory as configured,
// which may itself be a link (an external disk), and the plain names below
// it, which are walked without following any link.
struct PhotoFolder {
  std::filesystem::path root;
  std::filesystem::path below;

  std::filesystem::path path() const { return below.empty() ? root : root / below; }
  PhotoFolder operator/(const std::filesystem::path& more) const { return {root, below / more}; }
};

// The folder of an order line in the current photo directory of a kind.
// "照片类型不能为空", "{}照片目录未配置".
Result<PhotoFolder> resolve_photo_folder(const PhotoServerState& state, std::string_view kind,
                                         std::string_view order_id, std::string_view order_line_id,
                                         std::string_view target_dir, std::uint32_t shoot_round);
// The same as a path.
Result<std::filesystem::path> resolve_photo_directory(const PhotoServerState& state,
                                                      std::string_view kind,
                                                      std::string_view order_id,
                                                      std::string_view order_line_id,
                                                      std::string_view target_dir,
                                                      std::uint32_t shoot_round);

// The current directory of a kind among `directories`: the first entry of the
// kind marked current, else the first of the kind.
const DirectoryConfig* current_directory_of_kind(const std::vector<DirectoryConfig>& directories,
                                                 std::string_view kind);

// Replaces " * / : < > ? \ | with "_"; keeps everything else.
std::string sanitize_file_name(std::string_view name);

// The text trimmed of white space, or the default when that leaves nothing.
std::string trimmed_or_default(std::string_view text, std::string_view fallback);

// <folder>/qonjpg/<variant folder>/<sanitised stem>.jpg
std::filesystem::path variant_file_path(const std::filesystem::path& folder,
                                        std::string_view file_name,
                                        std::string_view variant_folder);

inline constexpr std::string_view kPreviewFolder = "大图";
inline constexpr std::string_view kThumbFolder = "小图";

// Where a photo's three files go in its folder.
struct PhotoPaths {
  std::filesystem::path original;  // <folder>/<sanitised file name>
  std::filesystem::path preview;
  std::filesystem::path thumb;
};
PhotoPaths photo_paths(const std::filesystem::path& folder, std::string_view file_name);

// Opens the folder, its names below the photo directory walked without
// following a link; with `create`, what is missing is made, the photo
// directory included. The error is the system's text.
Result<fs::Folder> open_photo_folder(const PhotoFolder& folder, bool create);

// Writes and removes a probe file where the folder is, or would be made: in
// the deepest of its folders that exists. The probe never follows a link and
// never opens what it finds at its name; a link or a file there is removed
// and the probe made anew. "创建目录失败: {}",
// "磁盘空间不足，无法写入照片（请清理服务端磁盘后重试）", "磁盘写入检查失败: {}".
VoidResult check_disk_writable(const PhotoFolder& folder);

// Whether a file name is one that the photo library gives a file only for a
// moment, beside the photos: an upload or a variant on its way to its name,
// the probe of check_disk_writable. Such a file is no photo and may vanish
// at any time.
bool is_photo_scratch_name(std::string_view name);

// A stored folder path as one in a configured photo directory, as written
// or, written another way, where it resolves; none for a path that lies in
// none of them.
std::optional<PhotoFolder> locate_photo_folder(const std::vector<DirectoryConfig>& directories,
                                               const std::filesystem::path& path);

// Opens the folder of a stored photo path to change what is in it: in a
// configured photo directory, name by name without following a link (made
// where missing, with `create`); in none of them (the old or the new place of
// a moved photo directory, which the index may still name), only where the
// path is just what it says, no link anywhere on it. The error is the
// system's text.
Result<fs::Folder> open_stored_folder(const std::vector<DirectoryConfig>& directories,
                                      const std::filesystem::path& folder, bool create);

// Opens a stored photo file for reading when it is, all links resolved,
// inside one of the configured photo directories, or, outside them, just
// where its path says (see open_stored_folder); ENOENT, as for a missing
// file, when it lies elsewhere, else the system's error number.
std::expected<int, int> open_photo_file(const PhotoServerState& state, std::string_view path);

// Not blank, and names an existing regular file (links followed).
bool is_nonblank_file(std::string_view path);

// Which of a photo's three files are there, each by is_nonblank_file.
struct StoredFiles {
  bool original = false;
  bool preview = false;
  bool thumb = false;
};
StoredFiles stored_files(const PhotoMeta& photo);

// A path as the index stores it: UTF-8, invalid bytes replaced.
std::string path_text(const std::filesystem::path& path);

std::string raw_uri(std::string_view photo_id);
std::string preview_uri(std::string_view photo_id);
std::string thumb_uri(std::string_view photo_id);

// Whether a client text can name something on disk: a NUL byte never can.
bool usable_in_path(std::string_view text);

}  // namespace ruk
