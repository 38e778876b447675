#pragma once

// One declaration per record: a specialisation of RecordTraits lists the
// fields of a plain struct in declared order with their JSON names and what an
// absent field reads as. Reading (from text, from a parsed value, from a query
// string), both written forms and every reader message follow from it.
//
//   template <> struct RecordTraits<LimitConfig> {
//     static constexpr std::string_view name = "LimitConfig";
//     static constexpr auto fields = std::make_tuple(
//         field("transferConcurrency", &LimitConfig::transferConcurrency),
//         field("imageWorkerConcurrency", &LimitConfig::imageWorkerConcurrency));
//   };

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value_reader.hpp"
#include "core/json/writer.hpp"

namespace ruk::json {

template <class T>
struct RecordTraits;

template <class T>
concept Record = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};

template <class Owner, class Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
  // Value of a field that the input leaves out; without it an absent field is
  // "missing field" (an optional member then reads as empty).
  Member (*absent)() = nullptr;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return {key, member, nullptr};
}
template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member,
                                     Member (*absent)()) {
  return {key, member, absent};
}

template <class T>
struct Codec;

// Records where a reader stands in the document, so that a fault can name
// the member it lies in ("items[0].photoIds[2]").
class PathTracker {
 public:
  // The key must outlive its segment: record keys are static, and a skipped
  // member's key is held by its reader until the member is read.
  void push_key(std::string_view key) { segments_.push_back({key, 0, false}); }
  void push_index(std::size_t index) { segments_.push_back({{}, index, true}); }
  void pop() { segments_.pop_back(); }
  // Gives the error the current path unless a deeper reader already did.
  void annotate(Error& e) const {
    if (!e.path.empty() || segments_.empty()) return;
    for (const auto& s : segments_) {
      if (s.is_index) {
        e.path += "[" + std::to_string(s.index) + "]";
      } else {
        if (!e.path.empty()) e.path += '.';
        e.path += s.key;
      }
    }
  }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Segment> segments_;
};

// The tracker a reader carries, if any.
template <class R>
PathTracker* path_tracker(R& r) {
  if constexpr (requires { r.tracker(); }) {
    return r.tracker();
  } else {
    return nullptr;
  }
}

// Runs `read` one member or element deeper on the tracker's path, if there is
// a tracker, so that its error names where the fault lies.
template <class Segment, class F>
Status read_within(PathTracker* path, Segment segment, F&& read) {
  if (path == nullptr) return read();
  if constexpr (std::is_integral_v<Segment>) {
    path->push_index(segment);
  } else {
    path->push_key(segment);
  }
  Status st = read();
  if (!st) path->annotate(st.error());
  path->pop();
  return st;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  for_each_field(t, f, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// --- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
  template <class R>
  static Status read(R& r, bool& out) {
    return r.read_bool(out);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  template <class R>
  static Status read(R& r, std::string& out) {
    return r.read_string(out);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  template <class R>
  static Status read(R& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      auto st = r.read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>());
      if (st) out = static_cast<T>(v);
      return st;
    } else {
      std::int64_t v = 0;
      auto st = r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                              integer_name<T>());
      if (st) out = static_cast<T>(v);
      return st;
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.unsigned_integer(v);
    } else {
      w.signed_integer(v);
    }
  }
};

template <>
struct Codec<double> {
  template <class R>
  static Status read(R& r, double& out) {
    return r.read_float(out, "f64");
  }
  static void write(Writer& w, double v) { w.floating(v); }
};

