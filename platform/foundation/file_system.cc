/*
 * Provides the file layer the rest of the program builds on: path helpers, POSIX-backed files and
 * a POSIX file system, whole-file writes that replace a file through a temporary file and a
 * rename, and a wrapper that injects failures. Every failure comes back as an Error in
 * kPOSIXErrorDomain built by posixError, carrying the errno and a path. Where a file system
 * refuses extended attributes, attribute values go into hidden sidecar files beside the item, and
 * listing, moving and removing then account for them. A process-wide current file system is POSIX
 * unless install() sets another. FaultingFileSystem and the FaultingFile objects it opens share
 * one fault list, consult it before each guarded operation and otherwise delegate to a base file
 * system.
 */
#include "platform/foundation/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

// The description is the system's text for the errno, followed by ": <path>" when a path is given,
// which is also stored under "NSFilePath". For example, ENOENT with "/a" gives code ENOENT and a
// localized description ending in ": /a".
Error posixError(int errnoValue, const std::string& path) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly not in buffer).
  const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
  Dictionary userInfo;
  std::string description = text;
  if (!path.empty()) {
    description += ": " + path;
    userInfo["NSFilePath"] = Object(path);
  }
  userInfo[kLocalizedDescriptionKey] = Object(description);
  return Error(kPOSIXErrorDomain, errnoValue, std::move(userInfo));
}

// ---- path helpers ----

std::string joinPath(std::string_view a, std::string_view b) {
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  // Leading slashes of b are stripped first, so b is always appended as a relative part. For
  // example, ("a//", "/b") gives "a/b", ("/", "x") gives "/x", and ("", "/b") gives "b". An empty
  // b returns a unchanged, including any trailing slashes.
  if (b.empty()) return std::string(a);
  if (a.empty()) return std::string(b);
  std::string result(a);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  // A root of "/" already ends in the separator, so adding another would produce "//x".
  if (result != "/") result += '/';
  result += b;
  return result;
}

namespace {

// The path without trailing slashes (but "/" stays "/").
std::string_view trimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// Trailing slashes are ignored on both sides of the split. For example, "a/b/" gives "a", "a//b"
// gives "a", "/a" gives "/", and a bare "a" or "" gives "", which callers such as sidecarsOf read
// as the current directory.
std::string parentPath(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(trimTrailingSlashes(path.substr(0, slash)));
}

// Trailing slashes are ignored, so "a/b/" gives "b". A name with no slash is returned whole, and
// "/" stays "/".
std::string lastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// ---- whole-file writes over any file system's primitives ----

namespace {

// Shared by every thread and every file system in the process. The pid in the name separates
// processes, and this counter separates concurrent atomic writes within one process.
std::atomic<uint64_t> temporaryFileCounter{0};

// Writes all of `contents` at offset 0 of `file`.
bool writeAll(File& file, std::string_view contents, Error* error) {
  // Nothing here shortens the file; both callers open it either with truncate or as a new
  // exclusive file, so no old bytes remain past the end.
  return file.write(0, contents.data(), contents.size(), error);
}

// The non-atomic write over `fs`'s own primitives: open (write, create, truncate), then write.
// A failed write leaves the target truncated.
bool writeFileInPlace(FileSystem& fs, const std::string& path, std::string_view contents, Error* error) {
  OpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  // The file is opened through the virtual open of fs, so a FaultingFileSystem's open and per-file
  // write faults apply to this path as well.
  std::unique_ptr<File> file = fs.open(path, options, error);
  return file && writeAll(*file, contents, error);
}

}  // namespace

// The temporary file is written, synced and closed before the rename, so the target name only ever
// points at complete contents. Every step is a virtual call, so faults and sidecar handling of the
// concrete file system apply. On any failure the temporary file is removed and the target is left
// untouched.
bool FileSystem::writeFileAtomically(const std::string& path, std::string_view contents, Error* error) {
  // The temporary file keeps the target's path as its prefix, so a fault aimed at the target's
  // path also reaches the steps on its temporary file.
  std::unique_ptr<File> file;
  std::string temporaryPath;
  // Exclusive creation means that EEXIST only signals a leftover file of that name, so the next
  // counter value is tried. At most 100 names are tried.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temporaryPath = path + ".tmp-" + std::to_string(getpid()) + "-" +
                    std::to_string(temporaryFileCounter.fetch_add(1));
    OpenOptions options;
    options.write = true;
    options.create = true;
    options.exclusive = true;
    Error openError;
    file = open(temporaryPath, options, &openError);
    // Any open failure other than a name collision ends the write at once and reports that
    // failure.
    if (!file && openError.code() != EEXIST) {
      setError(error, openError);
      return false;
    }
  }
  if (!file) {
    // After 100 collisions the error names the last temporary path that was tried.
    setError(error, posixError(EEXIST, temporaryPath));
    return false;
  }
  // The sync runs before the rename, so the new name never points at data still only in the page
  // cache. The && skips the sync once the write has failed.
  bool ok = writeAll(*file, contents, error) && file->sync(error);
  file.reset();  // closes it
  // The rename goes through moveItem, which lets a sidecar-using file system drop the replaced
  // target's attribute files.
  if (ok) ok = moveItem(temporaryPath, path, error);
  // Cleanup errors are ignored so that the first failure stays the reported one.
  if (!ok) removeItem(temporaryPath, nullptr);
  return ok;
}

