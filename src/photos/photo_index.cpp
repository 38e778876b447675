#include "photos/photo_index.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/data_file.hpp"
#include "core/file_snapshot.hpp"
#include "core/path_watch.hpp"
#include "photos/upload_records.hpp"

namespace ruk {

namespace {

// One parse of the file, with the position of each photo id's first entry.
struct Parsed {
  PhotoList photos;
  std::unordered_map<std::string_view, std::size_t> first_by_id;
};

// Every save makes a new file, so an unchanged identity means the parse of
// last time still holds.
FileSnapshots<std::shared_ptr<const Parsed>> snapshots;

}  // namespace

std::filesystem::path photo_index_file(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "photos.json";
}

namespace {

std::shared_ptr<const Parsed> index_list(PhotoList photos) {
  auto parsed = std::make_shared<Parsed>();
  parsed->photos = std::move(photos);
  for (std::size_t i = 0; i < parsed->photos.size(); ++i) {
    parsed->first_by_id.try_emplace(parsed->photos[i].photoId, i);
  }
  return parsed;
}

// The watch of each data directory's index file, for the life of the process.
PathWatch& index_watch(const std::filesystem::path& data_dir) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<PathWatch>> watches;
  std::lock_guard lock(mutex);
  auto& slot = watches[data_dir.native()];
  if (!slot) slot = std::make_unique<PathWatch>(photo_index_file(data_dir));
  return *slot;
}

// The parse this thread used last, while the watch says the file is as it
// was: a request for a file then costs no look at the index file and no
// shared lock. Errors are never kept.
struct KeptParse {
  std::string data_dir;
  PathWatch* watch = nullptr;
  std::uint64_t generation = 0;
  std::shared_ptr<const Parsed> parsed;
};

Result<std::shared_ptr<const Parsed>> read_parsed(const std::filesystem::path& data_dir) {
  thread_local KeptParse kept;
  if (kept.watch == nullptr || kept.data_dir != data_dir.native()) {
    kept = KeptParse{data_dir.native(), &index_watch(data_dir), 0, nullptr};
  }
  // Taken before the file is read: a change after it moves it at once.
  std::uint64_t generation = kept.watch->generation();
  if (generation != 0 && generation == kept.generation) return kept.parsed;
  auto path = photo_index_file(data_dir);
  auto parsed = snapshots.get(path, [&]() -> Result<std::shared_ptr<const Parsed>> {
    auto list = read_data_list<PhotoMeta>(path);
    if (!list) return fail(list.error());
    return index_list(std::move(*list));
  });
  if (parsed && generation != 0) {
    kept.generation = generation;
    kept.parsed = *parsed;
  } else {
    kept.generation = 0;
    kept.parsed.reset();
  }
  return parsed;
}

}  // namespace

Result<std::shared_ptr<const PhotoList>> read_photo_index_file(const std::filesystem::path& data_dir) {
  auto parsed = read_parsed(data_dir);
  if (!parsed) return fail(parsed.error());
  // Shares ownership with the parse, so the list lives as long as any reader.
  return std::shared_ptr<const PhotoList>(*parsed, &(*parsed)->photos);
}

Result<std::shared_ptr<const PhotoMeta>> find_photo_in_file(const std::filesystem::path& data_dir,
                                                            std::string_view photo_id) {
  auto parsed = read_parsed(data_dir);
  if (!parsed) return fail(parsed.error());
  auto it = (*parsed)->first_by_id.find(photo_id);
  if (it == (*parsed)->first_by_id.end()) return std::shared_ptr<const PhotoMeta>();
  return std::shared_ptr<const PhotoMeta>(*parsed, &(*parsed)->photos[it->second]);
}

namespace {

// The in-memory index, filled from the file on first use; the caller holds
// the cache's mutex.
Result<const PhotoList*> cached_index(const PhotoServerState& state) {
  if (!state.photo_cache->photos) {
    auto read = read_photo_index_file(state.data_dir);
    if (!read) return fail(read.error());
    state.photo_cache->photos = **read;
  }
  return &*state.photo_cache->photos;
}

}  // namespace

Result<PhotoList> load_photo_index(const PhotoServerState& state) {
  std::lock_guard lock(state.photo_cache->mutex);
  auto photos = cached_index(state);
  if (!photos) return fail(photos.error());
  return **photos;
}

Result<std::optional<PhotoMeta>> load_indexed_photo(const PhotoServerState& state,
                                                    std::string_view photo_id) {
  std::lock_guard lock(state.photo_cache->mutex);
  auto photos = cached_index(state);
  if (!photos) return fail(photos.error());
  const PhotoMeta* photo = find_photo(**photos, photo_id);
  if (photo == nullptr) return std::optional<PhotoMeta>();
  return std::optional<PhotoMeta>(*photo);
}

VoidResult read_photo_index(const PhotoServerState& state,
                            const std::function<void(const PhotoList& photos)>& read) {
  std::lock_guard lock(state.photo_cache->mutex);
  auto photos = cached_index(state);
  if (!photos) return fail(photos.error());
  read(**photos);
  return {};
}

VoidResult save_photo_index(const PhotoServerState& state, PhotoList photos) {
  auto path = photo_index_file(state.data_dir);
  if (auto written = write_data_list(path, photos); !written) return written;
  {
    std::lock_guard lock(state.photo_cache->mutex);
    state.photo_cache->photos = photos;
  }
  forget_saved_upload_records(state.data_dir, photos);
  // Every save makes a new file, and the file routes would otherwise parse it
  // again on their next request. Writers hold photo_index_lock, so the file
  // now at the path is the one just written, and the list is what its parse
  // would give.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) snapshots.keep(path, fs::identity_of(st), index_list(std::move(photos)));
  return {};
}

void replace_photo_index_cache(const PhotoServerState& state, PhotoList photos) {
  std::lock_guard lock(state.photo_cache->mutex);
  state.photo_cache->photos = std::move(photos);
}

const PhotoMeta* find_photo(const PhotoList& photos, std::string_view photo_id) {
  for (const auto& p : photos) {
    if (p.photoId == photo_id) return &p;
  }
  return nullptr;
}

}  // namespace ruk
