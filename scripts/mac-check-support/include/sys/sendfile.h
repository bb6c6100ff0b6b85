// Mac build check: macOS has no <sys/sendfile.h>; include it only in a __linux__ branch.
#error "<sys/sendfile.h> does not exist on macOS"
