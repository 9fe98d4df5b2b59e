/*
 * Parses and builds RFC 3986 URLs. URLComponents keeps every component in its percent-encoded
 * form. parse() splits off the fragment at '#', the query at '?', a scheme at a colon before any
 * slash, and an authority after "//", checking each part against its RFC character set. Plain
 * setters percent-encode raw text, the PercentEncoded setters check text that is already encoded,
 * and the getters decode, falling back to the raw text. string() rebuilds the text and refuses
 * layouts that would parse differently. URL keeps its original text alongside the parsed
 * components and compares by that text.
 */
#include "platform/foundation/url.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "platform/foundation/file_system.h"
#include "platform/foundation/utf8.h"

namespace platform {

namespace {

constexpr std::string_view kAlphaNumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string withAlphaNumeric(std::string_view extra) { return std::string(kAlphaNumeric) + std::string(extra); }

// RFC 3986 character classes, for checking text that is already percent-encoded.
const URLCharacterSet& rfcPathSet() {  // pchar and "/"
  // Allocated once and never freed, like the other sets here, so each stays usable during static
  // destruction.
  static const auto* set = new URLCharacterSet(withAlphaNumeric("-._~!$&'()*+,;=:@/"));
  return *set;
}
const URLCharacterSet& rfcQuerySet() {  // pchar, "/" and "?" (the fragment too)
  static const auto* set = new URLCharacterSet(withAlphaNumeric("-._~!$&'()*+,;=:@/?"));
  return *set;
}
const URLCharacterSet& rfcUserInfoSet() {  // unreserved, sub-delims and ":"
  static const auto* set = new URLCharacterSet(withAlphaNumeric("-._~!$&'()*+,;=:"));
  return *set;
}
const URLCharacterSet& rfcRegNameSet() {  // unreserved and sub-delims
  static const auto* set = new URLCharacterSet(withAlphaNumeric("-._~!$&'()*+,;="));
  return *set;
}

// Any character that is not a hex digit gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every character in `allowed` or part of a well-formed "%XX" escape.
bool isEncodedWith(std::string_view text, const URLCharacterSet& allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // "%4" at the end fails. "%41" as the last three characters passes, because then i + 2 is
      // size - 1.
      if (i + 2 >= text.size()) return false;
      if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (!allowed.contains(c)) return false;
  }
  return true;
}

// A letter followed by letters, digits, '+', '-' or '.', so "h2" passes and "2h" fails.
bool isValidScheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool isIPv6Address(const std::string& text) {
  unsigned char buffer[16];
  // inet_pton returns 1 only for a well-formed address.
  return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// "[...]": an IPv6 address (with an optional "%25" zone) or an IPvFuture literal.
bool isValidIPLiteral(std::string_view literal) {
  // The size check rejects "[]", so inner always has at least one character.
  if (literal.size() < 3 || literal.front() != '[' || literal.back() != ']') return false;
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner[0] == 'v' || inner[0] == 'V') {
    size_t dot = inner.find('.');
    // dot < 2 means no hex digits between 'v' and the dot, and dot + 1 == size means nothing
    // follows the dot.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (hexValue(inner[i]) < 0) return false;
    }
    static const auto* future = new URLCharacterSet(withAlphaNumeric("-._~!$&'()*+,;=:"));
    std::string_view rest = inner.substr(dot + 1);
    for (char c : rest) {
      if (!future->contains(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  // "[fe80::1%25eth0]" splits into the address "fe80::1" and the zone "eth0".
  size_t zone = inner.find("%25");
  std::string address(inner.substr(0, zone));
  if (!isIPv6Address(address)) return false;
  if (zone == std::string_view::npos) return true;
  std::string_view zoneID = inner.substr(zone + 3);
  static const auto* unreserved = new URLCharacterSet(withAlphaNumeric("-._~"));
  // The zone must be non-empty and may itself contain percent escapes.
  return !zoneID.empty() && isEncodedWith(zoneID, *unreserved);
}

bool isValidHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') return isValidIPLiteral(host);
  // An empty host passes because an empty string is trivially encoded.
  return isEncodedWith(host, rfcRegNameSet());
}

// "80" -> 80; none for anything but 0 to 65535 written in digits.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking inside the loop keeps a long digit string from overflowing. "65536" fails, and
    // "080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

// ---- character sets and percent-encoding ----

URLCharacterSet::URLCharacterSet(std::string_view characters) {
  for (char c : characters) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes of 128 and above are ignored, so they are never allowed and percentEncode always
    // escapes them.
    if (u < 128) bits_.set(u);
  }
}

URLCharacterSet URLCharacterSet::removing(std::string_view characters) const {
  URLCharacterSet result = *this;
  for (char c : characters) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 128) result.bits_.reset(u);
  }
  return result;
}

