#include "net/url.h"

#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"

namespace net {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;

TEST(UrlParse, SerialisesWhatParses) {
  const struct {
    std::string input, href;
  } cases[] = {
      {"http://127.0.0.1:9000/some/path?x=1", "http://127.0.0.1:9000/some/path?x=1"},
      {"https://127.0.0.1:443", "https://127.0.0.1/"},
      {"http://127.0.0.1:80", "http://127.0.0.1/"},
      {"http://h:00080/", "http://h/"},
      {"HTTP://EXAMPLE.COM:8080", "http://example.com:8080/"},
      {"https://Ex%41mple.com./", "https://example.com./"},
      {"  http://h/\tp\n ", "http://h/p"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/p", "http://h/p"},
      {"http://user:p@ss@host/", "http://user:p%40ss@host/"},
      {"http://:pw@h/", "http://:pw@h/"},
      // IPv4 in every number form.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.0x/", "http://1.0.0.0/"},
      {"http://1.2.3.com/", "http://1.2.3.com/"},
      // IPv6, compressed.
      {"http:///p", "http://p/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[::]/", "http://[::]/"},
      // International domain names.
      {"http://B\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},  // non-transitional: ß stays
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http://ex.com/"},  // fullwidth letters map to ASCII
      {"http://example\xE3\x80\x82" "com/", "http://example.com/"},  // ideographic full stop
      {"http://a_b.b\xC3\xBC" "cher/", "http://a_b.xn--bcher-kva/"},
      // Paths, queries and fragments, percent-encoded by their sets.
      {"http://h/a b/\"<>{}^`|'", "http://h/a%20b/%22%3C%3E%7B%7D%5E%60|'"},
      {"http://h/%2F/%zz", "http://h/%2F/%zz"},
      {"http://h/a/../b/./c", "http://h/b/c"},
      {"http://h/a/%2e%2E/x/.", "http://h/x/"},
      {"http://h/\xC3\xA9", "http://h/%C3%A9"},
      {"http://h/p?a b'\"#f g`", "http://h/p?a%20b%27%22#f%20g%60"},
      {"foo://h/p?a'b", "foo://h/p?a'b"},
      // Non-special schemes: opaque hosts and paths.
      {"foo://Host:1/p", "foo://Host:1/p"},
      {"foo://", "foo://"},
      {"foo:/p", "foo:/p"},
      {"foo:/.//p", "foo:/.//p"},
      {"name:9000", "name:9000"},
      {"mailto:A b@c", "mailto:A b@c"},
      {"file:///C:/x/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_THAT(url, IsOk()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlParse, Components) {
  const auto url = Url::parse("HTTPS://u:p@[::1]:9443/a/b?q=1#f");
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host_str(), "[::1]");
  EXPECT_EQ(url->port(), 9443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");

  const auto opaque = Url::parse("name:9000");
  ASSERT_THAT(opaque, IsOk());
  EXPECT_EQ(opaque->scheme(), "name");
  EXPECT_FALSE(opaque->host().has_value());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->path(), "9000");

  const auto ip = Url::parse("http://0x7f.0.0.1:80");
  ASSERT_THAT(ip, IsOk());
  EXPECT_EQ(ip->host(), Host(Ipv4Address{0x7f000001}));
  EXPECT_EQ(ip->port(), std::nullopt);
}

TEST(UrlParse, RefusesWithTheStandardsErrors) {
  const struct {
    std::string input, message;
  } cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:9000", "relative URL without a base"},
      {"/a/b", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://?x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "empty host"},
      {"http://\xC2\xAD/", "empty host"},  // a soft hyphen maps to nothing
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"foo://h:x", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://256.1.1/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://1..2/", "invalid IPv4 address"},
      {"http://99999999999999999999999/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[g::]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://a^b/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"http://\xFF.com/", "invalid international domain name"},
      {"http://%FF.com/", "invalid international domain name"},
      {"http://xn--ls8h\xC3\xA9.com/", "invalid international domain name"},
      {"http://xn--a-ecp.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    EXPECT_THAT(url, IsErrorWith(c.message)) << c.input;
    if (!url) {
      EXPECT_NE(url.error().find<UrlParseError>(), nullptr);
    }
  }
}

TEST(ParseHost, SpecialAndOpaque) {
  EXPECT_EQ(parse_host("EXAMPLE.com", false), Host(DomainHost{"example.com"}));
  EXPECT_EQ(parse_host("EXAMPLE.com", true), Host(OpaqueHost{"EXAMPLE.com"}));
  EXPECT_EQ(parse_host("0x7f.1", false), Host(Ipv4Address{0x7f000001}));
  EXPECT_EQ(parse_host("", true), Host(EmptyHost{}));
  EXPECT_EQ(serialize_host(*parse_host("[1::]", false)), "[1::]");
}

TEST(RedactUserInfo, HidesWhatPrecedesTheHostOnly) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"http://user:s3cretPW@127.0.0.1:9000", "http://***@127.0.0.1:9000"},
      {"https://s3cretPW@example.com/p?q=1#f", "https://***@example.com/p?q=1#f"},
      {"http://a@b:pw@host/x@y", "http://***@host/x@y"},  // the host follows the last "@"
      {"http:\\\\user:pw@host", "http:\\\\***@host"},
      {"http:user:pw@host", "http:***@host"},
      {"user:pw@host:9000", "user:***@host:9000"},  // read as scheme "user": the password is hidden
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://host/path@x?y@z#w@v", "http://host/path@x?y@z#w@v"},
      {"http://", "http://"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(redact_user_info(url), shown);
  }
}

}  // namespace
}  // namespace net
