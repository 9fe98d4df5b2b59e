// APMSqliteVFS: the SQLite VFS through which the engine's databases reach their files.
//
// Every file operation goes through platform::FileSystem: opening a file uses the file system
// installed at that moment (the open file keeps it), deleting and probing a path use the one
// installed when the call is made. A test that installs a FaultingFileSystem therefore makes
// SQLite see a failing read or write, a full disk or a busy lock, without file permissions.
//
// How file-system failures reach SQLite:
//   open fails                          SQLITE_CANTOPEN
//   read fails                          SQLITE_IOERR_READ (a short read: SQLITE_IOERR_SHORT_READ,
//                                       the missing bytes zeroed, as SQLite expects)
//   write fails with ENOSPC or EDQUOT   SQLITE_FULL; any other errno SQLITE_IOERR_WRITE
//   truncate, sync, size fail           SQLITE_IOERR_TRUNCATE, SQLITE_IOERR_FSYNC, SQLITE_IOERR_FSTAT
//   directory sync fails                SQLITE_IOERR_DIR_FSYNC (EINVAL, a file system that cannot
//                                       sync directories at all, is passed over)
//   lock refused with EBUSY, EAGAIN, EACCES, EINTR, ENOLCK or ETIMEDOUT
//                                       SQLITE_BUSY; EPERM SQLITE_PERM; any other SQLITE_IOERR_LOCK
//   delete fails                        SQLITE_IOERR_DELETE (a missing file:
//                                       SQLITE_IOERR_DELETE_NOENT)
//
// Locking follows the byte-range protocol of SQLite's own POSIX VFS (the pending byte at 1 GiB,
// the reserved byte after it, then 510 shared bytes) on File::setLock, whose locks belong to the
// open file rather than the process. Two connections of one process therefore exclude each
// other, and they interoperate with other processes that use SQLite's POSIX locking (the sqlite3
// shell). Locks never wait: a lock held elsewhere answers SQLITE_BUSY at once. Where the system
// offers no such locks, File::setLock fails (EINVAL) and so does every lock: SQLITE_IOERR_LOCK,
// never locks that the two connections would share.
//
// Durability. Where SQLite asks for a directory to be synced, the file system's syncDirectory
// does it: at the first sync of a journal or write-ahead log that an open created (before the
// database file is changed under its protection), and after a delete that asks for it (a journal
// removed to commit with synchronous = EXTRA).
//
// Shared memory, which write-ahead logging needs, is the file "<database>-shm" mapped through
// File::map, with the locks of SQLite's POSIX VFS on it (again on File::setLock): connections of
// this process and other processes (the sqlite3 shell) share one write-ahead log. The first
// connection to use the file clears it, as its last user may have died while changing it; the
// file is removed when SQLite asks (the last connection closing with the database's exclusive
// lock).
//
// Files SQLite asks for without a name (temporary files) are made in the app container's
// temporary folder and removed when they are closed. Randomness and sleeping come from SQLite's
// default VFS; the current time comes from platform::Clock.
#ifndef MEASUREMENT_STORAGE_APMSQLITEVFS_H_
#define MEASUREMENT_STORAGE_APMSQLITEVFS_H_

class APMSqliteVFS {
 public:
  // The VFS's name for sqlite3_open_v2. The first call registers it (not as the default VFS);
  // thread-safe.
  static const char* name();
};

#endif  // MEASUREMENT_STORAGE_APMSQLITEVFS_H_
