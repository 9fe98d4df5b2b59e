/*
 * Exercises platform::FileSystem through the POSIX implementation and through FaultingFileSystem
 * wrappers, each test working in its own temporary directory, a fixture member built anew for
 * every test. The first tests check path helpers, regular-file-only opening, the read limit,
 * random-access files, byte-range locks, shared mappings and attributes against the real file
 * system. The later ones add faults before the calls they must fail, then check the error, what is
 * left on disk and faultsTriggered() to confirm how many faults fired. TearDown restores the POSIX
 * file system, so a test that installs another cannot leak it into the next.
 */
#include "platform/foundation/file_system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "tests/support/temp_files.h"

namespace platform {
namespace {

using Op = FaultingFileSystem::Operation;

class FileSystemTest : public ::testing::Test {
 protected:
  // Runs even when a test fails partway, so an installed FaultingFileSystem never outlives its
  // test.
  void TearDown() override { FileSystem::install(nullptr); }

  std::string path(const std::string& name) const { return dir_.path(name); }
  // Lists through posix_ rather than current(), so an installed or faulting file system cannot
  // change what a test sees; value() throws if the listing itself fails.
  std::vector<std::string> listing() const { return posix_->contentsOfDirectory(dir_.path(), nullptr).value(); }

  std::shared_ptr<FileSystem> posix_ = FileSystem::posix();
  vlx::test::TemporaryDirectory dir_;
};

TEST_F(FileSystemTest, PathHelpers) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // "/" plus "b" keeps the root's single slash, and "/x/y" plus "z/w" shows that multi-component
  // pieces join with one separator.
  for (const Case& c : {Case{"a", "b", "a/b"}, Case{"a/", "/b", "a/b"}, Case{"", "b", "b"}, Case{"a", "", "a"},
                        Case{"/", "b", "/b"}, Case{"/x/y", "z/w", "/x/y/z/w"}}) {
    EXPECT_EQ(joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  }
  struct Split {
    const char* path;
    const char* parent;
    const char* last;
  };
  // "a/b//c" shows that a doubled separator is collapsed: the parent is "a/b", not "a/b/".
  for (const Split& s : {Split{"/a/b/", "/a", "b"}, Split{"/a", "/", "a"}, Split{"a", "", "a"}, Split{"/", "/", "/"},
                         Split{"", "", ""}, Split{"a/b//c", "a/b", "c"}}) {
    EXPECT_EQ(parentPath(s.path), s.parent) << s.path;
    EXPECT_EQ(lastPathComponent(s.path), s.last) << s.path;
  }
}

TEST_F(FileSystemTest, FilesAndDirectories) {
  Error error;
  ASSERT_TRUE(posix_->createDirectories(path("x/y/z"), &error)) << error.description();
  // Calling it again on an existing directory is a success, not EEXIST.
  EXPECT_TRUE(posix_->createDirectories(path("x/y/z"), nullptr));  // already there
  EXPECT_TRUE(posix_->isDirectory(path("x/y")));
  ASSERT_TRUE(posix_->writeFile(path("x/y/z/f"), "hello", true, nullptr));
  // Empty contents are allowed; "x/b" exists so the moveItem below has a file to replace.
  ASSERT_TRUE(posix_->writeFile(path("x/b"), "", false, nullptr));
  ASSERT_TRUE(posix_->writeFile(path("x/a"), "1", false, nullptr));
  EXPECT_EQ(*posix_->readFile(path("x/y/z/f"), nullptr), "hello");
  EXPECT_EQ(*posix_->fileSize(path("x/y/z/f"), nullptr), 5);
  // Sorted by name, although the files were written in the order f, b, a.
  EXPECT_EQ(*posix_->contentsOfDirectory(path("x"), nullptr), (std::vector<std::string>{"a", "b", "y"}));

  // A file stands in the way of a directory.
  EXPECT_FALSE(posix_->createDirectories(path("x/a/sub"), &error));
  EXPECT_EQ(error.domain(), kPOSIXErrorDomain);

  ASSERT_TRUE(posix_->moveItem(path("x/a"), path("x/b"), nullptr));  // replaces, as rename does
  EXPECT_EQ(*posix_->readFile(path("x/b"), nullptr), "1");
  EXPECT_FALSE(posix_->exists(path("x/a")));

  // Removes the whole tree, including the nested directories and the file in z.
  ASSERT_TRUE(posix_->removeItem(path("x"), &error)) << error.description();
  EXPECT_FALSE(posix_->exists(path("x")));
  // Removing the tree a second time fails with ENOENT; the same Error object is reused and
  // overwritten.
  EXPECT_FALSE(posix_->removeItem(path("x"), &error));
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_FALSE(posix_->readFile(path("missing"), &error));
  EXPECT_EQ(error.code(), ENOENT);
  // The message carries the path, as posixError builds it.
  EXPECT_NE(error.localizedDescription().find(path("missing")), std::string::npos);
}

// Only regular files are opened and read: a device or a FIFO could be read forever or block the
// reader, so either fails at once; a link to a regular file is followed.
TEST_F(FileSystemTest, OnlyRegularFilesAreOpenedOrRead) {
  // A link to /dev/zero is followed to a character device, so the refusal depends on what the path
  // names, not on the link itself.
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(posix_->createDirectories(path("dir"), nullptr));
  ASSERT_TRUE(posix_->writeFile(path("regular"), "text", false, nullptr));
  ASSERT_EQ(::symlink(path("regular").c_str(), path("link").c_str()), 0);
  const std::pair<const char*, int> refused[] = {{"zero", EINVAL}, {"fifo", EINVAL}, {"dir", EISDIR}};
  for (const auto& [name, code] : refused) {
    SCOPED_TRACE(name);
    Error error;
    EXPECT_FALSE(posix_->readFile(path(name), &error));
    EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), code);
    // Both read-only and write opens are refused with the same errno.
    for (bool write : {false, true}) {
      EXPECT_FALSE(posix_->open(path(name), OpenOptions{.write = write}, &error));
      EXPECT_EQ(error.code(), code);
    }
  }
  EXPECT_EQ(posix_->readFile(path("link"), nullptr), "text");
  // A regular file opened for writing is written as before (the open never waits).
  std::unique_ptr<File> file = posix_->open(path("regular"), OpenOptions{.write = true}, nullptr);
  ASSERT_TRUE(file);
  // "text" is 4 bytes, so writing at offset 4 appends and the file becomes "text+".
  EXPECT_TRUE(file->write(4, "+", 1, nullptr));
  EXPECT_EQ(posix_->readFile(path("regular"), nullptr), "text+");
}

