#pragma once

#include <string>

#include "core/json/record.hpp"
#include "http/message.hpp"

namespace ruk::http {

// A handler's own failure: the status and the message as the whole body, no
// content type.
Response plain_answer(unsigned status, std::string message);
Response bad_request(std::string message);

// The framework's own refusal: English text, "text/plain; charset=utf-8".
Response framework_refusal(unsigned status, std::string text);

// A document as compact JSON, "application/json".
Response json_text_answer(std::string json, unsigned status = 200);

template <class T>
Response json_answer(const T& document, unsigned status = 200) {
  return json_text_answer(json::to_compact(document), status);
}

// An empty answer of a status, no content type.
Response empty_answer(unsigned status);

}  // namespace ruk::http
