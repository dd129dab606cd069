/* A test sound card: an ALSA I/O plugin that plays into a file and captures from a file at
 * the pace of the monotonic clock, as a real device would. Configured in an asoundrc:
 *
 *   pcm_type.twpaced { lib "/path/libasound_module_pcm_twpaced.so" }
 *   pcm.speaker { type twpaced playback_file "/tmp/out.raw" log "/tmp/out.log" }
 *   pcm.mic     { type twpaced capture_file "/tmp/in.raw" rate 48000 channels 2 }
 *
 * Samples are S16_LE interleaved. rate and channels, when given, are the only ones the
 * device accepts (its "native" format); otherwise any. Output: frames are appended to
 * playback_file as the clock plays them; frames still in the ring at a drop or close
 * are discarded; the ring running dry is an underrun. Input: frames come from capture_file
 * (silence after its end) as the clock records them; a ring left full is an overrun.
 * log: one line per transfer (output: as the application writes; input: as frames are read
 * from the file), "<CLOCK_MONOTONIC ns> <first frame since open> <frames>".
 * open_log: one line per open of the device, "<CLOCK_MONOTONIC ns> playback|capture", so
 * that a test sees whether a program opened the card at all (several devices may share one
 * file: each line is one write of an appending descriptor). */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int data_fd; /* playback_file or capture_file, -1 without */
  int log_fd;
  int timer_fd;
  unsigned fixed_rate, fixed_channels;
  snd_pcm_uframes_t boundary;
  snd_pcm_uframes_t avail_min; /* as the application set it */
  unsigned frame_bytes;
  int running;
  struct timespec started;
  uint64_t transferred; /* output frames the application wrote since prepare */
  uint64_t filled;      /* input frames put into the mmap ring since prepare */
  uint64_t position;    /* frames the clock moved since prepare (output: at most transferred) */
  uint64_t total;       /* frames moved since open, for the log */
  /* output frames written by the application and not yet played */
  unsigned char* ring;
  size_t ring_bytes, ring_head, ring_fill;
} paced_t;

static uint64_t clock_frames(const paced_t* p) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = (int64_t)(now.tv_sec - p->started.tv_sec) * 1000000000 + (now.tv_nsec - p->started.tv_nsec);
  if (ns < 0) ns = 0;
  return (uint64_t)((unsigned __int128)ns * p->io.rate / 1000000000u);
}

/* Plays output frames up to `to`: they leave the ring for the file. */
static void play_to(paced_t* p, uint64_t to) {
  size_t bytes = (size_t)(to - p->position) * p->frame_bytes;
  if (bytes > p->ring_fill) bytes = p->ring_fill;
  while (bytes > 0) {
    size_t chunk = p->ring_bytes - p->ring_head;
    if (chunk > bytes) chunk = bytes;
    if (p->data_fd >= 0 && write(p->data_fd, p->ring + p->ring_head, chunk) < 0) break;
    p->ring_head = (p->ring_head + chunk) % p->ring_bytes;
    p->ring_fill -= chunk;
    bytes -= chunk;
  }
  p->position = to;
}

static void arm_timer(paced_t* p, int on) {
  struct itimerspec t;
  memset(&t, 0, sizeof t);
  if (on) {
    /* A card interrupts once per period, but its driver wakes a capture poller only at the
     * first period that brings avail_min frames: the poller's process sees those wake-ups
     * alone. */
    uint64_t frames = p->io.period_size;
    if (p->io.stream == SND_PCM_STREAM_CAPTURE && frames > 0 && p->avail_min > frames)
      frames *= (p->avail_min + frames - 1) / frames;
    uint64_t ns = frames * 1000000000u / p->io.rate;
    if (ns == 0) ns = 1000000;
    t.it_interval.tv_sec = (time_t)(ns / 1000000000u);
    t.it_interval.tv_nsec = (long)(ns % 1000000000u);
    t.it_value = t.it_interval;
  }
  timerfd_settime(p->timer_fd, 0, &t, NULL);
}

