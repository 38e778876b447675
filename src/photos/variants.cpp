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

}  // namespace

void run_variant_task(const PhotoServerState& state, const std::string& photo_id,
                      std::uint8_t preview_quality, std::uint8_t thumb_quality) {
  auto permit = state.variant_permits->acquire();
  std::string original, preview, thumb;
  {
    std::lock_guard lock(*state.photo_index_lock);
    auto photo = load_indexed_photo(state, photo_id);
    if (!photo || !*photo) return;
    original = std::move((*photo)->originalPath);
    preview = std::move((*photo)->previewPath);
    thumb = std::move((*photo)->thumbPath);
  }

  std::string status;
  std::optional<std::string> message;
  try {
    VariantOutcome outcome = generate_variants(original, preview, thumb, preview_quality,
                                               thumb_quality, variant_folders(state));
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
