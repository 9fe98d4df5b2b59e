#include "platform/foundation/url.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using OptString = std::optional<std::string>;

struct ParseCase {
  const char* text;
  OptString scheme;
  OptString user;
  OptString password;
  OptString host;
  std::optional<int> port;
  std::string path;  // decoded
  OptString query;   // as it stands in the URL
  OptString fragment;
};

TEST(URLTest, ParsesValidReferencesAndRefusesInvalidOnes) {
  const OptString none;
  const ParseCase cases[] = {
      {"https://user:pa%20ss@example.com:8080/a/b%2Fc?q=1&r#frag", "https", "user", "pa ss", "example.com", 8080,
       "/a/b/c", "q=1&r", "frag"},
      {"http://[::1]:80/x", "http", none, none, "::1", 80, "/x", none, none},
      {"http://[fe80::1%25en0]/", "http", none, none, "fe80::1%en0", std::nullopt, "/", none, none},
      {"http://[v1.fe:x]/", "http", none, none, "v1.fe:x", std::nullopt, "/", none, none},
      {"http://a:/", "http", none, none, "a", std::nullopt, "/", none, none},
      {"http://a:0", "http", none, none, "a", 0, "", none, none},
      {"file:///tmp/x", "file", none, none, "", std::nullopt, "/tmp/x", none, none},
      {"mailto:someone@example.com", "mailto", none, none, none, std::nullopt, "someone@example.com", none, none},
      {"/relative/path?x=%2B#", none, none, none, none, std::nullopt, "/relative/path", "x=%2B", ""},
      {"a:b", "a", none, none, none, std::nullopt, "b", none, none},
      {"http://h/?", "http", none, none, "h", std::nullopt, "/", "", none},
      {"http://h?a=/?:@", "http", none, none, "h", std::nullopt, "", "a=/?:@", none},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<URL> url = URL::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    // The components give back the same text (an empty port is dropped).
    EXPECT_EQ(url->components().string(), c.text == std::string("http://a:/") ? "http://a/" : c.text);
  }
  // Invalid: characters that need encoding, bad escapes, bad hosts and ports.
  for (const char* text : {"http://exa mple.com/", "http://example.com/\xC3\xA4", "http://e.com/%zz", "http://e.com/%4",
                           "http://e.com/?q=%", "http://[::1/", "http://[zz::1]/", "http://[::1]x/", "http://a:65536/",
                           "http://a:8o/", "http://a@b@c/", "http://a/b#c#d", "http://a/b<c>", "1http://x", ""}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
  EXPECT_EQ(URL::parse("http://[::1]:80/x")->components().percentEncodedHost(), "[::1]");
  // Empty text is an empty reference for the components.
  ASSERT_TRUE(URLComponents::parse(""));
  EXPECT_EQ(URLComponents::parse("")->string(), "");
}

TEST(URLTest, PercentEncodingWithThePlatformSets) {
  const std::string text = "a b/c?d&e=f+g;h#i%[]:@";
  struct Case {
    const char* name;
    const URLCharacterSet& set;
    const char* expected;
  };
  const Case cases[] = {
      {"path", URLPathAllowedCharacterSet(), "a%20b/c%3Fd&e=f+g%3Bh%23i%25%5B%5D:@"},
      {"query", URLQueryAllowedCharacterSet(), "a%20b/c?d&e=f+g;h%23i%25%5B%5D:@"},
      {"query item", URLQueryItemAllowedCharacterSet(), "a%20b/c?d%26e%3Df%2Bg;h%23i%25%5B%5D:@"},
      {"host", URLHostAllowedCharacterSet(), "a%20b%2Fc%3Fd&e=f+g;h%23i%25[]:%40"},
      {"user", URLUserAllowedCharacterSet(), "a%20b%2Fc%3Fd&e=f+g;h%23i%25%5B%5D%3A%40"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncode(text, c.set), c.expected) << c.name;
    EXPECT_EQ(percentDecode(c.expected), text) << c.name;
  }
  EXPECT_EQ(percentEncode("é😀~", URLPathAllowedCharacterSet()), "%C3%A9%F0%9F%98%80~");
  EXPECT_EQ(percentEncode("", URLPathAllowedCharacterSet()), "");

  const std::pair<const char*, OptString> decodes[] = {
      {"%41%42c", "ABc"}, {"%e2%82%ac", "€"}, {"a+b", "a+b"}, {"", ""},
      {"%", std::nullopt}, {"%4", std::nullopt}, {"%zz", std::nullopt}, {"%G1", std::nullopt},
      {"%FF", std::nullopt},      // not UTF-8
      {"%C3", std::nullopt},      // a truncated sequence
      {"%ED%A0%80", std::nullopt},  // an encoded surrogate
  };
  for (const auto& [encoded, decoded] : decodes) EXPECT_EQ(percentDecode(encoded), decoded) << encoded;
}

TEST(URLTest, QueryItemsReadAndWrite) {
  ASSERT_FALSE(URLComponents::parse("http://h/p?h=%zz")) << "a bad escape makes the URL invalid";
  URLComponents parts = *URLComponents::parse("http://h/p?a=1&b=&c&=v&d=x%20y&e=a+b&f=%26%3D%2B&g=1=2&&h=%FF");
  std::vector<URLQueryItem> expected = {
      {"a", "1"}, {"b", ""}, {"c", std::nullopt}, {"", "v"}, {"d", "x y"}, {"e", "a+b"},
      {"f", "&=+"}, {"g", "1=2"}, {"", std::nullopt}, {"h", "%FF"},  // not UTF-8: kept as written
  };
  EXPECT_EQ(parts.queryItems(), expected);
  EXPECT_FALSE(URLComponents::parse("http://h/p")->queryItems());
  EXPECT_EQ(URLComponents::parse("http://h/p?")->queryItems(), std::vector<URLQueryItem>{});

  URLComponents built;
  built.setScheme("https");
  built.setHost("example.com");
  built.setPath("/search results");
  std::vector<URLQueryItem> items = {
      {"q", "a&b=c+d é/?"}, {"flag", std::nullopt}, {"empty", ""}, {"spaced name", "1"}};
  built.setQueryItems(items);
  EXPECT_EQ(built.string(),
            "https://example.com/search%20results?q=a%26b%3Dc%2Bd%20%C3%A9/?&flag&empty=&spaced%20name=1");
  EXPECT_EQ(built.queryItems(), items);
  std::optional<URL> url = built.url();
  ASSERT_TRUE(url);
  EXPECT_EQ(URLComponents(*url).queryItems(), items);

  built.setQueryItems(std::vector<URLQueryItem>{});
  EXPECT_EQ(built.string(), "https://example.com/search%20results?");
  built.setQueryItems(std::nullopt);
  EXPECT_EQ(built.string(), "https://example.com/search%20results");
}

TEST(URLTest, ComponentsSettersAndAssembly) {
  URLComponents parts;
  EXPECT_FALSE(parts.setScheme("1x"));
  EXPECT_TRUE(parts.setScheme("http"));
  parts.setHost("::1");
  EXPECT_EQ(parts.percentEncodedHost(), "[::1]");
  EXPECT_EQ(parts.host(), "::1");
  EXPECT_FALSE(parts.setPort(70000));
  EXPECT_FALSE(parts.setPort(-1));
  EXPECT_TRUE(parts.setPort(8080));
  parts.setUser("a@b");
  parts.setPassword("p:w");
  parts.setFragment("frag ment#");
  EXPECT_EQ(parts.string(), "http://a%40b:p%3Aw@[::1]:8080#frag%20ment%23");
  EXPECT_EQ(parts.user(), "a@b");

  // A path must start with "/" after a host.
  EXPECT_TRUE(parts.setPercentEncodedPath("relative"));
  EXPECT_FALSE(parts.string());
  EXPECT_FALSE(parts.url());
  EXPECT_FALSE(parts.setPercentEncodedPath("/a b"));
  EXPECT_EQ(parts.percentEncodedPath(), "relative");
  EXPECT_FALSE(parts.setPercentEncodedQuery("a#b"));
  EXPECT_FALSE(parts.setPercentEncodedHost("a b"));
  EXPECT_FALSE(parts.setPercentEncodedHost("[::g]"));

  URLComponents noHost;
  noHost.setPath("//x");
  EXPECT_FALSE(noHost.string());
  noHost.setPath("a:b");
  EXPECT_FALSE(noHost.string()) << "would read back as a scheme";
  noHost.setScheme("urn");
  EXPECT_EQ(noHost.string(), "urn:a:b");

  URLComponents host;
  host.setScheme("http");
  host.setHost("exa mple/é:");
  EXPECT_EQ(host.string(), "http://exa%20mple%2F%C3%A9%3A");
  EXPECT_EQ(host.host(), "exa mple/é:");
  host.setHost("fe80::1%en0");
  EXPECT_EQ(host.string(), "http://[fe80::1%25en0]");
}

TEST(URLTest, AppendingPathComponentsAndFileURLs) {
  URL base = *URL::parse("https://h/base?x=1#f");
  EXPECT_EQ(base.URLByAppendingPathComponent("a b/c").absoluteString(), "https://h/base/a%20b/c?x=1#f");
  EXPECT_EQ(URL::parse("https://h/base/")->URLByAppendingPathComponent("x").absoluteString(), "https://h/base/x");
  EXPECT_EQ(URL::parse("https://h")->URLByAppendingPathComponent("x").absoluteString(), "https://h/x");
  EXPECT_EQ(URL::parse("https://h/")->URLByAppendingPathComponent("é?#").absoluteString(), "https://h/%C3%A9%3F%23");

  URL file = URL::fileURL("/tmp/a b;c%");
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b%3Bc%25");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.path(), "/tmp/a b;c%");
  EXPECT_FALSE(base.isFileURL());
  EXPECT_EQ(URL::fileURL("relative").path().front(), '/');
}

TEST(URLTest, AURLIsAnInstanceNamedNSURL) {
  Object a = URL::parse("https://h/x")->toObject();
  Object b = URL::parse("https://h/x")->toObject();
  Object c = URL::parse("https://h/y")->toObject();
  EXPECT_EQ((*a.asInstance())->className(), "NSURL");
  EXPECT_EQ(a.description(), "https://h/x");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_FALSE(a.isPropertyList());
  ASSERT_TRUE(a.instanceAs<URL>());
  EXPECT_EQ(a.instanceAs<URL>()->host(), "h");
}

}  // namespace
}  // namespace platform
