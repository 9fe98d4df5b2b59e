/*
 * Tests drive the keychain through its public calls against a real store file inside a per-test
 * temporary directory, with the process environment pointed at that directory. They cover what
 * copyMatching returns for each combination of return keys and match limit, byte-wise matching of
 * data and string attributes, update and remove across several matches, refusal of malformed
 * dictionaries, and the store's location and its survival across a new container. Other tests
 * install a faulting file system to check that failed reads and writes leave the file untouched,
 * corrupt the file to check errSecDecode, and add items concurrently from several threads.
 */
#include "platform/security/keychain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/process_info.h"
#include "tests/support/temp_files.h"

namespace platform {
namespace {

// Reads the whole file as raw bytes, so tests can check that a refused or failed operation left
// the store identical byte for byte.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Item values and data-kind attributes must be data objects; a string in kSecValueData is refused
// with errSecParam, as the malformed-dictionary test shows.
Object bytes(std::string_view s) { return Object::data(s); }

// Each test gets its own keychain directory and app container, both under a fresh temporary
// directory named by the environment, as the app sees them.
class KeychainTest : public ::testing::Test {
 protected:
  // keychain_ is default-constructed, so it resolves its directory from APP_KEYCHAIN_DIR at each
  // call; setting it here redirects every operation of the fixture's keychain into this test's
  // temporary directory.
  void SetUp() override {
    env().setEnvironmentValue("APP_KEYCHAIN_DIR", keychainDir_);
    env().setEnvironmentValue("APP_CONTAINER", root_.path("container-1"));
  }
  // Removing any installed file system and clearing both variables keeps a test that fails midway
  // from leaving faults or paths in place for the next one.
  void TearDown() override {
    FileSystem::install(nullptr);
    env().setEnvironmentValue("APP_KEYCHAIN_DIR", std::nullopt);
    env().setEnvironmentValue("APP_CONTAINER", std::nullopt);
  }

  // A full generic-password item: account and generic hold the same string, and value is the raw
  // data.
  static Dictionary item(const std::string& service, const std::string& account, const std::string& value) {
    return {{kSecClass, Object(kSecClassGenericPassword)},
            {kSecAttrService, Object(service)},
            {kSecAttrAccount, Object(account)},
            {kSecAttrGeneric, Object(account)},
            {kSecValueData, bytes(value)},
            {kSecAttrAccessible, Object(kSecAttrAccessibleAlwaysThisDeviceOnly)}};
  }
  // Matches on service and account only, with no return keys, so it answers null unless the caller
  // adds some.
  static Dictionary query(const std::string& service, const std::string& account) {
    return {{kSecClass, Object(kSecClassGenericPassword)},
            {kSecAttrService, Object(service)},
            {kSecAttrAccount, Object(account)}};
  }
  // Entries of extra replace same-named entries of base, e.g. turning a query's account or adding
  // a match limit.
  static Dictionary with(Dictionary base, const Dictionary& extra) {
    for (const auto& [k, v] : extra) base[k] = v;
    return base;
  }

  static ProcessInfo& env() { return ProcessInfo::shared(); }