const URLCharacterSet& URLPathAllowedCharacterSet() {
  static const auto* set = new URLCharacterSet(withAlphaNumeric("!$&'()*+,-./:=@_~"));
  return *set;
}
const URLCharacterSet& URLQueryAllowedCharacterSet() {
  static const auto* set = new URLCharacterSet(withAlphaNumeric("!$&'()*+,-./:;=?@_~"));
  return *set;
}
const URLCharacterSet& URLFragmentAllowedCharacterSet() { return URLQueryAllowedCharacterSet(); }
// '[', ']' and ':' are in this set, but setHost removes them before encoding.
const URLCharacterSet& URLHostAllowedCharacterSet() {
  static const auto* set = new URLCharacterSet(withAlphaNumeric("!$&'()*+,-.:;=[]_~"));
  return *set;
}
const URLCharacterSet& URLUserAllowedCharacterSet() {
  // ':' is left out, which keeps the user/password separator unambiguous.
  static const auto* set = new URLCharacterSet(withAlphaNumeric("!$&'()*+,-.;=_~"));
  return *set;
}
const URLCharacterSet& URLPasswordAllowedCharacterSet() { return URLUserAllowedCharacterSet(); }
const URLCharacterSet& URLQueryItemAllowedCharacterSet() {
  // Escaping '&', '=' and '+' keeps a name or value from splitting its pair, so "a+b" becomes
  // "a%2Bb".
  static const auto* set = new URLCharacterSet(URLQueryAllowedCharacterSet().removing("&=+"));
  return *set;
}

// Escapes byte by byte with uppercase hex: a space becomes "%20", and the UTF-8 "é" becomes
// "%C3%A9".
std::string percentEncode(std::string_view text, const URLCharacterSet& allowed) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (allowed.contains(u)) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' near the end or "%zz" fails the whole decode.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Well-formed escapes can still yield bytes that isValidUTF8 rejects, such as "%FF"; these fail
  // too.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

