// Our URL parser against Node's URL class, which follows the same web rules: every row is parsed
// by both and the parts a caller reads must agree, failures included.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/url.hpp"

namespace marn {
namespace {

struct NodeCase {
  const char* input;
  const char* base;  // null: parsed as absolute
};

// Each row is a form that parsers commonly get wrong.
const NodeCase kNodeCases[] = {
    // IPv4 in every notation
    {"http://127.0.0.1/", nullptr},
    {"http://0x7f.1/", nullptr},
    {"http://0177.0.0.1/", nullptr},
    {"http://127.1/", nullptr},
    {"http://2130706433/", nullptr},
    {"http://0x7F000001/", nullptr},
    {"http://017700000001/", nullptr},
    {"http://127.0.0.1./", nullptr},
    {"http://0x/", nullptr},
    {"http://0x.0x.0/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://256.0.0.1/", nullptr},
    {"http://1.2.3.256/", nullptr},
    {"http://1.16777216/", nullptr},
    {"http://1.16777215/", nullptr},
    {"http://4294967295/", nullptr},
    {"http://4294967296/", nullptr},
    {"http://0xffffffff1/", nullptr},
    {"http://09.0.0.1/", nullptr},
    {"http://1.2.3.09/", nullptr},
    {"http://1..2/", nullptr},
    {"http://foo.0x4/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://1.2.3.4.example/", nullptr},
    {"http://%30x7f.1/", nullptr},
    {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", nullptr},  // full-width digits
    // IPv6
    {"http://[::1]/", nullptr},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr},
    {"http://[::]/", nullptr},
    {"http://[1:0:0:2::3:0]/", nullptr},
    {"http://[1::2:0:0:3:4]/", nullptr},
    {"http://[2001:DB8::0:1]/", nullptr},
    {"http://[::ffff:127.0.0.1]/", nullptr},
    {"http://[::127.0.0.1]/", nullptr},
    {"http://[::1.2.3]/", nullptr},
    {"http://[::1.2.3.04]/", nullptr},
    {"http://[1:2:3:4:5:6:7:8]/", nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
    {"http://[1:2:3:4:5:6:7::]/", nullptr},
    {"http://[1::2::3]/", nullptr},
    {"http://[:1]/", nullptr},
    {"http://[1:]/", nullptr},
    {"http://[12345::]/", nullptr},
    {"http://[::1/", nullptr},
    {"http://[::1]x/", nullptr},
    {"http://[::1]:8080/", nullptr},
    {"ws://[::1]:80/", nullptr},
    {"http://[::1%25eth0]/", nullptr},
    {"http://[0:0:0:0:0:ffff:7f00:1]/", nullptr},
    {"http://[::0.0.0.0]/", nullptr},
    // Unicode and odd hosts
    {"http://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85.com/",
     nullptr},  // full-width letters
    {"http://EXAMPLE.com/", nullptr},
    {"http://b\xc3\xbc" "cher.de/", nullptr},
    {"http://xn--bcher-kva.de/", nullptr},
    {"http://xn--a.com/", nullptr},
    {"http://xn--/", nullptr},
    {"http://\xe6\x97\xa5\xe6\x9c\xac\xe3\x80\x82jp/", nullptr},  // ideographic full stop
    {"http://fa\xc3\x9f.de/", nullptr},
    {"http://a\xe2\x80\x8d" "b.com/", nullptr},  // zero-width joiner outside its context
    {"http://\xd7\x90" "1.com/", nullptr},     // Hebrew then a digit
    {"http://ex%41mple.com/", nullptr},
    {"http://ex%2fmple.com/", nullptr},
    {"http://exa mple.com/", nullptr},
    {"http://exa<mple.com/", nullptr},
    {"http://exa%00mple.com/", nullptr},
    {"http://example.com./", nullptr},
    {"http://a..b/", nullptr},
    {"http://-a-.com/", nullptr},
    {"http://ab--cd.com/", nullptr},
    {"http://under_score.com/", nullptr},
    {"http://%ef%bc%85/", nullptr},
    {"http://\xef\xbf\xbd/", nullptr},
    {"http://localhost./", nullptr},
    {"http://a%C2%ADb.com/", nullptr},             // soft hyphen maps to nothing
    {"http://%E2%80%8B/", nullptr},                // only a zero-width space
    {"http://\xc3\x9f.de/", nullptr},               // eszett kept (non-transitional)
    {"http://xn--zca.de/", nullptr},
    {"http://\xe2\x85\xa7.com/", nullptr},          // roman numeral eight
    {"http://\xe2\x91\xa0.com/", nullptr},          // circled digit one
    {"http://a\xef\xbc\x8e" "b/", nullptr},          // full-width full stop
    {"http://1.0x100.0/", nullptr},
    {"http://0x100000000/", nullptr},
    {"http://a.b.c.d.e.9999999999/", nullptr},
    {"http://[v1.x]/", nullptr},
    {"http://[::1]]/", nullptr},
    {"http://-x.com/", nullptr},
    {"http://x-.com/", nullptr},
    {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/", nullptr},
    {"http://xn--nxasmq6b.com/", nullptr},
    {"http://XN--BCHER-KVA.de/", nullptr},
    {"http://\xf0\x9f\x98\x80.com/", nullptr},      // an emoji
    {"http://\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9.com/", nullptr},  // right-to-left
    {"http://a\x01b/", nullptr},
    {"http://a\x7f" "b/", nullptr},
    {"http://a%7Fb/", nullptr},
    {"http://a_b%25c/", nullptr},
    {"http:///", nullptr},
    {"http://", nullptr},
    {"https://@/", nullptr},
    // credentials
    {"https://user:pa%ss@example.com/", nullptr},
    {"https://user@host@example.com/", nullptr},
    {"https://:pw@example.com/", nullptr},
    {"https://user:@example.com/", nullptr},
    {"https://a:b:c@example.com/", nullptr},
    {"https://us er:p\xc3\xa4ss@example.com/", nullptr},
    {"https://@example.com/", nullptr},
    {"http://user@/", nullptr},
    // ports
    {"https://example.com:443/", nullptr},
    {"https://example.com:0443/", nullptr},
    {"https://example.com:80/", nullptr},
    {"http://example.com:65535/", nullptr},
    {"http://example.com:65536/", nullptr},
    {"http://example.com:/", nullptr},
    {"http://example.com:8a/", nullptr},
    {"http://example.com:-1/", nullptr},
    {"wss://example.com:443/zoza", nullptr},
    {"ws://localhost:9000/zoza", nullptr},
    {"ftp://example.com:21/", nullptr},
    {"foo://example.com:99999/", nullptr},
    {"http://example.com:00000000000000000080/", nullptr},
    // backslashes
    {"http:\\\\example.com\\a\\b", nullptr},
    {"https:/\\example.com/x", nullptr},
    {"http://example.com\\@evil.com/", nullptr},
    {"foo://example.com\\a\\b", nullptr},
    {"\\\\server\\share", "file:///C:/x"},
    // tabs and newlines inside, spaces around
    {"ht\ttp://exa\nmple.com/p\rath", nullptr},
    {"  https://example.com/  ", nullptr},
    {"\x01https://example.com/\x1f", nullptr},
    {"https://exa\tmple.com:4\n43/", nullptr},
    // paths, queries and fragments
    {"https://example.com/a/./b/../c", nullptr},
    {"https://example.com/a/%2e%2E/b", nullptr},
    {"https://example.com/a/b/..", nullptr},
    {"https://example.com/..", nullptr},
    {"https://example.com/ a\"b<c>d`e{f}g^h", nullptr},
    {"https://example.com/\xc3\xa9?\xc3\xa9#\xc3\xa9", nullptr},
    {"https://example.com/?a'b c\"d", nullptr},
    {"foo://example.com/?a'b", nullptr},
    {"https://example.com/#a b`c", nullptr},
    {"https://example.com?", nullptr},
    {"https://example.com#", nullptr},
    {"https://example.com/%zz%2", nullptr},
    // opaque schemes
    {"about:blank", nullptr},
    {"about:blank#x", nullptr},
    {"data:text/plain,hello world", nullptr},
    {"data:,a\xc3\xa9%20?x#y", nullptr},
    {"chrome://settings/privacy", nullptr},
    {"chrome://SETTINGS/", nullptr},
    {"javascript:alert(1)", nullptr},
    {"javascript:alert(1) #x", nullptr},
    {"data:text/html, <b> ?q", nullptr},
    {"JavaScript:alert(1)//\nx", nullptr},
    {"mailto:someone@example.com", nullptr},
    {"foo:", nullptr},
    {"foo://", nullptr},
    {"foo://[::1]/", nullptr},
    {"foo://ex ample/", nullptr},
    {"foo://%C3%A9xample/", nullptr},
    {"foo://\xc3\xa9xample/", nullptr},
    {"foo:////x", nullptr},
    {"foo:/.//x", nullptr},
    {"sc:\\../", nullptr},
    {"a1+-.b:x", nullptr},
    {"1a:x", nullptr},
    // file
    {"file:///etc/passwd", nullptr},
    {"file://localhost/etc", nullptr},
    {"file://LOCALHOST/etc", nullptr},
    {"file://server/share", nullptr},
    {"file:///C:/x/../..", nullptr},
    {"file:C|/x", nullptr},
    {"file://C:/x", nullptr},
    {"file:/x/y", nullptr},
    {"file:", nullptr},
    {"file://host/C:/x", nullptr},
    {"..", "file:///C:/a/b"},
    {"/x", "file:///C:/a/b"},
    {"?q", "file:///a/b?old#f"},
    {"file:x", "file:///a/b"},
    // relative references against a base
    {"/api/zoza/pair", "https://cp.example.com/base/path/"},
    {"/api/zoza/pair", "https://cp.example.com/base/path?x=1#frag"},
    {"/api/zoza/pair", "http://127.0.0.1:8080/"},
    {"//other.example/x", "https://cp.example.com/a"},
    {"\\\\other.example\\x", "https://cp.example.com/a"},
    {"../c", "https://example.com/a/b/"},
    {"../../../c", "https://example.com/a/b/"},
    {"./c?x", "https://example.com/a/b"},
    {"c", "https://example.com/a/b"},
    {"", "https://example.com/a/b?q#f"},
    {"#g", "https://example.com/a/b?q#f"},
    {"?y", "https://example.com/a/b?q#f"},
    {"https:x", "https://example.com/a/b"},
    {"http:x", "https://example.com/a/b"},
    {"https:", "https://example.com/a/b"},
    {"x", "about:blank"},
    {"#x", "about:blank"},
    {"x", "foo://host/a/b"},
    {"/x", "foo:/a/b"},
    {"//h/x", "foo:/a/b"},
    {"g;x=1/../y", "https://example.com/b/c/d;p?q"},
    {"mailto:x", "https://example.com/"},
    {"no-scheme", nullptr},
    {"", nullptr},
};

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

TEST(UrlParser, AgreesWithNode) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("marn_url_node_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "parse.js";
  const auto cases = dir / "cases.json";
  const auto out = dir / "out.json";
  {
    std::ofstream js(script);
    js << R"(const fs = require('fs');
const rows = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const got = rows.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return {href: u.href, protocol: u.protocol, host: u.host, hostname: u.hostname,
            port: u.port, pathname: u.pathname, search: u.search, hash: u.hash};
  } catch (e) { return null; }
});
fs.writeFileSync(process.argv[3], JSON.stringify(got));
)";
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& c : kNodeCases) {
      // Invalid UTF-8 would be turned into replacement characters by the JSON writer anyway.
      rows.push_back({c.input, c.base ? nlohmann::json(c.base) : nlohmann::json()});
    }
    std::ofstream(cases) << rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::string cmd =
      "node " + shell_quote(script.string()) + " " + shell_quote(cases.string()) + " " + shell_quote(out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "node must be installed (scripts/setup.sh)";
  std::ifstream in(out);
  const auto node = nlohmann::json::parse(in);
  ASSERT_EQ(node.size(), std::size(kNodeCases));

  for (std::size_t i = 0; i < std::size(kNodeCases); ++i) {
    const auto& c = kNodeCases[i];
    SCOPED_TRACE(testing::Message() << "input " << nlohmann::json(c.input).dump() << " base "
                                    << (c.base ? c.base : "(none)"));
    Result<Url> ours = Error("no base");
    if (c.base == nullptr) {
      ours = parse_url(c.input);
    } else {
      auto base = parse_url(c.base);
      if (base) ours = parse_url(c.input, &*base);
    }
    const auto& want = node[i];
    if (want.is_null()) {
      EXPECT_FALSE(ours.ok()) << "node refuses it, we gave " << (ours ? ours->href() : "");
      continue;
    }
    ASSERT_TRUE(ours.ok()) << "node gives " << want.dump() << ", we refuse: " << ours.error().full();
    EXPECT_EQ(ours->href(), want["href"].get<std::string>());
    EXPECT_EQ(ours->protocol(), want["protocol"].get<std::string>());
    EXPECT_EQ(ours->host_text(), want["host"].get<std::string>());
    EXPECT_EQ(ours->hostname(), want["hostname"].get<std::string>());
    EXPECT_EQ(ours->port_text(), want["port"].get<std::string>());
    EXPECT_EQ(ours->pathname(), want["pathname"].get<std::string>());
    EXPECT_EQ(ours->search(), want["search"].get<std::string>());
    EXPECT_EQ(ours->hash(), want["hash"].get<std::string>());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marn