// ---- memory mapping ----

void* File::map(int64_t, size_t, Error* error) {
  // By default a file cannot be mapped; subclasses that support it override both map and unmap.
  setError(error, posixError(ENOTSUP, path()));
  return nullptr;
}

bool File::unmap(void*, size_t, Error* error) {
  setError(error, posixError(ENOTSUP, path()));
  return false;
}

// ---- POSIX ----

namespace {

// Owns its descriptor and closes it when destroyed. Reads and writes use pread and pwrite at
// explicit offsets, so they never move a shared file position.
class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  // Loops until n bytes are read or end of file is reached. A short count at end of file still
  // returns true, with bytesRead below n.
  bool read(int64_t offset, void* buffer, size_t n, size_t* bytesRead, Error* error) override {
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < n) {
      ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        // On a real error the caller still learns how many bytes landed in the buffer before it.
        if (bytesRead) *bytesRead = done;
        setError(error, posixError(errno, path_));
        return false;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    if (bytesRead) *bytesRead = done;
    return true;
  }

  // Partial writes continue at the advanced offset until all n bytes are written, and EINTR
  // retries the same step.
  bool write(int64_t offset, const void* buffer, size_t n, Error* error) override {
    size_t done = 0;
    auto* in = static_cast<const char*>(buffer);
    while (done < n) {
      ssize_t w = ::pwrite(fd_, in + done, n - done, static_cast<off_t>(offset + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        setError(error, posixError(errno, path_));
        return false;
      }
      done += static_cast<size_t>(w);
    }
    return true;
  }

  bool truncate(int64_t size, Error* error) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      setError(error, posixError(errno, path_));
      return false;
    }
    return true;
  }

  bool sync(Error* error) override {
    if (::fsync(fd_) != 0) {
      setError(error, posixError(errno, path_));
      return false;
    }
    return true;
  }

  std::optional<int64_t> size(Error* error) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      setError(error, posixError(errno, path_));
      return std::nullopt;
    }
    return static_cast<int64_t>(st.st_size);
  }

  bool setLock(int64_t offset, int64_t length, LockType type, Error* error) override {
    struct flock lock;
    // Zeroing leaves l_pid at 0, which open-file-description locks require. A length of 0 locks to
    // the end of the file and any later growth.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type == LockType::kUnlock ? F_UNLCK : (type == LockType::kRead ? F_RDLCK : F_WRLCK);
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    // Open-file-description locks conflict between two opens of the same file in one process
    // (classic process-wide locks do not, and are dropped by closing any descriptor of the
    // file), so a busy lock is observable inside one process too.
    // There is no fallback to process-wide locks where they are missing (EINVAL): those would
    // let two opens in one process share a lock, so the caller gets a clear failure instead.
    int r = ::fcntl(fd_, F_OFD_SETLK, &lock);
    if (r != 0 && errno == EINVAL) {
      Error refused = posixError(EINVAL, path_);
      // The user info from posixError is reused, so NSFilePath is kept and only the description is
      // replaced.
      Dictionary userInfo = refused.userInfo();
      userInfo[kLocalizedDescriptionKey] = Object("Open-file-description locks are not supported: " + path_);
      setError(error, Error(kPOSIXErrorDomain, EINVAL, std::move(userInfo)));
      return false;
    }
    if (r != 0) {
      // A non-blocking set reports a conflicting lock as EAGAIN or EACCES depending on the system;
      // both become EBUSY, so callers test a single code.
      int e = (errno == EAGAIN || errno == EACCES) ? EBUSY : errno;
      setError(error, posixError(e, path_));
      return false;
    }
    return true;
  }

  void* map(int64_t offset, size_t length, Error* error) override {
    // The mapping is shared and writable, so stores reach the file. mmap needs a page-aligned
    // offset; an unaligned one comes back as an EINVAL error.
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
      setError(error, posixError(errno, path_));
      return nullptr;
    }
    return address;
  }

  bool unmap(void* address, size_t length, Error* error) override {
    if (::munmap(address, length) != 0) {
      setError(error, posixError(errno, path_));
      return false;
    }
    return true;
  }

  const std::string& path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

