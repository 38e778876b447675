/*
 * Offers reading calls of the same names as the streaming text reader, but over a parsed
 * nlohmann::json tree. The container reads check the kind of the value, then hand the visitor an
 * access object; the visitor advances it with has_next() or next_key() and reads each value
 * through reader(). Readers and access objects only point into the tree, which must outlive them
 * and stay unchanged while they are in use.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/error.hpp"

namespace ruk::json {

// Reads records from a value that was already parsed (documents the settings
// window sends). It differs from the text reader where a parsed value must:
// members come in ascending key order, duplicates are already gone, and
// messages carry no position.
class ValueReader {
 public:
  explicit ValueReader(const nlohmann::json& value) : v_(&value) {}

  Status read_bool(bool& out);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  Status read_float(double& out, std::string_view expected);
  Status read_string(std::string& out, std::string_view expected = "a string");
  Status read_null(bool& is_null);
  // Nothing to pass over, since the access object moves on to the next element or member by
  // itself.
  Status skip_value() { return {}; }

  // Defined below the class, because each access object holds a ValueReader by value and so needs
  // the complete type.
  class SeqAccess;
  class MapAccess;

  template <class SeqVisitor>
  Status read_seq(std::string_view expected, SeqVisitor&& visit);
  template <class SeqVisitor, class MapVisitor>
  Status read_struct(std::string_view expected, SeqVisitor&& visit_seq, MapVisitor&& visit_map);
  template <class MapVisitor>
  Status read_map(std::string_view expected, MapVisitor&& visit);

  Error positioned(Error e) const { return e; }

 private:
  Error invalid(std::string_view expected) const;
  Status finish_seq(const SeqAccess& access) const;

  // Not owned. Being a pointer rather than a reference, it lets the access objects assign a new
  // reader to current_.
  const nlohmann::json* v_;
};

class ValueReader::SeqAccess {
 public:
  explicit SeqAccess(const nlohmann::json& array)
      : it_(array.begin()), end_(array.end()), current_(array) {}
  // Must return true before reader() is used: until then current_ still stands for the array
  // itself. Each further element overwrites current_, so a reference kept from reader() then means
  // the new element. An element counts as consumed once handed out, whether or not it is read.
  Parsed<bool> has_next() {
    if (it_ == end_) return false;
    current_ = ValueReader(*it_);
    ++it_;
    ++consumed_;
    return true;
  }
  ValueReader& reader() { return current_; }
  std::size_t consumed() const { return consumed_; }

 private:
  nlohmann::json::const_iterator it_, end_;
  ValueReader current_;
  std::size_t consumed_ = 0;
};

class ValueReader::MapAccess {
 public:
  explicit MapAccess(const nlohmann::json& object)
      : it_(object.begin()), end_(object.end()), current_(object) {}
  // Takes the value together with its key, so reader() is ready at once and before_value() has no
  // colon to pass.
  Parsed<bool> next_key(std::string& key) {
    if (it_ == end_) return false;
    key = it_.key();
    current_ = ValueReader(it_.value());
    ++it_;
    return true;
  }
  Status before_value() { return {}; }
  ValueReader& reader() { return current_; }

 private:
  nlohmann::json::const_iterator it_, end_;
  ValueReader current_;
};

template <class SeqVisitor>
Status ValueReader::read_seq(std::string_view expected, SeqVisitor&& visit) {
  if (!v_->is_array()) return std::unexpected(invalid(expected));
  SeqAccess access(*v_);
  // The visitor's own error wins; leftover elements are reported only after it has succeeded.
  if (auto st = visit(access); !st) return st;
  return finish_seq(access);
}

template <class SeqVisitor, class MapVisitor>
Status ValueReader::read_struct(std::string_view expected, SeqVisitor&& visit_seq,
                                MapVisitor&& visit_map) {
  if (v_->is_array()) return read_seq(expected, visit_seq);
  if (v_->is_object()) {
    // Members the visitor leaves unvisited are not an error here, unlike leftover elements in
    // read_seq().
    MapAccess access(*v_);
    return visit_map(access);
  }
  return std::unexpected(invalid(expected));
}

template <class MapVisitor>
Status ValueReader::read_map(std::string_view expected, MapVisitor&& visit) {
  if (!v_->is_object()) return std::unexpected(invalid(expected));
  MapAccess access(*v_);
  return visit(access);
}

}  // namespace ruk::json
