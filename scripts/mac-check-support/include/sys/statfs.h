// Mac build check: macOS has no <sys/statfs.h>; include it only in a __linux__ branch.
#error "<sys/statfs.h> does not exist on macOS"
