#include "backup/task_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/atomic_file.hpp"
#include "core/data_file.hpp"
#include "core/fs.hpp"
#include "core/owned_fd.hpp"
#include "core/text/utf8.hpp"

namespace ruk {

namespace {

// Reads the items of one list ("[...]") one at a time into `item`, with the
// messages of a whole read of the list.
template <class R, class OnItem>
json::Status read_list(R& r, OnItem&& on_item) {
  return r.read_seq("a sequence", [&](auto& access) -> json::Status {
    json::PathTracker* path = json::path_tracker(r);
    BackupFileItem item;
    for (std::size_t index = 0;; ++index) {
      auto has = access.has_next();
      if (!has) return std::unexpected(has.error());
      if (!*has) return {};
      auto st = json::read_within(path, index, [&] {
        return json::Codec<BackupFileItem>::read(access.reader(), item);
      });
      if (!st) return st;
      on_item(item);
    }
  });
}

// What a read answers when another program changed the file while it was
// read, or since the place of a list in it was noted.
std::string changed_while_read() { return fs::os_error_text(ESTALE); }

// A task file open for reading, and what it was when it was opened.
class OpenTaskFile {
 public:
  // The system's text on failure.
  VoidResult open(const std::filesystem::path& path) {
    fd_ = OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0) return fail(fs::os_error_text(errno));
    if (::fstat(fd_.get(), &st_) != 0) return fail(fs::os_error_text(errno));
    return {};
  }

  int fd() const { return fd_.get(); }
  const struct stat& stat() const { return st_; }
  bool regular() const { return S_ISREG(st_.st_mode); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(st_.st_size); }

  // Whether the file is still what it was when opened: a program that has
  // written it since changed its size or its times.
  bool unchanged() const {
    struct stat now {};
    return ::fstat(fd_.get(), &now) == 0 && fs::identity_of(now) == fs::identity_of(st_);
  }

