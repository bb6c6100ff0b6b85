/* A small Wayland client for the Wayland desktop's tests: one fullscreen
 * window on every output, painted with a known pattern, that reports on
 * standard output what it receives (pointer, buttons, axes, keys, the
 * clipboard) and takes commands on standard input.
 *
 * Reports, one per line:
 *   output <win> <x> <y> <w> <h>      an output and the window placed on it
 *   shown <win>                       the window's first picture is on screen
 *   painted <win>                     a repaint asked for by a command is on screen
 *   enter <win> <x> <y> / motion <x> <y>    pointer, window coordinates
 *   button <code> <0|1>               evdev button code, released/pressed
 *   axis <0|1> <value> / discrete <0|1> <steps> / frame
 *   seat <capabilities>               the seat's devices changed
 *   kbenter <win> / key <code> <0|1> / mods <depressed> <latched> <locked> <group>
 *   selection none | selection <mime> ...    the clipboard's offer changed
 *   pasted <hex> | paste-failed       answer to "paste"
 *   copied | copy-cancelled           our selection was set / replaced
 * Commands:
 *   fill <win> <rrggbb>               paints the whole window in one colour
 *   rect <win> <x> <y> <w> <h> <rrggbb>
 *   pattern <win>                     paints the known pattern again
 *   scroll <win> <rows>               moves the picture up, new text-like rows below
 *   lines <win> <rows> <n>            the same, the new rows always alike but for the number n
 *   video <win> <n>                   frame n of a moving picture in 640x360 at 640,300
 *   block <win> <x> <y>               a 96x96 block at x, y (the pattern where it was)
 *   photo <win> <n>                   a photo-like picture (smooth, noisy) numbered n
 *   paste [<mime>]                    reads the clipboard's text (or the type named)
 *   copy <hex> [<mime>...]            puts the text on the clipboard, offered as
 *                                     plain text (or as the types named)
 *   quit
 *
 * The pattern of window w at (x, y) is R = (x + 64 w) & 255,
 * G = y & 255, B = (x ^ y) & 255. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

#define MAX_WINDOWS 4

struct window {
  int index;
  struct wl_output* output;
  int ox, oy, ow, oh;
  struct wl_surface* surface;
  struct xdg_surface* xsurface;
  struct xdg_toplevel* toplevel;
  int width, height;
  uint32_t* pixels; /* our copy of the picture, ARGB8888 */
  int configured;
  int shown;
  int pending_report; /* 1: "shown", 2: "painted" at the next frame callback */
};

static struct wl_display* display;
static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_seat* seat;
static struct wl_pointer* pointer;
static struct wl_keyboard* keyboard;
static struct wl_data_device_manager* ddm;
static struct wl_data_device* data_device;
static struct wl_data_offer* selection_offer;
static struct wl_data_source* our_source;
static char* our_text;
static size_t our_len;
static uint32_t input_serial;
static struct window windows[MAX_WINDOWS];
static int nwindows;
static int running = 1;

static void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

static struct window* window_of_surface(struct wl_surface* s) {
  for (int i = 0; i < nwindows; ++i)
    if (windows[i].surface == s) return &windows[i];
  return NULL;
}

static uint32_t pattern(int w, int x, int y) {
  uint32_t r = (uint32_t)(x + 64 * w) & 255, g = (uint32_t)y & 255, b = (uint32_t)(x ^ y) & 255;
  return 0xff000000u | r << 16 | g << 8 | b;
}

/* Buffers: a new one for every picture, destroyed when the compositor
 * releases it. */
static void buffer_release(void* data, struct wl_buffer* buffer) {
  (void)data;
  wl_buffer_destroy(buffer);
}
static const struct wl_buffer_listener buffer_listener = {buffer_release};

static void frame_done(void* data, struct wl_callback* cb, uint32_t t);
static const struct wl_callback_listener frame_listener = {frame_done};

static void frame_done(void* data, struct wl_callback* cb, uint32_t t) {
  (void)t;
  struct window* w = data;
  wl_callback_destroy(cb);
  if (w->pending_report == 1) report("shown %d", w->index);
  if (w->pending_report == 2) report("painted %d", w->index);
  w->pending_report = 0;
}

