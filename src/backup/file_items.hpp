#pragma once

// The file items of a backup or migration task: the record as the task files
// write it, and the compact form in which a run holds a task's list. A
// nightly task lists every file of the photo directories, hundreds of
// thousands of them; held as records, each would cost a dozen allocations and
// over a kilobyte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/record.hpp"

namespace ruk {

// One file of a backup or migration task.
struct BackupFileItem {
  std::string sourcePath;
  std::string targetPath;
  std::string tempPath;
  std::uint64_t fileSize = 0;
  std::string mtime;
  std::optional<std::string> md5;
  std::string status;
  std::optional<std::string> message;

  bool operator==(const BackupFileItem&) const = default;
};

// The file statuses the runs know; any other text of a file read from disk
// is kept as it is (kOther) and counts as not done.
enum class FileStatus : std::uint8_t { kWaiting, kCopying, kSuccess, kSkipped, kFailed, kOther };

FileStatus file_status_of(std::string_view text);
// The text of a known status ("" for kOther).
std::string_view file_status_text(FileStatus status);

// A list of file items that reads back exactly as it was given, item by
// item, at some 70 bytes an item: each path is its folder (kept once for all
// items in it) and its name, the temporary path is implied by the target in
// the common case, the digest is 16 bytes and the status one. What does not
// fit that form (a text edited by hand) is kept aside as text.
class FileItems {
 public:
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }

  void push_back(const BackupFileItem& item);

  BackupFileItem at(std::size_t i) const;
  // The same into `out`, reusing its buffers.
  void decode(std::size_t i, BackupFileItem& out) const;

  std::string source_path(std::size_t i) const;
  std::string target_path(std::size_t i) const;
  // The source path's text before its last "/", or none without one.
  std::optional<std::string_view> source_folder(std::size_t i) const;

  std::uint64_t file_size(std::size_t i) const { return slots_[i].size; }
  // The texts of the item's `mtime` and `md5`, as at() gives them.
  std::string mtime(std::size_t i) const;
  std::optional<std::string> md5(std::size_t i) const;

  FileStatus status(std::size_t i) const { return static_cast<FileStatus>(statuses_[i]); }
  std::string_view status_text(std::size_t i) const;
  // Only the known statuses are set by the runs.
  void set_status(std::size_t i, FileStatus status);
  std::size_t count(FileStatus status) const;

  // Null when the item has no message.
  const std::string* message(std::size_t i) const;
  void set_message(std::size_t i, std::optional<std::string> message);

  void set_md5(std::size_t i, std::string_view md5);

  // The source as a new listing found it: its size and modification time
  // (as the walk writes it), and no digest, which described other content.
  void relist(std::size_t i, std::uint64_t size, std::string_view mtime);

  // Drops the items at these positions (ascending, each once); the others
  // keep their order.
  void remove(const std::vector<std::size_t>& positions);

 private:
  friend class SourceLookup;

  static constexpr std::uint32_t kNoFolder = UINT32_MAX;

  enum Flag : std::uint8_t {
    kMd5 = 1,             // md5 holds the digest
    kMtimeNumber = 2,     // mtime holds the value of canonical decimal text
    kSameName = 4,        // the target's name is the source's
    kTempBesideTarget = 8,  // tempPath is targetPath + ".ruk-backup-tmp"
    kAside = 16,          // see aside_
  };

  struct Slot {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t name_at = 0;  // in names_
    std::uint32_t name_length = 0;
    std::uint32_t source_folder = kNoFolder;
    std::uint32_t target_folder = kNoFolder;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 16> md5{};
  };

  // Texts of an item that the compact form cannot carry.
  struct Aside {
    std::optional<std::string> target_name;
    std::optional<std::string> temp_path;
    std::optional<std::string> mtime;
    std::optional<std::string> md5;
    std::optional<std::string> status;
  };

  std::uint32_t folder_id(std::string_view folder);
  std::string_view name(const Slot& s) const {
    return std::string_view(names_).substr(s.name_at, s.name_length);
  }
  void join(std::uint32_t folder, std::string_view name, std::string& out) const;
  void target_into(std::size_t i, std::string& out) const;
  void mtime_into(std::size_t i, std::string& out) const;
  void md5_into(std::size_t i, std::optional<std::string>& out) const;
  Aside& aside(std::size_t i);
  const Aside* aside_of(std::size_t i) const;

  std::vector<Slot> slots_;
  std::vector<std::uint8_t> statuses_;
  std::string names_;
  // Folders in the order first met; a deque, so that the views that key
  // folder_ids_ stay where they are.
  std::deque<std::string> folders_;
  std::unordered_map<std::string_view, std::uint32_t> folder_ids_;
  std::unordered_map<std::uint32_t, Aside> aside_;
  std::unordered_map<std::uint32_t, std::string> messages_;
};

// Finds items by their source path, for many look-ups over a list that does
// not change meanwhile: made once (some 4 bytes an item), each look-up a
// binary search. Paths match as lexically normal text, so a folder written
// with a doubled or trailing separator is the same folder.
class SourceLookup {
 public:
  explicit SourceLookup(const FileItems& items);

  // The first item whose source path is `path`, or none.
  std::optional<std::size_t> find(std::string_view path) const;

 private:
  const FileItems& items_;
  // Each folder of the list by its normal text; folders written two ways
  // share one key.
  std::unordered_map<std::string, std::uint32_t> keys_;
  std::vector<std::uint32_t> key_of_folder_;
  // Positions by (folder key, name, position).
  std::vector<std::uint32_t> order_;
};

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<BackupFileItem> {
  static constexpr std::string_view name = "BackupFileItem";
  static constexpr auto fields = std::make_tuple(
      field("sourcePath", &BackupFileItem::sourcePath),
      field("targetPath", &BackupFileItem::targetPath),
      field("tempPath", &BackupFileItem::tempPath), field("fileSize", &BackupFileItem::fileSize),
      field("mtime", &BackupFileItem::mtime), field("md5", &BackupFileItem::md5),
      field("status", &BackupFileItem::status), field("message", &BackupFileItem::message));
};

}  // namespace ruk::json
