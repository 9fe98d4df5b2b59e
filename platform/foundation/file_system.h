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
};

struct OpenOptions {
  bool write = false;
  bool create = false;
  bool exclusive = false;  // with create: fail when the file exists
  bool truncate = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The installed file system (the POSIX one unless a test installed another).
  static FileSystem& current();
  // Installs a file system for the whole process; null restores the POSIX one.
  static void install(std::shared_ptr<FileSystem> fs);
  static std::shared_ptr<FileSystem> posix();

  virtual std::unique_ptr<File> open(const std::string& path, const OpenOptions& options, Error* error) = 0;
  virtual std::optional<std::string> readFile(const std::string& path, Error* error) = 0;
  // Writes the whole file. atomic: a temporary file beside it is written, synced and renamed
  // over the target, so a failure leaves the old file intact.
  virtual bool writeFile(const std::string& path, std::string_view contents, bool atomic, Error* error) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual bool isDirectory(const std::string& path) = 0;
  // Creates the directory and its missing parents; succeeds when it already exists.
  virtual bool createDirectories(const std::string& path, Error* error) = 0;
  // Removes a file or a directory tree; removing a missing path fails with ENOENT.
  virtual bool removeItem(const std::string& path, Error* error) = 0;
  virtual bool moveItem(const std::string& from, const std::string& to, Error* error) = 0;
  // Names of the entries of a directory, sorted.
  virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) = 0;
  virtual std::optional<int64_t> fileSize(const std::string& path, Error* error) = 0;
  // Extended attribute (the backup-exclusion resource value is kept as one).
  virtual bool setAttribute(const std::string& path, const std::string& name, std::string_view value, Error* error) = 0;
  virtual std::optional<std::string> attribute(const std::string& path, const std::string& name) = 0;
};

// Fails chosen operations of an underlying file system. Each fault names an operation, an
// optional path substring (empty: every path), the errno to fail with and how many times
// (-1: until cleared). Everything else passes through to the wrapped file system.
class FaultingFileSystem : public FileSystem {
 public:
  enum class Operation { kOpen, kRead, kWrite, kTruncate, kSync, kRename, kRemove, kCreateDirectory, kLock, kReadFile, kSetAttribute };

  explicit FaultingFileSystem(std::shared_ptr<FileSystem> base = FileSystem::posix());

  // errno examples: EIO (I/O error), ENOSPC (disk full), EBUSY (busy lock), EACCES.
  void addFault(Operation op, int errnoValue, std::string pathSubstring = "", int times = -1);
  void clearFaults();
  // How many operations were failed so far.
  int faultsTriggered() const;

  std::unique_ptr<File> open(const std::string& path, const OpenOptions& options, Error* error) override;
  std::optional<std::string> readFile(const std::string& path, Error* error) override;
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

  // Used by the files it opens: true (and *error filled) when `op` on `path` must fail now.
  bool shouldFail(Operation op, const std::string& path, Error* error);

 private:
  struct Fault {
    Operation op;
    int errnoValue;
    std::string pathSubstring;
    int remaining;
  };
  std::shared_ptr<FileSystem> base_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  int triggered_ = 0;
};

// An Error of kPOSIXErrorDomain for errnoValue, with the strerror text and the path.
Error posixError(int errnoValue, const std::string& path);

// Path helpers.
std::string joinPath(std::string_view a, std::string_view b);
std::string parentPath(std::string_view path);
std::string lastPathComponent(std::string_view path);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_FILE_SYSTEM_H_