// ---- URLComponents ----

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Rejects controls, space, DEL and non-ASCII bytes, so the input must already be fully
    // encoded.
    if (u <= 0x20 || u >= 0x7F) return std::nullopt;
  }
  URLComponents parts;
  // The first '#' ends everything else. A second '#' fails the fragment check, because '#' is not
  // in the query set.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    std::string_view fragment = text.substr(hash + 1);
    if (!isEncodedWith(fragment, rfcQuerySet())) return std::nullopt;
    parts.fragment_ = std::string(fragment);
    text = text.substr(0, hash);
  }
  size_t question = text.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = text.substr(question + 1);
    if (!isEncodedWith(query, rfcQuerySet())) return std::nullopt;
    parts.query_ = std::string(query);
    text = text.substr(0, question);
  }
  size_t colon = text.find(':');
  size_t slash = text.find('/');
  // "mailto:x" takes a scheme and "a/b:c" is a path. "1a:b" fails because a scheme cannot start
  // with a digit.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    // Either a scheme or a relative path whose first segment holds ":", which RFC 3986 forbids.
    std::string_view scheme = text.substr(0, colon);
    if (!isValidScheme(scheme)) return std::nullopt;
    parts.scheme_ = std::string(scheme);
    text = text.substr(colon + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    size_t end = text.find('/');
    std::string_view authority = text.substr(0, end);
    // The path keeps its leading '/'.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    // The last '@' ends the user info. An earlier '@' stays in the user part and then fails its
    // check.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // The first ':' separates the user from the password, so the password may contain more
      // colons.
      size_t separator = userInfo.find(':');
      std::string_view user = userInfo.substr(0, separator);
      if (!isEncodedWith(user, rfcUserInfoSet().removing(":"))) return std::nullopt;
      parts.user_ = std::string(user);
      if (separator != std::string_view::npos) {
        std::string_view password = userInfo.substr(separator + 1);
        if (!isEncodedWith(password, rfcUserInfoSet())) return std::nullopt;
        parts.password_ = std::string(password);
      }
    }
    std::string_view host;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view rest = authority.substr(close + 1);
      if (!rest.empty()) {
        // After a bracketed literal, only ":port" may follow.
        if (rest.front() != ':') return std::nullopt;
        port = rest.substr(1);
        hasPort = true;
      }
    } else {
      size_t separator = authority.find(':');
      host = authority.substr(0, separator);
      if (separator != std::string_view::npos) {
        port = authority.substr(separator + 1);
        hasPort = true;
      }
    }
    if (!isValidHost(host)) return std::nullopt;
    parts.host_ = std::string(host);
    // "host:" with an empty port is accepted and leaves the port unset.
    if (hasPort && !port.empty()) {
      parts.port_ = parsePort(port);
      if (!parts.port_) return std::nullopt;
    }
  }
  if (!isEncodedWith(text, rfcPathSet())) return std::nullopt;
  parts.path_ = std::string(text);
  return parts;
}

URLComponents::URLComponents(const URL& url) : URLComponents(url.components()) {}

std::optional<std::string> URLComponents::decoded(const std::optional<std::string>& part) {
  if (!part) return std::nullopt;
  std::optional<std::string> text = percentDecode(*part);
  // Text that fails to decode comes back still encoded, so "%FF" is returned as "%FF".
  return text ? text : part;
}

bool URLComponents::setScheme(std::optional<std::string> scheme) {
  // None clears the scheme. An invalid scheme changes nothing and returns false.
  if (scheme && !isValidScheme(*scheme)) return false;
  scheme_ = std::move(scheme);
  return true;
}

void URLComponents::setUser(const std::optional<std::string>& user) {
  user_ = user ? std::optional<std::string>(percentEncode(*user, URLUserAllowedCharacterSet())) : std::nullopt;
}

bool URLComponents::setPercentEncodedUser(std::optional<std::string> user) {
  if (user && !isEncodedWith(*user, rfcUserInfoSet().removing(":"))) return false;
  user_ = std::move(user);
  return true;
}

void URLComponents::setPassword(const std::optional<std::string>& password) {
  password_ = password ? std::optional<std::string>(percentEncode(*password, URLPasswordAllowedCharacterSet()))
                       : std::nullopt;
}

bool URLComponents::setPercentEncodedPassword(std::optional<std::string> password) {
  if (password && !isEncodedWith(*password, rfcUserInfoSet())) return false;
  password_ = std::move(password);
  return true;
}

std::optional<std::string> URLComponents::host() const {
  if (!host_) return std::nullopt;
  if (!host_->empty() && host_->front() == '[' && host_->back() == ']') {
    std::string inner = host_->substr(1, host_->size() - 2);
    // Strips the brackets and decodes the zone, so "[fe80::1%25eth0]" gives "fe80::1%eth0". A
    // literal that fails to decode comes back without its brackets.
    std::optional<std::string> text = percentDecode(inner);  // the zone's "%25"
    return text ? *text : inner;
  }
  return decoded(host_);
}

