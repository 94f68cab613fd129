#include "shell/device_name.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(DeviceName, PrettyHostNameAsTheFileWritesIt) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> pretty;
  };
  const Case cases[] = {
      {"double quotes", "PRETTY_HOSTNAME=\"Ada's laptop\"\n", "Ada's laptop"},
      {"single quotes", "PRETTY_HOSTNAME='Ada \"A\" laptop'\n", "Ada \"A\" laptop"},
      {"bare", "PRETTY_HOSTNAME=Workbench\n", "Workbench"},
      {"escapes in double quotes", R"(PRETTY_HOSTNAME="a \"b\" \\ \$c")", R"(a "b" \ $c)"},
      {"among other keys", "CHASSIS=laptop\n# PRETTY_HOSTNAME=\"not this\"\nPRETTY_HOSTNAME=\"Lab PC\"\nLOCATION=x\n", "Lab PC"},
      {"no such key", "CHASSIS=laptop\n", std::nullopt},
      // A key that only begins like it is another key.
      {"longer key", "PRETTY_HOSTNAME_OLD=x\n", std::nullopt},
      {"blank value", "PRETTY_HOSTNAME=\"  \"\n", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "machine-info", c.file);
    EXPECT_EQ(pretty_host_name(dir / "machine-info"), c.pretty);
  }
  EXPECT_EQ(pretty_host_name(dir / "missing"), std::nullopt);
}

TEST(DeviceName, FirstNonBlankSourceWinsTrimmed) {
  EXPECT_EQ(first_device_name({"  Ada's laptop \n", "kernel"}), "Ada's laptop");
  // Blank and missing sources are skipped alike.
  EXPECT_EQ(first_device_name({" \t\n", std::nullopt, "", " box-7 "}), "box-7");
  EXPECT_EQ(first_device_name({std::nullopt, "\u00a0\u2003"}), "My computer");  // Unicode spaces are blank too
  EXPECT_EQ(first_device_name({}), "My computer");
}

TEST(DeviceName, ThePrettyNameComesBeforeTheKernelName) {
  TempDir dir;
  write_file(dir / "machine-info", "PRETTY_HOSTNAME=\" Ada's laptop \"\n");
  EXPECT_EQ(find_device_name(dir / "machine-info"), "Ada's laptop");
  // Without it the kernel's host name answers, which every test machine has.
  EXPECT_NE(find_device_name(dir / "missing"), "My computer");
}

}  // namespace
}  // namespace marn
