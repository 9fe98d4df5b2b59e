#include "measurement/storage/APMSqliteVFS.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Shared memory (the write-ahead log's index) lives in the file "<database>-shm", mapped by every
// connection that uses it, with the byte-range locks of SQLite's POSIX VFS on that file: lock
// slot i at kShmLockBase + i, and the dead-man switch after them. Every connection holds a read
// lock on the switch while it uses the file; the first one in (it gets a write lock) clears the
// file, since a previous user may have died halfway through changing it.
constexpr int64_t kShmLockBase = (22 + SQLITE_SHM_NLOCK) * 4;
constexpr int64_t kShmDeadManSwitch = kShmLockBase + SQLITE_SHM_NLOCK;

struct SharedMemory {
  std::unique_ptr<platform::File> file;
  std::string path;
  size_t regionSize = 0;
  std::vector<void*> regions;  // mapped in order, from region 0
};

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
  // The database file's shared memory, once SQLite has asked for it.
  std::unique_ptr<SharedMemory> sharedMemory;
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

// Unmaps the shared memory and closes its file (which drops its locks); removes the file when
// asked.
int closeSharedMemory(FileState& state, bool remove) {
  if (!state.sharedMemory) return SQLITE_OK;
  std::unique_ptr<SharedMemory> shm = std::move(state.sharedMemory);
  for (void* region : shm->regions) shm->file->unmap(region, shm->regionSize, nullptr);
  shm->file.reset();
  if (!remove) return SQLITE_OK;
  platform::Error error;
  if (!platform::FileSystem::current().removeItem(shm->path, &error) && errnoOf(error) != ENOENT) {
    return SQLITE_IOERR_DELETE;
  }
  return SQLITE_OK;
}

// ---- file methods ----

int fileClose(sqlite3_file* file) {
  auto* vf = reinterpret_cast<VFSFile*>(file);
  FileState* state = vf->state;
  if (!state) return SQLITE_OK;
  closeSharedMemory(*state, false);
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

// ---- shared memory ----

// Opens the shared-memory file and takes this connection's read lock on the dead-man switch,
// clearing the file first when no other connection uses it.
int openSharedMemory(FileState& state) {
  auto shm = std::make_unique<SharedMemory>();
  shm->path = state.path + "-shm";
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  platform::FileSystem& fs = platform::FileSystem::current();
  shm->file = fs.open(shm->path, options, nullptr);
  if (!shm->file) return SQLITE_CANTOPEN;
  platform::Error error;
  if (shm->file->setLock(kShmDeadManSwitch, 1, LockType::kWrite, &error)) {
    // Nobody else uses it: what it holds may be half written by a connection that died, so it
    // starts empty and SQLite rebuilds the index from the log.
    if (!shm->file->truncate(0, nullptr)) {
      shm->file->setLock(kShmDeadManSwitch, 1, LockType::kUnlock, nullptr);
      return SQLITE_IOERR_SHMOPEN;
    }
    // Turning the write lock into a read lock is one atomic step: nobody slips in between.
    if (!shm->file->setLock(kShmDeadManSwitch, 1, LockType::kRead, &error)) {
      shm->file->setLock(kShmDeadManSwitch, 1, LockType::kUnlock, nullptr);
      return lockResult(error, SQLITE_IOERR_SHMLOCK);
    }
  } else {
    int rc = lockResult(error, SQLITE_IOERR_SHMLOCK);
    if (rc != SQLITE_BUSY) return rc;
    // In use by others (or being cleared by one that just arrived: then busy, and SQLite retries).
    if (!shm->file->setLock(kShmDeadManSwitch, 1, LockType::kRead, &error)) {
      return lockResult(error, SQLITE_IOERR_SHMLOCK);
    }
  }
  state.sharedMemory = std::move(shm);
  return SQLITE_OK;
}

int fileShmMap(sqlite3_file* file, int region, int regionSize, int extend, void volatile** out) {
  FileState& state = stateOf(file);
  *out = nullptr;
  if (region < 0 || regionSize <= 0) return SQLITE_IOERR_SHMMAP;
  if (!state.sharedMemory) {
    int rc = openSharedMemory(state);
    if (rc != SQLITE_OK) return rc;
  }
  SharedMemory& shm = *state.sharedMemory;
  if (shm.regionSize != 0 && shm.regionSize != static_cast<size_t>(regionSize)) return SQLITE_IOERR_SHMMAP;
  shm.regionSize = static_cast<size_t>(regionSize);
  if (static_cast<size_t>(region) < shm.regions.size()) {
    *out = shm.regions[static_cast<size_t>(region)];
    return SQLITE_OK;
  }
  const int64_t needed = (static_cast<int64_t>(region) + 1) * regionSize;
  std::optional<int64_t> size = shm.file->size(nullptr);
  if (!size) return SQLITE_IOERR_SHMSIZE;
  if (*size < needed) {
    // Not there yet, and the caller only wants to read what exists.
    if (!extend) return SQLITE_OK;
    // Written a byte per page rather than truncated up, so that a full disk is an error now
    // instead of a fault when the mapping is first touched.
    constexpr int64_t kPage = 4096;
    for (int64_t offset = (*size / kPage) * kPage + kPage - 1; offset < needed; offset += kPage) {
      if (offset < *size) continue;
      platform::Error error;
      if (!shm.file->write(offset, "", 1, &error)) {
        int e = errnoOf(error);
        return (e == ENOSPC || e == EDQUOT) ? SQLITE_FULL : SQLITE_IOERR_SHMSIZE;
      }
    }
  }
  while (shm.regions.size() <= static_cast<size_t>(region)) {
    void* mapped = shm.file->map(static_cast<int64_t>(shm.regions.size()) * regionSize, shm.regionSize, nullptr);
    if (!mapped) return SQLITE_IOERR_SHMMAP;
    shm.regions.push_back(mapped);
  }
  *out = shm.regions[static_cast<size_t>(region)];
  return SQLITE_OK;
}

int fileShmLock(sqlite3_file* file, int offset, int count, int flags) {
  FileState& state = stateOf(file);
  if (!state.sharedMemory || offset < 0 || count < 1 || offset + count > SQLITE_SHM_NLOCK) return SQLITE_IOERR_SHMLOCK;
  // The file's locks belong to this connection's own open of it, so the system itself keeps
  // connections apart, in this process as in others.
  LockType type = (flags & SQLITE_SHM_UNLOCK) ? LockType::kUnlock
                  : (flags & SQLITE_SHM_EXCLUSIVE) ? LockType::kWrite
                                                   : LockType::kRead;
  platform::Error error;
  if (state.sharedMemory->file->setLock(kShmLockBase + offset, count, type, &error)) return SQLITE_OK;
  return lockResult(error, SQLITE_IOERR_SHMLOCK);
}

void fileShmBarrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }

int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  // SQLite asks for the removal only when it holds the database's exclusive lock: then no other
  // connection uses the shared memory.
  return closeSharedMemory(stateOf(file), deleteFlag != 0);
}

const sqlite3_io_methods kIOMethods = {
    2,  // shared memory, no memory-mapped database file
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
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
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
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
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
