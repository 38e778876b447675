/*
 * Builds the answers handlers return, setting the status, the body where there is one, and a
 * content type only for framework refusals and JSON.
 */
#include "http/answers.hpp"

namespace ruk::http {

Response plain_answer(unsigned status, std::string message) {
  Response r;
  r.status = status;
  r.body = std::move(message);
  return r;
}

Response bad_request(std::string message) { return plain_answer(400, std::move(message)); }

Response framework_refusal(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  return r;
}

// Takes text that is already JSON; it is neither checked nor escaped here.
Response json_text_answer(std::string json, unsigned status) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(json);
  return r;
}

Response empty_answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace ruk::http