 private:
  OwnedFd fd_;
  struct stat st_ {};
};

// The checks of a whole read before its text counts as parsed (UTF-8, only
// white space), made piece by piece, each piece cut only between characters.
class TextCheck {
 public:
  void feed(std::string_view piece) {
    if (!valid_) return;
    if (!carry_.empty()) {
      std::size_t k = 0;
      while (k < piece.size() && carry_.size() < 4 && continuation(piece[k])) carry_ += piece[k++];
      if (k == piece.size() && carry_.size() < 4) return;
      check(carry_);
      carry_.clear();
      piece.remove_prefix(k);
    }
    // A character begun at the end may go on in the next piece.
    std::size_t cut = piece.size();
    for (std::size_t back = 1; back <= 4 && back <= piece.size(); ++back) {
      auto c = static_cast<unsigned char>(piece[piece.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      if (c >= 0xC0) cut = piece.size() - back;
      break;
    }
    check(piece.substr(0, cut));
    carry_.assign(piece.substr(cut));
  }
  void finish() {
    if (!carry_.empty()) check(carry_);
    carry_.clear();
  }

  bool valid() const { return valid_; }
  bool blank() const { return valid_ && blank_; }

 private:
  static bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
  void check(std::string_view text) {
    if (!valid_ || text.empty()) return;
    if (!text::is_valid_utf8(text)) {
      valid_ = false;
    } else if (blank_) {
      blank_ = is_blank_text(text);
    }
  }

  bool valid_ = true;
  bool blank_ = true;
  std::string carry_;
};

// The text of a task file, or of a stretch of it, read through a bounded
// buffer. A task file may be larger than the memory the server should take
// for it, and another program may rewrite it in place while it is read (a
// copy over it, an editor, a restore tool): a read that comes up short, or a
// file whose size or times moved meanwhile, is a failed read, where a
// mapping of the file would end the process (SIGBUS) at the first page past
// the new end.
class FileText final : public json::TextSource {
 public:
  // `check` also makes the checks of a whole read over what is read.
  FileText(const OpenTaskFile& file, const std::filesystem::path& path, std::uint64_t at,
           std::uint64_t length, TextCheck* check = nullptr)
      : file_(file), path_(path), at_(at), left_(length), check_(check) {}

  std::size_t read(char* into, std::size_t max) override {
    if (failure_ || left_ == 0) return 0;
    if (int e = fs::testing::injected_fault("read", path_)) {
      failure_ = fs::os_error_text(e);
      return 0;
    }
    ssize_t got = 0;
    do {
      got = ::pread(file_.fd(), into, std::min<std::uint64_t>(max, left_), static_cast<off_t>(at_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      failure_ = got < 0 ? fs::os_error_text(errno) : changed_while_read();
      return 0;
    }
    const auto n = static_cast<std::size_t>(got);
    at_ += n;
    left_ -= n;
    if (check_ != nullptr) check_->feed(std::string_view(into, n));
    return n;
  }

  // Reads what the reader left, for the checks alone, and ends the read: a
  // file that changed while it was read fails it, whatever was read.
  void finish() {
    if (check_ != nullptr) {
      std::string piece(std::min<std::uint64_t>(left_, 256 << 10), '\0');
      while (read(piece.data(), piece.size()) > 0) {
      }
      check_->finish();
    }
    if (!failure_ && !file_.unchanged()) failure_ = changed_while_read();
  }

  // The system's text of a read that failed.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const OpenTaskFile& file_;
  const std::filesystem::path& path_;
  std::uint64_t at_;
  std::uint64_t left_;
  TextCheck* check_;
  std::optional<std::string> failure_;
};

// How each kind names a failed item in the lines of its status: the backup
// falls back from a blank source to the target, the migration never does.
using NameOf = TaskFiles::NameOf;
const std::string& backup_name_of(const BackupFileItem& f) {
  return is_blank_text(f.sourcePath) ? f.targetPath : f.sourcePath;
}
const std::string& migration_name_of(const BackupFileItem& f) { return f.sourcePath; }

void add_failed_line(std::optional<std::string>& lines, const std::string& name,
                     const std::optional<std::string>& message) {
  if (lines) {
    *lines += "\n\n";
  } else {
    lines.emplace();
  }
  *lines += "文件：";
  *lines += name;
  *lines += "\n原因：";
  *lines += message.value_or("未知错误");
}

// What a read of a whole task file notes of each task's list while it
// passes: where it lies, whether it is written as this store would write it,
// the lines of its failed items and, where the file cannot be read again
// later, the items themselves.
class ListScan {
 public:
  ListScan(NameOf name_of, bool hold) : name_of_(name_of), hold_(hold) {}

  // The scan of the read under way on this thread.
  static ListScan*& current() {
    thread_local ListScan* scan = nullptr;
    return scan;
  }

  void begin(json::TextReader& r, std::size_t at) {
    cursor_ = at;
    canonical_ = true;
    writer_.emplace(json::Writer::Style::kPretty, 2);
    writer_->begin_array();
    lines_.reset();
    if (hold_) items_ = std::make_unique<FileItems>();
    r.keep_from(cursor_);
  }

  void item(json::TextReader& r, const BackupFileItem& item) {
    if (item.status == "failed") add_failed_line(lines_, name_of_(item), item.message);
    if (hold_) items_->push_back(item);
    if (canonical_) {
      json::Codec<BackupFileItem>::write(*writer_, item);
      canonical_ = matches(r, writer_->text());
      writer_->discard_text();
      r.keep_from(canonical_ ? cursor_ : kNowhere);
    }
  }

  // Whether the list, which ends where the reader stands, is written as the
  // store writes it.
  bool canonical(json::TextReader& r) {
    if (canonical_) {
      writer_->end_array();
      canonical_ = matches(r, writer_->text()) && cursor_ == r.offset();
    }
    r.keep_from(kNowhere);
    return canonical_;
  }
  std::optional<std::string> take_lines() { return std::move(lines_); }
  NameOf name_of() const { return name_of_; }
  std::unique_ptr<FileItems> take_items() { return std::move(items_); }

 private:
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

  // The text read since the last match begins with `expected`.
  bool matches(json::TextReader& r, std::string_view expected) {
    if (r.text_from(cursor_).substr(0, expected.size()) != expected) return false;
    cursor_ += expected.size();
    return true;
  }

  NameOf name_of_;
  bool hold_;
  std::size_t cursor_ = 0;
  bool canonical_ = true;
  std::optional<json::Writer> writer_;
  std::optional<std::string> lines_;
  std::unique_ptr<FileItems> items_;
};

}  // namespace

}  // namespace ruk

namespace ruk::json {

// A task's list read as part of a whole task file: noted by the scan of
// that read (ListScan), never held as records.
template <>
struct Codec<TaskFiles> {
  template <class R>
  static Status read(R& r, TaskFiles& out) {
    ListScan* scan = ListScan::current();
    const std::size_t at = r.skip_white_space();
    out = TaskFiles{};
    if (scan != nullptr) {
      scan->begin(r, at);
      out.name_of_ = scan->name_of();
    }
    auto st = read_list(r, [&](const BackupFileItem& item) {
      if (scan != nullptr) scan->item(r, item);
    });
    if (!st) return st;
    out.on_disk_ = true;
    out.at_ = at;
    out.length_ = r.offset() - at;
    if (scan != nullptr) {
      out.canonical_ = scan->canonical(r);
      out.failed_lines_ = scan->take_lines();
      // Items held from the start are written from memory, never copied.
      out.items_ = scan->take_items();
      if (out.items_) out.on_disk_ = false;
    }
    return {};
  }
};

}  // namespace ruk::json

namespace ruk {

TaskFiles::TaskFiles(FileItems items)
    : items_(std::make_unique<FileItems>(std::move(items))), lines_stale_(true) {}

const std::optional<std::string>& TaskFiles::failed_lines() const {
  if (!items_ || !lines_stale_) return failed_lines_;
  lines_stale_ = false;
  failed_lines_.reset();
  if (items_->count(FileStatus::kFailed) == 0) return failed_lines_;
  BackupFileItem item;
  for (std::size_t i = 0; i < items_->size(); ++i) {
    if (items_->status(i) != FileStatus::kFailed) continue;
    items_->decode(i, item);
    add_failed_line(failed_lines_, name_of_ ? name_of_(item) : item.sourcePath, item.message);
  }
  return failed_lines_;
}

namespace {

using fs::FileIdentity;
using fs::identity_of;

enum class Strictness {
  kReader,  // any metadata failure is an empty list
  kWriter,  // only a file that does not exist is an empty list
};

template <class Stored>
struct KindOf;
template <>
struct KindOf<StoredBackupTask> {
  using Task = BackupTask;
  static constexpr NameOf name_of = backup_name_of;
};
template <>
struct KindOf<StoredMigrationTask> {
  using Task = MigrationTask;
  static constexpr NameOf name_of = migration_name_of;
};

// Copies every field but the items between the two forms of a task record.
template <class From, class To>
void copy_head(const From& from, To& to) {
  constexpr auto& from_fields = json::RecordTraits<From>::fields;
  constexpr auto& to_fields = json::RecordTraits<To>::fields;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](const auto& f, const auto& t) {
      using M = std::remove_cvref_t<decltype(from.*(f.member))>;
      if constexpr (std::is_same_v<M, std::remove_cvref_t<decltype(to.*(t.member))>>) {
        to.*(t.member) = from.*(f.member);
      }
    };
    (one(std::get<I>(from_fields), std::get<I>(to_fields)), ...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(from_fields)>>>{});
}

// Writes a new task file in pieces, so that no second copy of a large file
// is ever built in memory. The first failure sticks.
class PieceWriter {
 public:
  explicit PieceWriter(fs::AtomicFile& file) : file_(file) {}

  void append(std::string_view text) {
    buffer_ += text;
    position_ += text.size();
    if (buffer_.size() >= kChunk) flush();
  }

  // Bytes of another file, as they stand there. A file that has become
  // shorter was changed by another program since its places were noted.
  void copy(const OpenTaskFile& from, const std::filesystem::path& path, std::uint64_t at,
            std::uint64_t length) {
    flush();
    std::string chunk(std::min<std::uint64_t>(length, kChunk), '\0');
    while (length > 0 && !error_) {
      if (int e = fs::testing::injected_fault("read", path)) {
        error_ = fs::os_error_text(e);
        return;
      }
      ssize_t got = ::pread(from.fd(), chunk.data(), std::min<std::uint64_t>(length, chunk.size()),
                            static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = got < 0 ? fs::os_error_text(errno) : changed_while_read();
        return;
      }
      auto n = static_cast<std::size_t>(got);
      if (auto w = file_.write(std::string_view(chunk.data(), n)); !w) error_ = w.error();
      at += n;
      length -= n;
      position_ += n;
    }
  }

  void flush() {
    if (!error_ && !buffer_.empty()) {
      if (auto w = file_.write(buffer_); !w) error_ = w.error();
    }
    buffer_.clear();
  }

  std::uint64_t position() const { return position_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  fs::AtomicFile& file_;
  std::string buffer_;
  std::uint64_t position_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

// One task file as this process knows it. Runs change one file item at a
// time; parsing and rewriting the whole file for each would make a run's cost
// grow with the square of its files, so the tasks stay here, are read again
// only when the file changed on disk, and a run's progress is written at
// most about once a second. Of the items only the lines of the failed ones
// stay; the lists themselves are read from the file when a change needs them
// and kept only while a run holds them, so that a history of nightly
// backups of the whole library never sits in memory.
template <class Stored>
class TaskFile final : public TaskList<Stored>::Source {
  using Task = typename KindOf<Stored>::Task;

 public:
  explicit TaskFile(std::filesystem::path path) : path_(std::move(path)) {}

  VoidResult read(const TasksReader<Stored>& use) {
    std::lock_guard lock(mutex_);
    auto fresh = refresh(Strictness::kReader);
    if (!fresh) return fail(fresh.error());
    if (!*fresh) {
      use(empty_);
      return {};
    }
    use(tasks_);
    return {};
  }

  VoidResult edit(const TasksEdit<Stored>& edit) {
    std::lock_guard lock(mutex_);
    auto fresh = refresh(Strictness::kWriter);
    if (!fresh) return fail(fresh.error());
    // Counted whatever the change does; counting one too many costs a reader
    // one more look at the file.
    Count count{changes_};
    TaskList<Stored> list(tasks_, *this);
    auto save = edit(list);
    mark_changed();
    if (!save) {
      release_if_written();
      return fail(save.error());
    }
    return saved(*save);
  }

  Result<std::vector<Task>> load() {
    std::lock_guard lock(mutex_);
    auto fresh = refresh(Strictness::kReader);
    if (!fresh) return fail(fresh.error());
    std::vector<Task> out;
    if (!*fresh) return out;
    out.reserve(tasks_.size());
    for (const auto& stored : tasks_) {
      Task task;
      copy_head(stored, task);
      const TaskFiles& files = stored.files;
      if (files.items_) {
        task.files.reserve(files.items_->size());
        for (std::size_t i = 0; i < files.items_->size(); ++i) {
          task.files.push_back(files.items_->at(i));
        }
      } else if (files.on_disk_) {
        auto read = scan_list(files, [&](const BackupFileItem& item) { task.files.push_back(item); });
        if (!read) return fail(read.error());
      }
      out.push_back(std::move(task));
    }
    return out;
  }

  VoidResult change(const TasksChange<Task>& change) {
    std::lock_guard lock(mutex_);
    auto fresh = refresh(Strictness::kWriter);
    if (!fresh) return fail(fresh.error());
    Count count{changes_};
    std::vector<Task> tasks;
    tasks.reserve(tasks_.size());
    for (auto& stored : tasks_) {
      Task task;
      copy_head(stored, task);
      auto items = held_items(stored);
      if (!items) return fail(items.error());
      for (std::size_t i = 0; i < (*items)->size(); ++i) task.files.push_back((*items)->at(i));
      tasks.push_back(std::move(task));
    }
    auto save = change(tasks);
    if (!save || *save == TaskSave::kNone) {
      release_if_written();
      if (!save) return fail(save.error());
      return {};
    }
    take(tasks);
    return saved(*save);
  }

  VoidResult replace(const std::vector<Task>& tasks) {
    std::lock_guard lock(mutex_);
    changes_.fetch_add(1);
    take(tasks);
    loaded_ = true;
    return write();
  }

  VoidResult flush() {
    std::lock_guard lock(mutex_);
    if (!dirty_) return {};
    auto fresh = refresh(Strictness::kWriter);
    if (!fresh) return fail(fresh.error());
    return dirty_ ? write() : VoidResult{};
  }

  VoidResult read_task_items(
      std::string_view id,
      const std::function<VoidResult(const Stored* task, const FileItems* items)>& use) {
    std::lock_guard lock(mutex_);
    auto fresh = refresh(Strictness::kWriter);
    if (!fresh) return fail(fresh.error());
    auto task =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const Stored& t) { return t.id == id; });
    if (task == tasks_.end()) return use(nullptr, nullptr);
    auto items = held_items(*task);
    if (!items) return fail(items.error());
    auto used = use(&*task, *items);
    release_if_written();
    return used;
  }

  void pin(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++pins_[id];
  }

  void unpin(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto it = pins_.find(id); it != pins_.end() && --it->second <= 0) pins_.erase(it);
    release_if_written();
  }

  const std::atomic<std::uint64_t>& changes() const { return changes_; }

 private:
  struct Count {
    std::atomic<std::uint64_t>& changes;
    ~Count() { changes.fetch_add(1); }
  };

  Result<std::unique_ptr<FileItems>> read_items(const TaskFiles& files) override {
    auto items = std::make_unique<FileItems>();
    auto read = scan_list(files, [&](const BackupFileItem& item) { items->push_back(item); });
    if (!read) return fail(read.error());
    return items;
  }

  // A task's items, read from the file when they are not held.
  Result<FileItems*> held_items(Stored& task) { return TaskList<Stored>(tasks_, *this).items(task); }

  // Reads one task's list from where the last read or write of the file put
  // it, one item at a time. Items handed on before a read fails are to be
  // dropped by the caller.
  template <class OnItem>
  VoidResult scan_list(const TaskFiles& files, OnItem&& on_item) {
    OpenTaskFile file;
    if (auto opened = open_for_reading(file); !opened) {
      loaded_ = false;
      return fail("读取数据失败: " + opened.error());
    }
    // Written over since it was read: the place no longer holds the list.
    if (!identity_ || !(identity_of(file.stat()) == *identity_) ||
        files.at_ + files.length_ > file.size()) {
      loaded_ = false;
      return fail("读取数据失败: " + changed_while_read());
    }
    FileText text(file, path_, files.at_, files.length_);
    json::TextReader reader(text);
    auto st = read_list(reader, on_item);
    if (st) st = reader.end();
    text.finish();
    if (text.failure()) {
      loaded_ = false;
      return fail("读取数据失败: " + *text.failure());
    }
    if (!st) {
      loaded_ = false;
      return fail("解析数据失败: " + st.error().to_string());
    }
    return {};
  }

  struct Parsed {
    std::vector<Stored> tasks;
    FileIdentity identity;
  };

  // The whole file, its lists noted where they lie; no list is held. A file
  // that another program changed while it was read is a failed read, and the
  // next reader reads it again.
  Result<Parsed> parse_file() {
    OpenTaskFile file;
    if (auto opened = open_for_reading(file); !opened) {
      return fail("读取数据失败: " + opened.error());
    }
    Parsed out;
    out.identity = identity_of(file.stat());
    if (!file.regular()) return parse_whole(std::move(out));

    TextCheck check;
    FileText text(file, path_, 0, file.size(), &check);
    json::TextReader reader(text);
    auto tasks = read_tasks(reader, /*hold=*/false);
    text.finish();
    if (text.failure()) return fail("读取数据失败: " + *text.failure());
    if (!check.valid()) return fail("读取数据失败: stream did not contain valid UTF-8");
    if (check.blank()) return out;
    if (!tasks) return fail("解析数据失败: " + tasks.error().to_string());
    out.tasks = std::move(*tasks);
    return out;
  }

  // Not a regular file: read whole, and its lists held, as nothing can be
  // read again from a place in it.
  Result<Parsed> parse_whole(Parsed out) {
    auto whole = fs::read_file(path_);
    if (!whole) return fail("读取数据失败: " + whole.error());
    TextCheck check;
    check.feed(*whole);
    check.finish();
    if (!check.valid()) return fail("读取数据失败: stream did not contain valid UTF-8");
    if (check.blank()) return out;
    json::TextReader reader(*whole);
    auto tasks = read_tasks(reader, /*hold=*/true);
    if (!tasks) return fail("解析数据失败: " + tasks.error().to_string());
    out.tasks = std::move(*tasks);
    return out;
  }

  static json::Parsed<std::vector<Stored>> read_tasks(json::TextReader& reader, bool hold) {
    ListScan scan(KindOf<Stored>::name_of, hold);
    ListScan::current() = &scan;
    auto tasks = json::read_from<std::vector<Stored>>(reader);
    ListScan::current() = nullptr;
    return tasks;
  }

  VoidResult open_for_reading(OpenTaskFile& file) const {
    if (int e = fs::testing::injected_fault("open", path_)) return fail(fs::os_error_text(e));
    return file.open(path_);
  }

  // Makes tasks_ what the file holds (with this process's unwritten progress).
  // Gives false when a reader is to see no tasks without the list changing.
  Result<bool> refresh(Strictness strictness) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        if (!(loaded_ && !identity_)) {
          // Gone since it was read (or never read): no tasks.
          tasks_.clear();
          changes_.fetch_add(1);
          identity_.reset();
          loaded_ = true;
          dirty_ = false;
        }
        return true;
      }
      if (strictness == Strictness::kReader) return false;
      return fail("读取数据失败: " + fs::os_error_text(err));
    }
    FileIdentity identity = identity_of(st);
    if (loaded_ && identity_ == identity) return true;
    // Read for the first time, or changed by another hand: the file wins and
    // progress held back is dropped, as a restart would drop it.
    loaded_ = false;
    dirty_ = false;
    auto parsed = parse_file();
    if (!parsed) return fail(parsed.error());
    tasks_ = std::move(parsed->tasks);
    changes_.fetch_add(1);
    identity_ = parsed->identity;
    loaded_ = true;
    return true;
  }