static void log_open(const char* path, snd_pcm_stream_t stream) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return; /* the log is best effort */
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  int n = snprintf(line, sizeof line, "%" PRIu64 " %s\n", (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec,
                   stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture");
  if (n > 0 && write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

static void log_transfer(paced_t* p, snd_pcm_uframes_t frames) {
  if (p->log_fd < 0) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[96];
  int n = snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %lu\n",
                   (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec, p->total, (unsigned long)frames);
  if (n > 0 && write(p->log_fd, line, (size_t)n) < 0) { /* the log is best effort */
  }
}

/* Input frames from the file as the clock records them; silence after its end. */
static void read_input(paced_t* p, unsigned char* buf, snd_pcm_uframes_t frames) {
  size_t bytes = (size_t)frames * p->frame_bytes, got = 0;
  while (p->data_fd >= 0 && got < bytes) {
    ssize_t n = read(p->data_fd, buf + got, bytes - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  memset(buf + got, 0, bytes - got);
  log_transfer(p, frames);
  p->total += frames;
}

static int paced_start(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &p->started);
  p->running = 1;
  arm_timer(p, 1);
  return 0;
}

static int paced_stop(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  if (p->running && io->stream == SND_PCM_STREAM_PLAYBACK) {
    uint64_t c = clock_frames(p);
    play_to(p, c < p->transferred ? c : p->transferred);
  }
  p->running = 0;
  arm_timer(p, 0);
  p->ring_head = p->ring_fill = 0;
  return 0;
}

static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  if (p->running) {
    uint64_t c = clock_frames(p);
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
      if (c > p->transferred) {
        play_to(p, p->transferred);
        if (io->state != SND_PCM_STATE_DRAINING) return -EPIPE;
      } else {
        play_to(p, c);
      }
    } else {
      if (c > io->appl_ptr + io->buffer_size) return -EPIPE;
      p->position = c;
    }
  }
  return (snd_pcm_sframes_t)(p->position % p->boundary);
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  paced_t* p = io->private_data;
  unsigned char* buf = (unsigned char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
  size_t bytes = (size_t)size * p->frame_bytes;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    if (p->ring_fill + bytes > p->ring_bytes) return -EIO;
    size_t tail = (p->ring_head + p->ring_fill) % p->ring_bytes;
    for (size_t done = 0; done < bytes;) {
      size_t chunk = p->ring_bytes - tail;
      if (chunk > bytes - done) chunk = bytes - done;
      memcpy(p->ring + tail, buf + done, chunk);
      tail = (tail + chunk) % p->ring_bytes;
      done += chunk;
    }
    p->ring_fill += bytes;
    log_transfer(p, size);
    p->transferred += size;
    p->total += size;
  } else if (io->access == SND_PCM_ACCESS_RW_INTERLEAVED) {
    /* straight into the application's buffer */
    read_input(p, buf, size);
  } else {
    /* Into the mmap ring: ALSA may offer the same frames again before the application
     * takes them, so only frames not filled before are read. */
    uint64_t from = io->appl_ptr, end = from + size;
    if (end > p->filled) {
      uint64_t first = from > p->filled ? from : p->filled;
      read_input(p, buf + (first - from) * p->frame_bytes, (snd_pcm_uframes_t)(end - first));
      p->filled = end;
    }
  }
  return (snd_pcm_sframes_t)size;
}

static int paced_prepare(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  p->running = 0;
  arm_timer(p, 0);
  p->transferred = p->position = p->filled = 0;
  p->ring_head = p->ring_fill = 0;
  return 0;
}

static int paced_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
  (void)params;
  paced_t* p = io->private_data;
  p->frame_bytes = io->channels * 2;
  free(p->ring);
  p->ring_bytes = (size_t)io->buffer_size * p->frame_bytes;
  p->ring = malloc(p->ring_bytes);
  p->ring_head = p->ring_fill = 0;
  return p->ring ? 0 : -ENOMEM;
}

static int paced_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  paced_t* p = io->private_data;
  snd_pcm_sw_params_get_boundary(params, &p->boundary);
  if (p->boundary == 0) p->boundary = io->buffer_size;
  snd_pcm_uframes_t avail_min = 0;
  snd_pcm_sw_params_get_avail_min(params, &avail_min);
  if (avail_min != p->avail_min) {
    p->avail_min = avail_min;
    if (p->running) arm_timer(p, 1);
  }
  return 0;
}

