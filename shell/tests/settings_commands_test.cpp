#include <gtest/gtest.h>
#include "shell/commands.hpp"
TEST(Placeholder, Builds) {}