  vlx::test::TemporaryDirectory root_;
  // Initialised from root_, which is declared just above and therefore constructed first; swapping
  // the two declarations would read an unconstructed directory.
  std::string keychainDir_ = root_.path("keychain");
  Keychain keychain_;
};

TEST_F(KeychainTest, CopyMatchingAnswersWhatTheQueryAsksFor) {
  ASSERT_EQ(keychain_.add(item("com.app", "_pfo", "3")), errSecSuccess);

  // Expected attribute dictionary: everything stored except the value data, with kSecClass
  // included.
  Dictionary attributes = {{kSecClass, Object(kSecClassGenericPassword)},
                           {kSecAttrService, Object("com.app")},
                           {kSecAttrAccount, Object("_pfo")},
                           {kSecAttrGeneric, Object("_pfo")},
                           {kSecAttrAccessible, Object(kSecAttrAccessibleAlwaysThisDeviceOnly)}};
  Dictionary attributesAndData = attributes;
  attributesAndData[kSecValueData] = bytes("3");

  struct Case {
    const char* name;
    Dictionary extra;
    Object expected;
  };
  const std::vector<Case> cases = {
      {"data", {{kSecReturnData, Object::boolean(true)}}, bytes("3")},
      {"data, limit one", {{kSecReturnData, Object::boolean(true)}, {kSecMatchLimit, Object(kSecMatchLimitOne)}}, bytes("3")},
      {"attributes", {{kSecReturnAttributes, Object::boolean(true)}}, Object(attributes)},
      {"attributes and data",
       {{kSecReturnAttributes, Object::boolean(true)}, {kSecReturnData, Object::boolean(true)}},
       Object(attributesAndData)},
      {"data, limit all", {{kSecReturnData, Object::boolean(true)}, {kSecMatchLimit, Object(kSecMatchLimitAll)}},
       Object(Array{bytes("3")})},
      {"nothing returned", {}, Object::null()},
      {"return data false", {{kSecReturnData, Object::boolean(false)}}, Object::null()},
  };
  for (const Case& c : cases) {
    // A non-null sentinel, so the null-result cases prove copyMatching overwrote result rather
    // than leaving it alone.
    Object result = Object("untouched");
    EXPECT_EQ(keychain_.copyMatching(with(query("com.app", "_pfo"), c.extra), &result), errSecSuccess) << c.name;
    EXPECT_EQ(result, c.expected) << c.name << ": " << result.description();
  }
  // The query matches only on the attributes it names.
  Object result;
  // A query naming only the class matches the one stored item, since unnamed attributes are not
  // compared.
  EXPECT_EQ(keychain_.copyMatching({{kSecClass, Object(kSecClassGenericPassword)}, {kSecReturnData, Object::boolean(true)}},
                                   &result),
            errSecSuccess);
  EXPECT_EQ(result, bytes("3"));
  EXPECT_EQ(keychain_.copyMatching(query("com.app", "other"), &result), errSecItemNotFound);
  // A generic value that differs from the stored one turns a matching service and account into no
  // match.
  EXPECT_EQ(keychain_.copyMatching(with(query("com.app", "_pfo"), {{kSecAttrGeneric, Object("other")}}), &result),
            errSecItemNotFound);
  // A null result is an existence test and still reports success.
  EXPECT_EQ(keychain_.copyMatching(query("com.app", "_pfo"), nullptr), errSecSuccess);
}

TEST_F(KeychainTest, DataAttributesMatchStringQueriesByBytesAndKeepTheirKind) {
  // Items written by earlier versions hold the account and generic attributes as data.
  Dictionary old = item("com.app", "_pfo", "7");
  // Account and generic are stored as data whose bytes equal the string "_pfo".
  old[kSecAttrAccount] = bytes("_pfo");
  old[kSecAttrGeneric] = bytes("_pfo");
  ASSERT_EQ(keychain_.add(old), errSecSuccess);

  Object result;
  ASSERT_EQ(keychain_.copyMatching(with(query("com.app", "_pfo"), {{kSecAttrGeneric, Object("_pfo")},
                                                                   {kSecReturnAttributes, Object::boolean(true)},
                                                                   {kSecReturnData, Object::boolean(true)}}),
                                   &result),
            errSecSuccess);
  // The returned attributes keep the data kind they were stored with, even though the query gave
  // strings.
  EXPECT_TRUE(result.get(kSecAttrAccount)->isData());
  EXPECT_TRUE(result.get(kSecAttrGeneric)->isData());
  EXPECT_EQ(*result.get(kSecValueData), bytes("7"));

  // A string item with the same bytes is the same identity.
  EXPECT_EQ(keychain_.add(item("com.app", "_pfo", "8")), errSecDuplicateItem);

  // Migrating the attributes to strings keeps the value.
  ASSERT_EQ(keychain_.update(query("com.app", "_pfo"),
                             {{kSecAttrAccount, Object("_pfo")}, {kSecAttrGeneric, Object("_pfo")}}),
            errSecSuccess);
  ASSERT_EQ(keychain_.copyMatching(with(query("com.app", "_pfo"), {{kSecReturnAttributes, Object::boolean(true)},
                                                                   {kSecReturnData, Object::boolean(true)}}),
                                   &result),
            errSecSuccess);
  EXPECT_EQ(*result.get(kSecAttrAccount), Object("_pfo"));
  EXPECT_EQ(*result.get(kSecAttrGeneric), Object("_pfo"));
  EXPECT_EQ(*result.get(kSecValueData), bytes("7"));
}

// With limit All the two com.app items come back in the order added, b before a, not sorted by
// account; the com.other item is excluded.
TEST_F(KeychainTest, MatchLimitAllAnswersEveryMatchInInsertionOrder) {
  ASSERT_EQ(keychain_.add(item("com.app", "b", "2")), errSecSuccess);
  ASSERT_EQ(keychain_.add(item("com.app", "a", "1")), errSecSuccess);
  ASSERT_EQ(keychain_.add(item("com.other", "a", "3")), errSecSuccess);

  const Dictionary byService = {{kSecClass, Object(kSecClassGenericPassword)},
                                {kSecAttrService, Object("com.app")},
                                {kSecReturnData, Object::boolean(true)}};
  Object result;
  ASSERT_EQ(keychain_.copyMatching(with(byService, {{kSecMatchLimit, Object(kSecMatchLimitAll)}}), &result), errSecSuccess);
  EXPECT_EQ(result, Object(Array{bytes("2"), bytes("1")}));
  // Without a match limit only one item is returned, the first added, so "2".
  ASSERT_EQ(keychain_.copyMatching(byService, &result), errSecSuccess);
  EXPECT_EQ(result, bytes("2"));
}

TEST_F(KeychainTest, UpdateChangesEveryMatchOrReportsWhyNot) {
  ASSERT_EQ(keychain_.add(item("com.app", "a", "1")), errSecSuccess);
  ASSERT_EQ(keychain_.add(item("com.app", "b", "2")), errSecSuccess);

  EXPECT_EQ(keychain_.update(query("com.app", "a"), {{kSecValueData, bytes("10")}}), errSecSuccess);
  EXPECT_EQ(keychain_.update(query("com.app", "missing"), {{kSecValueData, bytes("x")}}), errSecItemNotFound);
  // Renaming b to a would make two items of one identity: nothing changes.
  EXPECT_EQ(keychain_.update(query("com.app", "b"), {{kSecAttrAccount, Object("a")}, {kSecValueData, bytes("x")}}),
            errSecDuplicateItem);

  Object result;
  ASSERT_EQ(keychain_.copyMatching(with(query("com.app", "a"), {{kSecReturnData, Object::boolean(true)}}), &result),
            errSecSuccess);
  EXPECT_EQ(result, bytes("10"));
  ASSERT_EQ(keychain_.copyMatching(with(query("com.app", "b"), {{kSecReturnData, Object::boolean(true)}}), &result),
            errSecSuccess);
  EXPECT_EQ(result, bytes("2"));

  // An update of several matches changes them all.
  const Dictionary byService = {{kSecClass, Object(kSecClassGenericPassword)}, {kSecAttrService, Object("com.app")}};
  // Both com.app items get the label, so the All query filtered on that label finds two.
  EXPECT_EQ(keychain_.update(byService, {{kSecAttrLabel, Object("both")}}), errSecSuccess);
  ASSERT_EQ(keychain_.copyMatching(with(byService, {{kSecAttrLabel, Object("both")}, {kSecMatchLimit, Object(kSecMatchLimitAll)}}),
                                   &result),
            errSecSuccess);
  EXPECT_EQ(result.asArray()->size(), 2u);
}

TEST_F(KeychainTest, RemoveDeletesEveryMatch) {
  ASSERT_EQ(keychain_.add(item("com.app", "a", "1")), errSecSuccess);
  ASSERT_EQ(keychain_.add(item("com.app", "b", "2")), errSecSuccess);
  ASSERT_EQ(keychain_.add(item("com.other", "a", "3")), errSecSuccess);

  // Removing by service deletes both com.app items at once, leaving the com.other one.
  EXPECT_EQ(keychain_.remove({{kSecClass, Object(kSecClassGenericPassword)}, {kSecAttrService, Object("com.app")}}),
            errSecSuccess);
  // A second remove of an already deleted item finds nothing.
  EXPECT_EQ(keychain_.remove(query("com.app", "a")), errSecItemNotFound);
  EXPECT_EQ(keychain_.copyMatching(query("com.app", "b"), nullptr), errSecItemNotFound);
  EXPECT_EQ(keychain_.copyMatching(query("com.other", "a"), nullptr), errSecSuccess);
  // The item can be added again once removed.
  EXPECT_EQ(keychain_.add(item("com.app", "a", "4")), errSecSuccess);
}

TEST_F(KeychainTest, MalformedDictionariesAreRefusedWithoutChangingTheStore) {
  ASSERT_EQ(keychain_.add(item("com.app", "a", "1")), errSecSuccess);
  // Taken after the add, so it is the baseline every refused call below must leave unchanged.
  const std::string before = readText(keychain_.path());

  Dictionary noClass = item("com.app", "b", "2");
  noClass.erase(kSecClass);
  Dictionary otherClass = with(item("com.app", "b", "2"), {{kSecClass, Object("inet")}});
  Dictionary unknownKey = with(item("com.app", "b", "2"), {{"bogus", Object("x")}});
  Dictionary stringValue = with(item("com.app", "b", "2"), {{kSecValueData, Object("2")}});
  // Numbers are accepted for some attributes, but an integer account is refused.
  Dictionary numberAccount = with(item("com.app", "b", "2"), {{kSecAttrAccount, Object::integer(5)}});
  Dictionary badAccessible = with(item("com.app", "b", "2"), {{kSecAttrAccessible, Object("sometimes")}});
  // Return keys belong to queries; in add they make the dictionary malformed.
  Dictionary returnOnAdd = with(item("com.app", "b", "2"), {{kSecReturnData, Object::boolean(true)}});
  for (const Dictionary& attributes : {noClass, otherClass, unknownKey, stringValue, numberAccount, badAccessible, returnOnAdd}) {
    EXPECT_EQ(keychain_.add(attributes), errSecParam) << Object(attributes).description();
  }
  // Only the One and All limit values are recognised.
  EXPECT_EQ(keychain_.copyMatching(with(query("com.app", "a"), {{kSecMatchLimit, Object("m_LimitSome")}}), nullptr), errSecParam);
  // Value data cannot be a match criterion in a query.
  EXPECT_EQ(keychain_.copyMatching(with(query("com.app", "a"), {{kSecValueData, bytes("1")}}), nullptr), errSecParam);
  // An update with nothing to change is malformed, as is one that tries to change the class below.
  EXPECT_EQ(keychain_.update(query("com.app", "a"), {}), errSecParam);
  EXPECT_EQ(keychain_.update(query("com.app", "a"), {{kSecClass, Object(kSecClassGenericPassword)}}), errSecParam);
  EXPECT_EQ(keychain_.update(with(query("com.app", "a"), {{kSecReturnData, Object::boolean(true)}}), {{kSecValueData, bytes("x")}}),
            errSecParam);
  // A query without kSecClass is refused before anything is matched or removed.
  EXPECT_EQ(keychain_.remove({{kSecAttrService, Object("com.app")}}), errSecParam);
  EXPECT_EQ(readText(keychain_.path()), before);
}

TEST_F(KeychainTest, ItemsLiveOutsideTheContainerAndSurviveANewOne) {
  ASSERT_EQ(keychain_.add(item("com.app", "_pfo", "5")), errSecSuccess);
  // The path is the directory from APP_KEYCHAIN_DIR plus the fixed file name.
  EXPECT_EQ(keychain_.path(), keychainDir_ + "/keychain.json");
  EXPECT_TRUE(std::filesystem::exists(keychainDir_ + "/keychain.json"));
  // Nothing was created in the container, so replacing the container cannot lose items.
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/container-1"));

  // A reinstall: a new, empty container and a fresh keychain object.
  env().setEnvironmentValue("APP_CONTAINER", root_.path() + "/container-2");
  // Default-constructed after the environment changed; it still reads the same store because the
  // keychain directory variable is unchanged.
  Keychain fresh;
  Object result;
  ASSERT_EQ(fresh.copyMatching(with(query("com.app", "_pfo"), {{kSecReturnData, Object::boolean(true)}}), &result),
            errSecSuccess);
  EXPECT_EQ(result, bytes("5"));
  // A keychain given its directory explicitly reads the same store.
  Keychain explicitDir(keychainDir_);
  EXPECT_EQ(explicitDir.copyMatching(query("com.app", "_pfo"), nullptr), errSecSuccess);
}

TEST_F(KeychainTest, WithoutAKeychainDirectoryItemsGoUnderHome) {
  // With APP_KEYCHAIN_DIR cleared, the directory falls back to $HOME/.local/share/keychain,
  // created on demand by the add.
  env().setEnvironmentValue("APP_KEYCHAIN_DIR", std::nullopt);
  const auto savedHome = env().environmentValue("HOME");
  env().setEnvironmentValue("HOME", root_.path() + "/home");
  Keychain keychain;
  EXPECT_EQ(keychain.add(item("com.app", "a", "1")), errSecSuccess);
  EXPECT_TRUE(std::filesystem::exists(root_.path() + "/home/.local/share/keychain/keychain.json"));
  // HOME is restored here; TearDown only clears the two app variables.
  env().setEnvironmentValue("HOME", savedHome);
}

TEST_F(KeychainTest, AFailedWriteReportsIOAndLeavesTheStoreAsItWas) {
  ASSERT_EQ(keychain_.add(item("com.app", "a", "1")), errSecSuccess);
  const std::string before = readText(keychain_.path());

  // Each pass fails a different step of the atomic write: writing the temporary data, renaming it
  // into place, or syncing.
  for (auto op : {FaultingFileSystem::Operation::kWrite, FaultingFileSystem::Operation::kRename,
                  FaultingFileSystem::Operation::kSync}) {
    auto faulting = std::make_shared<FaultingFileSystem>();
    // ENOSPC is the error injected for the chosen operation.
    faulting->addFault(op, ENOSPC, "keychain");
    FileSystem::install(faulting);
    EXPECT_EQ(keychain_.add(item("com.app", "b", "2")), errSecIO);
    EXPECT_EQ(keychain_.update(query("com.app", "a"), {{kSecValueData, bytes("9")}}), errSecIO);
    EXPECT_EQ(keychain_.remove(query("com.app", "a")), errSecIO);
    // Confirms the faults actually fired, so the errSecIO results come from the injected failures.
    EXPECT_GT(faulting->faultsTriggered(), 0);
    FileSystem::install(nullptr);
    EXPECT_EQ(readText(keychain_.path()), before);
  }

  // A failed read is reported as errSecIO by both a lookup and an add, and the add writes nothing.
  auto unreadable = std::make_shared<FaultingFileSystem>();
  unreadable->addFault(FaultingFileSystem::Operation::kReadFile, EIO, "keychain");
  FileSystem::install(unreadable);
  EXPECT_EQ(keychain_.copyMatching(query("com.app", "a"), nullptr), errSecIO);
  EXPECT_EQ(keychain_.add(item("com.app", "b", "2")), errSecIO);
  FileSystem::install(nullptr);
  EXPECT_EQ(readText(keychain_.path()), before);
}

TEST_F(KeychainTest, ADamagedStoreIsReportedAndKept) {
  std::filesystem::create_directories(keychainDir_);
  // Valid JSON of the expected shape whose stored attribute value the store cannot decode.
  const std::string damaged = "{\"format\": 1, \"items\": [{\"attributes\": {\"acct\": {\"data\": \"!!\"}}, \"data\": \"\"}]}";
  // Three texts the store cannot parse: not JSON at all, a damaged item, and a format number it
  // refuses.
  for (const std::string& text : {std::string("not json"), damaged, std::string("{\"format\": 2, \"items\": []}")}) {
    // Written directly, bypassing the keychain, so the file holds exactly this text.
    std::ofstream(keychain_.path(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(keychain_.copyMatching(query("com.app", "a"), nullptr), errSecDecode) << text;
    EXPECT_EQ(keychain_.add(item("com.app", "a", "1")), errSecDecode) << text;
    // Neither the read nor the add replaced the damaged file.
    EXPECT_EQ(readText(keychain_.path()), text);
  }
}

// Eight threads each add ten distinct accounts through their own Keychain objects; every add
// reads, changes and rewrites the whole file, so without process-wide serialisation concurrent
// writers would overwrite each other's items.
TEST_F(KeychainTest, ConcurrentAddsFromSeveralThreadsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Keychain keychain;  // separate objects share the one store
      for (int i = 0; i < kPerThread; ++i) {
        const std::string account = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(keychain.add(item("com.app", account, account)), errSecSuccess);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Object result;
  ASSERT_EQ(keychain_.copyMatching({{kSecClass, Object(kSecClassGenericPassword)},
                                    {kSecMatchLimit, Object(kSecMatchLimitAll)},
                                    {kSecReturnData, Object::boolean(true)}},
                                   &result),
            errSecSuccess);
  // 8 × 10 = 80 items, one per thread-and-index account, none lost.
  EXPECT_EQ(result.asArray()->size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace platform
