#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/state.hpp"
#include "photos/photo_meta.hpp"

namespace ruk {

using PhotoList = std::vector<PhotoMeta>;

// "photos.json" of the folder "data".
std::filesystem::path photo_index_file(const std::filesystem::path& data_dir);

// Reads "photos.json" (never the in-memory copy): a missing or blank file is
// an empty index; "读取数据失败: {}" and "解析数据失败: {}" report the rest.
// Repeated reads of an unchanged file share one parsed list.
Result<std::shared_ptr<const PhotoList>> read_photo_index_file(const std::filesystem::path& data_dir);

// The first entry of "photos.json" with this photo id, looked up without a
// scan of the whole list; null when there is none.
Result<std::shared_ptr<const PhotoMeta>> find_photo_in_file(const std::filesystem::path& data_dir,
                                                            std::string_view photo_id);

// Writers, under photo_index_lock: a copy of the in-memory index, filled from
// the file on first use.
Result<PhotoList> load_photo_index(const PhotoServerState& state);
// The first entry of the in-memory index with this photo id, copied alone;
// none when there is no such entry.
Result<std::optional<PhotoMeta>> load_indexed_photo(const PhotoServerState& state,
                                                    std::string_view photo_id);
// Reads the in-memory index in place, without a copy of it, filled from the
// file on first use; under photo_index_lock, as the writers, and `read` calls
// none of these.
VoidResult read_photo_index(const PhotoServerState& state,
                            const std::function<void(const PhotoList& photos)>& read);
// Writes the whole list to "photos.json", then makes it the in-memory index
// and the parse that readers of the file share.
VoidResult save_photo_index(const PhotoServerState& state, PhotoList photos);
// Makes the list the in-memory index without writing the file.
void replace_photo_index_cache(const PhotoServerState& state, PhotoList photos);

// The first entry with this photo id, or null.
const PhotoMeta* find_photo(const PhotoList& photos, std::string_view photo_id);

}  // namespace ruk
