#include "agent/internal/platform/linux/wayland_pipewire.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct qm_pw {
  struct pw_thread_loop* loop;
  struct pw_context* ctx;
  struct pw_core* core;
  struct spa_hook core_listener;
  char error[256];
};

struct qm_pw_stream {
  struct qm_pw* pw;
  struct pw_stream* stream;
  struct spa_hook listener;
  qm_pw_frame_fn fn;
  void* user;
  struct spa_video_info_raw info;
  int have_format;
  char error[256];
  uint64_t buffers, damaged;
  struct qm_pw_frame frame;
};

static void core_error(void* data, uint32_t id, int seq, int res, const char* message) {
  (void)seq;
  struct qm_pw* pw = data;
  if (id == PW_ID_CORE) snprintf(pw->error, sizeof pw->error, "PipeWire: %s (%d)", message, res);
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .error = core_error,
};

struct qm_pw* qm_pw_open(char* err, size_t errlen) {
  pw_init(NULL, NULL);
  struct qm_pw* pw = calloc(1, sizeof *pw);
  if (!pw) {
    snprintf(err, errlen, "out of memory");
    return NULL;
  }
  pw->loop = pw_thread_loop_new("qm-pipewire", NULL);
  if (!pw->loop) {
    snprintf(err, errlen, "PipeWire: no thread loop");
    free(pw);
    return NULL;
  }
  pw->ctx = pw_context_new(pw_thread_loop_get_loop(pw->loop), NULL, 0);
  if (!pw->ctx || pw_thread_loop_start(pw->loop) != 0) {
    snprintf(err, errlen, "PipeWire: no context");
    if (pw->ctx) pw_context_destroy(pw->ctx);
    pw_thread_loop_destroy(pw->loop);
    free(pw);
    return NULL;
  }
  pw_thread_loop_lock(pw->loop);
  pw->core = pw_context_connect(pw->ctx, NULL, 0);
  if (pw->core) pw_core_add_listener(pw->core, &pw->core_listener, &core_events, pw);
  pw_thread_loop_unlock(pw->loop);
  if (!pw->core) {
    snprintf(err, errlen, "PipeWire nicht erreichbar");
    qm_pw_close(pw);
    return NULL;
  }
  return pw;
}

void qm_pw_close(struct qm_pw* pw) {
  if (!pw) return;
  pw_thread_loop_lock(pw->loop);
  if (pw->core) {
    spa_hook_remove(&pw->core_listener);
    pw_core_disconnect(pw->core);
    pw->core = NULL;
  }
  pw_thread_loop_unlock(pw->loop);
  pw_thread_loop_stop(pw->loop);
  pw_context_destroy(pw->ctx);
  pw_thread_loop_destroy(pw->loop);
  free(pw);
}

static void on_state(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
  (void)old;
  struct qm_pw_stream* s = data;
  if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && s->buffers > 0)) {
    snprintf(s->error, sizeof s->error, "PipeWire-Strom beendet: %s", error ? error : "getrennt");
    s->fn(s->user, NULL);
  }
}

static void on_param(void* data, uint32_t id, const struct spa_pod* param) {
  struct qm_pw_stream* s = data;
  if (id != SPA_PARAM_Format || param == NULL) return;
  struct spa_video_info_raw info;
  memset(&info, 0, sizeof info);
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->info = info;
  s->have_format = info.format == SPA_VIDEO_FORMAT_BGRx || info.format == SPA_VIDEO_FORMAT_BGRA ||
                   info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA;
  uint8_t buffer[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const struct spa_pod* params[3];
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
  params[1] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(sizeof(struct spa_meta_region) * 16, sizeof(struct spa_meta_region),
                               sizeof(struct spa_meta_region) * 16));
  params[2] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                         SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                         SPA_POD_Int(sizeof(struct spa_meta_header)));
  pw_stream_update_params(s->stream, params, 3);
}

/* add_damage adds the buffer's damage regions to the frame; a buffer
 * without them makes the whole picture changed. */
static void add_damage(struct qm_pw_stream* s, struct spa_buffer* buf) {
  struct qm_pw_frame* f = &s->frame;
  struct spa_meta* m = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
  int added = 0;
  if (m) {
    struct spa_meta_region* r;
    spa_meta_for_each(r, m) {
      if (!spa_meta_region_is_valid(r)) break;
      if (f->nrects == QM_PW_MAX_RECTS) {
        f->damage_known = 0;
        break;
      }
      f->rects[f->nrects].x = r->region.position.x;
      f->rects[f->nrects].y = r->region.position.y;
      f->rects[f->nrects].w = (int)r->region.size.width;
      f->rects[f->nrects].h = (int)r->region.size.height;
      f->nrects++;
      added++;
    }
  }
  if (added == 0) f->damage_known = 0;
  if (added > 0) s->damaged++;
}