TEST_F(FileSystemTest, AReadLimitRefusesALargerFileWithEFBIG) {
  ASSERT_TRUE(posix_->writeFile(path("ten"), "0123456789", false, nullptr));
  // A limit equal to the size (10 bytes) passes; one byte less (9) fails.
  EXPECT_EQ(posix_->readFile(path("ten"), nullptr, 10), "0123456789");
  Error error;
  EXPECT_FALSE(posix_->readFile(path("ten"), &error, 9));
  EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
  EXPECT_EQ(error.code(), EFBIG);
  // The faulting file system hands the limit on.
  FaultingFileSystem faulting;
  EXPECT_FALSE(faulting.readFile(path("ten"), &error, 9));
  EXPECT_EQ(error.code(), EFBIG);
  EXPECT_EQ(faulting.readFile(path("ten"), nullptr), "0123456789");
}

TEST_F(FileSystemTest, RandomAccessFile) {
  OpenOptions create;
  create.write = true;
  create.create = true;
  Error error;
  std::unique_ptr<File> file = posix_->open(path("db"), create, &error);
  ASSERT_TRUE(file) << error.description();
  // Writing 3 bytes at offset 10 of an empty file grows it to 10 + 3 = 13 bytes.
  ASSERT_TRUE(file->write(10, "abc", 3, nullptr));
  EXPECT_EQ(*file->size(nullptr), 13);
  char buffer[8] = {};
  size_t got = 0;
  // Asks for 8 bytes at offset 11 of a 13-byte file; only 13 - 11 = 2 exist.
  ASSERT_TRUE(file->read(11, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(got, 2u);  // short at the end of the file
  EXPECT_EQ(std::string(buffer, got), "bc");
  ASSERT_TRUE(file->truncate(4, nullptr));
  EXPECT_EQ(*file->size(nullptr), 4);
  EXPECT_TRUE(file->sync(nullptr));

  // create plus exclusive on the file just made must fail with EEXIST.
  create.exclusive = true;
  EXPECT_FALSE(posix_->open(path("db"), create, &error));
  EXPECT_EQ(error.code(), EEXIST);
  EXPECT_FALSE(posix_->open(dir_.path(), OpenOptions{}, &error));
  EXPECT_EQ(error.code(), EISDIR);
}

TEST_F(FileSystemTest, ALockHeldThroughAnotherOpenIsBusy) {
  OpenOptions options;
  options.write = true;
  options.create = true;
  std::unique_ptr<File> first = posix_->open(path("locked"), options, nullptr);
  std::unique_ptr<File> second = posix_->open(path("locked"), options, nullptr);
  ASSERT_TRUE(first && second);
  // first and second are opens in the same process, yet they conflict below, so locks belong to
  // each open file rather than to the process.
  ASSERT_TRUE(first->setLock(0, 1, File::LockType::kWrite, nullptr));
  Error error;
  // A read lock over a held write lock fails at once with EBUSY instead of waiting.
  EXPECT_FALSE(second->setLock(0, 1, File::LockType::kRead, &error));
  EXPECT_EQ(error.code(), EBUSY);
  EXPECT_TRUE(second->setLock(1, 1, File::LockType::kWrite, nullptr));  // another byte
  // Two readers share.
  ASSERT_TRUE(first->setLock(0, 1, File::LockType::kRead, nullptr));
  EXPECT_TRUE(second->setLock(0, 1, File::LockType::kRead, nullptr));
  // Closing one descriptor does not drop the other's locks.
  std::unique_ptr<File> third = posix_->open(path("locked"), options, nullptr);
  third.reset();
  // fourth still finds byte 1 write-locked by second, showing that closing third left second's
  // lock in place.
  std::unique_ptr<File> fourth = posix_->open(path("locked"), options, nullptr);
  EXPECT_FALSE(fourth->setLock(1, 1, File::LockType::kWrite, &error));
  EXPECT_EQ(error.code(), EBUSY);
  // second drops both its read lock on byte 0 and its write lock on byte 1 with one range of
  // length 2.
  ASSERT_TRUE(second->setLock(0, 2, File::LockType::kUnlock, nullptr));
  ASSERT_TRUE(first->setLock(0, 1, File::LockType::kUnlock, nullptr));
  EXPECT_TRUE(fourth->setLock(0, 2, File::LockType::kWrite, nullptr));
}

// Two mappings of one file, through two opens, are one memory: what one writes the other reads,
// and so does a plain read of the file.
TEST_F(FileSystemTest, MappingsOfAFileShareTheirBytes) {
  OpenOptions options;
  options.write = true;
  options.create = true;
  // Offsets and lengths are whole pages, as map requires.
  const size_t length = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::unique_ptr<File> first = posix_->open(path("shared"), options, nullptr);
  std::unique_ptr<File> second = posix_->open(path("shared"), options, nullptr);
  ASSERT_TRUE(first && second);
  // Grows the file to two pages first, because map needs the file to reach offset + length.
  ASSERT_TRUE(first->truncate(static_cast<int64_t>(2 * length), nullptr));
  Error error;
  // volatile keeps the store and the load through b as real memory accesses, so the sharing is
  // actually checked.
  auto* a = static_cast<volatile char*>(first->map(static_cast<int64_t>(length), length, &error));
  ASSERT_TRUE(a) << error.description();
  auto* b = static_cast<volatile char*>(second->map(static_cast<int64_t>(length), length, &error));
  ASSERT_TRUE(b) << error.description();
  a[7] = 'x';
  EXPECT_EQ(b[7], 'x');
  char byte = 0;
  size_t got = 0;
  // An ordinary read at the same file offset (page size + 7) sees the byte written through the
  // mapping.
  ASSERT_TRUE(second->read(static_cast<int64_t>(length) + 7, &byte, 1, &got, nullptr));
  EXPECT_EQ(byte, 'x');
  EXPECT_TRUE(first->unmap(const_cast<char*>(a), length, nullptr));
  EXPECT_TRUE(second->unmap(const_cast<char*>(b), length, nullptr));

  // An offset that is not page-aligned is refused, and a faulting file system fails a mapping.
  EXPECT_FALSE(first->map(1, length, &error));
  // Offset 1 is not a multiple of the page size.
  EXPECT_EQ(error.code(), EINVAL);
  auto faulting = std::make_shared<FaultingFileSystem>();
  std::unique_ptr<File> third = faulting->open(path("shared"), options, nullptr);
  // The fault is added after the open; the file checks the shared fault list on each call, and
  // times = 1 lets the next map succeed.
  faulting->addFault(Op::kMap, ENOMEM, "shared", 1);
  EXPECT_FALSE(third->map(0, length, &error));
  EXPECT_EQ(error.code(), ENOMEM);
  void* mapped = third->map(0, length, nullptr);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(third->unmap(mapped, length, nullptr));
}

struct AtomicWriteFault {
  const char* name;
  Op operation;
  int errnoValue;
};

TEST_F(FileSystemTest, AFailedAtomicWriteLeavesTheOldFileAndNoTemporaryFile) {
  // One fault per step of the atomic write: open of the temporary file, write, sync and the final
  // rename.
  const AtomicWriteFault faults[] = {
      {"open", Op::kOpen, EACCES}, {"write", Op::kWrite, ENOSPC}, {"sync", Op::kSync, EIO}, {"rename", Op::kRename, EIO}};
  ASSERT_TRUE(posix_->writeFile(path("target"), "old contents", true, nullptr));
  for (const AtomicWriteFault& f : faults) {
    SCOPED_TRACE(f.name);
    // A new FaultingFileSystem per case keeps faultsTriggered() counting only that case.
    auto faulting = std::make_shared<FaultingFileSystem>();
    faulting->addFault(f.operation, f.errnoValue, "target");
    Error error;
    EXPECT_FALSE(faulting->writeFile(path("target"), "new contents", true, &error));
    EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), f.errnoValue);
    // Exactly one fault fired, so the write stopped at the first failed step.
    EXPECT_EQ(faulting->faultsTriggered(), 1);
    EXPECT_EQ(*posix_->readFile(path("target"), nullptr), "old contents");
    // Only the target remains: the temporary file was removed on every failure path.
    EXPECT_EQ(listing(), std::vector<std::string>{"target"});
  }
  // Without a fault the same write goes through.
  FaultingFileSystem clean;
  EXPECT_TRUE(clean.writeFile(path("target"), "new contents", true, nullptr));
  EXPECT_EQ(*posix_->readFile(path("target"), nullptr), "new contents");
  EXPECT_EQ(listing(), std::vector<std::string>{"target"});
}