constexpr const char* kSidecarMarker = ".xattr-";

// ".<item>.xattr-<name>" beside the item.
std::string sidecarPath(const std::string& path, const std::string& name) {
  // For example, path "/d/f" and name "n" give "/d/.f.xattr-n", while a bare "f" gives
  // ".f.xattr-n" in the current directory.
  return joinPath(parentPath(path), "." + lastPathComponent(path) + kSidecarMarker + name);
}

// A name counts as a sidecar when it starts with '.' and contains the marker anywhere in it.
bool isSidecarName(const std::string& entry) { return entry.size() > 1 && entry[0] == '.' && entry.find(kSidecarMarker) != std::string::npos; }

// Names of the sidecar files that belong to `path`.
std::vector<std::string> sidecarsOf(const std::string& path) {
  // Returns the attribute names, which are the part after the prefix, not full paths. An
  // unreadable directory gives an empty list.
  std::vector<std::string> result;
  std::string parent = parentPath(path);
  std::string prefix = "." + lastPathComponent(path) + kSidecarMarker;
  DIR* dir = ::opendir(parent.empty() ? "." : parent.c_str());
  if (!dir) return result;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) result.push_back(name.substr(prefix.size()));
  }
  ::closedir(dir);
  return result;
}

// lstat means a symbolic link is unlinked, never followed. Each directory's names are gathered and
// the directory closed before recursing, so only one directory stream is open at a time. The first
// failure stops the walk and is the one reported.
bool removeTree(const std::string& path, Error* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    setError(error, posixError(errno, path));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      setError(error, posixError(errno, path));
      return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      if (!removeTree(joinPath(path, name), error)) return false;
    }
    if (::rmdir(path.c_str()) != 0) {
      setError(error, posixError(errno, path));
      return false;
    }
    return true;
  }
  if (::unlink(path.c_str()) != 0) {
    setError(error, posixError(errno, path));
    return false;
  }
  return true;
}

class PosixFileSystem : public FileSystem {
 public:
  // When sidecars are forced, sidecarsUsed_ starts true, so listings, moves and removals look for
  // sidecar files from the start.
  explicit PosixFileSystem(bool sidecarAttributes)
      : forceSidecars_(sidecarAttributes), sidecarsUsed_(sidecarAttributes) {}

  std::unique_ptr<File> open(const std::string& path, const OpenOptions& options, Error* error) override {
    // Non-blocking, so that opening a FIFO returns at once (and is then refused below).
    int flags = O_CLOEXEC | O_NONBLOCK | (options.write ? O_RDWR : O_RDONLY);
    if (options.create) flags |= O_CREAT;
    // exclusive has no effect unless create is also set.
    if (options.create && options.exclusive) flags |= O_EXCL;
    if (options.truncate) flags |= O_TRUNC;
    int fd;
    do {
      // New files get mode 0644, reduced by the process umask.
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      setError(error, posixError(errno, path));
      return nullptr;
    }
    // The type is checked on the open descriptor, not by a separate stat of the path, so the
    // checked file is the one returned. Only regular files are accepted, and O_NONBLOCK is then
    // cleared so reads and writes block normally.
    struct stat st;
    int refusal = 0;
    if (::fstat(fd, &st) != 0) {
      refusal = errno;
    } else if (S_ISDIR(st.st_mode)) {
      refusal = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
      refusal = EINVAL;  // a device, FIFO or socket: reading it may never end or never return
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      refusal = errno;
    }
    if (refusal != 0) {
      ::close(fd);
      setError(error, posixError(refusal, path));
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd, path);
  }

