/*
 * Keeps generic-password items in one JSON file and answers dictionary queries with OSStatus
 * codes, in the manner of a keychain API. Each public operation first checks its dictionaries with
 * validate. Then, under the process-wide store mutex, it loads the whole file into Items, works on
 * that vector and, when something changed, writes the whole file back. Text attributes compare by
 * bytes, so a string and data with the same bytes match. No two stored items may share an Identity
 * of account, service, access group and synchronizable flag.
 */
#include "platform/security/keychain.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/process_info.h"

namespace platform {

namespace {

using json = nlohmann::json;

// Serialises the operations of every Keychain object: each one is a read-modify-write of the
// one store file.
std::mutex& storeMutex() {
  // Allocated and never freed, so the mutex outlives static destruction and operations still
  // running as the process ends can lock it.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// ---- attribute rules ----

enum class AttributeKind { kText, kBool, kAccessibility };

// The attributes a generic password has and the kinds their values may take. Text attributes
// take strings or data.
const std::map<std::string_view, AttributeKind>& attributeKinds() {
  static const auto* kinds = new std::map<std::string_view, AttributeKind>{
      {kSecAttrService, AttributeKind::kText},     {kSecAttrAccount, AttributeKind::kText},
      {kSecAttrGeneric, AttributeKind::kText},     {kSecAttrLabel, AttributeKind::kText},
      {kSecAttrDescription, AttributeKind::kText}, {kSecAttrComment, AttributeKind::kText},
      {kSecAttrAccessGroup, AttributeKind::kText}, {kSecAttrSynchronizable, AttributeKind::kBool},
      {kSecAttrAccessible, AttributeKind::kAccessibility},
  };
  return *kinds;
}

bool isAccessibilityValue(const std::string& value) {
  // Never destroyed, like the kinds above: queues may call in while the process ends.
  static const std::set<std::string>* kValues = new std::set<std::string>{
      kSecAttrAccessibleWhenUnlocked,
      kSecAttrAccessibleAfterFirstUnlock,
      kSecAttrAccessibleAlways,
      kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
      kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
      kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
      kSecAttrAccessibleAlwaysThisDeviceOnly,
  };
  return kValues->count(value) != 0;
}

bool isAttributeKey(const std::string& key) { return attributeKinds().count(key) != 0; }

bool isValidAttributeValue(const std::string& key, const Object& value) {
  // at() requires an attribute key; callers check isAttributeKey first.
  switch (attributeKinds().at(key)) {
    case AttributeKind::kText: return value.isString() || value.isData();
    // Integral numbers, booleans among them, pass; floating values fail.
    case AttributeKind::kBool: return value.isNumber() && !value.asNumber()->isFloating();
    case AttributeKind::kAccessibility: return value.isString() && isAccessibilityValue(*value.asString());
  }
  return false;
}

// The bytes of a text attribute (a string's UTF-8 bytes or the data).
std::string attributeBytes(const Object& value) {
  if (const std::string* s = value.asString()) return *s;
  if (const Data* d = value.asData()) return std::string(d->begin(), d->end());
  return {};
}

// A string matches data with the same bytes, and a number matches only a number equal to it. Any
// other pairing fails.
bool attributeMatches(const Object& wanted, const Object& stored) {
  if ((wanted.isString() || wanted.isData()) && (stored.isString() || stored.isData())) {
    return attributeBytes(wanted) == attributeBytes(stored);
  }
  if (wanted.isNumber() && stored.isNumber()) return wanted == stored;
  return false;
}

bool isTrue(const Dictionary& dict, const char* key) {
  const auto it = dict.find(key);
  // An absent key reads as false.
  return it != dict.end() && it->second.boolValue();
}

// ---- items ----

struct Item {
  Dictionary attributes;  // attribute key -> value, without the class
  Data value;
};

using Identity = std::tuple<std::string, std::string, std::string, bool>;

// An absent attribute reads as empty bytes, so an item without an account and one whose account is
// the empty string share an identity.
Identity identityOf(const Item& item) {
  auto bytes = [&](const char* key) {
    const auto it = item.attributes.find(key);
    return it == item.attributes.end() ? std::string() : attributeBytes(it->second);
  };
  const auto sync = item.attributes.find(kSecAttrSynchronizable);
  return {bytes(kSecAttrAccount), bytes(kSecAttrService), bytes(kSecAttrAccessGroup),
          sync != item.attributes.end() && sync->second.boolValue()};
}

bool hasDuplicateIdentities(const std::vector<Item>& items) {
  std::set<Identity> seen;
  for (const Item& item : items) {
    // A failed set insertion means an earlier item already had this identity.
    if (!seen.insert(identityOf(item)).second) return true;
  }
  return false;
}

// Only attribute keys in the query are compared. Class, return and match-limit keys are skipped,
// so a query holding no attributes matches every item.
bool itemMatches(const Item& item, const Dictionary& query) {
  for (const auto& [key, wanted] : query) {
    if (!isAttributeKey(key)) continue;
    const auto it = item.attributes.find(key);
    if (it == item.attributes.end() || !attributeMatches(wanted, it->second)) return false;
  }
  return true;
}

// ---- dictionary validation ----

enum KeyAllowance : unsigned {
  // Bits passed to validate. kRequireClass both permits and demands kSecClass; without it the key
  // is refused.
  kAllowValueData = 1u << 0,
  kAllowReturn = 1u << 1,
  kAllowMatchLimit = 1u << 2,
  kRequireClass = 1u << 3,
};

// Checks that every key is an attribute with a value of its kind or one of the allowed control
// keys with a value of the right kind.
OSStatus validate(const Dictionary& dict, unsigned allowance) {
  bool hasClass = false;
  for (const auto& [key, value] : dict) {
    if (key == kSecClass) {
      // This is why an update dictionary cannot carry kSecClass.
      if (!(allowance & kRequireClass)) return errSecParam;
      if (!value.isString() || *value.asString() != kSecClassGenericPassword) return errSecParam;
      hasClass = true;
    } else if (isAttributeKey(key)) {
      if (!isValidAttributeValue(key, value)) return errSecParam;
    } else if (key == kSecValueData) {
      // Value data must be Data; a string is refused.
      if (!(allowance & kAllowValueData) || !value.isData()) return errSecParam;
    } else if (key == kSecReturnData || key == kSecReturnAttributes) {
      // Return flags must be numbers; isTrue later reads them with boolValue.
      if (!(allowance & kAllowReturn) || !value.isNumber()) return errSecParam;
    } else if (key == kSecMatchLimit) {
      if (!(allowance & kAllowMatchLimit) || !value.isString()) return errSecParam;
      const std::string& limit = *value.asString();
      if (limit != kSecMatchLimitOne && limit != kSecMatchLimitAll) return errSecParam;
    } else {
      return errSecParam;
    }
  }
  if ((allowance & kRequireClass) && !hasClass) return errSecParam;
  return errSecSuccess;
}

// ---- base64 (standard alphabet, padded) for data in the store file ----

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes each three bytes as four characters and pads a final one or two bytes with '='. For Ma,
// n = 0x4D6100 gives sextets 19, 22, 4, written as TWE=.
std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  // Only whole quartets are accepted; empty input decodes to an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // Padding is looked for only in the last quartet; an '=' anywhere else fails in sextet.
    const int padding = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
    // Refuses a quartet such as QQ=A, where the third character is '=' but the fourth is not.
    if (padding == 1 && in[i + 2] == '=') return std::nullopt;
    uint32_t n = 0;
    // Padded positions are not read, and each '=' drops one output byte: xx== yields one byte,
    // xxx= two.
    for (int k = 0; k < 4 - padding; ++k) {
      const int v = sextet(in[i + k]);
      if (v < 0) return std::nullopt;
      n |= uint32_t(v) << (18 - 6 * k);
    }
    out.push_back(char((n >> 16) & 0xff));
    if (padding < 2) out.push_back(char((n >> 8) & 0xff));
    if (padding < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

// ---- store file ----
//
// {"format": 1, "items": [{"attributes": {"acct": {"string": "..."}, "gena": {"data": "<base64>"},
//                                          "sync": {"integer": 0}}, "data": "<base64>"}]}

constexpr int kFormatVersion = 1;

json attributeToJSON(const Object& value) {
  if (const std::string* s = value.asString()) return json{{"string", *s}};
  if (const Data* d = value.asData()) {
    return json{{"data", base64Encode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()))}};
  }
  // Booleans are stored as bool and other numbers as integer. A value that is neither string, data
  // nor number is written as integer 0.
  const Number* n = value.asNumber();
  if (n && n->isBoolean()) return json{{"bool", n->boolValue()}};
  return json{{"integer", n ? n->int64Value() : 0}};
}

std::optional<Object> attributeFromJSON(const json& j) {
  // Each attribute must be an object with exactly one kind key; anything else rejects the file.
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const auto entry = j.begin();
  const std::string& kind = entry.key();
  const json& value = entry.value();
  if (kind == "string" && value.is_string()) return Object(value.get<std::string>());
  if (kind == "data" && value.is_string()) {
    auto bytes = base64Decode(value.get<std::string>());
    if (!bytes) return std::nullopt;
    return Object::data(std::string_view(*bytes));
  }
  if (kind == "bool" && value.is_boolean()) return Object::boolean(value.get<bool>());
  if (kind == "integer" && value.is_number_integer()) return Object::integer(value.get<int64_t>());
  return std::nullopt;
}

std::string serialise(const std::vector<Item>& items) {
  json list = json::array();
  for (const Item& item : items) {
    json attributes = json::object();
    for (const auto& [key, value] : item.attributes) attributes[key] = attributeToJSON(value);
    list.push_back(json{
        {"attributes", attributes},
        {"data", base64Encode(std::string_view(reinterpret_cast<const char*>(item.value.data()), item.value.size()))}});
  }
  // dump(2) indents by two spaces, and a newline ends the file.
  return json{{"format", kFormatVersion}, {"items", list}}.dump(2) + "\n";
}

std::optional<std::vector<Item>> parse(const std::string& text) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto format = root.find("format");
  const auto list = root.find("items");
  // Any other format number, like any malformed item below, fails the whole parse, and load then
  // returns errSecDecode.
  if (format == root.end() || !format->is_number_integer() || format->get<int64_t>() != kFormatVersion) {
    return std::nullopt;
  }
  if (list == root.end() || !list->is_array()) return std::nullopt;
  std::vector<Item> items;
  for (const json& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    const auto attributes = entry.find("attributes");
    const auto data = entry.find("data");
    if (attributes == entry.end() || !attributes->is_object() || data == entry.end() || !data->is_string()) {
      return std::nullopt;
    }
    Item item;
    for (const auto& [key, value] : attributes->items()) {
      auto attribute = attributeFromJSON(value);
      // Stored keys and values are rechecked against the attribute rules, so the file cannot bring
      // in an attribute that validate would refuse.
      if (!attribute || !isAttributeKey(key) || !isValidAttributeValue(key, *attribute)) return std::nullopt;
      item.attributes.emplace(key, std::move(*attribute));
    }
    auto bytes = base64Decode(data->get<std::string>());
    if (!bytes) return std::nullopt;
    item.value.assign(bytes->begin(), bytes->end());
    items.push_back(std::move(item));
  }
  return items;
}

OSStatus load(const std::string& path, std::vector<Item>* items) {
  FileSystem& fs = FileSystem::current();
  items->clear();
  // An absent file is an empty store, so the first add creates it.
  if (!fs.exists(path)) return errSecSuccess;
  auto text = fs.readFile(path, nullptr);
  if (!text) return errSecIO;
  auto parsed = parse(*text);
  if (!parsed) return errSecDecode;
  *items = std::move(*parsed);
  return errSecSuccess;
}

OSStatus save(const std::string& directory, const std::string& path, const std::vector<Item>& items) {
  FileSystem& fs = FileSystem::current();
  // Directories are created before every write, since the store file may be the first thing in
  // them.
  if (!fs.createDirectories(directory, nullptr)) return errSecIO;
  if (!fs.writeFile(path, serialise(items), /*atomic=*/true, nullptr)) return errSecIO;
  return errSecSuccess;
}

std::string homeDirectory() {
  // HOME wins when set and non-empty. After that comes the password-database entry for the real
  // user, then /tmp.
  if (auto home = ProcessInfo::shared().environmentValue("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

Object resultForItem(const Item& item, bool returnData, bool returnAttributes) {
  const Object data = Object::data(item.value);
  // With neither flag the result is the null object; with only kSecReturnData it is the bare data.
  if (!returnAttributes) return returnData ? data : Object::null();
  Dictionary result = item.attributes;
  // The class is added back because stored attributes leave it out.
  result[kSecClass] = Object(kSecClassGenericPassword);
  if (returnData) result[kSecValueData] = data;
  return Object(std::move(result));
}

}  // namespace

std::string Keychain::directory() const {
  // An explicit directory_ comes first, then APP_KEYCHAIN_DIR if non-empty, then
  // .local/share/keychain under the home directory.
  if (directory_) return *directory_;
  if (auto dir = ProcessInfo::shared().environmentValue("APP_KEYCHAIN_DIR"); dir && !dir->empty()) return *dir;
  return joinPath(homeDirectory(), ".local/share/keychain");
}

std::string Keychain::path() const { return joinPath(directory(), kKeychainFileName); }

OSStatus Keychain::add(const Dictionary& attributes) {
  if (OSStatus status = validate(attributes, kRequireClass | kAllowValueData); status != errSecSuccess) return status;
  Item item;
  for (const auto& [key, value] : attributes) {
    if (isAttributeKey(key)) item.attributes.emplace(key, value);
  }
  // validate has already required Data for kSecValueData, so asData is not null here. Without the
  // key the item's value stays empty.
  if (const auto it = attributes.find(kSecValueData); it != attributes.end()) item.value = *it->second.asData();
  // Items without an accessibility class get the platform's default.
  item.attributes.emplace(kSecAttrAccessible, Object(kSecAttrAccessibleWhenUnlocked));

  // The path is resolved before locking, so the environment lookups run outside the store mutex.
  const std::string dir = directory();
  const std::string file = joinPath(dir, kKeychainFileName);
  std::lock_guard<std::mutex> lock(storeMutex());
  std::vector<Item> items;
  if (OSStatus status = load(file, &items); status != errSecSuccess) return status;
  // An identity already stored fails with errSecDuplicateItem, and the file is left unwritten.
  const Identity identity = identityOf(item);
  for (const Item& existing : items) {
    if (identityOf(existing) == identity) return errSecDuplicateItem;
  }
  items.push_back(std::move(item));
  return save(dir, file, items);
}

OSStatus Keychain::copyMatching(const Dictionary& query, Object* result) {
  if (OSStatus status = validate(query, kRequireClass | kAllowReturn | kAllowMatchLimit); status != errSecSuccess) {
    return status;
  }
  const bool returnData = isTrue(query, kSecReturnData);
  const bool returnAttributes = isTrue(query, kSecReturnAttributes);
  const auto limit = query.find(kSecMatchLimit);
  // Without kSecMatchLimitAll only the first match is kept and returned as a single object. With
  // it, the result is an Array even for one item.
  const bool all = limit != query.end() && *limit->second.asString() == kSecMatchLimitAll;

  std::vector<Item> items;
  {
    // The lock covers only the load. Matching runs on the local copy, which another operation may
    // change the file under once the lock is released.
    std::lock_guard<std::mutex> lock(storeMutex());
    if (OSStatus status = load(path(), &items); status != errSecSuccess) return status;
  }
  Array matches;
  for (const Item& item : items) {
    if (!itemMatches(item, query)) continue;
    matches.push_back(resultForItem(item, returnData, returnAttributes));
    if (!all) break;
  }
  if (matches.empty()) return errSecItemNotFound;
  // A null result pointer is allowed, so callers can test for existence alone.
  if (result) *result = all ? Object(std::move(matches)) : matches.front();
  return errSecSuccess;
}

OSStatus Keychain::update(const Dictionary& query, const Dictionary& attributesToUpdate) {
  if (OSStatus status = validate(query, kRequireClass | kAllowMatchLimit); status != errSecSuccess) return status;
  // An update with nothing to change is refused.
  if (attributesToUpdate.empty()) return errSecParam;
  // Without kRequireClass or kAllowReturn, the changes may not name kSecClass or ask for results.
  if (OSStatus status = validate(attributesToUpdate, kAllowValueData); status != errSecSuccess) return status;

  const std::string dir = directory();
  const std::string file = joinPath(dir, kKeychainFileName);
  std::lock_guard<std::mutex> lock(storeMutex());
  std::vector<Item> items;
  if (OSStatus status = load(file, &items); status != errSecSuccess) return status;
  bool matched = false;
  // Every item the query matches is changed, not just the first.
  for (Item& item : items) {
    if (!itemMatches(item, query)) continue;
    matched = true;
    for (const auto& [key, value] : attributesToUpdate) {
      if (key == kSecValueData) {
        item.value = *value.asData();
      } else {
        item.attributes[key] = value;
      }
    }
  }
  if (!matched) return errSecItemNotFound;
  // Identities are checked after all changes. An update that makes two items collide, such as
  // giving two items of one service the same account, fails and nothing is saved.
  if (hasDuplicateIdentities(items)) return errSecDuplicateItem;
  return save(dir, file, items);
}

OSStatus Keychain::remove(const Dictionary& query) {
  if (OSStatus status = validate(query, kRequireClass | kAllowMatchLimit); status != errSecSuccess) return status;
  const std::string dir = directory();
  const std::string file = joinPath(dir, kKeychainFileName);
  std::lock_guard<std::mutex> lock(storeMutex());
  std::vector<Item> items;
  if (OSStatus status = load(file, &items); status != errSecSuccess) return status;
  const size_t before = items.size();
  // Every matching item is removed, so a query holding only the class empties the store.
  std::erase_if(items, [&](const Item& item) { return itemMatches(item, query); });
  // When nothing was removed, the file is not rewritten.
  if (items.size() == before) return errSecItemNotFound;
  return save(dir, file, items);
}

}  // namespace platform
