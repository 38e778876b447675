// The script that the update apply writes and leaves to `sh`: three of its
// values are paths (the running program, the package, the copy of the old
// program), and a path may hold any bytes but NUL: quotes, dollars,
// backquotes, backslashes, line breaks, bytes that are no UTF-8.
//
// Input: a process id, then the three paths, each ended by a byte 0xFF (NUL
// bytes, which no path holds, are made 0x01).
//
// Properties: a path that is not valid UTF-8 is refused; otherwise the
// script is 27 lines whose fixed lines never change, its five assignments
// are single-quoted words that read back (by the quoting rules of sh,
// applied here) as the three paths, the process id and the pattern, and the
// pattern, read as the extended regular expression that pgrep makes of it,
// matches the program's path and nothing else of the same length. On a
// sample of the inputs `sh -n` accepts the script and sh itself, evaluating
// its assignments, gives back the same five texts.

#include <fcntl.h>
#include <regex.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "update/apply.hpp"

namespace {

std::vector<std::string> lines_of(std::string_view script) {
  std::vector<std::string> lines;
  while (!script.empty()) {
    auto end = script.find('\n');
    RUK_FUZZ_CHECK(end != std::string_view::npos);  // every line ends with a line feed
    lines.emplace_back(script.substr(0, end));
    script.remove_prefix(end + 1);
  }
  return lines;
}

// The value of `NAME=WORD` as sh gives it, for a word made only of
// single-quoted pieces and backslash-escaped characters; none for anything
// else (which sh would expand or split).
std::optional<std::string> assigned_value(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.substr(name.size(), 1) != "=") return std::nullopt;
  std::string_view word = line.substr(name.size() + 1);
  std::string value;
  while (!word.empty()) {
    if (word.front() == '\'') {
      auto close = word.find('\'', 1);
      if (close == std::string_view::npos) return std::nullopt;
      value += word.substr(1, close - 1);
      word.remove_prefix(close + 1);
    } else if (word.front() == '\\' && word.size() >= 2 && word[1] != '\n') {
      value += word[1];
      word.remove_prefix(2);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

const ruk::fuzz::ScratchFolder& scratch() {
  static ruk::fuzz::ScratchFolder folder("ruk-fuzz-script", true);
  return folder;
}

std::string write_file(const std::string& name, std::string_view text) {
  std::string path = (scratch().path() / name).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// sh itself: the syntax check, and the five values as its assignments leave
// them, each written to a file of its own.
void check_with_sh(const std::string& script, const std::vector<std::string>& lines,
                   const std::vector<std::string>& values) {
  std::string whole = write_file("apply.sh", script);
  auto checked = ruk::process::run_captured({"sh", "-n", whole});
  RUK_FUZZ_CHECK_MSG(checked.has_value() && checked->succeeded(),
                     checked ? checked->err : checked.error());

  static const char* kNames[] = {"TARGET", "NEW", "BACKUP", "PID", "PAT"};
  const std::string out = scratch().path().string();
  std::string readback;
  for (std::size_t i = 0; i < 6; ++i) readback += lines[i] + "\n";
  for (const char* name : kNames) {
    readback += "printf '%s' \"$" + std::string(name) + "\" >'" + out + "/" + name + ".out'\n";
  }
  auto ran = ruk::process::run_captured({"sh", write_file("readback.sh", readback)});
  RUK_FUZZ_CHECK_MSG(ran.has_value() && ran->succeeded(), ran ? ran->err : ran.error());
  for (std::size_t i = 0; i < 5; ++i) {
    std::string got = read_file(out + "/" + kNames[i] + ".out");
    RUK_FUZZ_CHECK_MSG(got == values[i], std::string(kNames[i]) + ": " + got);
  }
}

// The pattern as pgrep compiles it, in the C locale: it must find the path
// in the path, and, anchored, match no other text of the same length.
void check_pattern(const std::string& pattern, const std::string& target, std::uint8_t flip,
                   std::size_t where) {
  regex_t re;
  RUK_FUZZ_CHECK_MSG(::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0, pattern);
  RUK_FUZZ_CHECK_MSG(::regexec(&re, target.c_str(), 0, nullptr, 0) == 0, pattern);
  ::regfree(&re);

  if (target.empty()) return;
  regex_t anchored;
  RUK_FUZZ_CHECK(::regcomp(&anchored, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) ==
                 0);
  std::string other = target;
  char& c = other[where % other.size()];
  c = static_cast<char>(c ^ (flip | 1));
  if (c == '\0') c = '\x01';
  if (other != target && other.find('\0') == std::string::npos) {
    RUK_FUZZ_CHECK_MSG(::regexec(&anchored, other.c_str(), 0, nullptr, 0) != 0, pattern);
  }
  ::regfree(&anchored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ruk::fuzz::Bytes in(data, size);
  const auto pid = static_cast<pid_t>(in.u64() & 0x3FFFFFFF);
  const std::uint8_t flip = in.byte();
  const std::size_t where = in.byte();
  std::string rest(in.rest());
  for (char& c : rest) c = c == '\0' ? '\x01' : c;
  std::string paths[3];
  std::size_t at = 0;
  for (auto& p : paths) {
    auto end = rest.find('\xFF', at);
    p = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? rest.size() : end + 1;
  }

  auto script = ruk::update::build_replacement_script(paths[0], paths[1], paths[2], pid);
  bool all_utf8 = true;
  for (const auto& p : paths) all_utf8 = all_utf8 && ruk::text::is_valid_utf8(p);
  RUK_FUZZ_CHECK(script.has_value() == all_utf8);
  if (!script) {
    RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(script.error()));
    return 0;
  }
  RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(*script));

  // Every line ends with a line feed, and a line feed inside a path stays
  // inside its quotes: the assignments are found by reading the words.
  static const std::vector<std::string> fixed = [] {
    auto plain = ruk::update::build_replacement_script("/a", "/b", "/c", 1);
    return lines_of(*plain);
  }();
  RUK_FUZZ_CHECK(fixed.size() == 27);

  const std::string pattern = ruk::update::escape_for_pattern(paths[0]);
  const std::vector<std::string> values = {paths[0], paths[1], paths[2], std::to_string(pid),
                                           pattern};
  static const char* kNames[] = {"TARGET", "NEW", "BACKUP", "PID", "PAT"};
  std::string_view text = *script;
  RUK_FUZZ_CHECK(text.starts_with(fixed[0] + "\n"));
  text.remove_prefix(fixed[0].size() + 1);
  std::vector<std::string> lines = {fixed[0]};
  for (std::size_t i = 0; i < 5; ++i) {
    // The word runs to the first line feed outside quotes.
    std::size_t end = 0;
    bool quoted = false;
    while (end < text.size() && (quoted || text[end] != '\n')) {
      if (text[end] == '\'') quoted = !quoted;
      if (!quoted && text[end] == '\\') ++end;
      ++end;
    }
    RUK_FUZZ_CHECK(end < text.size());
    std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    auto value = assigned_value(line, kNames[i]);
    RUK_FUZZ_CHECK_MSG(value.has_value(), line);
    RUK_FUZZ_CHECK_MSG(*value == values[i], line);
    lines.push_back(line);
  }
  std::vector<std::string> tail = lines_of(text);
  RUK_FUZZ_CHECK(tail.size() == 21);
  for (std::size_t i = 0; i < tail.size(); ++i) RUK_FUZZ_CHECK(tail[i] == fixed[6 + i]);

  check_pattern(pattern, paths[0], flip, where);

  // sh on one input in 64, picked by the input itself so that a finding
  // repeats.
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  if (h % 64 == 0) check_with_sh(*script, lines, values);
  return 0;
}
