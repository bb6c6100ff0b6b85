// Mac build check: macOS has no <linux/netlink.h>; include it only in a __linux__ branch.
#error "<linux/netlink.h> does not exist on macOS"
