// Stand-in for the media library's macOS-only header, which its Linux
// packages do not ship (Mac build check): the main-loop helper it declares.
#pragma once
#include <glib.h>
G_BEGIN_DECLS
typedef int (*GstMainFunc)(int argc, char** argv, gpointer user_data);
int gst_macos_main(GstMainFunc main_func, int argc, char** argv, gpointer user_data);
G_END_DECLS