  // The size is checked up front, and the growth check below also catches a file that gets longer
  // while it is read. For example, with maxBytes 100, a file of 150 bytes fails with EFBIG before
  // anything is read.
  std::optional<std::string> readFile(const std::string& path, Error* error,
                                      size_t maxBytes = kUnlimitedRead) override {
    std::unique_ptr<File> file = open(path, OpenOptions{}, error);
    if (!file) return std::nullopt;
    std::optional<int64_t> size = file->size(error);
    if (!size) return std::nullopt;
    if (static_cast<uint64_t>(*size) > maxBytes) {
      setError(error, posixError(EFBIG, path));
      return std::nullopt;
    }
    std::string contents;
    contents.reserve(static_cast<size_t>(*size));
    // The file is read in 64 KiB chunks until a read returns nothing, so the actual end of file
    // decides the length rather than the earlier size.
    char buffer[65536];
    int64_t offset = 0;
    for (;;) {
      size_t n = 0;
      if (!file->read(offset, buffer, sizeof buffer, &n, error)) return std::nullopt;
      if (n == 0) break;
      // contents.size() never exceeds maxBytes here, so the subtraction cannot wrap.
      if (n > maxBytes - contents.size()) {  // grew past the limit while being read
        setError(error, posixError(EFBIG, path));
        return std::nullopt;
      }
      contents.append(buffer, n);
      offset += static_cast<int64_t>(n);
    }
    return contents;
  }

  bool writeFile(const std::string& path, std::string_view contents, bool atomic, Error* error) override {
    if (atomic) {
      if (!writeFileAtomically(path, contents, error)) return false;
      // Make the rename itself durable (best effort: some file systems refuse to sync a
      // directory).
      std::string parent = parentPath(path);
      // A path without a directory part syncs the current directory. Open and sync failures are
      // ignored, so a write that already succeeded still reports success.
      int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
      return true;
    }
    return writeFileInPlace(*this, path, contents, error);
  }

  bool exists(const std::string& path) override {
    struct stat st;
    // stat follows symbolic links, so a link whose target is missing reports false.
    return ::stat(path.c_str(), &st) == 0;
  }

  bool isDirectory(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Missing ancestors are collected from the deepest one up to the first path that exists, then
  // created from the top down. For example, "a/b/c" with only "a" present creates "a/b" and then
  // "a/b/c".
  bool createDirectories(const std::string& path, Error* error) override {
    if (path.empty()) {
      setError(error, posixError(ENOENT, path));
      return false;
    }
    if (isDirectory(path)) return true;
    // Create each missing ancestor in turn, from the top.
    std::vector<std::string> missing;
    std::string current = std::string(trimTrailingSlashes(path));
    // The walk also stops at "/" and at the empty parent of a relative path.
    while (!current.empty() && current != "/" && !exists(current)) {
      missing.push_back(current);
      std::string parent = parentPath(current);
      if (parent == current) break;
      current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // EEXIST is accepted only when a directory now stands there, such as one made concurrently.
      // A file of that name still fails.
      if (::mkdir(it->c_str(), 0755) != 0 && !(errno == EEXIST && isDirectory(*it))) {
        setError(error, posixError(errno, *it));
        return false;
      }
    }
    // This also catches a path that already existed but is not a directory, since then no ancestor
    // was created and mkdir never ran.
    if (!isDirectory(path)) {
      setError(error, posixError(ENOTDIR, path));
      return false;
    }
    return true;
  }

  bool removeItem(const std::string& path, Error* error) override {
    // Sidecars are only looked for once this file system has used them. Their removal after the
    // item is best effort and its errors are ignored.
    std::vector<std::string> sidecars = sidecarsUsed_ ? sidecarsOf(path) : std::vector<std::string>{};
    if (!removeTree(path, error)) return false;
    for (const std::string& name : sidecars) ::unlink(sidecarPath(path, name).c_str());
    return true;
  }

  bool moveItem(const std::string& from, const std::string& to, Error* error) override {
    // The moved item's sidecar names are taken before the rename.
    std::vector<std::string> sidecars = sidecarsUsed_ ? sidecarsOf(from) : std::vector<std::string>{};
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // The error names the source path. If the rename fails, no sidecar is touched.
      setError(error, posixError(errno, from));
      return false;
    }
    if (!sidecarsUsed_) return true;
    // The replaced item's attributes go with it; the moved item's follow it.
    for (const std::string& name : sidecarsOf(to)) ::unlink(sidecarPath(to, name).c_str());
    for (const std::string& name : sidecars) {
      ::rename(sidecarPath(from, name).c_str(), sidecarPath(to, name).c_str());
    }
    return true;
  }

