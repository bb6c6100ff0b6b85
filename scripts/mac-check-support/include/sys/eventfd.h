// Mac build check: macOS has no <sys/eventfd.h>; include it only in a __linux__ branch.
#error "<sys/eventfd.h> does not exist on macOS"
