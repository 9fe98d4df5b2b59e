// The keychain: generic-password items behind the platform's query-dictionary interface.
//
// An item has a class (only kSecClassGenericPassword is supported), attributes (kSecAttr...
// keys; each value a string, data, or a bool/integer number) and value data (kSecValueData).
// Attribute values are compared by their bytes, so an item whose account was stored as data
// is found by a query that gives the account as a string with the same UTF-8 bytes; the item
// keeps and returns the kind it was stored with. The identity of a generic password is its
// account, service, access group and synchronizable attribute (absent counts as empty): a
// second item with the same identity is a duplicate.
//
//   add(attributes)                   kSecClass, attributes, kSecValueData. Duplicate identity:
//                                     errSecDuplicateItem.
//   copyMatching(query, &result)      kSecClass, attributes to match, kSecReturnData,
//                                     kSecReturnAttributes, kSecMatchLimit (One, the default, or
//                                     All). Result: data (return data), a dictionary of the
//                                     attributes with kSecClass (return attributes; with return
//                                     data too, the dictionary also holds kSecValueData), null
//                                     (neither); with kSecMatchLimitAll an array of those.
//   update(query, attributesToUpdate) every matching item; a change that would make two items
//                                     share an identity changes nothing: errSecDuplicateItem.
//   remove(query)                     deletes every matching item.
// No match: errSecItemNotFound. A malformed dictionary (no class, an unknown key, a value of the
// wrong kind): errSecParam. Failing to read or write the store: errSecIO; a store file that
// cannot be parsed: errSecDecode (the file is left as it is).
//
// Items live in one file outside the app container, so they survive a reinstall:
// $APP_KEYCHAIN_DIR/keychain.json, or ~/.local/share/keychain/keychain.json (the environment as
// platform::ProcessInfo reports it). Every operation
// reads the file and writes changes atomically through platform::FileSystem, so separate
// Keychain objects (and a relaunched process) see the same items. Thread-safe: operations of all
// Keychain objects in the process are serialised.
#ifndef PLATFORM_SECURITY_KEYCHAIN_H_
#define PLATFORM_SECURITY_KEYCHAIN_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

namespace platform {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

// Dictionary keys and values.
inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassGenericPassword = "genp";

inline constexpr const char* kSecAttrService = "svce";
inline constexpr const char* kSecAttrAccount = "acct";
inline constexpr const char* kSecAttrGeneric = "gena";
inline constexpr const char* kSecAttrLabel = "labl";
inline constexpr const char* kSecAttrDescription = "desc";
inline constexpr const char* kSecAttrComment = "icmt";
inline constexpr const char* kSecAttrAccessGroup = "agrp";
inline constexpr const char* kSecAttrSynchronizable = "sync";
inline constexpr const char* kSecAttrAccessible = "pdmn";

// Values of kSecAttrAccessible.
inline constexpr const char* kSecAttrAccessibleWhenUnlocked = "ak";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlock = "ck";
inline constexpr const char* kSecAttrAccessibleAlways = "dk";
inline constexpr const char* kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly = "akpu";
inline constexpr const char* kSecAttrAccessibleWhenUnlockedThisDeviceOnly = "aku";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly = "cku";
inline constexpr const char* kSecAttrAccessibleAlwaysThisDeviceOnly = "dku";

inline constexpr const char* kSecValueData = "v_Data";
inline constexpr const char* kSecReturnData = "r_Data";
inline constexpr const char* kSecReturnAttributes = "r_Attributes";
inline constexpr const char* kSecMatchLimit = "m_Limit";
inline constexpr const char* kSecMatchLimitOne = "m_LimitOne";
inline constexpr const char* kSecMatchLimitAll = "m_LimitAll";

// The file name of the store inside the keychain directory.
inline constexpr const char* kKeychainFileName = "keychain.json";

class Keychain {
 public:
  // The keychain of the process: its directory is resolved at each operation from
  // $APP_KEYCHAIN_DIR, else $HOME/.local/share/keychain.
  Keychain() = default;
  // A keychain kept in `directory`.
  explicit Keychain(std::string directory) : directory_(std::move(directory)) {}

  // The directory the next operation uses.
  std::string directory() const;
  // The path of the store file.
  std::string path() const;

  OSStatus add(const Dictionary& attributes);
  // `result` may be null (an existence test).
  OSStatus copyMatching(const Dictionary& query, Object* result);
  OSStatus update(const Dictionary& query, const Dictionary& attributesToUpdate);
  OSStatus remove(const Dictionary& query);

 private:
  std::optional<std::string> directory_;
};

}  // namespace platform

#endif  // PLATFORM_SECURITY_KEYCHAIN_H_