  // The records of a whole change or save, their items held until written.
  void take(const std::vector<Task>& tasks) {
    std::vector<Stored> stored(tasks.size());
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      copy_head(tasks[t], stored[t]);
      FileItems items;
      for (const auto& item : tasks[t].files) items.push_back(item);
      stored[t].files = TaskFiles(std::move(items));
    }
    tasks_ = std::move(stored);
    mark_changed();
  }

  // Held lists may have changed: their lines are worked out again when next
  // read. New tasks learn how their kind names a failed item.
  void mark_changed() {
    for (auto& task : tasks_) {
      task.files.name_of_ = KindOf<Stored>::name_of;
      if (task.files.items_) task.files.lines_stale_ = true;
    }
  }

  VoidResult saved(TaskSave save) {
    switch (save) {
      case TaskSave::kNone:
        release_if_written();
        return {};
      case TaskSave::kNow:
        return write();
      case TaskSave::kProgress:
        dirty_ = true;
        if (std::chrono::steady_clock::now() - last_write_ >= progress_interval()) return write();
        return {};
    }
    return {};
  }

  // Rewrites the whole file: each task's list from memory when it is held,
  // else copied from the file being replaced.
  VoidResult write() {
    auto started = std::chrono::steady_clock::now();
    struct stat written_file {};
    auto written = write_file(written_file);
    if (!written) {
      // Nothing of a failed save is kept: the next step reads the file again.
      loaded_ = false;
      dirty_ = false;
      return written;
    }
    last_write_ = std::chrono::steady_clock::now();
    write_cost_ = last_write_ - started;
    dirty_ = false;
    // The places just noted hold only in the file this write made: should
    // another hand have replaced it already, it is read again.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == written_file.st_dev &&
        st.st_ino == written_file.st_ino) {
      identity_ = identity_of(st);
    } else {
      loaded_ = false;
    }
    release_if_written();
    return {};
  }

  VoidResult write_file(struct stat& written) {
    // Lists not in memory: from the old file, as it was read or written.
    OpenTaskFile old;
    bool copying = false;
    for (auto& task : tasks_) {
      TaskFiles& files = task.files;
      if (files.items_ || !files.on_disk_) continue;
      if (!files.canonical_) {
        auto items = held_items(task);
        if (!items) return fail(items.error());
        continue;
      }
      if (copying) continue;
      copying = true;
      if (auto opened = old.open(path_); !opened) return fail("写入数据失败: " + opened.error());
      if (!identity_ || !(identity_of(old.stat()) == *identity_)) {
        return fail("写入数据失败: " + changed_while_read());
      }
    }
    if (auto made = fs::create_directories(path_.parent_path()); !made) {
      return fail("创建数据目录失败: " + made.error());
    }
    auto file = fs::AtomicFile::create(path_);
    if (!file) return fail("写入数据失败: " + file.error());

    struct Place {
      std::uint64_t at;
      std::uint64_t length;
    };
    std::vector<Place> places(tasks_.size());
    PieceWriter out(*file);
    out.append(tasks_.empty() ? "[]" : "[");
    BackupFileItem scratch;
    for (std::size_t t = 0; t < tasks_.size() && !out.error(); ++t) {
      const Stored& task = tasks_[t];
      out.append(t == 0 ? "\n  " : ",\n  ");
      json::Writer head(json::Writer::Style::kPretty, 1);
      head.begin_object();
      json::for_each_field(json::RecordTraits<Stored>::fields, [&](auto, const auto& f) {
        using M = std::remove_cvref_t<decltype(task.*(f.member))>;
        head.key(f.key);
        if constexpr (std::is_same_v<M, TaskFiles>) {
          out.append(head.text());
          head.discard_text();
          places[t].at = out.position();
          write_list(out, task.files, scratch, old, path_);
          places[t].length = out.position() - places[t].at;
        } else {
          json::Codec<M>::write(head, task.*(f.member));
        }
      });
      head.end_object();
      out.append(head.text());
    }
    if (!tasks_.empty()) out.append("\n]");
    out.flush();
    if (out.error()) return fail("写入数据失败: " + *out.error());
    // Lists copied from a file that another program wrote meanwhile may be
    // pieces of two versions of it.
    if (copying && !old.unchanged()) return fail("写入数据失败: " + changed_while_read());
    if (auto closed = file->close(fs::Sync::kYes); !closed) {
      return fail("写入数据失败: " + closed.error());
    }
    if (::stat(file->temp_path().c_str(), &written) != 0) {
      return fail("写入数据失败: " + fs::os_error_text(errno));
    }
    if (auto replaced = file->replace_target(fs::Sync::kYes); !replaced) {
      return fail("写入数据失败: " + replaced.error());
    }
    for (std::size_t t = 0; t < tasks_.size(); ++t) {
      TaskFiles& files = tasks_[t].files;
      files.on_disk_ = true;
      files.at_ = places[t].at;
      files.length_ = places[t].length;
      files.canonical_ = true;
    }
    return {};
  }

  static void write_list(PieceWriter& out, const TaskFiles& files, BackupFileItem& scratch,
                         const OpenTaskFile& old, const std::filesystem::path& path) {
    if (!files.items_ && files.on_disk_) {
      out.copy(old, path, files.at_, files.length_);
      return;
    }
    json::Writer list(json::Writer::Style::kPretty, 2);
    list.begin_array();
    if (files.items_) {
      for (std::size_t i = 0; i < files.items_->size() && !out.error(); ++i) {
        files.items_->decode(i, scratch);
        json::Codec<BackupFileItem>::write(list, scratch);
        if (list.text().size() >= (256 << 10)) {
          out.append(list.text());
          list.discard_text();
        }
      }
    }
    list.end_array();
    out.append(list.text());
  }

  // Lists held for a change go once the file says what they say, unless a
  // run holds them.
  void release_if_written() {
    if (dirty_) return;
    for (auto& task : tasks_) {
      TaskFiles& files = task.files;
      if (!files.items_ || !files.on_disk_ || pins_.contains(task.id)) continue;
      (void)files.failed_lines();
      files.items_.reset();
    }
  }

  // Once a second, but never more than a fifth of the time on rewriting a
  // very large file.
  std::chrono::steady_clock::duration progress_interval() const {
    return std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), 4 * write_cost_);
  }

  std::mutex mutex_;
  const std::filesystem::path path_;
  const std::vector<Stored> empty_;
  std::vector<Stored> tasks_;
  bool loaded_ = false;
  std::optional<FileIdentity> identity_;  // none: the file does not exist
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_write_{};
  std::chrono::steady_clock::duration write_cost_{};
  std::atomic<std::uint64_t> changes_{0};
  std::map<std::string, int, std::less<>> pins_;
};

