// Mac build check: macOS has no <sys/timerfd.h>; include it only in a __linux__ branch.
#error "<sys/timerfd.h> does not exist on macOS"