// --- containers ------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  template <class R>
  static Status read(R& r, std::optional<T>& out) {
    bool is_null = false;
    if (auto st = r.read_null(is_null); !st) return st;
    if (is_null) {
      out.reset();
      return {};
    }
    T value{};
    auto st = Codec<T>::read(r, value);
    if (st) out = std::move(value);
    return st;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class R>
  static Status read(R& r, std::vector<T>& out) {
    out.clear();
    return r.read_seq("a sequence", [&](auto& access) -> Status {
      PathTracker* path = path_tracker(r);
      for (std::size_t index = 0;; ++index) {
        auto has = access.has_next();
        if (!has) return std::unexpected(has.error());
        if (!*has) return {};
        T element{};
        auto st = read_within(path, index, [&] { return Codec<T>::read(access.reader(), element); });
        if (!st) return st;
        out.push_back(std::move(element));
      }
    });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// --- records ---------------------------------------------------------------

template <Record T>
const std::string& record_expecting() {
  static const std::string text = "struct " + std::string(RecordTraits<T>::name);
  return text;
}

template <Record T>
const std::string& record_expecting_elements() {
  constexpr auto n = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::fields)>>;
  static const std::string text = record_expecting<T>() + " with " + std::to_string(n) +
                                  (n == 1 ? " element" : " elements");
  return text;
}

template <Record T>
struct Codec<T> {
  static constexpr auto& fields = RecordTraits<T>::fields;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

  template <class Access>
  static Status read_map(Access& access, T& out) {
    PathTracker* path = path_tracker(access.reader());
    std::array<bool, kCount> seen{};
    std::string key;
    while (true) {
      auto has = access.next_key(key);
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      Status st;
      bool known = false;
      for_each_field(fields, [&](auto index, const auto& f) {
        if (known || f.key != key) return;
        known = true;
        if (seen[index]) {
          st = std::unexpected(duplicate_field(f.key));
          return;
        }
        seen[index] = true;
        st = access.before_value();
        if (!st) return;
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        st = read_within(path, f.key, [&] { return Codec<M>::read(access.reader(), out.*(f.member)); });
      });
      if (!known) {
        st = access.before_value();
        if (st) st = read_within(path, std::string_view(key), [&] { return access.reader().skip_value(); });
      }
      if (!st) return st;
    }
    Status st;
    for_each_field(fields, [&](auto index, const auto& f) {
      if (!st || seen[index]) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (f.absent != nullptr) {
        out.*(f.member) = f.absent();
      } else if constexpr (is_optional<M>::value) {
        out.*(f.member) = std::nullopt;
      } else {
        st = std::unexpected(missing_field(f.key));
      }
    });
    return st;
  }

  template <class Access>
  static Status read_seq(Access& access, T& out) {
    Status st;
    for_each_field(fields, [&](auto index, const auto& f) {
      if (!st) return;
      auto has = access.has_next();
      if (!has) {
        st = std::unexpected(has.error());
        return;
      }
      if (!*has) {
        if (f.absent != nullptr) {
          out.*(f.member) = f.absent();
        } else {
          st = std::unexpected(invalid_length(index, record_expecting_elements<T>()));
        }
        return;
      }
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      st = read_within(path_tracker(access.reader()), std::size_t{index},
                       [&] { return Codec<M>::read(access.reader(), out.*(f.member)); });
    });
    return st;
  }

  template <class R>
  static Status read(R& r, T& out) {
    return r.read_struct(
        record_expecting<T>(), [&](auto& access) { return read_seq(access, out); },
        [&](auto& access) { return read_map(access, out); });
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    for_each_field(fields, [&](auto, const auto& f) {
      using M = std::remove_cvref_t<decltype(v.*(f.member))>;
      w.key(f.key);
      Codec<M>::write(w, v.*(f.member));
    });
    w.end_object();
  }
};

// --- entry points ----------------------------------------------------------

// Reads one value of type T from JSON text (whole, or read in pieces by the
// reader); only white space may follow it. With a tracker, each error names
// the member where the fault lies.
template <class T>
Parsed<T> read_from(TextReader& reader) {
  T out{};
  if (auto st = Codec<T>::read(reader, out); !st) return std::unexpected(st.error());
  if (auto st = reader.end(); !st) return std::unexpected(st.error());
  return out;
}
template <class T>
Parsed<T> read_text(std::string_view text, PathTracker* path = nullptr) {
  TextReader reader(text, path);
  return read_from<T>(reader);
}

// The same, naming in each error the member where the fault lies.
template <class T>
Parsed<T> read_text_tracked(std::string_view text) {
  PathTracker path;
  return read_text<T>(text, &path);
}

// Reads one value of type T from an already parsed value.
template <class T>
Parsed<T> read_value(const nlohmann::json& value) {
  ValueReader reader(value);
  T out{};
  if (auto st = Codec<T>::read(reader, out); !st) return std::unexpected(st.error());
  return out;
}

template <class T>
void write_value(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
std::string to_compact(const T& value) {
  Writer w(Writer::Style::kCompact);
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
std::string to_pretty(const T& value) {
  Writer w(Writer::Style::kPretty);
  Codec<T>::write(w, value);
  return w.take();
}

}  // namespace ruk::json