TEST_F(FileSystemTest, AFailedDirectWriteLeavesTheFileTruncated) {
  ASSERT_TRUE(posix_->writeFile(path("direct"), "old", false, nullptr));
  FaultingFileSystem faulting;
  // An empty substring matches every path, and times = -1 keeps failing.
  faulting.addFault(Op::kWrite, ENOSPC);
  EXPECT_FALSE(faulting.writeFile(path("direct"), "new", false, nullptr));
  // The non-atomic write truncated "old" before the faulted write, so the file is left empty.
  EXPECT_EQ(*posix_->readFile(path("direct"), nullptr), "");
}

TEST_F(FileSystemTest, FaultsMatchOperationPathAndCount) {
  auto faulting = std::make_shared<FaultingFileSystem>();
  faulting->addFault(Op::kRemove, EBUSY, "victim", 2);
  posix_->writeFile(path("victim"), "v", false, nullptr);
  posix_->writeFile(path("bystander"), "b", false, nullptr);
  Error error;
  EXPECT_TRUE(faulting->removeItem(path("bystander"), nullptr));  // path does not match
  EXPECT_FALSE(faulting->removeItem(path("victim"), &error));
  EXPECT_EQ(error.code(), EBUSY);
  EXPECT_FALSE(faulting->removeItem(path("victim"), nullptr));
  // times = 2 is used up by the two failed removes, and the third goes through.
  EXPECT_TRUE(faulting->removeItem(path("victim"), nullptr));  // the two faults are used up
  EXPECT_EQ(faulting->faultsTriggered(), 2);

  faulting->addFault(Op::kCreateDirectory, EIO);
  faulting->addFault(Op::kReadFile, EIO);
  faulting->addFault(Op::kSetAttribute, ENOSPC);
  EXPECT_FALSE(faulting->createDirectories(path("d"), nullptr));
  posix_->writeFile(path("read me"), "r", false, nullptr);
  EXPECT_FALSE(faulting->readFile(path("read me"), nullptr));
  EXPECT_FALSE(faulting->setAttribute(dir_.path(), "a", "1", nullptr));
  faulting->clearFaults();
  EXPECT_TRUE(faulting->createDirectories(path("d"), nullptr));
  EXPECT_EQ(faulting->readFile(path("read me"), nullptr), "r");
  // 2 earlier remove faults + 3 faults here = 5; clearFaults stops failures without resetting the
  // count.
  EXPECT_EQ(faulting->faultsTriggered(), 5);
}