namespace {

// One TaskFile per file path for the life of the process, so that every
// thread that touches a file shares its lock.
template <class Stored>
TaskFile<Stored>& task_file(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<TaskFile<Stored>>> registry;
  std::string key = path.lexically_normal().native();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<TaskFile<Stored>>(path);
  return *slot;
}

std::filesystem::path backup_tasks_file(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "backup-tasks.json";
}
std::filesystem::path migration_tasks_file(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "migration-tasks.json";
}

TaskFile<StoredBackupTask>& backup_file(const std::filesystem::path& data_dir) {
  return task_file<StoredBackupTask>(backup_tasks_file(data_dir));
}
TaskFile<StoredMigrationTask>& migration_file(const std::filesystem::path& data_dir) {
  return task_file<StoredMigrationTask>(migration_tasks_file(data_dir));
}

template <class Task>
Task* find_task(std::vector<Task>& tasks, std::string_view id) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
  return it == tasks.end() ? nullptr : &*it;
}

template <class Item>
std::uint32_t count_status(const std::vector<Item>& files, std::string_view status) {
  return static_cast<std::uint32_t>(std::count_if(
      files.begin(), files.end(), [&](const Item& f) { return f.status == status; }));
}

std::uint32_t count_of(const FileItems& files, FileStatus status) {
  return static_cast<std::uint32_t>(files.count(status));
}

