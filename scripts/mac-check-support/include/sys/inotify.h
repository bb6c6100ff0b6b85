// Mac build check: macOS has no <sys/inotify.h>; include it only in a __linux__ branch.
#error "<sys/inotify.h> does not exist on macOS"
