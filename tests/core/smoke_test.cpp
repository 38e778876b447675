/*
 * Checks that a default-constructed config turns into text that is not empty.
 */
#include <gtest/gtest.h>

#include "core/config_file.hpp"

TEST(Smoke, DefaultsWrite) { EXPECT_FALSE(ruk::config_file_text(ruk::PhotoServerConfig{}).empty()); }