bool has_ended(const std::string& status) {
  return status == "success" || status == "partial_success" || status == "failed";
}

}  // namespace

template <class Stored>
Stored* TaskList<Stored>::find(std::string_view id) {
  return find_task(tasks_, id);
}

template <class Stored>
Result<FileItems*> TaskList<Stored>::items(Stored& task) {
  TaskFiles& files = task.files;
  if (!files.items_) {
    if (files.on_disk_) {
      auto read = source_.read_items(files);
      if (!read) return fail(read.error());
      files.items_ = std::move(*read);
    } else {
      files.items_ = std::make_unique<FileItems>();
    }
  }
  return files.items_.get();
}

template <class Stored>
void TaskList<Stored>::give_up_files(Stored& task) {
  task.files = TaskFiles{};
}

template <class Stored>
bool TaskList<Stored>::any_failed(const Stored& task) {
  const TaskFiles& files = task.files;
  if (files.items_) return files.items_->count(FileStatus::kFailed) > 0;
  return files.failed_lines_.has_value();
}

template class TaskList<StoredBackupTask>;
template class TaskList<StoredMigrationTask>;

Result<std::vector<BackupTask>> load_backup_tasks(const std::filesystem::path& data_dir) {
  return backup_file(data_dir).load();
}

Result<std::vector<MigrationTask>> load_migration_tasks(const std::filesystem::path& data_dir) {
  return migration_file(data_dir).load();
}