static void present(struct window* w, int x, int y, int width, int height, int what) {
  size_t stride = (size_t)w->width * 4, size = stride * (size_t)w->height;
  int fd = memfd_create("qm-wayland-test", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
    fprintf(stderr, "memfd: %s\n", strerror(errno));
    exit(1);
  }
  void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    fprintf(stderr, "mmap: %s\n", strerror(errno));
    exit(1);
  }
  memcpy(map, w->pixels, size);
  munmap(map, size);
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
  struct wl_buffer* buf =
      wl_shm_pool_create_buffer(pool, 0, w->width, w->height, (int32_t)stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(buf, &buffer_listener, NULL);
  wl_surface_attach(w->surface, buf, 0, 0);
  wl_surface_damage_buffer(w->surface, x, y, width, height);
  struct wl_callback* cb = wl_surface_frame(w->surface);
  wl_callback_add_listener(cb, &frame_listener, w);
  w->pending_report = what;
  wl_surface_commit(w->surface);
}

static void paint_pattern(struct window* w) {
  for (int y = 0; y < w->height; ++y)
    for (int x = 0; x < w->width; ++x) w->pixels[(size_t)y * (size_t)w->width + (size_t)x] = pattern(w->index, x, y);
}

static void fill(struct window* w, int x, int y, int width, int height, uint32_t rgb) {
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x + width > w->width) width = w->width - x;
  if (y + height > w->height) height = w->height - y;
  if (width <= 0 || height <= 0) return;
  for (int yy = y; yy < y + height; ++yy)
    for (int xx = x; xx < x + width; ++xx) w->pixels[(size_t)yy * (size_t)w->width + (size_t)xx] = 0xff000000u | rgb;
  present(w, x, y, width, height, 2);
}

/* xdg-shell */
static void wm_ping(void* data, struct xdg_wm_base* b, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(b, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

static void xsurface_configure(void* data, struct xdg_surface* xs, uint32_t serial) {
  struct window* w = data;
  xdg_surface_ack_configure(xs, serial);
  int width = w->width > 0 ? w->width : w->ow, height = w->height > 0 ? w->height : w->oh;
  if (width <= 0 || height <= 0) return;
  if (w->configured && width == w->width && height == w->height && w->pixels) return;
  free(w->pixels);
  w->width = width;
  w->height = height;
  w->pixels = calloc((size_t)width * (size_t)height, 4);
  if (!w->pixels) exit(1);
  paint_pattern(w);
  w->configured = 1;
  present(w, 0, 0, width, height, w->shown ? 2 : 1);
  w->shown = 1;
}
static const struct xdg_surface_listener xsurface_listener = {xsurface_configure};

static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t width, int32_t height,
                               struct wl_array* states) {
  (void)t;
  (void)states;
  struct window* w = data;
  if (width > 0 && height > 0) {
    if (w->configured && (width != w->width || height != w->height)) w->configured = 0;
    w->width = width;
    w->height = height;
  }
}
static void toplevel_close(void* data, struct xdg_toplevel* t) {
  (void)data;
  (void)t;
}
static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure,
                                                               .close = toplevel_close};

/* outputs */
static void output_geometry(void* data, struct wl_output* o, int32_t x, int32_t y, int32_t pw, int32_t ph,
                            int32_t subpixel, const char* make, const char* model, int32_t transform) {
  (void)o, (void)pw, (void)ph, (void)subpixel, (void)make, (void)model, (void)transform;
  struct window* w = data;
  w->ox = x;
  w->oy = y;
}
static void output_mode(void* data, struct wl_output* o, uint32_t flags, int32_t width, int32_t height,
                        int32_t refresh) {
  (void)o, (void)refresh;
  struct window* w = data;
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    w->ow = width;
    w->oh = height;
  }
}
static void output_done(void* data, struct wl_output* o) {
  (void)data;
  (void)o;
}
static void output_scale(void* data, struct wl_output* o, int32_t f) {
  (void)data, (void)o, (void)f;
}
static const struct wl_output_listener output_listener = {
    .geometry = output_geometry, .mode = output_mode, .done = output_done, .scale = output_scale};

