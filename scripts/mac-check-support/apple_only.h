// Declarations the Mac's C library has and this machine's lacks, as far as
// the Apple branches use them. Values are those of the Mac's headers; only
// their names and types matter to the check.
#pragma once

#include <sys/types.h>
#include <pthread.h>
#include <spawn.h>
#include <time.h>

// <spawn.h>: close every descriptor the file actions do not name; a new
// session; the child's working directory.
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#ifndef POSIX_SPAWN_SETSID
#define POSIX_SPAWN_SETSID 0x0400
#endif
// <fcntl.h>
#define F_SETNOSIGPIPE 73
#define F_GETNOSIGPIPE 74
#define F_FULLFSYNC 51
// <sys/socket.h>
#define SO_NOSIGPIPE 0x1022
// <netinet/tcp.h>: idle time before keep-alive probes, in seconds.
#define TCP_KEEPALIVE 0x10
#define TCP_CONNECTIONTIMEOUT 0x20
#define TCP_RXT_CONNDROPTIME 0x80
// <stdio.h>
#define RENAME_SWAP 0x2
#define RENAME_EXCL 0x4
#ifdef __cplusplus
extern "C" {
#endif
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions, const char* path);
int renamex_np(const char* from, const char* to, unsigned int flags);
int renameatx_np(int fromfd, const char* from, int tofd, const char* to, unsigned int flags);
// <pthread.h>: names only the calling thread.
int pthread_setname_np(const char* name);
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* reltime);
// <stdlib.h>
void arc4random_buf(void* buf, size_t n);
int mkostemp(char* path, int oflags);
#ifdef __cplusplus
}
#endif

// <dlfcn.h>: the Mac's mode bits and handles.
#undef RTLD_LAZY
#undef RTLD_NOW
#undef RTLD_LOCAL
#undef RTLD_GLOBAL
#undef RTLD_DEFAULT
#undef RTLD_NEXT
#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x4
#define RTLD_GLOBAL 0x8
#define RTLD_NEXT ((void*)-1)
#define RTLD_DEFAULT ((void*)-2)

// <sys/stat.h>: the Mac names the time fields so.
#define st_mtimespec st_mtim
#define st_atimespec st_atim
#define st_ctimespec st_ctim