void URLComponents::setHost(const std::optional<std::string>& host) {
  if (!host) {
    host_.reset();
    return;
  }
  size_t percent = host->find('%');
  std::string address = host->substr(0, percent);
  // Text is treated as an IPv6 literal only when it has a ':' and the part before any '%' parses
  // as IPv6. "fe80::1%eth0" becomes "[fe80::1%25eth0]".
  if (host->find(':') != std::string::npos && isIPv6Address(address)) {
    std::string literal = "[" + address;
    if (percent != std::string::npos) {
      literal += "%25" + percentEncode(host->substr(percent + 1), URLCharacterSet(withAlphaNumeric("-._~")));
    }
    host_ = literal + "]";
    return;
  }
  // Other hosts have their brackets and colons escaped as well, so "a:b" becomes "a%3Ab".
  host_ = percentEncode(*host, URLHostAllowedCharacterSet().removing("[]:"));
}

bool URLComponents::setPercentEncodedHost(std::optional<std::string> host) {
  if (host && !isValidHost(*host)) return false;
  host_ = std::move(host);
  return true;
}

bool URLComponents::setPort(std::optional<int> port) {
  if (port && (*port < 0 || *port > 65535)) return false;
  port_ = port;
  return true;
}

std::string URLComponents::path() const {
  std::optional<std::string> text = percentDecode(path_);
  return text ? *text : path_;
}

void URLComponents::setPath(const std::string& path) { path_ = percentEncode(path, URLPathAllowedCharacterSet()); }

bool URLComponents::setPercentEncodedPath(std::string path) {
  if (!isEncodedWith(path, rfcPathSet())) return false;
  path_ = std::move(path);
  return true;
}

void URLComponents::setQuery(const std::optional<std::string>& query) {
  // '&' and '=' stay literal, so "a=1&b=2" keeps its pairs.
  query_ = query ? std::optional<std::string>(percentEncode(*query, URLQueryAllowedCharacterSet())) : std::nullopt;
}

bool URLComponents::setPercentEncodedQuery(std::optional<std::string> query) {
  if (query && !isEncodedWith(*query, rfcQuerySet())) return false;
  query_ = std::move(query);
  return true;
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
  if (!query_) return std::nullopt;
  std::vector<URLQueryItem> items;
  // An empty query gives zero items rather than one empty item.
  if (query_->empty()) return items;
  auto decodedOrRaw = [](std::string_view text) {
    std::optional<std::string> d = percentDecode(text);
    return d ? *d : std::string(text);
  };
  std::string_view query = *query_;
  size_t start = 0;
  for (;;) {
    size_t end = query.find('&', start);
    std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t equals = piece.find('=');
    URLQueryItem item;
    item.name = decodedOrRaw(piece.substr(0, equals));
    // "a=1&b&c=" gives a = "1", b with no value, and c = "". The split uses the first '=' only.
    if (equals != std::string_view::npos) item.value = decodedOrRaw(piece.substr(equals + 1));
    items.push_back(std::move(item));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return items;
}

void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
  if (!items) {
    query_.reset();
    return;
  }
  std::string query;
  for (size_t i = 0; i < items->size(); ++i) {
    const URLQueryItem& item = (*items)[i];
    if (i > 0) query += '&';
    query += percentEncode(item.name, URLQueryItemAllowedCharacterSet());
    if (item.value) query += "=" + percentEncode(*item.value, URLQueryItemAllowedCharacterSet());
  }
  // An empty vector gives an empty query rather than none, so string() still writes the '?'.
  query_ = std::move(query);
}

void URLComponents::setFragment(const std::optional<std::string>& fragment) {
  fragment_ = fragment ? std::optional<std::string>(percentEncode(*fragment, URLFragmentAllowedCharacterSet()))
                       : std::nullopt;
}

bool URLComponents::setPercentEncodedFragment(std::optional<std::string> fragment) {
  if (fragment && !isEncodedWith(*fragment, rfcQuerySet())) return false;
  fragment_ = std::move(fragment);
  return true;
}

