// Force-included before every translation unit of the Mac build check.
//
// The check compiles for an Apple target against this machine's C library
// headers. This file makes them look like the Mac's where it matters:
// no GNU extensions, no glibc identity, and the Apple-only names the Apple
// branches use.
#pragma once

// clang defines these as nullability keywords for Apple targets; the C
// library's headers use the names for their own attribute macros.
#undef __nonnull
#undef __nullable
#undef __null_unspecified

// The Mac's headers offer POSIX 2008 with the BSD extras, not GNU's.
#undef _GNU_SOURCE
#define _DEFAULT_SOURCE 1
#define _XOPEN_SOURCE 700

// Every header that declares a poisoned name is read here, before the
// poison.
#include <features.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/random.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <poll.h>
#include <pthread.h>
#include <dlfcn.h>

// The Mac's C library is not glibc: code that asks for glibc takes its
// other branch. (The C++ library's headers only use it to pick fallbacks.)
#undef __GLIBC__
#undef __GLIBC_MINOR__
#undef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) ((2 << 16) + 36 >= ((maj) << 16) + (min))

// The Mac's <unistd.h> says POSIX 2001 (so libraries do not count on
// MSG_NOSIGNAL, for one).
#undef _POSIX_VERSION
#define _POSIX_VERSION 200112L

#include "apple_only.h"

#ifdef __cplusplus
// clang 16 has the conditionally trivial special members that <expected>
// needs (as the Mac's compiler has) but reports the older concepts level,
// which would hide <expected> from it.
#undef __cpp_concepts
#define __cpp_concepts 202002L
// The C++ library's headers stand in for the Mac's; they must not count on
// the GNU C library's clock-based lock and wait calls.
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#endif

// The poison itself follows: scripts/mac-check makes it from linux-only.txt
// and force-includes it after this file.