VoidResult save_backup_tasks(const std::filesystem::path& data_dir,
                             const std::vector<BackupTask>& tasks) {
  return backup_file(data_dir).replace(tasks);
}

VoidResult save_migration_tasks(const std::filesystem::path& data_dir,
                                const std::vector<MigrationTask>& tasks) {
  return migration_file(data_dir).replace(tasks);
}

VoidResult edit_backup_tasks(const std::filesystem::path& data_dir,
                             const TasksEdit<StoredBackupTask>& edit) {
  return backup_file(data_dir).edit(edit);
}

VoidResult edit_migration_tasks(const std::filesystem::path& data_dir,
                                const TasksEdit<StoredMigrationTask>& edit) {
  return migration_file(data_dir).edit(edit);
}

VoidResult change_backup_tasks(const std::filesystem::path& data_dir,
                               const TasksChange<BackupTask>& change) {
  return backup_file(data_dir).change(change);
}

VoidResult change_migration_tasks(const std::filesystem::path& data_dir,
                                  const TasksChange<MigrationTask>& change) {
  return migration_file(data_dir).change(change);
}

VoidResult flush_backup_tasks(const std::filesystem::path& data_dir) {
  return backup_file(data_dir).flush();
}

VoidResult flush_migration_tasks(const std::filesystem::path& data_dir) {
  return migration_file(data_dir).flush();
}