  // Names come back sorted by byte value, without "." or "..", and without sidecar files once they
  // are in use.
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      setError(error, posixError(errno, path));
      return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (sidecarsUsed_ && isSidecarName(name)) continue;
      names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<int64_t> fileSize(const std::string& path, Error* error) override {
    struct stat st;
    // stat follows symbolic links, so this reports the size of the link's target.
    if (::stat(path.c_str(), &st) != 0) {
      setError(error, posixError(errno, path));
      return std::nullopt;
    }
    return static_cast<int64_t>(st.st_size);
  }

  // The value is stored as a "user." extended attribute. Only a refusal (ENOTSUP, EOPNOTSUPP or
  // EPERM) falls back to a sidecar file; other errors are reported.
  bool setAttribute(const std::string& path, const std::string& name, std::string_view value, Error* error) override {
    if (!forceSidecars_) {
      std::string attributeName = "user." + name;
      if (::setxattr(path.c_str(), attributeName.c_str(), value.data(), value.size(), 0) == 0) return true;
      if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EPERM) {
        setError(error, posixError(errno, path));
        return false;
      }
    }
    // Extended attributes refused here (EPERM is what some file systems answer for the "user."
    // namespace on special files): keep the value in the sidecar file.
    if (!exists(path)) {
      setError(error, posixError(ENOENT, path));
      return false;
    }
    // The flag is set before the write, so later listings hide this sidecar and moves and removals
    // carry it along.
    sidecarsUsed_ = true;
    std::string sidecar = sidecarPath(path, name);
    // The sidecar is written through the atomic path, so a reader sees either the old value or the
    // new one.
    return writeFile(sidecar, value, true, error);
  }

  std::optional<std::string> attribute(const std::string& path, const std::string& name) override {
    if (!forceSidecars_) {
      std::string attributeName = "user." + name;
      for (;;) {
        // The first call asks only for the size and the second fetches the value. ERANGE means the
        // value grew in between, so both calls are repeated.
        ssize_t size = ::getxattr(path.c_str(), attributeName.c_str(), nullptr, 0);
        if (size < 0) break;
        std::string value(static_cast<size_t>(size), '\0');
        ssize_t got = ::getxattr(path.c_str(), attributeName.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;  // it grew in between
        if (got < 0) break;
        value.resize(static_cast<size_t>(got));
        return value;
      }
      // ENODATA (no such attribute) falls through to the sidecar lookup. Any other error returns
      // nothing, as does a sidecar that is missing or unreadable.
      if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM) {
        sidecarsUsed_ = true;  // refused here: a sidecar may hold it (from an earlier run too)
      } else if (errno != ENODATA) {
        return std::nullopt;
      }
    }
    if (!sidecarsUsed_ || !exists(path)) return std::nullopt;
    return readFile(sidecarPath(path, name), nullptr);
  }

 private:
  const bool forceSidecars_;
  // Set once a sidecar file was written: only then do listings, moves and removals look for
  // them.
  std::atomic<bool> sidecarsUsed_;
};

std::mutex& installMutex() {
  // The mutex is allocated and never deleted, so it stays usable even while other static objects
  // are destroyed.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Every installed file system, kept for the life of the process (see install()).
std::vector<std::shared_ptr<FileSystem>>& installedFileSystems() {
  // Holding every installed file system means a reference returned by current() stays valid after
  // a later install() replaces it.
  static auto* all = new std::vector<std::shared_ptr<FileSystem>>;
  return *all;
}

// Points into installedFileSystems(); null means the shared POSIX instance.
FileSystem* installedFileSystem = nullptr;  // guarded by installMutex()

}  // namespace

std::shared_ptr<FileSystem> FileSystem::posix() {
  // One instance shared by all callers, created on first use and never destroyed. It uses extended
  // attributes and falls back to sidecars only when they are refused.
  static auto* instance = new std::shared_ptr<FileSystem>(std::make_shared<PosixFileSystem>(false));
  return *instance;
}

std::shared_ptr<FileSystem> FileSystem::posixWithSidecarAttributes() {
  // Each call makes a new instance with its own sidecar state, starting with sidecars in use.
  return std::make_shared<PosixFileSystem>(true);
}