TEST_F(FileSystemTest, FilesOpenedThroughTheFaultingFileSystemFailAndMayOutliveIt) {
  auto faulting = std::make_shared<FaultingFileSystem>();
  OpenOptions options;
  options.write = true;
  options.create = true;
  std::unique_ptr<File> file = faulting->open(path("db"), options, nullptr);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(0, "data", 4, nullptr));
  const Op operations[] = {Op::kRead, Op::kWrite, Op::kTruncate, Op::kSync, Op::kLock};
  for (Op op : operations) faulting->addFault(op, EIO, "db", 1);
  faulting->addFault(Op::kOpen, EACCES, "db", 1);
  char buffer[4];
  // Starts at 99 to prove a failed read sets *bytesRead to 0.
  size_t got = 99;
  Error error;
  EXPECT_FALSE(file->read(0, buffer, 4, &got, &error));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(error.code(), EIO);
  EXPECT_FALSE(file->write(0, "x", 1, nullptr));
  EXPECT_FALSE(file->truncate(0, nullptr));
  EXPECT_FALSE(file->sync(nullptr));
  EXPECT_FALSE(file->setLock(0, 1, File::LockType::kWrite, nullptr));
  EXPECT_TRUE(file->setLock(0, 1, File::LockType::kUnlock, nullptr));  // letting go never fails
  EXPECT_FALSE(faulting->open(path("db"), options, &error));
  EXPECT_EQ(error.code(), EACCES);
  // Five File-call faults plus the open fault = 6.
  EXPECT_EQ(faulting->faultsTriggered(), 6);

  // No count, so this sync fault fails every sync until cleared.
  faulting->addFault(Op::kSync, EIO, "db");
  std::weak_ptr<FaultingFileSystem> weak = faulting;
  faulting.reset();
  // The file holds only the shared fault state, not the FaultingFileSystem itself, which is gone.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(file->sync(nullptr));  // its fault list lives on with the file
  // The kRead fault added above was used up, so this read passes through.
  EXPECT_TRUE(file->read(0, buffer, 4, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "data");
}

