// Mac build check: macOS has no <malloc.h>; include it only in a __linux__ branch.
#error "<malloc.h> does not exist on macOS"