FileSystem& FileSystem::current() {
  std::lock_guard<std::mutex> lock(installMutex());
  // The lock covers only choosing the instance; the reference stays valid because installed file
  // systems are never released.
  if (!installedFileSystem) return *posix();
  return *installedFileSystem;
}

void FileSystem::install(std::shared_ptr<FileSystem> fs) {
  std::lock_guard<std::mutex> lock(installMutex());
  // Installing null restores the POSIX default; earlier file systems stay alive in the list.
  if (!fs) {
    installedFileSystem = nullptr;
    return;
  }
  installedFileSystem = fs.get();
  installedFileSystems().push_back(std::move(fs));
}

// ---- FaultingFileSystem ----

bool FaultingFileSystem::shouldFail(State& state, Operation op, const std::string& path, Error* error,
                                    const std::string* otherPath) {
  // A fault matches when its operation is the same and its substring is empty or occurs in either
  // path. The first matching fault in the list wins, and its error is reported against path.
  auto matches = [](const std::string& substring, const std::string* p) {
    return p && p->find(substring) != std::string::npos;
  };
  std::lock_guard<std::mutex> lock(state.mutex);
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (it->op != op) continue;
    if (!it->pathSubstring.empty() && !matches(it->pathSubstring, &path) && !matches(it->pathSubstring, otherPath)) {
      continue;
    }
    // The value is copied out because erasing the fault invalidates the iterator.
    int errnoValue = it->errnoValue;
    // A positive count is used up one trigger at a time and the fault is removed at zero, while -1
    // never reaches zero. For example, times 2 fails twice and then lets the operation through.
    // The erase is safe because the function returns right after it.
    if (it->remaining > 0 && --it->remaining == 0) state.faults.erase(it);
    ++state.triggered;
    setError(error, posixError(errnoValue, path));
    return true;
  }
  return false;
}

// A file opened through a FaultingFileSystem: every call first asks the fault list.
class FaultingFile : public File {
 public:
  using Operation = FaultingFileSystem::Operation;

  // Files share the file system's State, so faults added after opening still apply, and the file
  // keeps the State alive after its file system is gone.
  FaultingFile(std::unique_ptr<File> base, std::shared_ptr<FaultingFileSystem::State> state)
      : base_(std::move(base)), state_(std::move(state)) {}

  bool read(int64_t offset, void* buffer, size_t n, size_t* bytesRead, Error* error) override {
    if (fail(Operation::kRead, error)) {
      // An injected read failure reports that no bytes were read.
      if (bytesRead) *bytesRead = 0;
      return false;
    }
    return base_->read(offset, buffer, n, bytesRead, error);
  }
  bool write(int64_t offset, const void* buffer, size_t n, Error* error) override {
    return !fail(Operation::kWrite, error) && base_->write(offset, buffer, n, error);
  }
  bool truncate(int64_t size, Error* error) override {
    return !fail(Operation::kTruncate, error) && base_->truncate(size, error);
  }
  bool sync(Error* error) override { return !fail(Operation::kSync, error) && base_->sync(error); }
  // size has no fault operation and always goes straight to the base file.
  std::optional<int64_t> size(Error* error) override { return base_->size(error); }
  bool setLock(int64_t offset, int64_t length, LockType type, Error* error) override {
    // Unlocking never fails: a caller cleaning up must always be able to let go.
    if (type != LockType::kUnlock && fail(Operation::kLock, error)) return false;
    // Locking faults are checked before the base call, so a failed lock never reaches the base
    // file.
    return base_->setLock(offset, length, type, error);
  }
  void* map(int64_t offset, size_t length, Error* error) override {
    return fail(Operation::kMap, error) ? nullptr : base_->map(offset, length, error);
  }
  // Unmapping never fails here, as unlocking: letting go must always work.
  bool unmap(void* address, size_t length, Error* error) override { return base_->unmap(address, length, error); }
  const std::string& path() const override { return base_->path(); }

 private:
  // Faults match the path the file was opened with.
  bool fail(Operation op, Error* error) { return FaultingFileSystem::shouldFail(*state_, op, base_->path(), error); }

  std::unique_ptr<File> base_;
  std::shared_ptr<FaultingFileSystem::State> state_;
};

// A null base means the shared POSIX file system.
FaultingFileSystem::FaultingFileSystem(std::shared_ptr<FileSystem> base)
    : base_(base ? std::move(base) : FileSystem::posix()), state_(std::make_shared<State>()) {}

