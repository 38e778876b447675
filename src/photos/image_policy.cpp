#include "photos/image_policy.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include <magick/MagickCore.h>

#include "core/fs.hpp"

namespace ruk {

namespace {

// Rules of one domain are matched in order and the last match decides: the
// blanket refusals come first, the one permission after them.
constexpr std::string_view kPolicy = R"(<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="coder" rights="none" pattern="*" />
  <policy domain="coder" rights="read" pattern="BMP" />
  <policy domain="delegate" rights="none" pattern="*" />
  <policy domain="filter" rights="none" pattern="*" />
  <policy domain="path" rights="none" pattern="@*" />
</policymap>
)";

constexpr const char* kAllowedCoder = "BMP";

bool allowed(PolicyDomain domain, PolicyRights rights, const char* pattern) {
  return IsRightsAuthorized(domain, rights, pattern) != MagickFalse;
}

bool only_bmp_is_allowed() {
  MagickCoreGenesis(nullptr, MagickFalse);
  ExceptionInfo* exception = AcquireExceptionInfo();
  bool ok = allowed(CoderPolicyDomain, ReadPolicyRights, kAllowedCoder) &&
            !allowed(PathPolicyDomain, ReadPolicyRights, "@/etc/passwd") &&
            !allowed(DelegatePolicyDomain, ExecutePolicyRights, "*");
  // Every coder ImageMagick has (all its modules are loaded for the list).
  std::size_t count = 0;
  if (char** names = GetMagickList("*", &count, exception)) {
    for (std::size_t i = 0; i < count; ++i) {
      if (std::string_view(names[i]) != kAllowedCoder &&
          allowed(CoderPolicyDomain, ReadPolicyRights, names[i])) {
        ok = false;
      }
      RelinquishMagickMemory(names[i]);
    }
    RelinquishMagickMemory(names);
  } else {
    ok = false;
  }
  // Every external program it knows to run.
  if (const DelegateInfo** delegates = GetDelegateInfoList("*", &count, exception)) {
    for (std::size_t i = 0; i < count; ++i) {
      for (const char* tag : {delegates[i]->decode, delegates[i]->encode}) {
        if (tag != nullptr && allowed(DelegatePolicyDomain, ExecutePolicyRights, tag)) ok = false;
      }
    }
    RelinquishMagickMemory(delegates);
  }
  DestroyExceptionInfo(exception);
  return ok;
}

}  // namespace

VoidResult use_image_policy(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) return fail(fs::os_error_text(ec));
  // In the data directory, which is the user's alone.
  if (auto made = fs::create_private_directories(absolute); !made) return made;
  if (auto written = fs::replace_file(absolute / "policy.xml", kPolicy, {.mode = fs::kPrivateFileMode});
      !written) {
    return written;
  }
  if (::setenv("MAGICK_CONFIGURE_PATH", absolute.c_str(), 1) != 0) {
    return fail(fs::os_error_text(errno));
  }
  return {};
}

bool image_policy_in_force() {
  static const bool in_force = only_bmp_is_allowed();
  return in_force;
}

}  // namespace ruk