TEST_F(FileSystemTest, AttributesAsExtendedAttributesOrSidecarFiles) {
  // Both variants must give the same results.
  for (const auto& fs : {posix_, FileSystem::posixWithSidecarAttributes()}) {
    SCOPED_TRACE(fs == posix_ ? "extended attributes" : "sidecar files");
    std::string item = path("item");
    ASSERT_TRUE(fs->createDirectories(item, nullptr));
    EXPECT_FALSE(fs->attribute(item, "backup"));
    // A 2-byte value with a NUL byte must come back with its exact length and bytes.
    ASSERT_TRUE(fs->setAttribute(item, "backup", std::string_view("\x00\x01", 2), nullptr));
    EXPECT_EQ(*fs->attribute(item, "backup"), std::string("\x00\x01", 2));
    // No sidecar entry appears in the listing, whichever storage is used.
    EXPECT_EQ(*fs->contentsOfDirectory(dir_.path(), nullptr), std::vector<std::string>{"item"});
    ASSERT_TRUE(fs->moveItem(item, path("moved"), nullptr));
    EXPECT_EQ(*fs->attribute(path("moved"), "backup"), std::string("\x00\x01", 2));
    ASSERT_TRUE(fs->removeItem(path("moved"), nullptr));
    // Removal leaves the directory empty; on failure the first leftover name is printed.
    EXPECT_TRUE(listing().empty()) << listing().front();
    Error error;
    // A missing item fails with ENOENT in both variants; no sidecar is written for it.
    EXPECT_FALSE(fs->setAttribute(path("missing"), "backup", "1", &error));
    EXPECT_EQ(error.code(), ENOENT);
  }
}

TEST_F(FileSystemTest, InstallingWhileOtherThreadsUseTheFileSystem) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each reader takes a reference from current() and uses it while installs replace the file
    // system; this is safe only because install keeps every file system alive.
    readers.emplace_back([&] {
      while (!stop) FileSystem::current().exists(dir_.path());
    });
  }
  // Alternates 200 times between a fault-free FaultingFileSystem and the POSIX one; the last pass
  // (i = 199) installs null.
  for (int i = 0; i < 200; ++i) FileSystem::install(i % 2 ? nullptr : std::make_shared<FaultingFileSystem>());
  stop = true;
  for (std::thread& t : readers) t.join();
  FileSystem::install(nullptr);
  // Null restores the very instance that posix() returns, not a new copy.
  EXPECT_EQ(&FileSystem::current(), FileSystem::posix().get());
}

}  // namespace
}  // namespace platform
