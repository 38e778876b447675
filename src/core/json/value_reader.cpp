/*
 * Reads typed scalars out of one value that nlohmann::json has already parsed. A wrong kind of
 * value goes through invalid(), which names what was found, while an integer outside the allowed
 * range becomes an invalid_value error. The output argument is written only on success, and
 * reading does not consume the value, so it can be read again.
 */
#include "core/json/value_reader.hpp"

namespace ruk::json {

Error ValueReader::invalid(std::string_view expected) const {
  switch (v_->type()) {
    case nlohmann::json::value_t::null: return invalid_type(unexpected_null(), expected);
    case nlohmann::json::value_t::boolean:
      return invalid_type(unexpected_bool(v_->get<bool>()), expected);
    case nlohmann::json::value_t::number_unsigned:
      return invalid_type(unexpected_unsigned(v_->get<std::uint64_t>()), expected);
    case nlohmann::json::value_t::number_integer:
      return invalid_type(unexpected_signed(v_->get<std::int64_t>()), expected);
    case nlohmann::json::value_t::number_float:
      return invalid_type(unexpected_float(v_->get<double>()), expected);
    case nlohmann::json::value_t::string:
      return invalid_type(unexpected_string(v_->get_ref<const std::string&>()), expected);
    case nlohmann::json::value_t::array: return invalid_type(unexpected_sequence(), expected);
    case nlohmann::json::value_t::object: return invalid_type(unexpected_map(), expected);
    // Reached by the library's remaining kinds, binary and discarded.
    default: return invalid_type("value", expected);
  }
}

// Runs after a sequence visitor has succeeded. If it took 3 of 5 elements, 3 < 5 gives an invalid
// length error that names the full size, 5.
Status ValueReader::finish_seq(const SeqAccess& access) const {
  if (access.consumed() < v_->size()) {
    return std::unexpected(invalid_length(v_->size(), "fewer elements in array"));
  }
  return {};
}

Status ValueReader::read_bool(bool& out) {
  if (!v_->is_boolean()) return std::unexpected(invalid("a boolean"));
  out = v_->get<bool>();
  return {};
}

Status ValueReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  // The unsigned kind must be tested first: is_number_integer() is true for it as well, and
  // reading 2^63 or more as signed would give a negative number.
  if (v_->is_number_unsigned()) {
    auto u = v_->get<std::uint64_t>();
    if (u > max) return std::unexpected(invalid_value(unexpected_unsigned(u), expected));
    out = u;
    return {};
  }
  if (v_->is_number_integer()) {
    auto i = v_->get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      return std::unexpected(invalid_value(unexpected_signed(i), expected));
    }
    out = static_cast<std::uint64_t>(i);
    return {};
  }
  return std::unexpected(invalid(expected));
}

Status ValueReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                std::string_view expected) {
  if (v_->is_number_unsigned()) {
    auto u = v_->get<std::uint64_t>();
    // Only max is compared here, so the caller must give min <= 0 <= max; a negative max would
    // become huge in the cast.
    if (u > static_cast<std::uint64_t>(max)) {
      return std::unexpected(invalid_value(unexpected_unsigned(u), expected));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v_->is_number_integer()) {
    auto i = v_->get<std::int64_t>();
    if (i < min || i > max) return std::unexpected(invalid_value(unexpected_signed(i), expected));
    out = i;
    return {};
  }
  return std::unexpected(invalid(expected));
}

Status ValueReader::read_float(double& out, std::string_view expected) {
  // Integers are accepted too, so 3 reads as 3.0; beyond 2^53 the conversion may round.
  if (!v_->is_number()) return std::unexpected(invalid(expected));
  out = v_->get<double>();
  return {};
}

Status ValueReader::read_string(std::string& out, std::string_view expected) {
  if (!v_->is_string()) return std::unexpected(invalid(expected));
  out = v_->get_ref<const std::string&>();
  return {};
}

Status ValueReader::read_null(bool& is_null) {
  is_null = v_->is_null();
  return {};
}

}  // namespace ruk::json
