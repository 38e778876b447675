#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/state.hpp"

namespace ruk {

// Makes the preview and the thumbnail of a photo from its original and
// records the outcome in the index; waits for an image-work permit first.
void run_variant_task(const PhotoServerState& state, const std::string& photo_id,
                      std::uint8_t preview_quality, std::uint8_t thumb_quality);

}  // namespace ruk
