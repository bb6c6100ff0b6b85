// Mac build check: macOS has no <sys/epoll.h>; include it only in a __linux__ branch.
#error "<sys/epoll.h> does not exist on macOS"