static void on_process(void* data) {
  struct qm_pw_stream* s = data;
  struct pw_buffer *b, *last = NULL;
  s->frame.damage_known = 1;
  s->frame.nrects = 0;
  /* Only the newest buffer is read; the damage of the ones skipped counts. */
  while ((b = pw_stream_dequeue_buffer(s->stream)) != NULL) {
    struct spa_meta_header* h = spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof *h);
    if ((h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED)) || b->buffer->n_datas < 1 ||
        b->buffer->datas[0].chunk->size == 0 || b->buffer->datas[0].data == NULL) {
      pw_stream_queue_buffer(s->stream, b);
      continue;
    }
    s->buffers++;
    add_damage(s, b->buffer);
    if (last) pw_stream_queue_buffer(s->stream, last);
    last = b;
  }
  if (!last) return;
  struct spa_data* d = &last->buffer->datas[0];
  if (s->have_format) {
    struct qm_pw_frame* f = &s->frame;
    f->width = (int)s->info.size.width;
    f->height = (int)s->info.size.height;
    f->stride = d->chunk->stride != 0 ? d->chunk->stride : f->width * 4;
    f->format = (s->info.format == SPA_VIDEO_FORMAT_RGBx || s->info.format == SPA_VIDEO_FORMAT_RGBA) ? QM_PW_RGBX
                                                                                                      : QM_PW_BGRX;
    uint32_t off = d->chunk->offset % (d->maxsize ? d->maxsize : 1);
    uint64_t need = (uint64_t)f->stride * (uint64_t)(f->height > 0 ? f->height - 1 : 0) + (uint64_t)f->width * 4;
    if (f->stride >= f->width * 4 && off + need <= d->maxsize) {
      f->data = (const uint8_t*)d->data + off;
      s->fn(s->user, f);
    }
  }
  pw_stream_queue_buffer(s->stream, last);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state,
    .param_changed = on_param,
    .process = on_process,
};

struct qm_pw_stream* qm_pw_stream_open(struct qm_pw* pw, uint32_t node, qm_pw_frame_fn fn, void* user, char* err,
                                       size_t errlen) {
  struct qm_pw_stream* s = calloc(1, sizeof *s);
  if (!s) {
    snprintf(err, errlen, "out of memory");
    return NULL;
  }
  s->pw = pw;
  s->fn = fn;
  s->user = user;
  pw_thread_loop_lock(pw->loop);
  if (pw->error[0]) {
    snprintf(err, errlen, "%s", pw->error);
    pw_thread_loop_unlock(pw->loop);
    free(s);
    return NULL;
  }
  s->stream = pw_stream_new(pw->core, "qm-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", NULL));
  if (!s->stream) {
    snprintf(err, errlen, "PipeWire: no stream");
    pw_thread_loop_unlock(pw->loop);
    free(s);
    return NULL;
  }
  pw_stream_add_listener(s->stream, &s->listener, &stream_events, s);
  /* At most 30 pictures a second, as many as the screen loop sends: the
   * compositor reads each one back from its frame buffer. */
  uint8_t buffer[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const struct spa_pod* params[1];
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1280, 720), &SPA_RECTANGLE(1, 1), &SPA_RECTANGLE(16384, 16384)),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(0, 1)), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(30, 1), &SPA_FRACTION(1, 1), &SPA_FRACTION(30, 1)));
  int rc = pw_stream_connect(s->stream, PW_DIRECTION_INPUT, node,
                             PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
  if (rc < 0) {
    snprintf(err, errlen, "PipeWire: connect to node %u failed (%d)", node, rc);
    spa_hook_remove(&s->listener);
    pw_stream_destroy(s->stream);
    pw_thread_loop_unlock(pw->loop);
    free(s);
    return NULL;
  }
  pw_thread_loop_unlock(pw->loop);
  return s;
}

void qm_pw_stream_close(struct qm_pw_stream* s) {
  if (!s) return;
  pw_thread_loop_lock(s->pw->loop);
  spa_hook_remove(&s->listener);
  pw_stream_disconnect(s->stream);
  pw_stream_destroy(s->stream);
  pw_thread_loop_unlock(s->pw->loop);
  free(s);
}

void qm_pw_stream_error(struct qm_pw_stream* s, char* err, size_t errlen) {
  pw_thread_loop_lock(s->pw->loop);
  snprintf(err, errlen, "%s", s->error[0] ? s->error : s->pw->error);
  pw_thread_loop_unlock(s->pw->loop);
}

void qm_pw_stream_counts(struct qm_pw_stream* s, uint64_t* buffers, uint64_t* damaged) {
  pw_thread_loop_lock(s->pw->loop);
  *buffers = s->buffers;
  *damaged = s->damaged;
  pw_thread_loop_unlock(s->pw->loop);
}