static int paced_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  paced_t* p = io->private_data;
  uint64_t ticks;
  *revents = 0;
  if (nfds >= 1 && (pfd[0].revents & POLLIN) && read(p->timer_fd, &ticks, sizeof ticks) > 0)
    *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
  return 0;
}

static int paced_close(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  paced_stop(io);
  if (p->data_fd >= 0) close(p->data_fd);
  if (p->log_fd >= 0) close(p->log_fd);
  if (p->timer_fd >= 0) close(p->timer_fd);
  free(p->ring);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t paced_callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .hw_params = paced_hw_params,
    .sw_params = paced_sw_params,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(twpaced) {
  (void)root;
  const char *out_path = NULL, *in_path = NULL, *log_path = NULL, *open_log_path = NULL;
  long rate = 0, channels = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    int err = 0;
    if (!strcmp(id, "playback_file"))
      err = snd_config_get_string(n, &out_path);
    else if (!strcmp(id, "capture_file"))
      err = snd_config_get_string(n, &in_path);
    else if (!strcmp(id, "log"))
      err = snd_config_get_string(n, &log_path);
    else if (!strcmp(id, "open_log"))
      err = snd_config_get_string(n, &open_log_path);
    else if (!strcmp(id, "rate"))
      err = snd_config_get_integer(n, &rate);
    else if (!strcmp(id, "channels"))
      err = snd_config_get_integer(n, &channels);
    else {
      SNDERR("twpaced: unknown field %s", id);
      return -EINVAL;
    }
    if (err < 0) {
      SNDERR("twpaced: bad value of %s", id);
      return -EINVAL;
    }
  }

  paced_t* p = calloc(1, sizeof *p);
  if (!p) return -ENOMEM;
  p->data_fd = p->log_fd = -1;
  p->boundary = 1;
  p->fixed_rate = (unsigned)rate;
  p->fixed_channels = (unsigned)channels;
  const char* path = stream == SND_PCM_STREAM_PLAYBACK ? out_path : in_path;
  if (path) {
    p->data_fd = stream == SND_PCM_STREAM_PLAYBACK ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                                                   : open(path, O_RDONLY | O_CLOEXEC);
  }
  if (log_path) p->log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if ((path && p->data_fd < 0) || (log_path && p->log_fd < 0) || p->timer_fd < 0) {
    int err = -errno;
    SNDERR("twpaced: cannot open its files");
    if (p->data_fd >= 0) close(p->data_fd);
    if (p->log_fd >= 0) close(p->log_fd);
    if (p->timer_fd >= 0) close(p->timer_fd);
    free(p);
    return err ? err : -EIO;
  }

  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "twpaced test sound card";
  p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  p->io.poll_fd = p->timer_fd;
  p->io.poll_events = POLLIN;
  p->io.callback = &paced_callbacks;
  p->io.private_data = p;
  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    paced_close(&p->io);
    return err;
  }

  /* mmap access for ALSA's own converters (the rate plugin reads and writes its slave
   * through mmap) */
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, channels ? (unsigned)channels : 1,
                                             channels ? (unsigned)channels : 8)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, rate ? (unsigned)rate : 4000,
                                             rate ? (unsigned)rate : 192000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 16 << 20)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  if (open_log_path) log_open(open_log_path, stream);
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(twpaced);