// times 0 adds nothing, and any negative count becomes -1, a fault that never runs out.
void FaultingFileSystem::addFault(Operation op, int errnoValue, std::string pathSubstring, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Faults are appended, so for the same operation and path an earlier fault is consulted first.
  state_->faults.push_back(Fault{op, errnoValue, std::move(pathSubstring), times < 0 ? -1 : times});
}

void FaultingFileSystem::clearFaults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
}

int FaultingFileSystem::faultsTriggered() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->triggered;
}

bool FaultingFileSystem::shouldFail(Operation op, const std::string& path, Error* error) {
  return shouldFail(*state_, op, path, error);
}

std::unique_ptr<File> FaultingFileSystem::open(const std::string& path, const OpenOptions& options, Error* error) {
  // The fault is checked before the base open, so an injected open failure touches nothing on
  // disk.
  if (shouldFail(Operation::kOpen, path, error)) return nullptr;
  std::unique_ptr<File> file = base_->open(path, options, error);
  if (!file) return nullptr;
  // The returned file is wrapped so its reads, writes, syncs, locks and maps are also checked
  // against the fault list.
  return std::make_unique<FaultingFile>(std::move(file), state_);
}

std::optional<std::string> FaultingFileSystem::readFile(const std::string& path, Error* error, size_t maxBytes) {
  // A kRead fault also fails whole-file reads, and each check that hits uses up one count. The
  // base readFile opens the file through its own open, so kOpen faults do not apply to this path.
  if (shouldFail(Operation::kReadFile, path, error) || shouldFail(Operation::kRead, path, error)) {
    return std::nullopt;
  }
  return base_->readFile(path, error, maxBytes);
}

bool FaultingFileSystem::writeFile(const std::string& path, std::string_view contents, bool atomic, Error* error) {
  // Both paths are run over this object's own open, write, sync and rename rather than the base
  // writeFile, so each step can fail on its own. The atomic path does not sync the parent
  // directory afterwards.
  if (atomic) return writeFileAtomically(path, contents, error);
  return writeFileInPlace(*this, path, contents, error);
}

// exists and isDirectory have no fault operation and always reach the base.
bool FaultingFileSystem::exists(const std::string& path) { return base_->exists(path); }

bool FaultingFileSystem::isDirectory(const std::string& path) { return base_->isDirectory(path); }

bool FaultingFileSystem::createDirectories(const std::string& path, Error* error) {
  return !shouldFail(Operation::kCreateDirectory, path, error) && base_->createDirectories(path, error);
}

bool FaultingFileSystem::removeItem(const std::string& path, Error* error) {
  return !shouldFail(Operation::kRemove, path, error) && base_->removeItem(path, error);
}

bool FaultingFileSystem::moveItem(const std::string& from, const std::string& to, Error* error) {
  // The destination is passed as the second path, so a fault's substring can match either end of
  // the move.
  if (shouldFail(*state_, Operation::kRename, from, error, &to)) return false;
  return base_->moveItem(from, to, error);
}

std::optional<std::vector<std::string>> FaultingFileSystem::contentsOfDirectory(const std::string& path, Error* error) {
  // Listing, sizing and reading an attribute have no fault operation and always go to the base.
  return base_->contentsOfDirectory(path, error);
}

std::optional<int64_t> FaultingFileSystem::fileSize(const std::string& path, Error* error) {
  return base_->fileSize(path, error);
}

bool FaultingFileSystem::setAttribute(const std::string& path, const std::string& name, std::string_view value, Error* error) {
  return !shouldFail(Operation::kSetAttribute, path, error) && base_->setAttribute(path, name, value, error);
}

std::optional<std::string> FaultingFileSystem::attribute(const std::string& path, const std::string& name) {
  return base_->attribute(path, name);
}

// ---- directory sync ----

bool FileSystem::syncDirectory(const std::string& path, Error* error) {
  // An empty path means the current directory.
  const std::string directory = path.empty() ? "." : path;
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    setError(error, posixError(errno, directory));
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  // The error is recorded before close, so close cannot overwrite errno.
  if (!ok) setError(error, posixError(errno, directory));
  ::close(fd);
  return ok;
}

bool FaultingFileSystem::syncDirectory(const std::string& path, Error* error) {
  // An injected failure skips the real directory sync entirely.
  return !shouldFail(Operation::kSyncDirectory, path, error) && base_->syncDirectory(path, error);
}

}  // namespace platform
