// Mac build check: macOS has no <linux/if_packet.h>; include it only in a __linux__ branch.
#error "<linux/if_packet.h> does not exist on macOS"
