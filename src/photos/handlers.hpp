#pragma once

#include <functional>
#include <string_view>

#include "core/state.hpp"
#include "http/message.hpp"

namespace ruk {

http::Response serve_concurrency_status(const PhotoServerState& state, const http::Request& request);
http::Response init_photo_upload(const PhotoServerState& state, http::Request& request);
http::Response upload_photo(const PhotoServerState& state, http::Request& request,
                            const std::function<void(std::function<void()>)>& spawn);
// The variant word "original", "preview" or "thumb" picks the file.
http::Response serve_photo_file(const PhotoServerState& state, std::string_view photo_id,
                                const http::Request& request, std::string_view variant);
http::Response get_photo_manifest(const PhotoServerState& state, std::string_view order_id,
                                  std::string_view order_line_id, const http::Request& request);
http::Response check_photo_consistency(const PhotoServerState& state, std::string_view order_id,
                                       std::string_view order_line_id, http::Request& request);
http::Response delete_photo(const PhotoServerState& state, std::string_view photo_id,
                            const http::Request& request);

}  // namespace ruk
