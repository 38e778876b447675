/*
 * Packs each task record into a fixed-size slot and rebuilds its texts on demand. push_back splits
 * paths into folder and name, parses the digest and the time, and sets flags for what the slot can
 * reproduce; other texts go into a map keyed by the item's position. The readers follow those
 * flags back, and the setters keep flag, slot and map entry in step. Removing items shifts
 * positions, so the maps are renumbered too. SourceLookup sorts positions by normalised folder and
 * name for binary search, and must be made anew once items are added or removed.
 */
#include "backup/file_items.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace ruk {

namespace {

constexpr std::string_view kTempSuffix = ".ruk-backup-tmp";
constexpr char kHex[] = "0123456789abcdef";

struct Split {
  std::optional<std::string_view> folder;
  std::string_view name;
};

// "/a.jpg" gives the folder "" and the name "a.jpg", while "a.jpg" gives no folder at all; join()
// needs that difference to know whether to put the "/" back.
Split split_path(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::nullopt, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Capitals are refused because md5_into writes lower case: a digest with capitals would not read
  // back as given, so it is kept as text.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 32 lower-case hexadecimal digits, as the runs write them.
bool digest_from_text(std::string_view text, std::array<std::uint8_t, 16>& out) {
  if (text.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The digits "a3" become 10 * 16 + 3 = 163. A bad digit further on leaves the earlier bytes
    // written, so callers go by the result and not by `out`.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Decimal digits without a sign or a leading zero, as the walk writes them.
bool mtime_from_text(std::string_view text, std::int64_t& out) {
  // Eighteen digits stay below 10^18, which fits a signed 64-bit number. "007" is refused because
  // it would read back as "7"; a single "0" is accepted.
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

FileStatus file_status_of(std::string_view text) {
  if (text == "waiting") return FileStatus::kWaiting;
  if (text == "copying") return FileStatus::kCopying;
  if (text == "success") return FileStatus::kSuccess;
  if (text == "skipped") return FileStatus::kSkipped;
  if (text == "failed") return FileStatus::kFailed;
  return FileStatus::kOther;
}

std::string_view file_status_text(FileStatus status) {
  switch (status) {
    case FileStatus::kWaiting: return "waiting";
    case FileStatus::kCopying: return "copying";
    case FileStatus::kSuccess: return "success";
    case FileStatus::kSkipped: return "skipped";
    case FileStatus::kFailed: return "failed";
    case FileStatus::kOther: break;
  }
  return "";
}

// Gives the number of a folder, adding it when first met. The map's key is a view of the stored
// string, not of the argument, whose memory belongs to the caller and may be gone after the call.
std::uint32_t FileItems::folder_id(std::string_view folder) {
  if (auto it = folder_ids_.find(folder); it != folder_ids_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(folders_.size());
  folders_.emplace_back(folder);
  folder_ids_.emplace(folders_.back(), id);
  return id;
}

void FileItems::push_back(const BackupFileItem& item) {
  // The position the item is about to take; it keys aside_ and messages_, so it is read before the
  // slot is appended.
  const auto index = static_cast<std::uint32_t>(slots_.size());
  Slot s;
  Aside extra;
  bool aside = false;

  Split source = split_path(item.sourcePath);
  s.source_folder = source.folder ? folder_id(*source.folder) : kNoFolder;
  s.name_at = names_.size();
  s.name_length = static_cast<std::uint32_t>(source.name.size());
  names_.append(source.name);

  Split target = split_path(item.targetPath);
  s.target_folder = target.folder ? folder_id(*target.folder) : kNoFolder;
  if (target.name == source.name) {
    s.flags |= kSameName;
  } else {
    // Without kSameName, target_into reads this text unchecked, so one of the two must be set. The
    // same holds for kTempBesideTarget and temp_path in decode.
    extra.target_name.emplace(target.name);
    aside = true;
  }
  const std::string_view temp = item.tempPath;
  // With the length fixed first, the two ends cannot overlap or leave a gap: for "/b/a.jpg" (8
  // characters) only a text of 8 + 15 = 23 characters can match.
  if (temp.size() == item.targetPath.size() + kTempSuffix.size() &&
      temp.starts_with(item.targetPath) && temp.ends_with(kTempSuffix)) {
    s.flags |= kTempBesideTarget;
  } else {
    extra.temp_path = item.tempPath;
    aside = true;
  }

  s.size = item.fileSize;
  if (mtime_from_text(item.mtime, s.mtime)) {
    s.flags |= kMtimeNumber;
  } else if (!item.mtime.empty()) {
    // An empty time sets neither flag nor text, and mtime_into then gives "" again.
    extra.mtime = item.mtime;
    aside = true;
  }
  if (item.md5) {
    if (digest_from_text(*item.md5, s.md5)) {
      s.flags |= kMd5;
    } else {
      // A digest that is present but empty also lands here, which keeps it distinct from an item
      // with no digest.
      extra.md5 = *item.md5;
      aside = true;
    }
  }
  FileStatus status = file_status_of(item.status);
  if (status == FileStatus::kOther) {
    extra.status = item.status;
    aside = true;
  }
  if (aside) {
    s.flags |= kAside;
    aside_.emplace(index, std::move(extra));
  }
  if (item.message) messages_.emplace(index, *item.message);
  slots_.push_back(s);
  statuses_.push_back(static_cast<std::uint8_t>(status));
}

// The flag spares most look-ups in the map, and at() throws if the entry is absent, so kAside may
// be set only together with an entry.
const FileItems::Aside* FileItems::aside_of(std::size_t i) const {
  if (!(slots_[i].flags & kAside)) return nullptr;
  return &aside_.at(static_cast<std::uint32_t>(i));
}

// For writing: sets the flag and creates the entry if needed, so that the two cannot part.
FileItems::Aside& FileItems::aside(std::size_t i) {
  slots_[i].flags |= kAside;
  return aside_[static_cast<std::uint32_t>(i)];
}

void FileItems::join(std::uint32_t folder, std::string_view name, std::string& out) const {
  out.clear();
  if (folder != kNoFolder) {
    out += folders_[folder];
    out += '/';
  }
  out += name;
}

void FileItems::target_into(std::size_t i, std::string& out) const {
  const Slot& s = slots_[i];
  const Aside* extra = aside_of(i);
  // The name is a view into names_ or the aside text, neither of which join() touches while it
  // fills `out`.
  std::string_view target_name =
      (s.flags & kSameName) ? name(s) : std::string_view(*extra->target_name);
  join(s.target_folder, target_name, out);
}

void FileItems::mtime_into(std::size_t i, std::string& out) const {
  const Slot& s = slots_[i];
  const Aside* extra = aside_of(i);
  if (s.flags & kMtimeNumber) {
    // Room for a sign and the 19 digits of the largest 64-bit value. to_chars adds no terminating
    // zero, hence the assignment by range.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s.mtime);
    out.assign(buf, end);
  } else if (extra && extra->mtime) {
    out.assign(*extra->mtime);
  } else {
    out.clear();
  }
}

void FileItems::md5_into(std::size_t i, std::optional<std::string>& out) const {
  const Slot& s = slots_[i];
  const Aside* extra = aside_of(i);
  if (s.flags & kMd5) {
    // A string already there is kept, so decoding item after item into one record reuses its
    // buffer.
    if (!out) out.emplace();
    out->resize(32);
    for (std::size_t b = 0; b < 16; ++b) {
      (*out)[2 * b] = kHex[s.md5[b] >> 4];
      (*out)[2 * b + 1] = kHex[s.md5[b] & 0xf];
    }
  } else if (extra && extra->md5) {
    out = *extra->md5;
  } else {
    out.reset();
  }
}

std::string FileItems::mtime(std::size_t i) const {
  std::string out;
  mtime_into(i, out);
  return out;
}

std::optional<std::string> FileItems::md5(std::size_t i) const {
  std::optional<std::string> out;
  md5_into(i, out);
  return out;
}

// Every field of `out` is overwritten or reset, so it may still hold another item. The target path
// comes before the temporary path, which is built from it.
void FileItems::decode(std::size_t i, BackupFileItem& out) const {
  const Slot& s = slots_[i];
  const Aside* extra = aside_of(i);
  join(s.source_folder, name(s), out.sourcePath);
  target_into(i, out.targetPath);
  if (s.flags & kTempBesideTarget) {
    out.tempPath.assign(out.targetPath);
    out.tempPath += kTempSuffix;
  } else {
    out.tempPath.assign(*extra->temp_path);
  }
  out.fileSize = s.size;
  mtime_into(i, out.mtime);
  md5_into(i, out.md5);
  out.status.assign(status_text(i));
  if (const std::string* m = message(i)) {
    out.message = *m;
  } else {
    out.message.reset();
  }
}

BackupFileItem FileItems::at(std::size_t i) const {
  BackupFileItem out;
  decode(i, out);
  return out;
}

std::string FileItems::source_path(std::size_t i) const {
  std::string out;
  join(slots_[i].source_folder, name(slots_[i]), out);
  return out;
}

std::string FileItems::target_path(std::size_t i) const {
  std::string out;
  target_into(i, out);
  return out;
}

// The view points into folders_, whose strings do not move when more folders are added.
std::optional<std::string_view> FileItems::source_folder(std::size_t i) const {
  std::uint32_t folder = slots_[i].source_folder;
  if (folder == kNoFolder) return std::nullopt;
  return std::string_view(folders_[folder]);
}

std::string_view FileItems::status_text(std::size_t i) const {
  if (status(i) != FileStatus::kOther) return file_status_text(status(i));
  // Present whenever the status is kOther: push_back stores the text then, and set_status never
  // sets kOther.
  return *aside_of(i)->status;
}

void FileItems::set_status(std::size_t i, FileStatus status) {
  // kOther would leave status_text without a text to return, so the call changes nothing.
  if (status == FileStatus::kOther) return;
  statuses_[i] = static_cast<std::uint8_t>(status);
  // Only the status text goes; the entry and its flag stay, since it may hold other texts of the
  // item.
  if (slots_[i].flags & kAside) aside_.at(static_cast<std::uint32_t>(i)).status.reset();
}

std::size_t FileItems::count(FileStatus status) const {
  return static_cast<std::size_t>(
      std::count(statuses_.begin(), statuses_.end(), static_cast<std::uint8_t>(status)));
}

const std::string* FileItems::message(std::size_t i) const {
  // Spares the hashing in lists where no item has a message.
  if (messages_.empty()) return nullptr;
  auto it = messages_.find(static_cast<std::uint32_t>(i));
  return it == messages_.end() ? nullptr : &it->second;
}

void FileItems::set_message(std::size_t i, std::optional<std::string> message) {
  auto key = static_cast<std::uint32_t>(i);
  if (message) {
    messages_.insert_or_assign(key, std::move(*message));
  } else {
    messages_.erase(key);
  }
}

void FileItems::set_md5(std::size_t i, std::string_view md5) {
  Slot& s = slots_[i];
  if (digest_from_text(md5, s.md5)) {
    s.flags |= kMd5;
    if (s.flags & kAside) aside_.at(static_cast<std::uint32_t>(i)).md5.reset();
  } else {
    // The failed parse may have overwritten part of the old digest. With the flag off, md5_into
    // reads the text set below instead of those bytes.
    s.flags &= static_cast<std::uint8_t>(~kMd5);
    aside(i).md5 = std::string(md5);
  }
}

// Status and message stay as they are; a caller that wants the file moved again sets them itself.
// Both flags fall first, so a time that does not parse cannot leave the old one showing.
void FileItems::relist(std::size_t i, std::uint64_t size, std::string_view mtime) {
  Slot& s = slots_[i];
  s.size = size;
  s.flags &= static_cast<std::uint8_t>(~(kMd5 | kMtimeNumber));
  if (s.flags & kAside) {
    Aside& extra = aside_.at(static_cast<std::uint32_t>(i));
    extra.md5.reset();
    extra.mtime.reset();
  }
  if (mtime_from_text(mtime, s.mtime)) {
    s.flags |= kMtimeNumber;
  } else if (!mtime.empty()) {
    aside(i).mtime = std::string(mtime);
  }
}

// Closes the gaps in one pass, which relies on the ascending order of `positions`. Names and
// folders of dropped items stay stored, so name_at and the folder numbers of the others remain
// valid.
void FileItems::remove(const std::vector<std::size_t>& positions) {
  if (positions.empty()) return;
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      ++next;
      continue;
    }
    slots_[kept] = slots_[i];
    statuses_[kept] = statuses_[i];
    ++kept;
  }
  slots_.resize(kept);
  statuses_.resize(kept);
  // The texts kept beside the items follow them to their new positions.
  auto renumber = [&](auto& by_position) {
    // Filled apart from the old map, because a new position may equal an old one that has not been
    // handled yet.
    std::remove_reference_t<decltype(by_position)> moved;
    for (auto& [at, value] : by_position) {
      auto before = std::lower_bound(positions.begin(), positions.end(), at);
      if (before != positions.end() && *before == at) continue;
      // Less the number of dropped positions before it: with 1 and 3 dropped, item 4 has two
      // before it and becomes item 2.
      moved.emplace(static_cast<std::uint32_t>(at - (before - positions.begin())),
                    std::move(value));
    }
    by_position = std::move(moved);
  };
  renumber(aside_);
  renumber(messages_);
}

namespace {

// Whether an absolute path is already lexically normal, as the paths the
// system builds are: then it need not be made so, at a cost per look-up.
bool plainly_normal(std::string_view path) {
  // Relative paths and those ending in a separator take the slower way; "/" alone counts as
  // normal.
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.back() == '/')) return false;
  for (std::string_view part : {"//", "/./", "/../"}) {
    if (path.find(part) != std::string_view::npos) return false;
  }
  return !path.ends_with("/.") && !path.ends_with("/..");
}

std::string normal_text(std::string_view path) {
  if (plainly_normal(path)) return std::string(path);
  return std::filesystem::path(path).lexically_normal().native();
}

// A folder's text as lexically normal, without a separator at its end.
std::string normal_folder(std::string_view folder) {
  // lexically_normal keeps a separator at the end, so "/p/a/" would otherwise differ from "/p/a".
  // The root keeps its only one.
  std::string out = normal_text(folder);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

SourceLookup::SourceLookup(const FileItems& items) : items_(items) {
  key_of_folder_.reserve(items.folders_.size());
  for (const auto& folder : items.folders_) {
    // A new text gets the next free number, a known one its old number: "/p/a" and "/p//a" both
    // map to one key.
    auto [it, added] =
        keys_.try_emplace(normal_folder(folder), static_cast<std::uint32_t>(keys_.size()));
    key_of_folder_.push_back(it->second);
  }
  auto key = [&](const FileItems::Slot& s) {
    // Items without a folder share the largest key and so sort last.
    return s.source_folder == FileItems::kNoFolder ? FileItems::kNoFolder
                                                   : key_of_folder_[s.source_folder];
  };
  order_.resize(items.size());
  for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& sa = items.slots_[a];
    const auto& sb = items.slots_[b];
    if (key(sa) != key(sb)) return key(sa) < key(sb);
    if (int c = items.name(sa).compare(items.name(sb)); c != 0) return c < 0;
    // Among equal paths the lowest position comes first, which is what lets find() return the
    // first item.
    return a < b;
  });
}

std::optional<std::size_t> SourceLookup::find(std::string_view path) const {
  std::string normal = normal_text(path);
  auto slash = normal.rfind('/');
  // A path without a folder, or one ending in "/", names no file that could be looked up here.
  if (slash == std::string::npos || slash + 1 == normal.size()) return std::nullopt;
  std::string_view name = std::string_view(normal).substr(slash + 1);
  auto folder = keys_.find(normal_folder(std::string_view(normal).substr(0, slash)));
  if (folder == keys_.end()) return std::nullopt;
  const std::uint32_t wanted = folder->second;
  auto key = [&](std::uint32_t i) {
    std::uint32_t f = items_.slots_[i].source_folder;
    return f == FileItems::kNoFolder ? FileItems::kNoFolder : key_of_folder_[f];
  };
  // The 0 is only a placeholder: the comparison uses `wanted` and `name`, and must follow the same
  // order as the sort in the constructor.
  auto it = std::lower_bound(order_.begin(), order_.end(), 0, [&](std::uint32_t i, int) {
    if (key(i) != wanted) return key(i) < wanted;
    return items_.name(items_.slots_[i]) < name;
  });
  // lower_bound stops at the first entry not below the wanted one, which may be a different file.
  if (it == order_.end() || key(*it) != wanted || items_.name(items_.slots_[*it]) != name) {
    return std::nullopt;
  }
  return *it;
}

}  // namespace ruk