std::optional<std::string> URLComponents::string() const {
  std::string text;
  if (scheme_) text += *scheme_ + ":";
  if (hasAuthority()) {
    // With an authority, a path that does not start with '/' would merge into the host, so "//h"
    // followed by "p" would read back as host "hp".
    if (!path_.empty() && path_.front() != '/') return std::nullopt;
    text += "//";
    if (user_ || password_) {
      text += user_.value_or("");
      if (password_) text += ":" + *password_;
      text += "@";
    }
    text += host_.value_or("");
    if (port_) text += ":" + std::to_string(*port_);
  } else {
    // Without an authority, a path that starts with "//" would parse back as an authority.
    if (path_.substr(0, 2) == "//") return std::nullopt;
    if (!scheme_) {
      size_t colon = path_.find(':');
      // With no scheme, a colon before the first slash would parse back as a scheme. When there is
      // no slash, find returns npos, so any colon counts.
      if (colon != std::string::npos && colon < path_.find('/')) return std::nullopt;
    }
  }
  text += path_;
  if (query_) text += "?" + *query_;
  if (fragment_) text += "#" + *fragment_;
  return text;
}

std::optional<URL> URLComponents::url() const {
  std::optional<std::string> text = string();
  if (!text) return std::nullopt;
  // Going through URL::parse keeps the text and components in agreement. Empty text gives none.
  return URL::parse(*text);
}

bool URLComponents::operator==(const URLComponents& o) const {
  // Compares the encoded forms, so "%41" and "A" count as different.
  return scheme_ == o.scheme_ && user_ == o.user_ && password_ == o.password_ && host_ == o.host_ &&
         port_ == o.port_ && path_ == o.path_ && query_ == o.query_ && fragment_ == o.fragment_;
}

// ---- URL ----

std::optional<URL> URL::parse(std::string_view text) {
  // Empty text is rejected here even though URLComponents::parse accepts it.
  if (text.empty()) return std::nullopt;
  std::optional<URLComponents> parts = URLComponents::parse(text);
  if (!parts) return std::nullopt;
  return URL(std::string(text), std::move(*parts));
}

URL URL::fileURL(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    char buffer[PATH_MAX];
    // If getcwd fails, the path is joined to "/".
    std::string directory = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
    absolute = joinPath(directory, absolute);
  }
  URLComponents parts;
  parts.setScheme("file");
  // The setters' results go unused. "file" is a valid scheme and "" a valid host, so both calls
  // succeed.
  parts.setPercentEncodedHost("");
  parts.setPath(absolute);
  return URL(*parts.string(), parts);
}

bool URL::isFileURL() const {
  if (!scheme()) return false;
  const std::string& s = *scheme();
  // The scheme may hold only letters, digits, '+', '-' and '.', and among those OR-ing 0x20 turns
  // only 'F' or 'f' into 'f', and likewise for the other letters. The comparison is therefore
  // case-insensitive.
  return s.size() == 4 && (s[0] | 0x20) == 'f' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'l' && (s[3] | 0x20) == 'e';
}

URL URL::URLByAppendingPathComponent(std::string_view component) const {
  URLComponents parts = parts_;
  std::string path = parts.percentEncodedPath();
  // Adds a separator only when the path does not already end in one. "/" inside the component
  // stays unescaped, so "a/b" adds two segments.
  if (path.empty() || path.back() != '/') path += '/';
  path += percentEncode(component, URLPathAllowedCharacterSet());
  // The result goes unused because encoded path characters and the existing valid path always pass
  // the check.
  parts.setPercentEncodedPath(path);
  std::optional<std::string> text = parts.string();
  // If the new components have no valid text, the URL comes back unchanged.
  if (!text) return *this;
  return URL(*text, std::move(parts));
}

bool URL::isEqual(const Instance& other) const {
  const auto* url = dynamic_cast<const URL*>(&other);
  return url && url->text_ == text_;
}

Object URL::toObject() const { return Object(std::shared_ptr<const Instance>(std::make_shared<URL>(*this))); }

}  // namespace platform
