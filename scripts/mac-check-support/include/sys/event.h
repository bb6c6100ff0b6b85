// Stand-in for the Mac's <sys/event.h> (Mac build check): the kernel event
// queue as far as the Apple branches use it. Values are the Mac's.
#pragma once
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

// Serves both to register a source and to report an event. A function below has the same name, so
// the type must be written as struct kevent.
struct kevent {
  uintptr_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_PROC (-5)
#define EVFILT_SIGNAL (-6)
#define EVFILT_TIMER (-7)
#define EVFILT_USER (-10)

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_RECEIPT 0x0040
#define EV_DISPATCH 0x0080
#define EV_OOBAND 0x2000
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

// The U suffix keeps the top bit in an unsigned type, like the fflags field it goes into.
#define NOTE_EXIT 0x80000000U
#define NOTE_TRIGGER 0x01000000U

// Evaluates kevp once, through a local pointer, and sets all six fields, so a reused struct keeps
// no old value. The do/while wrapper makes the macro a single statement, usable in an unbraced if.
#define EV_SET(kevp, a, b, c, d, e, f) \
  do {                                 \
    struct kevent* __kevp__ = (kevp);  \
    __kevp__->ident = (a);             \
    __kevp__->filter = (int16_t)(b);   \
    __kevp__->flags = (uint16_t)(c);   \
    __kevp__->fflags = (uint32_t)(d);  \
    __kevp__->data = (e);              \
    __kevp__->udata = (f);             \
  } while (0)

#ifdef __cplusplus
extern "C" {
#endif
int kqueue(void);
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout);
#ifdef __cplusplus
}
#endif
