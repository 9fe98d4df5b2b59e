#include "measurement/storage/APMSqliteVFS.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/app_container.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"

namespace {

constexpr const char* kVFSName = "apm-filesystem";
constexpr int kMaxPathname = 4096;

// The byte ranges of SQLite's POSIX locking protocol. SQLite never stores data in the page that
// holds them (the page at the pending byte is left unused).
constexpr int64_t kPendingByte = 0x40000000;
constexpr int64_t kReservedByte = kPendingByte + 1;
constexpr int64_t kSharedFirst = kPendingByte + 2;
constexpr int64_t kSharedSize = 510;

using LockType = platform::File::LockType;

struct FileState {
  std::unique_ptr<platform::File> file;
  // The file system it was opened through (installed file systems live until the process ends).
  platform::FileSystem* fileSystem = nullptr;
  std::string path;
  int lockLevel = SQLITE_LOCK_NONE;
  bool deleteOnClose = false;
  // A journal or write-ahead log this open created: its directory entry is made durable at its
  // first sync, before SQLite relies on it to protect changes to the database file.
  bool syncDirectoryAtNextSync = false;
};

// The object SQLite allocates for an open file (szOsFile bytes, not constructed by SQLite): the
// base record first, then our state on the heap.
struct VFSFile {
  sqlite3_file base;
  FileState* state;
};

FileState& stateOf(sqlite3_file* file) { return *reinterpret_cast<VFSFile*>(file)->state; }

int errnoOf(const platform::Error& error) {
  return error.domain() == platform::kPOSIXErrorDomain ? static_cast<int>(error.code()) : EIO;
}

// A refused lock: busy for the errors that mean "held elsewhere", else the given I/O error.
int lockResult(const platform::Error& error, int ioError) {
  switch (errnoOf(error)) {
    case EBUSY:
    case EAGAIN:
    case EACCES:
    case EINTR:
    case ENOLCK:
    case ETIMEDOUT:
      return SQLITE_BUSY;
    case EPERM:
      return SQLITE_PERM;
    default:
      return ioError;
  }
}

bool setLock(FileState& state, int64_t offset, int64_t length, LockType type, platform::Error* error) {
  return state.file->setLock(offset, length, type, error);
}

// ---- file methods ----

int fileClose(sqlite3_file* file) {
  auto* vf = reinterpret_cast<VFSFile*>(file);
  FileState* state = vf->state;
  if (!state) return SQLITE_OK;
  if (state->lockLevel != SQLITE_LOCK_NONE) setLock(*state, 0, 0, LockType::kUnlock, nullptr);
  state->file.reset();
  int rc = SQLITE_OK;
  if (state->deleteOnClose) {
    platform::Error error;
    if (!platform::FileSystem::current().removeItem(state->path, &error) && errnoOf(error) != ENOENT) {
      rc = SQLITE_IOERR_DELETE;
    }
  }
  delete state;
  vf->state = nullptr;
  return rc;
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  FileState& state = stateOf(file);
  size_t bytesRead = 0;
  if (!state.file->read(offset, buffer, static_cast<size_t>(amount), &bytesRead, nullptr)) {
    return SQLITE_IOERR_READ;
  }
  if (bytesRead < static_cast<size_t>(amount)) {
    // SQLite relies on the unread part being zeroed.
    std::memset(static_cast<char*>(buffer) + bytesRead, 0, static_cast<size_t>(amount) - bytesRead);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  FileState& state = stateOf(file);
  platform::Error error;
  if (!state.file->write(offset, buffer, static_cast<size_t>(amount), &error)) {
    int e = errnoOf(error);
    return (e == ENOSPC || e == EDQUOT) ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  }
  return SQLITE_OK;
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return stateOf(file).file->truncate(size, nullptr) ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

// A directory sync that failed. A file system that cannot sync directories at all (EINVAL) has
// nothing to make durable that way, as SQLite's own VFS treats it.
int directorySyncResult(platform::FileSystem& fs, const std::string& filePath) {
  platform::Error error;
  if (fs.syncDirectory(platform::parentPath(filePath), &error) || errnoOf(error) == EINVAL) return SQLITE_OK;
  return SQLITE_IOERR_DIR_FSYNC;
}

int fileSync(sqlite3_file* file, int /*flags*/) {
  FileState& state = stateOf(file);
  if (!state.file->sync(nullptr)) return SQLITE_IOERR_FSYNC;
  if (state.syncDirectoryAtNextSync) {
    int rc = directorySyncResult(*state.fileSystem, state.path);
    if (rc != SQLITE_OK) return rc;
    state.syncDirectoryAtNextSync = false;
  }
  return SQLITE_OK;
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  std::optional<int64_t> result = stateOf(file).file->size(nullptr);
  if (!result) return SQLITE_IOERR_FSTAT;
  *size = *result;
  return SQLITE_OK;
}

int fileLock(sqlite3_file* file, int level) {
  FileState& state = stateOf(file);
  if (state.lockLevel >= level) return SQLITE_OK;
  platform::Error error;

  // The pending byte is taken before a shared lock (briefly, so that no new reader slips in while
  // a writer waits for exclusive) and before an exclusive lock.
  if (level == SQLITE_LOCK_SHARED || (level == SQLITE_LOCK_EXCLUSIVE && state.lockLevel < SQLITE_LOCK_PENDING)) {
    LockType type = level == SQLITE_LOCK_SHARED ? LockType::kRead : LockType::kWrite;
    if (!setLock(state, kPendingByte, 1, type, &error)) return lockResult(error, SQLITE_IOERR_LOCK);
    if (level == SQLITE_LOCK_EXCLUSIVE) state.lockLevel = SQLITE_LOCK_PENDING;
  }

  int rc = SQLITE_OK;
  if (level == SQLITE_LOCK_SHARED) {
    if (!setLock(state, kSharedFirst, kSharedSize, LockType::kRead, &error)) {
      rc = lockResult(error, SQLITE_IOERR_LOCK);
    }
    if (!setLock(state, kPendingByte, 1, LockType::kUnlock, nullptr) && rc == SQLITE_OK) {
      // Keep nothing we cannot account for.
      setLock(state, kSharedFirst, kSharedSize, LockType::kUnlock, nullptr);
      rc = SQLITE_IOERR_UNLOCK;
    }
  } else if (level == SQLITE_LOCK_RESERVED) {
    if (!setLock(state, kReservedByte, 1, LockType::kWrite, &error)) rc = lockResult(error, SQLITE_IOERR_LOCK);
  } else {
    if (!setLock(state, kSharedFirst, kSharedSize, LockType::kWrite, &error)) {
      rc = lockResult(error, SQLITE_IOERR_LOCK);
    }
  }

  if (rc == SQLITE_OK) {
    state.lockLevel = level;
  } else if (level == SQLITE_LOCK_EXCLUSIVE) {
    // The pending byte stays held: a writer waiting for readers to leave keeps new ones out.
    state.lockLevel = SQLITE_LOCK_PENDING;
  }
  return rc;
}

int fileUnlock(sqlite3_file* file, int level) {
  FileState& state = stateOf(file);
  if (state.lockLevel <= level) return SQLITE_OK;
  int rc = SQLITE_OK;
  if (state.lockLevel > SQLITE_LOCK_SHARED) {
    if (level == SQLITE_LOCK_SHARED &&
        !setLock(state, kSharedFirst, kSharedSize, LockType::kRead, nullptr)) {
      rc = SQLITE_IOERR_RDLOCK;
    }
    if (!setLock(state, kPendingByte, 2, LockType::kUnlock, nullptr) && rc == SQLITE_OK) {
      rc = SQLITE_IOERR_UNLOCK;
    }
  }
  if (level == SQLITE_LOCK_NONE && !setLock(state, 0, 0, LockType::kUnlock, nullptr) && rc == SQLITE_OK) {
    rc = SQLITE_IOERR_UNLOCK;
  }
  if (rc == SQLITE_OK) state.lockLevel = level;
  return rc;
}

int fileCheckReservedLock(sqlite3_file* file, int* result) {
  FileState& state = stateOf(file);
  if (state.lockLevel >= SQLITE_LOCK_RESERVED) {
    *result = 1;
    return SQLITE_OK;
  }
  // Locks cannot be queried, only tried: a read lock on the reserved byte is refused exactly when
  // another connection holds the reserved lock.
  platform::Error error;
  if (setLock(state, kReservedByte, 1, LockType::kRead, &error)) {
    setLock(state, kReservedByte, 1, LockType::kUnlock, nullptr);
    *result = 0;
    return SQLITE_OK;
  }
  int rc = lockResult(error, SQLITE_IOERR_CHECKRESERVEDLOCK);
  if (rc == SQLITE_BUSY) {
    *result = 1;
    return SQLITE_OK;
  }
  *result = 0;
  return rc;
}

int fileControl(sqlite3_file* file, int op, void* argument) {
  if (op == SQLITE_FCNTL_LOCKSTATE) {
    *static_cast<int*>(argument) = stateOf(file).lockLevel;
    return SQLITE_OK;
  }
  return SQLITE_NOTFOUND;
}

int fileSectorSize(sqlite3_file*) { return 4096; }

int fileDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

const sqlite3_io_methods kIOMethods = {
    1,  // no shared memory, no memory mapping
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---- VFS methods ----

sqlite3_vfs* defaultVFS(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

std::string temporaryPath() {
  unsigned char bytes[8];
  sqlite3_randomness(sizeof bytes, bytes);
  char name[40];
  std::snprintf(name, sizeof name, "sqlite-%02x%02x%02x%02x%02x%02x%02x%02x.tmp", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return platform::joinPath(platform::AppContainer::temporaryDirectory(), name);
}

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* vf = reinterpret_cast<VFSFile*>(file);
  vf->base.pMethods = nullptr;  // SQLite calls no method of a file that failed to open
  vf->state = nullptr;

  const bool temporary = name == nullptr;
  std::string path = temporary ? temporaryPath() : std::string(name);
  platform::OpenOptions options;
  options.write = (flags & SQLITE_OPEN_READWRITE) != 0;
  options.create = temporary || (flags & SQLITE_OPEN_CREATE) != 0;
  options.exclusive = temporary || (flags & SQLITE_OPEN_EXCLUSIVE) != 0;
  platform::FileSystem& fs = platform::FileSystem::current();
  std::unique_ptr<platform::File> opened = fs.open(path, options, nullptr);
  if (!opened) return SQLITE_CANTOPEN;

  auto* state = new FileState;
  state->file = std::move(opened);
  state->fileSystem = &fs;
  state->path = std::move(path);
  state->deleteOnClose = temporary || (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
  // SQLite asks for the directory of a journal it creates to be synced, as its own VFS does: a
  // journal whose directory entry is lost in a power failure cannot roll back the database.
  const int type = flags & 0x0FFFFF00;
  state->syncDirectoryAtNextSync =
      !temporary && (flags & SQLITE_OPEN_CREATE) != 0 &&
      (type == SQLITE_OPEN_MAIN_JOURNAL || type == SQLITE_OPEN_SUPER_JOURNAL || type == SQLITE_OPEN_WAL);
  vf->state = state;
  vf->base.pMethods = &kIOMethods;
  if (outFlags) *outFlags = flags;
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
  platform::FileSystem& fs = platform::FileSystem::current();
  platform::Error error;
  if (!fs.removeItem(name, &error)) {
    return errnoOf(error) == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  }
  // Asked for when the removal commits a transaction (synchronous = EXTRA): until the directory
  // is synced, a power loss could bring the journal back and roll the commit back.
  return syncDirectory ? directorySyncResult(fs, name) : SQLITE_OK;
}

int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* result) {
  platform::FileSystem& fs = platform::FileSystem::current();
  bool exists = fs.exists(name);
  if (exists && flags == SQLITE_ACCESS_EXISTS && !fs.isDirectory(name)) {
    // An empty file counts as absent, as SQLite's own VFS answers: an empty journal left
    // behind is not a journal to roll back.
    std::optional<int64_t> size = fs.fileSize(name, nullptr);
    exists = size && *size > 0;
  }
  *result = exists ? 1 : 0;
  return SQLITE_OK;
}

int vfsFullPathname(sqlite3_vfs*, const char* name, int outSize, char* out) {
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else {
    char cwd[kMaxPathname];
    if (!::getcwd(cwd, sizeof cwd)) return SQLITE_CANTOPEN;
    path = platform::joinPath(cwd, name);
  }
  if (path.size() + 1 > static_cast<size_t>(outSize)) return SQLITE_CANTOPEN;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return SQLITE_OK;
}

// Loading extensions is not offered.
void* vfsDlOpen(sqlite3_vfs*, const char*) { return nullptr; }
void vfsDlError(sqlite3_vfs*, int size, char* message) {
  if (size > 0) std::snprintf(message, static_cast<size_t>(size), "%s", "loadable extensions are not supported");
}
void (*vfsDlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfsDlClose(sqlite3_vfs*, void*) {}

int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = defaultVFS(vfs);
  return base->xRandomness(base, size, out);
}

int vfsSleep(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* base = defaultVFS(vfs);
  return base->xSleep(base, microseconds);
}

// Julian day number of 1970-01-01 00:00:00 in milliseconds.
constexpr sqlite3_int64 kUnixEpochJulianMilliseconds = 210866760000000LL;

int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  *out = kUnixEpochJulianMilliseconds + static_cast<sqlite3_int64>(platform::now() * 1000.0);
  return SQLITE_OK;
}

int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 milliseconds = 0;
  vfsCurrentTimeInt64(vfs, &milliseconds);
  *out = static_cast<double>(milliseconds) / 86400000.0;
  return SQLITE_OK;
}

int vfsGetLastError(sqlite3_vfs*, int, char*) { return 0; }

}  // namespace

const char* APMSqliteVFS::name() {
  static sqlite3_vfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    vfs.iVersion = 2;
    vfs.szOsFile = sizeof(VFSFile);
    vfs.mxPathname = kMaxPathname;
    vfs.pNext = nullptr;
    vfs.zName = kVFSName;
    vfs.pAppData = sqlite3_vfs_find(nullptr);
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 0);
  });
  return kVFSName;
}
