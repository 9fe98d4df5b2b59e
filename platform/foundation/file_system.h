// All file access of the system goes through platform::FileSystem (SQLite too, through a VFS over
// it). The installed file system is the real (POSIX) one unless a test installs a
// FaultingFileSystem, which fails chosen operations to reach failure paths without relying on
// file permissions (CI runs as root).
//
// Failures fill `Error*` (may be null) with domain kPOSIXErrorDomain and the errno as code.
#ifndef PLATFORM_FOUNDATION_FILE_SYSTEM_H_
#define PLATFORM_FOUNDATION_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An open file, for random-access I/O (the SQLite VFS).
class File {
 public:
  enum class LockType { kUnlock, kRead, kWrite };

  virtual ~File() = default;
  // Reads up to n bytes at offset; *bytesRead is set to what was read (short at end of file).
  virtual bool read(int64_t offset, void* buffer, size_t n, size_t* bytesRead, Error* error) = 0;
  virtual bool write(int64_t offset, const void* buffer, size_t n, Error* error) = 0;
  virtual bool truncate(int64_t size, Error* error) = 0;
  virtual bool sync(Error* error) = 0;
  virtual std::optional<int64_t> size(Error* error) = 0;
  // A byte-range advisory lock that never waits: a lock held elsewhere fails with EBUSY.
  virtual bool setLock(int64_t offset, int64_t length, LockType type, Error* error) = 0;
  virtual const std::string& path() const = 0;

  // Maps `length` bytes of the file from `offset` (a multiple of the system's page size) into
  // memory, shared: every mapping of the file, in this process or another, sees what one of them
  // writes. The file must already reach offset + length. Null on failure (ENOTSUP from a file
  // that cannot be mapped, the default). The mapping outlives neither unmap() nor the file.
  virtual void* map(int64_t offset, size_t length, Error* error);
  // Undoes a map() of the same address and length.
  virtual bool unmap(void* address, size_t length, Error* error);
};

struct OpenOptions {
  bool write = false;
  bool create = false;
  bool exclusive = false;  // with create: fail when the file exists
  bool truncate = false;
};

class FileSystem {
 public:
  static constexpr size_t kUnlimitedRead = static_cast<size_t>(-1);

  virtual ~FileSystem() = default;

  // The installed file system (the POSIX one unless a test installed another).
  static FileSystem& current();
  // Installs a file system for the whole process; null restores the POSIX one. Thread-safe.
  // Every file system ever installed is kept alive until the process ends, so a reference
  // taken from current() never dangles while another thread installs a new one.
  static void install(std::shared_ptr<FileSystem> fs);
  static std::shared_ptr<FileSystem> posix();
  // The POSIX file system as it behaves where extended attributes are refused: attributes live
  // in sidecar files (tests of that path).
  static std::shared_ptr<FileSystem> posixWithSidecarAttributes();

  // The atomic write over this file system's own primitives: a new temporary file beside the
  // target (open with create + exclusive), File::write, File::sync, moveItem over the target;
  // on any failure the temporary file is removed and the target is left as it was.
  bool writeFileAtomically(const std::string& path, std::string_view contents, Error* error);

