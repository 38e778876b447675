#pragma once

// ImageMagick (behind libvips' magickload) decodes the one format libvips
// has no loader of its own for, BMP. It picks its coder from a file's
// content and can follow what a file names (an SVG's <image href>, "@list"
// files, URLs, external delegate programs), so it runs under a policy of
// ours that allows reading BMP and nothing else.

#include <filesystem>

#include "core/result.hpp"

namespace ruk {

// Writes our policy as "policy.xml" into `folder` and points ImageMagick at
// that folder (MAGICK_CONFIGURE_PATH). It changes the environment, so it is
// called at start-up before any thread runs, and before libvips starts
// ImageMagick, which reads its policy once per process.
VoidResult use_image_policy(const std::filesystem::path& folder);

// Whether the policy ImageMagick works under lets it read BMP and nothing
// else: no other coder (URLs included), no delegate program and no indirect
// "@file" read. ImageMagick merges every policy file it finds and the last
// rule that matches wins, so a more permissive file read after ours (the
// system's, a user's) would undo ours; the rights in force are therefore
// asked of ImageMagick itself, once, and BMP is not decoded when any is
// wider.
bool image_policy_in_force();

}  // namespace ruk