VoidResult read_backup_tasks(const std::filesystem::path& data_dir,
                             const TasksReader<StoredBackupTask>& read) {
  return backup_file(data_dir).read(read);
}

VoidResult read_migration_tasks(const std::filesystem::path& data_dir,
                                const TasksReader<StoredMigrationTask>& read) {
  return migration_file(data_dir).read(read);
}

VoidResult read_migration_items(const std::filesystem::path& data_dir, std::string_view id,
                                const MigrationItemsReader& read) {
  return migration_file(data_dir).read_task_items(id, read);
}

TaskPin pin_backup_task(const std::filesystem::path& data_dir, const std::string& id) {
  auto& file = backup_file(data_dir);
  file.pin(id);
  return TaskPin([&file, id] { file.unpin(id); });
}

TaskPin pin_migration_task(const std::filesystem::path& data_dir, const std::string& id) {
  auto& file = migration_file(data_dir);
  file.pin(id);
  return TaskPin([&file, id] { file.unpin(id); });
}

void recount_backup_task(BackupTask& task) {
  task.totalCount = static_cast<std::uint32_t>(task.files.size());
  task.successCount = count_status(task.files, "success");
  task.failCount = count_status(task.files, "failed");
  task.skippedCount = count_status(task.files, "skipped");
}