  // Opens a regular file (never waiting, whatever the path names). A directory fails with
  // EISDIR, any other kind of file (a device, a FIFO, a socket) with EINVAL.
  virtual std::unique_ptr<File> open(const std::string& path, const OpenOptions& options, Error* error) = 0;
  // The contents of a regular file, as open() finds it. A file larger than maxBytes (when it is
  // opened, or as it is read) fails with EFBIG and nothing of it is kept.
  virtual std::optional<std::string> readFile(const std::string& path, Error* error,
                                              size_t maxBytes = kUnlimitedRead) = 0;
  // Writes the whole file. atomic: a temporary file beside it is written, synced and renamed
  // over the target, so a failure leaves the old file intact.
  virtual bool writeFile(const std::string& path, std::string_view contents, bool atomic, Error* error) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual bool isDirectory(const std::string& path) = 0;
  // Creates the directory and its missing parents; succeeds when it already exists.
  virtual bool createDirectories(const std::string& path, Error* error) = 0;
  // Removes a file or a directory tree; removing a missing path fails with ENOENT.
  virtual bool removeItem(const std::string& path, Error* error) = 0;
  // Renames `from` to `to` (same file system), replacing a file at `to`, as rename(2) does:
  // callers that must not replace check `exists` first.
  virtual bool moveItem(const std::string& from, const std::string& to, Error* error) = 0;
  // Names of the entries of a directory, sorted.
  virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) = 0;
  virtual std::optional<int64_t> fileSize(const std::string& path, Error* error) = 0;
  // Extended attribute (the backup-exclusion resource value is kept as one). The POSIX file
  // system keeps it as the extended attribute "user.<name>"; on a file system that refuses
  // extended attributes it keeps it in a hidden sidecar file beside the item
  // (".<item>.xattr-<name>"), which removeItem and moveItem carry along and
  // contentsOfDirectory does not list.
  virtual bool setAttribute(const std::string& path, const std::string& name, std::string_view value, Error* error) = 0;
  virtual std::optional<std::string> attribute(const std::string& path, const std::string& name) = 0;

  // Makes the entries of the directory at `path` durable (fsync of the directory): after a file
  // in it was created, removed or renamed, a power loss can no longer undo that. The default
  // syncs through the operating system; a file system that refuses to sync directories fails
  // with its errno (EINVAL on some).
  virtual bool syncDirectory(const std::string& path, Error* error);
};

// A file that passes every call on to the file it wraps: a base for wrappers that watch or
// change a few calls (count syncs, see refused locks) and leave the rest as they are.
class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> base) : base_(std::move(base)) {}

  bool read(int64_t offset, void* buffer, size_t n, size_t* bytesRead, Error* error) override {
    return base_->read(offset, buffer, n, bytesRead, error);
  }
  bool write(int64_t offset, const void* buffer, size_t n, Error* error) override {
    return base_->write(offset, buffer, n, error);
  }
  bool truncate(int64_t size, Error* error) override { return base_->truncate(size, error); }
  bool sync(Error* error) override { return base_->sync(error); }
  std::optional<int64_t> size(Error* error) override { return base_->size(error); }
  bool setLock(int64_t offset, int64_t length, LockType type, Error* error) override {
    return base_->setLock(offset, length, type, error);
  }
  const std::string& path() const override { return base_->path(); }
  void* map(int64_t offset, size_t length, Error* error) override { return base_->map(offset, length, error); }
  bool unmap(void* address, size_t length, Error* error) override { return base_->unmap(address, length, error); }

 protected:
  File& base() { return *base_; }

 private:
  std::unique_ptr<File> base_;
};

// A file system that passes every call on to the one it wraps (the POSIX one by default); the
// counterpart of ForwardingFile for whole-file-system wrappers.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(std::shared_ptr<FileSystem> base = FileSystem::posix()) : base_(std::move(base)) {}

  std::unique_ptr<File> open(const std::string& path, const OpenOptions& options, Error* error) override {
    return base_->open(path, options, error);
  }
  std::optional<std::string> readFile(const std::string& path, Error* error,
                                      size_t maxBytes = kUnlimitedRead) override {
    return base_->readFile(path, error, maxBytes);
  }
  bool writeFile(const std::string& path, std::string_view contents, bool atomic, Error* error) override {
    return base_->writeFile(path, contents, atomic, error);
  }
  bool exists(const std::string& path) override { return base_->exists(path); }
  bool isDirectory(const std::string& path) override { return base_->isDirectory(path); }
  bool createDirectories(const std::string& path, Error* error) override {
    return base_->createDirectories(path, error);
  }
  bool removeItem(const std::string& path, Error* error) override { return base_->removeItem(path, error); }
  bool moveItem(const std::string& from, const std::string& to, Error* error) override {
    return base_->moveItem(from, to, error);
  }
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) override {
    return base_->contentsOfDirectory(path, error);
  }
  std::optional<int64_t> fileSize(const std::string& path, Error* error) override {
    return base_->fileSize(path, error);
  }
  bool setAttribute(const std::string& path, const std::string& name, std::string_view value, Error* error) override {
    return base_->setAttribute(path, name, value, error);
  }
  std::optional<std::string> attribute(const std::string& path, const std::string& name) override {
    return base_->attribute(path, name);
  }
  bool syncDirectory(const std::string& path, Error* error) override { return base_->syncDirectory(path, error); }

 protected:
  FileSystem& base() { return *base_; }

 private:
  std::shared_ptr<FileSystem> base_;
};

