// Mac build check: macOS has no <sys/vfs.h>; include it only in a __linux__ branch.
#error "<sys/vfs.h> does not exist on macOS"
