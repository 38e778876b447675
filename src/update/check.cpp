/*
 * Carries one update check from the update document to a verified package on disk.
 * check_for_update fetches and parses the document, compares versions, and commits the shared
 * update state from idle to downloading; fetch_and_record then downloads through DownloadFile,
 * checks the digest, and moves the state to ready. The commit is what keeps two checks from
 * downloading at once, so the steps that write files come after it. A failure after the commit
 * puts the phase back to idle unless an apply has taken over.
 */
#include "update/check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <compare>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "core/version.hpp"
#include "update/body_text.hpp"
#include "update/checker.hpp"
#include "update/http_client.hpp"
#include "update/latest_info.hpp"
#include "update/program_path.hpp"
#include "update/version.hpp"

namespace ruk::update {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDocumentTimeout{30'000};
constexpr milliseconds kPackageTimeout{60'000};
constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr std::size_t kDigestBlock = 65536;

// Held as plain millisecond counts so that a check on one thread can read them while
// set_exchange_timeouts changes them on another. Each exchange loads its limit once, when it sets
// up its options.
std::atomic<long long> document_timeout_ms{kDocumentTimeout.count()};
std::atomic<long long> package_timeout_ms{kPackageTimeout.count()};

// The update information is a few hundred bytes; it is held whole, so an
// address that answers without end must not fill the memory.
constexpr std::size_t kMaxDocument = 1 << 20;

class TextSink : public BodySink {
 public:
  VoidResult begin(const HttpHead&) override { return {}; }
  VoidResult write(std::string_view chunk) override {
    // The body never grows past kMaxDocument, so the subtraction can't wrap; adding the two sizes
    // instead could overflow for a huge chunk.
    if (chunk.size() > kMaxDocument - body.size()) {
      // Assigning a new string lets go of the collected text, which nobody will parse after this
      // failure.
      body = std::string();
      return fail(fmt::format("读取更新信息失败: the update information is larger than {} bytes",
                              kMaxDocument));
    }
    body.append(chunk);
    return {};
  }
  std::string body;
};

// The download file: created only once the final answer's head has come
// with a usable status, so an error answer leaves an earlier attempt's file
// as it was; written through a 1 MiB buffer, never held whole in memory.
class DownloadFile : public BodySink {
 public:
  // Opens nothing yet: the file on disk is touched in begin.
  explicit DownloadFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~DownloadFile() override {
    // Reached with an open descriptor when finish was not called or its flush failed. Bytes still
    // in the buffer are dropped then, so a complete file needs a successful finish.
    if (fd_ >= 0) ::close(fd_);
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  VoidResult begin(const HttpHead&) override {
    // O_TRUNC discards what an earlier attempt left, so a download starts from its first byte and
    // never resumes.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail("创建下载文件失败: " + fs::os_error_text(errno));
    buffer_.reserve(kWriteBuffer);
    return {};
  }

  VoidResult write(std::string_view chunk) override {
    // Flushing first keeps the bytes in order: a chunk that bypasses the buffer below finds it
    // empty. With 1,000,000 bytes held and 100,000 arriving, the sum passes 1,048,576, so the held
    // bytes are written and the new ones are buffered.
    if (buffer_.size() + chunk.size() > kWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (chunk.size() >= kWriteBuffer) return write_all(chunk);
    buffer_.append(chunk);
    return {};
  }

  // Writes what the buffer holds and closes the file.
  VoidResult finish() {
    if (auto flushed = flush(); !flushed) return flushed;
    int closed = ::close(fd_);
    // Cleared before the result is looked at, so the destructor does not close the same number
    // again, which by then could belong to another file.
    fd_ = -1;
    if (closed != 0) return fail("写入下载文件失败: " + fs::os_error_text(errno));
    return {};
  }

 private:
  VoidResult flush() {
    auto written = write_all(buffer_);
    buffer_.clear();
    return written;
  }

  VoidResult write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("写入下载文件失败: " + fs::os_error_text(errno));
      }
      // write may take fewer bytes than it was given; the loop goes on with the remainder.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
};

// The failure text of one exchange, with the words of its stage.
std::string exchange_failure(const HttpFailure& failure, std::string_view client,
                             std::string_view request, std::string_view body) {
  switch (failure.stage) {
    case HttpFailure::Stage::kClient:
      return fmt::format("{}: {}", client, failure.text);
    case HttpFailure::Stage::kRequest:
      return fmt::format("{}: {}", request, failure.text);
    case HttpFailure::Stage::kBody:
      return fmt::format("{}: {}", body, failure.text);
    // The sink's messages already begin with their own stage words, as in TextSink and
    // DownloadFile, so they pass without a prefix.
    case HttpFailure::Stage::kSink:
      break;
  }
  return failure.text;
}

// Reads in 64 KiB blocks, so the package's size does not matter for memory. The error text comes
// without a stage prefix, which the caller adds.
Result<std::string> sha256_of_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fs::os_error_text(errno));
  Digest digest(Digest::Kind::kSha256);
  std::string block(kDigestBlock, '\0');
  while (true) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(fs::os_error_text(err));
    }
    if (n == 0) break;
    digest.update(block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return digest.hex();
}

// Ignores ASCII case, as the document may spell its hex digits in capitals: "AB12" equals "ab12".
// A digest of another length never matches.
bool same_digest(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (lower(expected[i]) != lower(actual[i])) return false;
  }
  return true;
}

// At most `bytes` bytes of UTF-8 text, never ending inside a character.
std::string_view cut_text(std::string_view text, std::size_t bytes) {
  // Past this line text[bytes] exists and is the first byte to be left out. While it is a
  // continuation byte, the cut would split a character, so it moves back: "abé" is four bytes, and
  // a cut at 3 falls on the second byte of "é" and ends as "ab".
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

VoidResult log_update(const PhotoServerState& state, const std::string& line) {
  return append_log(state.data_dir, "update", line);
}

VoidResult download_package(const PhotoServerState& state, const std::string& update_url,
                            const LatestPlatform& entry, const std::filesystem::path& package) {
  std::string address = resolve_package_url(update_url, entry.url);
  // A log line that can't be written stops the download before any request is made.
  if (auto logged = log_update(state, "开始下载更新包: " + address); !logged) return logged;
  auto part = package;
  // The download goes to a sibling name in the same folder, so the rename below stays within one
  // file system. The clean-up sweep recognises leftovers by this ".part" ending.
  part.replace_extension(".part");
  DownloadFile file(part);
  HttpGetOptions options;
  options.total_timeout = milliseconds(package_timeout_ms.load());
  auto got = http_get(address, options, file);
  if (!got) {
    return fail(exchange_failure(got.error(), "创建下载 HTTP 客户端失败", "下载更新包失败",
                                 "读取下载内容失败"));
  }
  // finish has to come before the rename: it writes the last buffered bytes and reports a failed
  // close. Only a completely written file therefore gets the package name, which the exists test
  // in fetch_and_record relies on.
  if (auto finished = file.finish(); !finished) return finished;
  if (::rename(part.c_str(), package.c_str()) != 0) {
    return fail("完成下载失败: " + fs::os_error_text(errno));
  }
  return {};
}

// Everything after the commit to `downloading`; any failure sends the
// caller back to `idle`.
VoidResult fetch_and_record(const PhotoServerState& state, const std::string& update_url,
                            const LatestInfo& info, const LatestPlatform& entry) {
  auto update_dir = state.data_dir / "update";
  // The version text from the document becomes a folder name here; check_for_update has already
  // put it through version_component_refusal.
  auto version_dir = update_dir / "download" / info.version;
  if (auto made = fs::create_private_directories(version_dir); !made) {
    return fail("创建更新目录失败: " + made.error());
  }
  std::string exe_name = current_exe_file_name();
  auto package = version_dir / exe_name;
  std::error_code ec;
  // A package left by an earlier check or run is verified, not fetched again.
  if (!std::filesystem::exists(package, ec)) {
    if (auto downloaded = download_package(state, update_url, entry, package); !downloaded) {
      return downloaded;
    }
  }

  // Computed for a fresh download and for a package found on disk alike, so both pass the same
  // test before they are recorded.
  auto actual = sha256_of_file(package);
  if (!actual) return fail("读取更新包失败: " + actual.error());
  const std::string& expected = *entry.sha256;
  if (!same_digest(expected, *actual)) {
    // Without the removal, the next check would find the bad file, skip the download and fail on
    // it again.
    std::filesystem::remove(package, ec);
    // The expected digest is text from the document and may hold anything, hence cut_text; the
    // computed one is hex, so a plain substr can't split a character.
    return fail(fmt::format("更新包 sha256 校验失败（期望 {}…，实际 {}…），已丢弃损坏包",
                            cut_text(expected, 8), std::string_view(*actual).substr(0, 8)));
  }

  auto backup_dir = update_dir / "backup";
  if (auto made = fs::create_private_directories(backup_dir); !made) {
    return fail("创建备份目录失败: " + made.error());
  }
  PendingUpdate pending;
  pending.version = info.version;
  pending.notes = info.notes.value_or("");
  pending.packagePath = package.string();
  pending.backupPath = (backup_dir / fmt::format("{}.{}.bak", exe_name, info.version)).string();
  pending.executableName = exe_name;
  // The pending record and the phase change in a single `with` call, so that `ready` goes together
  // with the package it speaks of.
  state.update_state->with([&](UpdateState& s) {
    s.pending = pending;
    s.phase = UpdatePhase::kReady;
  });
  // Comes after the state is set, so a failure here makes the caller take `ready` back, and the
  // window is not told.
  if (auto logged = log_update(state, fmt::format("新版本 {} 已下载并校验通过，等待空闲后应用",
                                                  info.version));
      !logged) {
    return logged;
  }
  emit_update_ready(state, pending.version, pending.notes);
  return {};
}

}  // namespace

void testing::set_exchange_timeouts(milliseconds document, milliseconds package) {
  // A zero or negative value selects the built-in limit.
  document_timeout_ms = (document.count() > 0 ? document : kDocumentTimeout).count();
  package_timeout_ms = (package.count() > 0 ? package : kPackageTimeout).count();
}

VoidResult check_for_update(const PhotoServerState& state, const UpdateConfig& update) {
  std::string update_url(text::trim_unicode_whitespace(update.updateUrl));
  // An early way out that saves the request when something is under way. It reserves nothing; the
  // commit further down decides.
  if (state.update_state->with([](UpdateState& s) { return s.phase; }) != UpdatePhase::kIdle) {
    return {};
  }

  TextSink document;
  HttpGetOptions options;
  options.total_timeout = milliseconds(document_timeout_ms.load());
  // The document names the digest that vouches for the package, so it is
  // never taken from a plain-http address that an https address sent us to.
  options.keep_https = true;
  auto got = http_get(update_url, options, document);
  if (!got) {
    return fail(exchange_failure(got.error(), "创建更新 HTTP 客户端失败", "拉取更新信息失败",
                                 "读取更新信息失败"));
  }
  auto info = parse_latest_info(decode_body_text(document.body, got->content_type));
  if (!info) return fail("解析 latest.json 失败: " + info.error().to_string());
  // Recorded before the comparison, so the state knows the announced version even when it is not
  // newer.
  state.update_state->with([&](UpdateState& s) { s.latestVersion = info->version; });

  // Equal and older versions both end here, before the platform entry is looked at. A document
  // that lacks this platform is thus an error only when it announces something newer.
  if (compare_versions(kServerVersion, info->version) != std::strong_ordering::less) {
    return log_update(state, fmt::format("当前版本 {} 已是最新，跳过更新", kServerVersion));
  }
  auto found = info->platforms.entries.find(kPlatformKey);
  if (found == info->platforms.entries.end()) {
    return fail(fmt::format("latest.json 缺少平台条目 {}", kPlatformKey));
  }
  const LatestPlatform& entry = found->second;
  if (!entry.sha256) return fail("latest.json 缺少 sha256 字段");
  if (auto refusal = version_component_refusal(info->version)) return fail(*refusal);

  // The phase is tested again because another check or an apply may have begun during the
  // exchange. Test and change share one `with` call, so of two checks that get this far only one
  // sees idle; the other returns success without touching the download.
  bool committed = state.update_state->with([](UpdateState& s) {
    if (s.phase != UpdatePhase::kIdle) return false;
    s.phase = UpdatePhase::kDownloading;
    s.pending.reset();
    return true;
  });
  if (!committed) return {};
  auto recorded = fetch_and_record(state, update_url, *info, entry);
  if (!recorded) {
    state.update_state->with([](UpdateState& s) {
      // Only the last log line can fail after `ready` was set, and an apply
      // accepted in between owns the state until it ends.
      if (s.phase == UpdatePhase::kApplying) return;
      s.phase = UpdatePhase::kIdle;
      s.pending.reset();
    });
  }
  return recorded;
}

}  // namespace ruk::update
