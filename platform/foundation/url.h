// URLs (RFC 3986), their components and percent-encoding.
//
// URL::parse accepts an absolute URL or a relative reference whose every part holds only the
// characters RFC 3986 allows there, with well-formed percent escapes; anything else (a space, a
// raw non-ASCII character, a bad escape, a port above 65535, a malformed IPv6 literal) gives
// none, as the platform's URL-from-string does.
//
// URLComponents keeps each part percent-encoded. The plain getters decode (a part whose escapes
// do not decode to UTF-8 is answered as stored); the plain setters encode with the part's
// allowed set; the percent-encoded setters take text as it goes in the URL and refuse (answer
// false, change nothing) text with characters the part cannot hold or bad escapes.
//
// Query items: the query is split at "&", each piece at its first "="; a piece without "=" is an
// item without value ("a"), "a=" an item with the empty value. Names and values are
// percent-decoded; "+" is left as it is (it means a space only to HTML form decoders). Setting
// items encodes names and values with URLQueryItemAllowedCharacterSet(), which also encodes
// "&", "=" and "+", so that any text reads back as itself (the platform leaves "+" alone, which
// a server reading forms sees as a space).
#ifndef PLATFORM_FOUNDATION_URL_H_
#define PLATFORM_FOUNDATION_URL_H_

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/object.h"

namespace platform {

// A set of ASCII characters left unencoded by percentEncode; every other byte (all of UTF-8
// beyond ASCII included) is encoded.
class URLCharacterSet {
 public:
  explicit URLCharacterSet(std::string_view characters);
  bool contains(unsigned char c) const { return c < 128 && bits_[c]; }
  URLCharacterSet removing(std::string_view characters) const;

 private:
  URLCharacterSet() = default;
  std::bitset<128> bits_;
};

// The platform's sets: letters, digits and
//   path      ! $ & ' ( ) * + , - . / : = @ _ ~
//   query     ! $ & ' ( ) * + , - . / : ; = ? @ _ ~   (fragment: the same)
//   host      ! $ & ' ( ) * + , - . : ; = [ ] _ ~
//   user      ! $ & ' ( ) * + , - . ; = _ ~            (password: the same)
const URLCharacterSet& URLPathAllowedCharacterSet();
const URLCharacterSet& URLQueryAllowedCharacterSet();
const URLCharacterSet& URLFragmentAllowedCharacterSet();
const URLCharacterSet& URLHostAllowedCharacterSet();
const URLCharacterSet& URLUserAllowedCharacterSet();
const URLCharacterSet& URLPasswordAllowedCharacterSet();
// The query set without "&", "=" and "+": for one name or value of a query item.
const URLCharacterSet& URLQueryItemAllowedCharacterSet();

// Every byte of text outside `allowed` as "%XX" (upper-case hex).
std::string percentEncode(std::string_view text, const URLCharacterSet& allowed);
// "%XX" escapes to bytes; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const URLQueryItem& o) const { return name == o.name && value == o.value; }
};

class URL;

class URLComponents {
 public:
  URLComponents() = default;
  // None when the text is not a valid URL reference; "" gives empty components.
  static std::optional<URLComponents> parse(std::string_view text);
  explicit URLComponents(const URL& url);

  const std::optional<std::string>& scheme() const { return scheme_; }
  // Letters, digits, "+", "-", "." after a first letter; false for anything else.
  bool setScheme(std::optional<std::string> scheme);

  std::optional<std::string> user() const { return decoded(user_); }
  void setUser(const std::optional<std::string>& user);
  const std::optional<std::string>& percentEncodedUser() const { return user_; }
  bool setPercentEncodedUser(std::optional<std::string> user);

  std::optional<std::string> password() const { return decoded(password_); }
  void setPassword(const std::optional<std::string>& password);
  const std::optional<std::string>& percentEncodedPassword() const { return password_; }
  bool setPercentEncodedPassword(std::optional<std::string> password);

  // The host without the brackets of an IP literal ("::1").
  std::optional<std::string> host() const;
  // An IPv6 address is put in brackets; other text is percent-encoded.
  void setHost(const std::optional<std::string>& host);
  // As it stands in the URL, brackets included ("[::1]").
  const std::optional<std::string>& percentEncodedHost() const { return host_; }
  bool setPercentEncodedHost(std::optional<std::string> host);

  const std::optional<int>& port() const { return port_; }
  // 0 to 65535; false for anything else.
  bool setPort(std::optional<int> port);

  std::string path() const;
  void setPath(const std::string& path);
  const std::string& percentEncodedPath() const { return path_; }
  bool setPercentEncodedPath(std::string path);

  std::optional<std::string> query() const { return decoded(query_); }
  void setQuery(const std::optional<std::string>& query);
  const std::optional<std::string>& percentEncodedQuery() const { return query_; }
  bool setPercentEncodedQuery(std::optional<std::string> query);

  // None when there is no query; an empty query has no items.
  std::optional<std::vector<URLQueryItem>> queryItems() const;
  // None removes the query; an empty list leaves an empty query ("?").
  void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

  std::optional<std::string> fragment() const { return decoded(fragment_); }
  void setFragment(const std::optional<std::string>& fragment);
  const std::optional<std::string>& percentEncodedFragment() const { return fragment_; }
  bool setPercentEncodedFragment(std::optional<std::string> fragment);

  // The URL text; none when the parts cannot form one (a path not starting with "/" after a
  // host, a path starting with "//" without one, a first path segment holding ":" without a
  // scheme).
  std::optional<std::string> string() const;
  std::optional<URL> url() const;

  bool operator==(const URLComponents& o) const;

 private:
  static std::optional<std::string> decoded(const std::optional<std::string>& part);
  bool hasAuthority() const { return user_ || password_ || host_ || port_; }

  std::optional<std::string> scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

class URL : public Instance {
 public:
  // None for text that is not a valid URL reference, and for "".
  static std::optional<URL> parse(std::string_view text);
  // "file://" + the percent-encoded absolute path (a relative path is taken from the current
  // directory).
  static URL fileURL(const std::string& path);

  const std::string& absoluteString() const { return text_; }
  const std::optional<std::string>& scheme() const { return parts_.scheme(); }
  std::optional<std::string> host() const { return parts_.host(); }
  const std::optional<int>& port() const { return parts_.port(); }
  std::optional<std::string> user() const { return parts_.user(); }
  std::optional<std::string> password() const { return parts_.password(); }
  // Percent-decoded.
  std::string path() const { return parts_.path(); }
  // As they stand in the URL (percent-encoded).
  const std::optional<std::string>& query() const { return parts_.percentEncodedQuery(); }
  const std::optional<std::string>& fragment() const { return parts_.percentEncodedFragment(); }
  bool isFileURL() const;
  const URLComponents& components() const { return parts_; }

  // The path with "/" and the component (encoded with the path set; a "/" in it stays) added;
  // the query and fragment stay.
  URL URLByAppendingPathComponent(std::string_view component) const;

  std::string className() const override { return "NSURL"; }
  std::string description() const override { return text_; }
  bool isEqual(const Instance& other) const override;
  // Wraps a copy as an Object.
  Object toObject() const;

 private:
  friend class URLComponents;
  URL(std::string text, URLComponents parts) : text_(std::move(text)), parts_(std::move(parts)) {}

  std::string text_;
  URLComponents parts_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_URL_H_