/* pointer */
static void p_enter(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s, wl_fixed_t x,
                    wl_fixed_t y) {
  (void)data, (void)p;
  input_serial = serial;
  struct window* w = window_of_surface(s);
  report("enter %d %.2f %.2f", w ? w->index : -1, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void p_leave(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s) {
  (void)data, (void)p, (void)serial, (void)s;
}
static void p_motion(void* data, struct wl_pointer* p, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
  (void)data, (void)p, (void)t;
  report("motion %.2f %.2f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void p_button(void* data, struct wl_pointer* p, uint32_t serial, uint32_t t, uint32_t button,
                     uint32_t state) {
  (void)data, (void)p, (void)t;
  input_serial = serial;
  report("button %u %u", button, state);
}
static void p_axis(void* data, struct wl_pointer* p, uint32_t t, uint32_t axis, wl_fixed_t v) {
  (void)data, (void)p, (void)t;
  report("axis %u %.2f", axis, wl_fixed_to_double(v));
}
static void p_frame(void* data, struct wl_pointer* p) {
  (void)data, (void)p;
  report("frame");
}
static void p_axis_source(void* data, struct wl_pointer* p, uint32_t s) {
  (void)data, (void)p, (void)s;
}
static void p_axis_stop(void* data, struct wl_pointer* p, uint32_t t, uint32_t a) {
  (void)data, (void)p, (void)t, (void)a;
}
static void p_axis_discrete(void* data, struct wl_pointer* p, uint32_t axis, int32_t d) {
  (void)data, (void)p;
  report("discrete %u %d", axis, d);
}
static const struct wl_pointer_listener pointer_listener = {
    .enter = p_enter,           .leave = p_leave,         .motion = p_motion,
    .button = p_button,         .axis = p_axis,           .frame = p_frame,
    .axis_source = p_axis_source, .axis_stop = p_axis_stop, .axis_discrete = p_axis_discrete};

/* keyboard */
static void k_keymap(void* data, struct wl_keyboard* k, uint32_t format, int32_t fd, uint32_t size) {
  (void)data, (void)k, (void)format, (void)size;
  close(fd);
}
static void k_enter(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s, struct wl_array* keys) {
  (void)data, (void)k, (void)keys;
  input_serial = serial;
  struct window* w = window_of_surface(s);
  report("kbenter %d", w ? w->index : -1);
}
static void k_leave(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s) {
  (void)data, (void)k, (void)serial, (void)s;
}
static void k_key(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t t, uint32_t key, uint32_t state) {
  (void)data, (void)k, (void)t;
  input_serial = serial;
  report("key %u %u", key, state);
}
static void k_modifiers(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t dep, uint32_t lat, uint32_t lock,
                        uint32_t group) {
  (void)data, (void)k, (void)serial;
  report("mods %u %u %u %u", dep, lat, lock, group);
}
static void k_repeat(void* data, struct wl_keyboard* k, int32_t rate, int32_t delay) {
  (void)data, (void)k, (void)rate, (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {k_keymap, k_enter,     k_leave,
                                                              k_key,    k_modifiers, k_repeat};

/* A seat's devices come and go with the remote-desktop sessions that make
 * them: the objects follow the capabilities. */
static void seat_caps(void* data, struct wl_seat* s, uint32_t caps) {
  (void)data;
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
    pointer = wl_seat_get_pointer(s);
    wl_pointer_add_listener(pointer, &pointer_listener, NULL);
  } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && pointer) {
    wl_pointer_release(pointer);
    pointer = NULL;
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
    keyboard = wl_seat_get_keyboard(s);
    wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
  } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && keyboard) {
    wl_keyboard_release(keyboard);
    keyboard = NULL;
  }
  report("seat %s%s", (caps & WL_SEAT_CAPABILITY_POINTER) ? "pointer" : "", (caps & WL_SEAT_CAPABILITY_KEYBOARD) ? " keyboard" : "");
}
static void seat_name(void* data, struct wl_seat* s, const char* name) {
  (void)data, (void)s, (void)name;
}
static const struct wl_seat_listener seat_listener = {seat_caps, seat_name};

/* clipboard */
static char offer_mimes[1024];
static void offer_offer(void* data, struct wl_data_offer* o, const char* mime) {
  (void)o;
  char* mimes = data;
  size_t n = strlen(mimes);
  if (n + strlen(mime) + 2 < sizeof offer_mimes) {
    if (n) strcat(mimes, " ");
    strcat(mimes, mime);
  }
}
static void offer_source_actions(void* data, struct wl_data_offer* o, uint32_t a) {
  (void)data, (void)o, (void)a;
}
static void offer_action(void* data, struct wl_data_offer* o, uint32_t a) {
  (void)data, (void)o, (void)a;
}
static const struct wl_data_offer_listener offer_listener = {offer_offer, offer_source_actions, offer_action};

static char new_offer_mimes[1024];
static void dd_data_offer(void* data, struct wl_data_device* d, struct wl_data_offer* o) {
  (void)data, (void)d;
  new_offer_mimes[0] = '\0';
  wl_data_offer_add_listener(o, &offer_listener, new_offer_mimes);
}
static void dd_enter(void* data, struct wl_data_device* d, uint32_t serial, struct wl_surface* s, wl_fixed_t x,
                     wl_fixed_t y, struct wl_data_offer* o) {
  (void)data, (void)d, (void)serial, (void)s, (void)x, (void)y, (void)o;
}
static void dd_leave(void* data, struct wl_data_device* d) {
  (void)data, (void)d;
}
static void dd_motion(void* data, struct wl_data_device* d, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
  (void)data, (void)d, (void)t, (void)x, (void)y;
}
static void dd_drop(void* data, struct wl_data_device* d) {
  (void)data, (void)d;
}
static void dd_selection(void* data, struct wl_data_device* d, struct wl_data_offer* o) {
  (void)data, (void)d;
  if (selection_offer) wl_data_offer_destroy(selection_offer);
  selection_offer = o;
  if (!o) {
    report("selection none");
    return;
  }
  memcpy(offer_mimes, new_offer_mimes, sizeof offer_mimes);
  report("selection %s", offer_mimes);
}
static const struct wl_data_device_listener dd_listener = {dd_data_offer, dd_enter, dd_leave,
                                                           dd_motion,     dd_drop,  dd_selection};

static void source_target(void* data, struct wl_data_source* s, const char* mime) {
  (void)data, (void)s, (void)mime;
}
static void source_send(void* data, struct wl_data_source* s, const char* mime, int32_t fd) {
  (void)data, (void)s, (void)mime;
  size_t off = 0;
  while (off < our_len) {
    ssize_t n = write(fd, our_text + off, our_len - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  close(fd);
}
static void source_cancelled(void* data, struct wl_data_source* s) {
  (void)data;
  wl_data_source_destroy(s);
  if (s == our_source) {
    our_source = NULL;
    report("copy-cancelled");
  }
}
static const struct wl_data_source_listener source_listener = {source_target, source_send, source_cancelled, NULL,
                                                               NULL, NULL};

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void paste(const char* want) {
  if (!selection_offer) {
    report("paste-failed");
    return;
  }
  const char* mime = want && *want ? want
                     : strstr(offer_mimes, "text/plain;charset=utf-8") ? "text/plain;charset=utf-8"
                                                                        : "text/plain";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    report("paste-failed");
    return;
  }
  wl_data_offer_receive(selection_offer, mime, fds[1]);
  close(fds[1]);
  wl_display_flush(display);
  size_t len = 0, cap = 4096;
  char* buf = malloc(cap);
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    if (len == cap) {
      cap *= 2;
      buf = realloc(buf, cap);
    }
    ssize_t n = read(fds[0], buf + len, cap - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  close(fds[0]);
  printf("pasted ");
  for (size_t i = 0; i < len; ++i) printf("%02x", (unsigned char)buf[i]);
  putchar('\n');
  fflush(stdout);
  free(buf);
}

static void copy(char* args) {
  char* mimes = strchr(args, ' ');
  if (mimes) *mimes++ = '\0';
  const char* hex = args;
  size_t n = strlen(hex) / 2;
  free(our_text);
  our_text = malloc(n + 1);
  our_len = 0;
  for (size_t i = 0; i < n; ++i) {
    int a = hexval(hex[2 * i]), b = hexval(hex[2 * i + 1]);
    if (a < 0 || b < 0) break;
    our_text[our_len++] = (char)(a << 4 | b);
  }
  struct wl_data_source* s = wl_data_device_manager_create_data_source(ddm);
  wl_data_source_add_listener(s, &source_listener, NULL);
  if (mimes && *mimes) {
    for (char* m = strtok(mimes, " "); m; m = strtok(NULL, " ")) wl_data_source_offer(s, m);
  } else {
    wl_data_source_offer(s, "text/plain;charset=utf-8");
    wl_data_source_offer(s, "text/plain");
  }
  wl_data_device_set_selection(data_device, s, input_serial);
  our_source = s;
  report("copied");
}

static uint32_t rng = 12345;
static uint32_t next_rand(void) {
  rng = rng * 1103515245u + 12345u;
  return rng >> 8;
}

/* scroll moves the picture up by rows and writes a new line of "text" below:
 * a random one, or with number >= 0 the same line every time but for the
 * number at its start (a log whose lines differ only in their counter). */
static void scroll_line(struct window* w, int rows, int number) {
  if (rows <= 0 || rows >= w->height) return;
  const uint32_t saved = rng;
  if (number >= 0) rng = 4242;
  size_t stride = (size_t)w->width;
  memmove(w->pixels, w->pixels + (size_t)rows * stride, (size_t)(w->height - rows) * stride * 4);
  /* A line of "text": short light runs on a dark background. */
  for (int y = w->height - rows; y < w->height; ++y)
    for (int x = 0; x < w->width; ++x) w->pixels[(size_t)y * stride + (size_t)x] = 0xff101010u;
  int x = 4;
  while (x < w->width - 12) {
    int len = 4 + (int)(next_rand() % 40);
    if (next_rand() % 7 == 0 || x + len >= w->width) break;
    for (int y = w->height - rows + 3; y < w->height - 3; ++y)
      for (int xx = x; xx < x + len && xx < w->width; ++xx)
        if ((next_rand() & 3) != 0) w->pixels[(size_t)y * stride + (size_t)xx] = 0xffd0d0d0u;
    x += len + 6;
  }
  if (number >= 0) {
    rng = saved;
    /* The number's decimal digits, each a 6-pixel column of bars whose
     * pattern is the digit's, over the line's first 60 pixels. */
    for (int y = w->height - rows; y < w->height; ++y)
      for (int xx = 0; xx < 60 && xx < w->width; ++xx) w->pixels[(size_t)y * stride + (size_t)xx] = 0xff101010u;
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%d", number);
    for (int k = 0; k < n && k < 7; ++k) {
      int d = digits[k] - '0';
      for (int y = w->height - rows + 3; y < w->height - 3; ++y)
        for (int xx = 4 + k * 8; xx < 10 + k * 8; ++xx)
          if (((d + 1) * 37 >> ((y - (w->height - rows)) % 6)) & 1) w->pixels[(size_t)y * stride + (size_t)xx] = 0xffd0d0d0u;
    }
  }
  present(w, 0, 0, w->width, w->height, 2);
}
static void scroll(struct window* w, int rows) { scroll_line(w, rows, -1); }

/* video paints frame n of a moving picture into the 640x360 rectangle at
 * 640, 300: a camera panning over a smooth, noisy photo. */
static void video(struct window* w, int n) {
  const int x0 = 640, y0 = 300, vw = 640, vh = 360;
  int ox = (n * 4) % 1280, oy = 360 + (int)(180.0 * sin(n / 50.0));
  for (int y = y0; y < y0 + vh && y < w->height; ++y)
    for (int x = x0; x < x0 + vw && x < w->width; ++x) {
      int px = x - x0 + ox, py = y - y0 + oy;
      uint32_t noise = next_rand() & 7;
      uint32_t r = (uint32_t)(128 + 100 * sin(px / 90.0) * cos(py / 70.0)) ^ noise;
      uint32_t g = (uint32_t)((px / 7 + py / 5) & 255) ^ noise;
      uint32_t b = (uint32_t)(128 + 90 * cos((px + py) / 120.0)) ^ noise;
      w->pixels[(size_t)y * (size_t)w->width + (size_t)x] = 0xff000000u | (r & 255) << 16 | (g & 255) << 8 | (b & 255);
    }
  present(w, x0, y0, vw, vh, 2);
}

static int block_x = -1, block_y = -1;
static void block(struct window* w, int x, int y) {
  const int n = 96;
  int ox = block_x, oy = block_y;
  if (ox >= 0)
    for (int yy = oy; yy < oy + n && yy < w->height; ++yy)
      for (int xx = ox; xx < ox + n && xx < w->width; ++xx)
        w->pixels[(size_t)yy * (size_t)w->width + (size_t)xx] = pattern(w->index, xx, yy);
  for (int yy = y; yy < y + n && yy < w->height; ++yy)
    for (int xx = x; xx < x + n && xx < w->width; ++xx)
      w->pixels[(size_t)yy * (size_t)w->width + (size_t)xx] =
          0xff000000u | (uint32_t)(((xx - x) * 2) & 255) << 16 | (uint32_t)(((yy - y) * 2) & 255) << 8 | 0x40;
  block_x = x;
  block_y = y;
  int x0 = ox >= 0 && ox < x ? ox : x, y0 = oy >= 0 && oy < y ? oy : y;
  int x1 = (ox >= 0 && ox > x ? ox : x) + n, y1 = (oy >= 0 && oy > y ? oy : y) + n;
  present(w, x0, y0, x1 - x0, y1 - y0, 2);
}

static void photo(struct window* w, int n) {
  for (int y = 0; y < w->height; ++y)
    for (int x = 0; x < w->width; ++x) {
      uint32_t noise = next_rand() & 15;
      uint32_t r = (uint32_t)((x * 255 / (w->width ? w->width : 1) + n * 37) & 255) ^ noise;
      uint32_t g = (uint32_t)((y * 255 / (w->height ? w->height : 1) + n * 59) & 255) ^ noise;
      uint32_t b = (uint32_t)(((x + y) / 8 + n * 11) & 255) ^ noise;
      w->pixels[(size_t)y * (size_t)w->width + (size_t)x] = 0xff000000u | r << 16 | g << 8 | b;
    }
  present(w, 0, 0, w->width, w->height, 2);
}

static void command(char* line) {
  char hex[8];
  int win, x, y, w, h;
  if (sscanf(line, "fill %d %7s", &win, hex) == 2 && win >= 0 && win < nwindows) {
    fill(&windows[win], 0, 0, windows[win].width, windows[win].height, (uint32_t)strtoul(hex, NULL, 16));
  } else if (sscanf(line, "rect %d %d %d %d %d %7s", &win, &x, &y, &w, &h, hex) == 6 && win >= 0 && win < nwindows) {
    fill(&windows[win], x, y, w, h, (uint32_t)strtoul(hex, NULL, 16));
  } else if (sscanf(line, "pattern %d", &win) == 1 && win >= 0 && win < nwindows) {
    paint_pattern(&windows[win]);
    present(&windows[win], 0, 0, windows[win].width, windows[win].height, 2);
  } else if (sscanf(line, "lines %d %d %d", &win, &h, &x) == 3 && win >= 0 && win < nwindows && x >= 0) {
    scroll_line(&windows[win], h, x);
  } else if (sscanf(line, "scroll %d %d", &win, &h) == 2 && win >= 0 && win < nwindows) {
    scroll(&windows[win], h);
  } else if (sscanf(line, "video %d %d", &win, &x) == 2 && win >= 0 && win < nwindows) {
    video(&windows[win], x);
  } else if (sscanf(line, "block %d %d %d", &win, &x, &y) == 3 && win >= 0 && win < nwindows) {
    block(&windows[win], x, y);
  } else if (sscanf(line, "photo %d %d", &win, &x) == 2 && win >= 0 && win < nwindows) {
    photo(&windows[win], x);
  } else if (strcmp(line, "paste") == 0) {
    paste(NULL);
  } else if (strncmp(line, "paste ", 6) == 0) {
    paste(line + 6);
  } else if (strncmp(line, "copy ", 5) == 0) {
    copy(line + 5);
  } else if (strcmp(line, "quit") == 0) {
    running = 0;
  } else {
    report("unknown-command");
  }
}

static void global(void* data, struct wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
  (void)data;
  if (strcmp(iface, wl_compositor_interface.name) == 0) {
    compositor = wl_registry_bind(r, name, &wl_compositor_interface, version < 4 ? version : 4);
  } else if (strcmp(iface, wl_shm_interface.name) == 0) {
    shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
    wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(wm_base, &wm_listener, NULL);
  } else if (strcmp(iface, wl_seat_interface.name) == 0 && !seat) {
    seat = wl_registry_bind(r, name, &wl_seat_interface, version < 5 ? version : 5);
    wl_seat_add_listener(seat, &seat_listener, NULL);
  } else if (strcmp(iface, wl_data_device_manager_interface.name) == 0) {
    ddm = wl_registry_bind(r, name, &wl_data_device_manager_interface, version < 3 ? version : 3);
  } else if (strcmp(iface, wl_output_interface.name) == 0 && nwindows < MAX_WINDOWS) {
    struct window* w = &windows[nwindows];
    w->index = nwindows++;
    w->output = wl_registry_bind(r, name, &wl_output_interface, version < 2 ? version : 2);
    wl_output_add_listener(w->output, &output_listener, w);
  }
}
static void global_remove(void* data, struct wl_registry* r, uint32_t name) {
  (void)data, (void)r, (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void) {
  display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "wayland-test-client: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  wl_display_roundtrip(display);
  if (!compositor || !shm || !wm_base || nwindows == 0) {
    fprintf(stderr, "wayland-test-client: compositor, shm, xdg_wm_base or an output missing\n");
    return 1;
  }
  if (ddm && seat) {
    data_device = wl_data_device_manager_get_data_device(ddm, seat);
    wl_data_device_add_listener(data_device, &dd_listener, NULL);
  }
  for (int i = 0; i < nwindows; ++i) {
    struct window* w = &windows[i];
    report("output %d %d %d %d %d", w->index, w->ox, w->oy, w->ow, w->oh);
    w->surface = wl_compositor_create_surface(compositor);
    w->xsurface = xdg_wm_base_get_xdg_surface(wm_base, w->surface);
    xdg_surface_add_listener(w->xsurface, &xsurface_listener, w);
    w->toplevel = xdg_surface_get_toplevel(w->xsurface);
    xdg_toplevel_add_listener(w->toplevel, &toplevel_listener, w);
    xdg_toplevel_set_title(w->toplevel, "qm-wayland-test");
    xdg_toplevel_set_fullscreen(w->toplevel, w->output);
    wl_surface_commit(w->surface);
  }

  char line[4096];
  size_t have = 0;
  while (running) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      break;
    }
    struct pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      wl_display_cancel_read(display);
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      wl_display_cancel_read(display);
    }
    if (p[0].revents & (POLLERR | POLLHUP)) break;
    if (wl_display_dispatch_pending(display) < 0) break;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(0, line + have, sizeof line - 1 - have);
      if (n <= 0) break; /* standard input closed: the test is over */
      have += (size_t)n;
      char* nl;
      while ((nl = memchr(line, '\n', have)) != NULL) {
        *nl = '\0';
        command(line);
        size_t used = (size_t)(nl - line) + 1;
        memmove(line, nl + 1, have - used);
        have -= used;
      }
      if (have == sizeof line - 1) have = 0;
    }
  }
  wl_display_disconnect(display);
  return 0;
}