void recount_migration_task(MigrationTask& task) {
  task.totalCount = static_cast<std::uint32_t>(task.files.size());
  task.successCount = count_status(task.files, "success") + count_status(task.files, "skipped");
  task.failCount = count_status(task.files, "failed");
}

void recount_backup_task(StoredBackupTask& task, const FileItems& files) {
  task.totalCount = static_cast<std::uint32_t>(files.size());
  task.successCount = count_of(files, FileStatus::kSuccess);
  task.failCount = count_of(files, FileStatus::kFailed);
  task.skippedCount = count_of(files, FileStatus::kSkipped);
}

void recount_migration_task(StoredMigrationTask& task, const FileItems& files) {
  task.totalCount = static_cast<std::uint32_t>(files.size());
  task.successCount = count_of(files, FileStatus::kSuccess) + count_of(files, FileStatus::kSkipped);
  task.failCount = count_of(files, FileStatus::kFailed);
}

void give_up_older_backup_files(TaskList<StoredBackupTask>& list, const StoredBackupTask& ended) {
  for (auto& task : list.tasks()) {
    if (&task == &ended) return;
    if (has_ended(task.taskStatus)) TaskList<StoredBackupTask>::give_up_files(task);
  }
}

void give_up_older_migration_files(TaskList<StoredMigrationTask>& list,
                                   const StoredMigrationTask& ended) {
  for (auto& task : list.tasks()) {
    if (&task == &ended) return;
    if (task.taskStatus != "success" || TaskList<StoredMigrationTask>::any_failed(task)) continue;
    TaskList<StoredMigrationTask>::give_up_files(task);
  }
}

std::filesystem::path migration_tasks_path(const std::filesystem::path& data_dir) {
  return migration_tasks_file(data_dir);
}

const std::atomic<std::uint64_t>& migration_tasks_changes(const std::filesystem::path& data_dir) {
  return migration_file(data_dir).changes();
}

Result<bool> is_migration_running(const std::filesystem::path& data_dir) {
  bool running = false;
  auto read = read_migration_tasks(data_dir, [&](const std::vector<StoredMigrationTask>& tasks) {
    running = std::any_of(tasks.begin(), tasks.end(), [](const StoredMigrationTask& t) {
      return t.taskStatus == "running" || t.taskStatus == "resuming";
    });
  });
  if (!read) return fail(read.error());
  return running;
}

BackupTask* find_backup_task(std::vector<BackupTask>& tasks, std::string_view id) {
  return find_task(tasks, id);
}

MigrationTask* find_migration_task(std::vector<MigrationTask>& tasks, std::string_view id) {
  return find_task(tasks, id);
}

}  // namespace ruk
