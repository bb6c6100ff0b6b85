/* Screen streams from PipeWire: one thread loop and core connection per
 * desktop, one input stream per screen-cast node, memory buffers in a 32-bit
 * RGB format with their damage regions. Plain C, so that PipeWire's headers
 * and macros stay in wayland_pipewire.c. */
#ifndef QM_WAYLAND_PIPEWIRE_H
#define QM_WAYLAND_PIPEWIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Byte order of a pixel in memory. */
enum qm_pw_format { QM_PW_BGRX = 0, QM_PW_RGBX = 1 };

struct qm_pw_rect {
  int x, y, w, h;
};

#define QM_PW_MAX_RECTS 64

/* One picture of a stream: every buffer is the whole picture; rects are the
 * parts that changed since the stream's previous picture, all of it when
 * damage_known is 0. The memory is valid only during the callback. */
struct qm_pw_frame {
  const uint8_t* data;
  int width, height, stride;
  enum qm_pw_format format;
  int damage_known;
  int nrects;
  struct qm_pw_rect rects[QM_PW_MAX_RECTS];
};

/* Called on the PipeWire thread: with a frame, or with NULL when the stream
 * failed or was closed by the other side (qm_pw_stream_error says why). */
typedef void (*qm_pw_frame_fn)(void* user, const struct qm_pw_frame* frame);

struct qm_pw;
struct qm_pw_stream;

/* qm_pw_open connects to the PipeWire of this session (XDG_RUNTIME_DIR,
 * PIPEWIRE_REMOTE). NULL on failure, with the reason in err. */
struct qm_pw* qm_pw_open(char* err, size_t errlen);
/* qm_pw_close stops the thread loop (joined); streams must be closed first. */
void qm_pw_close(struct qm_pw* pw);

/* qm_pw_stream_open connects an input stream to the node. */
struct qm_pw_stream* qm_pw_stream_open(struct qm_pw* pw, uint32_t node, qm_pw_frame_fn fn, void* user, char* err,
                                       size_t errlen);
/* After qm_pw_stream_close returns, fn is not called any more. */
void qm_pw_stream_close(struct qm_pw_stream* s);
/* The reason a stream failed (empty while it works), copied into err. */
void qm_pw_stream_error(struct qm_pw_stream* s, char* err, size_t errlen);
/* Counts of what the stream received (for tests and logs): buffers, and
 * buffers that carried damage regions. */
void qm_pw_stream_counts(struct qm_pw_stream* s, uint64_t* buffers, uint64_t* damaged);

#ifdef __cplusplus
}
#endif

#endif
