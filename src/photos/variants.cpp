#include "photos/variants.hpp"

namespace ruk {

void run_variant_task(const PhotoServerState& /*state*/, const std::string& /*photo_id*/,
                      std::uint8_t /*preview_quality*/, std::uint8_t /*thumb_quality*/) {
  // Server-made variants come with the image pipeline; until then the photo
  // keeps its "pending" status.
}

}  // namespace ruk
