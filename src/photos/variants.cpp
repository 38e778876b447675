#include "photos/variants.hpp"

#include <mutex>

#include "core/clock.hpp"
#include "core/logs.hpp"
#include "photos/directories.hpp"
#include "photos/image_variants.hpp"
#include "photos/photo_index.hpp"

namespace ruk {

namespace {

// The variant folders of a photo, made and entered name by name in its
// photo directory without following a link, so that a link planted for
// "qonjpg" or below cannot take the server's own files elsewhere
// (open_stored_folder).
VariantFolderOpener variant_folders(const PhotoServerState& state) {
  auto directories =
      state.config->with([](const PhotoServerConfig& c) { return c.photoDirectories; });
  return [directories](const std::filesystem::path& folder) {
    return open_stored_folder(directories, folder, true);
  };
}

// Whether the entry still stands for the bytes that the task was started
// for, with the variants the server makes at the places the task used. A
// later upload of the original starts a task of its own, which then owns
// the variants; a client that sent its own variants meanwhile owns them too.
bool same_variant_work(const PhotoMeta& now, const PhotoMeta& started) {
  return now.variantSource == "server" && now.originalPath == started.originalPath &&
         now.md5 == started.md5 && now.fileSize == started.fileSize &&
         now.previewPath == started.previewPath && now.thumbPath == started.thumbPath;
}

// Takes a variant file away from the photo: removed, by name in its folder
// reached without links. Where that fails (a read-only folder, say) while
// a file still stands there, the entry stops naming it, so that neither the
// variant routes nor the manifest take it for this photo's.
void withdraw_variant(const std::vector<DirectoryConfig>& directories, std::string& path) {
  const std::filesystem::path file(path);
  if (file.has_filename()) {
    if (auto folder = open_stored_folder(directories, file.parent_path(), false)) {
      (void)folder->remove_entry(file.filename().string());
    }
  }
  if (is_nonblank_file(path)) path.clear();
}

}  // namespace

void run_variant_task(const PhotoServerState& state, const std::string& photo_id,
                      std::uint8_t preview_quality, std::uint8_t thumb_quality) {
  auto permit = state.variant_permits->acquire();
  PhotoMeta started;
  {
    std::lock_guard lock(*state.photo_index_lock);
    auto photo = load_indexed_photo(state, photo_id);
    if (!photo || !*photo) return;
    started = std::move(**photo);
  }

  std::string status;
  std::optional<std::string> message;
  // Of the preview and the thumbnail, in that order, those made from these bytes.
  int written = 0;
  try {
    VariantOutcome outcome =
        generate_variants(started.originalPath, started.previewPath, started.thumbPath,
                          preview_quality, thumb_quality, variant_folders(state));
    written = outcome.written;
    switch (outcome.kind) {
      case VariantOutcome::kMade:
        status = "ready";
        break;
      case VariantOutcome::kPlaceholders:
        status = "failed";
        message = "原片无法解码（" + outcome.text + "）且容器里没有可解的内嵌 JPEG，已写灰块占位图";
        break;
      case VariantOutcome::kFailed:
        status = "failed";
        message = "生成变体失败: " + outcome.text;
        break;
    }
  } catch (const std::exception& e) {
    status = "failed";
    message = std::string("变体生成任务异常: ") + e.what();
  } catch (...) {
    status = "failed";
    message = "变体生成任务异常: unknown error";
  }

  // Taken before the index lock, which never waits for the configuration's.
  std::vector<DirectoryConfig> directories;
  if (written < 2) {
    directories = state.config->with([](const PhotoServerConfig& c) { return c.photoDirectories; });
  }
  std::lock_guard lock(*state.photo_index_lock);
  auto photos = load_photo_index(state);
  if (!photos) {
    (void)append_log(state.data_dir, "variant",
                     "保存变体状态失败 photo_id=" + photo_id + ": " + photos.error());
    return;
  }
  for (auto& p : *photos) {
    if (p.photoId == photo_id) {
      p.variantStatus = status;
      p.updatedAt = now_local_string();
      // What stands at a path the task did not write is the variant of the
      // bytes this upload replaced: served on as this photo's, it would show
      // the former picture, and the manifest would call the photo complete.
      if (written < 2 && same_variant_work(p, started)) {
        if (written < 1) withdraw_variant(directories, p.previewPath);
        withdraw_variant(directories, p.thumbPath);
      }
      break;
    }
  }
  if (auto saved = save_photo_index(state, std::move(*photos)); !saved) {
    (void)append_log(state.data_dir, "variant",
                     "保存变体状态失败 photo_id=" + photo_id + ": " + saved.error());
  } else if (message) {
    (void)append_log(state.data_dir, "variant", "生成变体异常 photo_id=" + photo_id + ": " + *message);
  }
}

}  // namespace ruk