// Fails chosen operations of an underlying file system. Each fault names an operation, an
// optional path substring (empty: every path), the errno to fail with and how many times
// (-1: until cleared). Everything else passes through to the wrapped file system.
//
// Which calls an operation covers:
//   kOpen            open() (and the temporary file of an atomic writeFile)
//   kRead            File::read, and readFile
//   kReadFile        readFile only
//   kWrite, kTruncate, kSync, kLock, kMap   the File calls of files opened through it, and the
//                    write and sync steps of writeFile
//   kRename          moveItem, and the final rename of an atomic writeFile
//   kRemove          removeItem
//   kCreateDirectory createDirectories
//   kSetAttribute    setAttribute
//   kSyncDirectory   syncDirectory (the path is the directory's)
// writeFile runs its steps through this file system, so a fault on any step fails it the way
// the real step would: atomic, the target stays as it was; not atomic, the target is left
// truncated (the write never happened).
// Files it opens share its fault list and may outlive it.
class FaultingFileSystem : public FileSystem {
 public:
  enum class Operation { kOpen, kRead, kWrite, kTruncate, kSync, kRename, kRemove, kCreateDirectory, kLock, kReadFile, kSetAttribute,
                         kSyncDirectory, kMap };

  explicit FaultingFileSystem(std::shared_ptr<FileSystem> base = FileSystem::posix());

  // errno examples: EIO (I/O error), ENOSPC (disk full), EBUSY (busy lock), EACCES.
  void addFault(Operation op, int errnoValue, std::string pathSubstring = "", int times = -1);
  void clearFaults();
  // How many operations were failed so far.
  int faultsTriggered() const;

  std::unique_ptr<File> open(const std::string& path, const OpenOptions& options, Error* error) override;
  std::optional<std::string> readFile(const std::string& path, Error* error,
                                      size_t maxBytes = kUnlimitedRead) override;
  bool writeFile(const std::string& path, std::string_view contents, bool atomic, Error* error) override;
  bool exists(const std::string& path) override;
  bool isDirectory(const std::string& path) override;
  bool createDirectories(const std::string& path, Error* error) override;
  bool removeItem(const std::string& path, Error* error) override;
  bool moveItem(const std::string& from, const std::string& to, Error* error) override;
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) override;
  std::optional<int64_t> fileSize(const std::string& path, Error* error) override;
  bool setAttribute(const std::string& path, const std::string& name, std::string_view value, Error* error) override;
  std::optional<std::string> attribute(const std::string& path, const std::string& name) override;
  bool syncDirectory(const std::string& path, Error* error) override;

  // Used by the files it opens: true (and *error filled) when `op` on `path` must fail now.
  bool shouldFail(Operation op, const std::string& path, Error* error);

 private:
  struct Fault {
    Operation op;
    int errnoValue;
    std::string pathSubstring;
    int remaining;
  };
  struct State {
    std::mutex mutex;
    std::vector<Fault> faults;
    int triggered = 0;
  };
  // A fault matches when its substring is in `path` or in `otherPath` (the target of a rename).
  static bool shouldFail(State& state, Operation op, const std::string& path, Error* error,
                         const std::string* otherPath = nullptr);
  friend class FaultingFile;

  std::shared_ptr<FileSystem> base_;
  std::shared_ptr<State> state_;
};

// An Error of kPOSIXErrorDomain for errnoValue, with the strerror text and the path.
Error posixError(int errnoValue, const std::string& path);

// Path helpers, with the platform's path-string semantics:
//   joinPath("a", "b") == "a/b", joinPath("a/", "/b") == "a/b", joinPath("", "b") == "b",
//   joinPath("a", "") == "a";
//   parentPath("/a/b/") == "/a", parentPath("/a") == "/", parentPath("a") == "",
//   parentPath("/") == "/";
//   lastPathComponent("/a/b/") == "b", lastPathComponent("/") == "/", lastPathComponent("") == "".
std::string joinPath(std::string_view a, std::string_view b);
std::string parentPath(std::string_view path);
std::string lastPathComponent(std::string_view path);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_FILE_SYSTEM_H_
