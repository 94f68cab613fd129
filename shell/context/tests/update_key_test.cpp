#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "shell/context/app_config.hpp"
#include "shell/context/minisign.hpp"
#include "shell/context/tests/run_command.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::run_quietly;
using testing::write_file;

std::string base64_file(const fs::path& p) { return testing::run_output("base64 -w0 " + p.string()); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UpdateKey, TheConfiguredKeyDecodes) {
  ASSERT_FALSE(kUpdaterPublicKey.empty()) << "a test build has a key";
  const auto key = decode_minisign_public_key(kUpdaterPublicKey);
  ASSERT_TRUE(key.ok()) << key.error().full();
  if (std::string(MARN_THROWAWAY_KEY_DIR).empty()) return;
  // The build's key is the throw-away made when the build was configured, and nothing else.
  EXPECT_EQ(kUpdaterPublicKey, base64_file(fs::path(MARN_THROWAWAY_KEY_DIR) / "update.pub"));
}

TEST(UpdateKey, MalformedKeysAreRefused) {
  testing::TempDir tmp;
  ASSERT_EQ(run_quietly("minisign -G -W -f -p " + (tmp / "k.pub").string() + " -s " + (tmp / "k.key").string()), 0);
  const std::string good = read_file(tmp / "k.pub");
  const auto line2 = good.substr(good.find('\n') + 1);
  const auto b64 = [&](const std::string& text) {
    write_file(tmp / "t", text);
    return base64_file(tmp / "t");
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not base64", "not base64!"},
      {"the key line alone", b64(line2)},  // the comment line is part of the file
      {"no untrusted comment", b64("comment: x\n" + line2)},
      {"a third line", b64(good + "extra\n")},
      {"a cut key", b64("untrusted comment: k\n" + line2.substr(0, 40) + "\n")},
      {"another algorithm", b64("untrusted comment: k\nRUT" + line2.substr(3))},  // "ED" is a signature's
      {"empty", ""},
  };
  const std::string script = MARN_UPDATE_KEY_SCRIPT;
  // The structure decides, not the length: this key's comment may be shorter than 152 characters
  // of base64 when its id starts with zeros.
  EXPECT_TRUE(decode_minisign_public_key(b64(good)).ok());
  EXPECT_EQ(run_quietly("cd " + tmp.path().string() + " && cmake -DMARN_UPDATE_KEY=" + b64(good) + " -P " + script), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_minisign_public_key(c.text).ok());
    // The configuration refuses the same key.
    EXPECT_NE(run_quietly("cd " + tmp.path().string() + " && cmake '-DMARN_UPDATE_KEY=" + c.text + "' -P " + script), 0);
  }
}

TEST(UpdateKey, VerifiesWhatItsSecretKeySignedAndNothingElse) {
  if (std::string(MARN_THROWAWAY_KEY_DIR).empty()) GTEST_SKIP() << "the build's key is the maker's";
  const fs::path secret = fs::path(MARN_THROWAWAY_KEY_DIR) / "update.key";
  const auto key = decode_minisign_public_key(kUpdaterPublicKey);
  ASSERT_TRUE(key.ok());

  testing::TempDir tmp;
  const std::string package = "the update's bytes\n";
  write_file(tmp / "package", package);
  ASSERT_EQ(run_quietly("minisign -S -s " + secret.string() + " -m " + (tmp / "package").string() +
                " -t 'version:0.4.2'"), 0);
  const std::string signature = read_file(tmp / "package.minisig");
  const auto ok = verify_minisign(*key, bytes_of(package), signature);
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(*ok, "version:0.4.2");

  // The legacy form signs the bytes themselves.
  ASSERT_EQ(run_quietly("minisign -S -l -s " + secret.string() + " -m " + (tmp / "package").string() +
                " -x " + (tmp / "legacy.minisig").string()), 0);
  EXPECT_TRUE(verify_minisign(*key, bytes_of(package), read_file(tmp / "legacy.minisig")).ok());

  // Other bytes, another key's signature, an altered trusted comment.
  EXPECT_FALSE(verify_minisign(*key, bytes_of(package + "x"), signature).ok());
  ASSERT_EQ(run_quietly("minisign -G -W -f -p " + (tmp / "other.pub").string() + " -s " + (tmp / "other.key").string()), 0);
  ASSERT_EQ(run_quietly("minisign -S -s " + (tmp / "other.key").string() + " -m " + (tmp / "package").string() +
                " -x " + (tmp / "other.minisig").string()), 0);
  const auto other = verify_minisign(*key, bytes_of(package), read_file(tmp / "other.minisig"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text, "the signature was made with another key");
  std::string altered = signature;
  altered.replace(altered.find("version:0.4.2"), 13, "version:9.9.9");
  const auto relabelled = verify_minisign(*key, bytes_of(package), altered);
  ASSERT_FALSE(relabelled.ok());
  EXPECT_EQ(relabelled.error().text, "the signature's trusted comment was altered");
  // The same key id with another key's signature bytes still fails on the signature.
  const auto other_key = decode_minisign_public_key(base64_file(tmp / "other.pub"));
  ASSERT_TRUE(other_key.ok());
  MinisignPublicKey impostor = *other_key;
  impostor.key_id = key->key_id;
  EXPECT_FALSE(verify_minisign(impostor, bytes_of(package), signature).ok());
}

}  // namespace
}  // namespace marn
