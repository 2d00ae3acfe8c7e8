// Audio and video playback of one channel: the demultiplexing thread, the
// video decoding thread, the audio callback with its decoding and conversion
// to signed 16-bit samples, the clocks, and the refresh handler that paces
// the pictures against the audio clock.
#include "CAVPlay.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/time.h>
}

namespace {

const int kFirstRefreshMs = 40;
const int kNoVideoRefreshMs = 100;
const int kEmptyQueueRefreshMs = 1;
const double kInitialFrameDelay = 0.04;
// The refresh timer armed last. SDL 1.2 keeps a one-shot timer armed, firing
// at its interval, when another timer is added while its callback runs (as
// the main thread does on the event that callback pushed): a timer that is
// not the last one armed pushes nothing and ends.
std::atomic<uintptr_t> g_refreshArmed{0};
const double kMaxFrameStep = 1.0;
const double kSyncThreshold = 0.01;
const double kNoSyncThreshold = 10.0;
const double kRebaseAfter = 0.1;
const int kMaxAudioQueueBytes = 81920;
const int kMaxVideoQueueBytes = 1310720;
const int kReadPauseMs = 10;
const int kQuitPollMs = 100;
const int kAudioDeviceSamples = 1024;
const int kSilenceBytes = 1024;
const int kAudioDiffAvgCount = 20;

double now_seconds() { return av_gettime_relative() / 1000000.0; }

// Formats the player port may serve; the bytes come from other peers.
const char kFormatWhitelist[] = "asf,rm";
const char kProtocolWhitelist[] = "http,tcp";
// Decoders a peer's stream may reach: what ASF and RealMedia channels carry
// (Windows Media, MPEG-4 Part 2 and its Microsoft variants, H.264, Real
// video and audio, AAC, MPEG audio layers 2 and 3, AC-3).
const char kCodecWhitelist[] =
    "wmv1,wmv2,wmv3,vc1,msmpeg4v1,msmpeg4v2,msmpeg4,mpeg4,h264,wmav1,wmav2,wmapro,wmavoice,wmalossless,"
    "mp2,mp2float,mp3,mp3float,rv10,rv20,rv30,rv40,cook,real_144,real_288,sipr,atrac3,aac,aac_fixed,ac3,ac3_fixed,"
    "ralf";
// Largest picture side a stream header may ask for; a bigger one is refused
// before any decoder allocates a frame for it.
const int kMaxPictureSide = 4096;
const char kMaxPixels[] = "16777216";  // kMaxPictureSide squared

// The stream probe with the picture bound on every stream's decoder.
int find_stream_info_bounded(AVFormatContext* ic) {
  std::vector<AVDictionary*> opts(ic->nb_streams, nullptr);
  for (AVDictionary*& d : opts) av_dict_set(&d, "max_pixels", kMaxPixels, 0);
  int r = avformat_find_stream_info(ic, opts.empty() ? nullptr : opts.data());
  for (AVDictionary*& d : opts) av_dict_free(&d);
  return r;
}

}  // namespace

bool frame_is_key(const AVFrame* frame) { return frame && (frame->key_frame || frame->pict_type == AV_PICTURE_TYPE_I); }

bool cavplay_codec_allowed(const char* decoder) {
  if (!decoder || !*decoder) return false;
  size_t n = strlen(decoder);
  for (const char* p = kCodecWhitelist; *p;) {
    const char* e = strchr(p, ',');
    size_t len = e ? (size_t)(e - p) : strlen(p);
    if (len == n && memcmp(p, decoder, n) == 0) return true;
    if (!e) break;
    p = e + 1;
  }
  return false;
}

double refresh_pacing(CRefreshPacing& st, double pts, double now, bool sync_to_master, double master_clock) {
  double delay = pts - st.frame_last_pts;
  if (!(delay > 0 && delay < kMaxFrameStep)) delay = st.frame_last_delay;  // also NaN and inf
  if (!(delay >= 0 && delay < kMaxFrameStep)) delay = kInitialFrameDelay;
  st.frame_last_delay = delay;
  st.frame_last_pts = pts;

  if (sync_to_master) {
    double diff = pts - master_clock;
    double threshold = std::max(delay, kSyncThreshold);
    if (fabs(diff) < kNoSyncThreshold) {  // false for NaN: no correction
      if (diff <= -threshold)
        delay = 0;
      else if (diff >= threshold)
        delay = 2 * delay;
    }
  }

  // After a stall, or a first picture long after the stream opened, the
  // timer starts again from now instead of dropping every later picture.
  if (!isfinite(st.frame_timer) || (delay > 0 && now - st.frame_timer > kRebaseAfter)) st.frame_timer = now;
  st.frame_timer += delay;
  double actual = st.frame_timer - now;
  if (!(actual >= kSyncThreshold)) actual = kSyncThreshold;
  return actual;
}

int refresh_timer_ms(double actual_delay) {
  if (!(actual_delay >= 0)) actual_delay = kSyncThreshold;
  if (actual_delay > 3600) actual_delay = 3600;
  return (int)(actual_delay * 1000 + 0.5);
}

double audio_clock_heard(const CAudioClockState& s, double now) {
  double pts = s.pts_end;
  if (s.bytes_per_sec <= 0) return pts;
  double bps = s.bytes_per_sec;
  double unhanded = s.buf_size > s.buf_index ? (double)(s.buf_size - s.buf_index) : 0;
  // The device plays what it held before, then the buffer just handed over;
  // a callback that comes late leaves it empty, not below.
  double elapsed = now - s.handed_at;
  if (!(elapsed > 0)) elapsed = 0;
  double queued = (double)std::max(s.handed_bytes, 0) + std::max(s.device_bytes, 0) - elapsed * bps;
  if (queued < 0) queued = 0;
  return pts - (unhanded + queued) / bps;
}

double video_clock_at(double pts, int64_t pts_time_us, int64_t now_us) {
  return pts + (double)(now_us - pts_time_us) / 1000000.0;
}

int master_clock_type(int av_sync_type, bool has_audio) {
  if (av_sync_type == CAVPlay::AV_SYNC_AUDIO_MASTER && !has_audio) return CAVPlay::AV_SYNC_VIDEO_MASTER;
  return av_sync_type;
}

CAVPlay::CAVPlay() : pictq(nullptr) { init(); }

CAVPlay::~CAVPlay() {
  // Nothing is stopped here: the owner calls stream_close first.
  if (audio_pkt) av_packet_free(&audio_pkt);
  if (audio_frame) av_frame_free(&audio_frame);
  delete pictq;
  pictq = nullptr;
}

void CAVPlay::init() {
  pFormatCtx = nullptr;
  videoStream = -1;
  audioStream = -1;
  av_sync_type = AV_SYNC_AUDIO_MASTER;
  external_clock = 0;
  external_clock_time_lo = external_clock_time_hi = 0;
  audio_st.store(nullptr);
  video_st.store(nullptr);
  audio_ctx = video_ctx = nullptr;
  audioq = videoq = nullptr;
  audio_buf_size = audio_buf_index = 0;
  audio_clock_state = CAudioClockState();
  audio_decode_clock = 0;
  audio_diff_cum = audio_diff_avg_coef = audio_diff_threshold = 0;
  audio_diff_avg_count = 0;
  audio_hw_buf_size = 0;
  audio_channels = audio_rate = 0;
  audio_pkt = nullptr;
  audio_pkt_size = 0;
  audio_frame = nullptr;
  converter.reset();
  pacing.frame_timer = 0;
  pacing.frame_last_pts = 0;
  pacing.frame_last_delay = kInitialFrameDelay;
  video_clock = 0;
  video_current_pts = 0;
  video_current_pts_time = 0;
  delete pictq;
  pictq = new CVideoPictureQueue();
  parse_tid = video_tid = nullptr;
  refresh_timer = nullptr;
  quit.store(0);
  memset(filename, 0, sizeof filename);
  observer = nullptr;
  memset(audio_buf, 0, sizeof audio_buf);
}

void CAVPlay::deinit() {
  delete pictq;
  pictq = nullptr;
}

int CAVPlay::stream_open(const char* url) {
  if (observer) observer->on_stage(now_seconds(), CAVPlayObserver::STAGE_OPEN_CALLED);
  if (!SDL_WasInit(SDL_INIT_TIMER)) SDL_InitSubSystem(SDL_INIT_TIMER);
  schedule_refresh(kFirstRefreshMs);
  snprintf(filename, sizeof filename, "%s", url ? url : "");
  videoStream = audioStream = -1;
  parse_tid = SDL_CreateThread(decode_thread, this);
  return parse_tid ? 1 : -1;
}

void CAVPlay::stream_close() {
  quit.store(1);
  if (parse_tid) {
    SDL_WaitThread(parse_tid, nullptr);
    parse_tid = nullptr;
  }
}

int CAVPlay::handleEvent(SDL_Event* event, SDL_Rect* area) {
  if (!event) return 0;
  switch (event->type) {
    case EVENT_REFRESH:
      if (!quit.load() && video_refresh_timer(area)) return 1;
      if (!quit.load() && !video_st.load() && audio_played.load()) return 4;
      return 3;
    case EVENT_PLAYER_DONE:
      video_refresh_end(area);
      return 2;
    default:
      return 0;
  }
}

Uint32 CAVPlay::sdl_refresh_timer_cb(Uint32 interval, void* param) {
  if ((uintptr_t)param != g_refreshArmed.load()) return 0;
  SDL_Event event;
  memset(&event, 0, sizeof event);
  event.type = EVENT_REFRESH;
  SDL_PushEvent(&event);
  return 0;  // one shot
}

void CAVPlay::schedule_refresh(int ms) {
  uintptr_t armed = ++g_refreshArmed;
  refresh_timer = SDL_AddTimer((Uint32)ms, sdl_refresh_timer_cb, (void*)armed);
}

int CAVPlay::decode_interrupt_cb(void* opaque) { return static_cast<CAVPlay*>(opaque)->quit.load() != 0; }

int CAVPlay::decode_thread(void* arg) {
  static_cast<CAVPlay*>(arg)->run_decode();
  return 0;
}

void CAVPlay::run_decode() {
  videoStream = audioStream = -1;
  int video_index = -1, audio_index = -1;
  AVPacket* pkt = nullptr;
  AVDictionary* opts = nullptr;

  AVFormatContext* ic = avformat_alloc_context();
  if (!ic) {
    fprintf(stderr, "can not open av input file\n");
    goto done;
  }
  ic->interrupt_callback.callback = decode_interrupt_cb;
  ic->interrupt_callback.opaque = this;
  av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
  av_dict_set(&opts, "protocol_whitelist", kProtocolWhitelist, 0);
  av_dict_set(&opts, "codec_whitelist", kCodecWhitelist, 0);
  av_dict_set(&opts, "max_redirects", "0", 0);
  if (avformat_open_input(&ic, filename, nullptr, &opts) < 0) {  // frees ic on failure
    av_dict_free(&opts);
    fprintf(stderr, "can not open av input file\n");
    goto done;
  }
  av_dict_free(&opts);
  pFormatCtx = ic;
  if (observer) observer->on_stage(now_seconds(), CAVPlayObserver::STAGE_INPUT_OPENED);
  if (find_stream_info_bounded(pFormatCtx) < 0) {
    fprintf(stderr, "can not find stream information\n");
    goto done;
  }
  if (observer) observer->on_stage(now_seconds(), CAVPlayObserver::STAGE_INFO_FOUND);
  av_dump_format(pFormatCtx, 0, filename, 0);

  for (unsigned i = 0; i < pFormatCtx->nb_streams; i++) {
    AVMediaType t = pFormatCtx->streams[i]->codecpar->codec_type;
    if (t == AVMEDIA_TYPE_VIDEO && video_index < 0) video_index = (int)i;
    if (t == AVMEDIA_TYPE_AUDIO && audio_index < 0) audio_index = (int)i;
  }
  if (audio_index >= 0) stream_component_open(audio_index);
  if (video_index >= 0) stream_component_open(video_index);
  if (videoStream < 0 && audioStream < 0) {
    fprintf(stderr, "can not open codecs\n");
    goto done;
  }
  if (observer) observer->on_stage(now_seconds(), CAVPlayObserver::STAGE_STREAMS_OPENED);

  pkt = av_packet_alloc();
  while (pkt && !quit.load()) {
    if ((audioq && audioq->byte_size() > kMaxAudioQueueBytes) ||
        (videoq && videoq->byte_size() > kMaxVideoQueueBytes)) {
      SDL_Delay(kReadPauseMs);
      continue;
    }
    int r = av_read_frame(pFormatCtx, pkt);
    if (r < 0) {
      // End of the input, or an error on it (the core closed the channel):
      // what is queued plays out.
      if (r == AVERROR_EOF || r == AVERROR_EXIT || (pFormatCtx->pb && pFormatCtx->pb->error)) break;
      SDL_Delay(kReadPauseMs);
      continue;
    }
    if (pkt->stream_index == videoStream && videoq) {
      if (videoq->put_packet(pkt) < 0) av_packet_unref(pkt);
    } else if (pkt->stream_index == audioStream && audioq) {
      if (audioq->put_packet(pkt) < 0) av_packet_unref(pkt);
    } else {
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  while (!quit.load()) SDL_Delay(kQuitPollMs);

done:
  if (audioStream >= 0) stream_component_close(audioStream);
  if (videoStream >= 0) stream_component_close(videoStream);
  if (pFormatCtx) avformat_close_input(&pFormatCtx);
  pFormatCtx = nullptr;
  SDL_Event event;
  memset(&event, 0, sizeof event);
  event.type = EVENT_PLAYER_DONE;
  for (int tries = 0; tries < 50 && SDL_PushEvent(&event) < 0; tries++) SDL_Delay(kReadPauseMs);
}

int CAVPlay::stream_component_open(int index) {
  if (index < 0 || !pFormatCtx || (unsigned)index >= pFormatCtx->nb_streams) return -1;
  AVStream* st = pFormatCtx->streams[index];
  AVMediaType type = st->codecpar->codec_type;
  if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) return 0;

  if (type == AVMEDIA_TYPE_VIDEO && (st->codecpar->width > kMaxPictureSide || st->codecpar->height > kMaxPictureSide)) {
    fprintf(stderr, "picture size %dx%d is above %dx%d: the video is not played\n", st->codecpar->width,
            st->codecpar->height, kMaxPictureSide, kMaxPictureSide);
    return -1;
  }
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec && !cavplay_codec_allowed(codec->name)) {
    fprintf(stderr, "codec %s is refused: not on the player's list of codecs\n", codec->name);
    codec = nullptr;
  }
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVDictionary* copts = nullptr;
  av_dict_set(&copts, "codec_whitelist", kCodecWhitelist, 0);
  av_dict_set(&copts, "max_pixels", kMaxPixels, 0);
  if (!ctx || avcodec_parameters_to_context(ctx, st->codecpar) < 0 ||
      (ctx->pkt_timebase = st->time_base, avcodec_open2(ctx, codec, &copts) < 0)) {
    av_dict_free(&copts);
    avcodec_free_context(&ctx);
    fprintf(stderr, "Unsupported codec!\n");
    return -1;
  }
  av_dict_free(&copts);

  if (type == AVMEDIA_TYPE_AUDIO) {
    int in_channels = ctx->ch_layout.nb_channels;
    if (in_channels <= 0 || ctx->sample_rate <= 0) {
      avcodec_free_context(&ctx);
      fprintf(stderr, "Unsupported codec!\n");
      return -1;
    }
    audio_channels = in_channels >= 2 ? 2 : 1;
    audio_rate = ctx->sample_rate;
    SDL_AudioSpec wanted;
    memset(&wanted, 0, sizeof wanted);
    wanted.freq = audio_rate;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = (Uint8)audio_channels;
    wanted.silence = 0;
    wanted.samples = kAudioDeviceSamples;
    wanted.callback = audio_callback;
    wanted.userdata = this;
    // Everything the callback uses is set before SDL's audio thread exists.
    audio_ctx = ctx;
    audioStream = index;
    audio_buf_size = audio_buf_index = 0;
    {
      std::lock_guard<std::mutex> lock(audio_lock);
      audio_clock_state = CAudioClockState();
    }
    audio_decode_clock = 0;
    audio_diff_avg_coef = exp(log(0.01) / kAudioDiffAvgCount);
    audio_diff_threshold = 2.0 * kAudioDeviceSamples / audio_rate;
    audio_diff_avg_count = 0;
    audio_diff_cum = 0;
    if (!audio_pkt) audio_pkt = av_packet_alloc();
    if (!audio_frame) audio_frame = av_frame_alloc();
    av_packet_unref(audio_pkt);
    audio_pkt_size = 0;
    audioq = new CPacketQueue();
    audio_st.store(st);
    // Opened without a second format record: SDL converts our samples to what
    // the device takes, so the callback always gets the format it asked for.
    if (SDL_OpenAudio(&wanted, nullptr) < 0) {
      std::string why = SDL_GetError();
      char driver[32];
      if (why.empty() && !SDL_AudioDriverName(driver, sizeof driver)) {
        // No audio driver started: SDL gave its reason only when the audio
        // subsystem started (on another thread). Starting it again here
        // gives it once more; nothing of the audio is running.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        SDL_InitSubSystem(SDL_INIT_AUDIO);
        why = SDL_GetError();
      }
      fprintf(stderr, "SDL_OpenAudio: %s\n", why.empty() ? "no reason given" : why.c_str());
      fprintf(stderr,
              "no sound: the picture plays without it; SDL_AUDIODRIVER chooses the sound driver (pulse, alsa or "
              "dsp; dummy for none)\n");
      audio_st.store(nullptr);
      delete audioq;
      audioq = nullptr;
      audioStream = -1;
      audio_ctx = nullptr;
      avcodec_free_context(&ctx);
      return -1;
    }
    {
      // SDL's audio thread is already running (paused): what it reads is
      // written under its lock.
      std::lock_guard<std::mutex> lock(audio_lock);
      audio_hw_buf_size = (int)wanted.size;
    }
    SDL_PauseAudio(0);
  } else {
    video_ctx = ctx;
    videoStream = index;
    pacing.frame_timer = now_seconds();
    pacing.frame_last_delay = kInitialFrameDelay;
    pacing.frame_last_pts = 0;
    video_current_pts_time = av_gettime_relative();
    video_clock = 0;
    videoq = new CPacketQueue();
    video_st.store(st);  // publishes the pacing state to the main thread
    video_tid = SDL_CreateThread(video_thread, this);
    if (!video_tid) {
      video_st.store(nullptr);
      delete videoq;
      videoq = nullptr;
      avcodec_free_context(&video_ctx);
      videoStream = -1;
      return -1;
    }
  }
  return 0;
}

void CAVPlay::stream_component_close(int index) {
  if (index < 0 || !pFormatCtx || (unsigned)index >= pFormatCtx->nb_streams) return;
  if (index == audioStream && audioq) {
    audioq->abort();  // releases a callback that waits for a packet
    SDL_CloseAudio();
    audio_st.store(nullptr);
    delete audioq;
    audioq = nullptr;
    if (audio_pkt) av_packet_unref(audio_pkt);
    audio_pkt_size = 0;
    converter.reset();
    avcodec_free_context(&audio_ctx);
    audioStream = -1;
  } else if (index == videoStream && videoq) {
    videoq->abort();
    pictq->condSigal();  // a video thread waiting for a free slot sees the abort
    SDL_WaitThread(video_tid, nullptr);
    video_tid = nullptr;
    video_st.store(nullptr);
    delete videoq;
    videoq = nullptr;
    avcodec_free_context(&video_ctx);
    videoStream = -1;
  }
}

int CAVPlay::video_thread(void* arg) {
  static_cast<CAVPlay*>(arg)->run_video();
  return 0;
}

void CAVPlay::run_video() {
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  AVStream* st = video_st.load();
  bool done = !frame || !pkt || !st;
  // The player port starts at a block boundary, mostly inside a group of
  // pictures: what the decoder makes of the pictures before the first key
  // frame is grey with smears, so none of them is queued. Sound plays
  // meanwhile.
  bool key_seen = false;
  while (!done) {
    if (videoq->get_packet(pkt, 1) < 0) break;
    if (avcodec_send_packet(video_ctx, pkt) < 0) {  // a broken packet yields nothing
      av_packet_unref(pkt);
      continue;
    }
    av_packet_unref(pkt);
    while (!done) {
      int r = avcodec_receive_frame(video_ctx, frame);
      if (r < 0) break;  // EAGAIN: wants the next packet
      if (!key_seen && !frame_is_key(frame)) {
        av_frame_unref(frame);
        continue;
      }
      if (!key_seen && observer) observer->on_first_key_frame(now_seconds());
      key_seen = true;
      int64_t ts = frame->pkt_dts != AV_NOPTS_VALUE ? frame->pkt_dts : frame->pts != AV_NOPTS_VALUE ? frame->pts : 0;
      double pts = synchronize_video(frame, ts * av_q2d(st->time_base));
      if (pictq->queue_picture(video_ctx, videoq, frame, pts) < 0) done = true;
      av_frame_unref(frame);
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
}

double CAVPlay::synchronize_video(AVFrame* frame, double pts) {
  if (pts != 0)
    video_clock = pts;
  else
    pts = video_clock;
  AVStream* st = video_st.load();
  double frame_delay = kInitialFrameDelay;
  if (st && st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) frame_delay = 1.0 / av_q2d(st->avg_frame_rate);
  if (!isfinite(frame_delay) || frame_delay <= 0) frame_delay = kInitialFrameDelay;
  frame_delay += (frame ? frame->repeat_pict : 0) * (frame_delay * 0.5);
  video_clock += frame_delay;
  return pts;
}

void CAVPlay::audio_callback(void* userdata, unsigned char* stream, int len) {
  static_cast<CAVPlay*>(userdata)->fill_audio(stream, len);
}

void CAVPlay::fill_audio(unsigned char* stream, int len) {
  unsigned char* start = stream;
  int total = len;
  memset(stream, 0, (size_t)len);
  while (len > 0) {
    if (audio_buf_index >= audio_buf_size) {
      double pts = 0;
      int n = audio_decode_frame(audio_buf, sizeof audio_buf, &pts);
      unsigned int size;
      if (n < 0) {
        memset(audio_buf, 0, kSilenceBytes);
        size = kSilenceBytes;
      } else {
        size = (unsigned)synchronize_audio((short*)audio_buf, n, pts);
      }
      audio_buf_size = size;
      audio_buf_index = 0;
    }
    int n = (int)std::min<unsigned>(audio_buf_size - audio_buf_index, (unsigned)len);
    memcpy(stream, audio_buf + audio_buf_index, (size_t)n);
    len -= n;
    stream += n;
    audio_buf_index += (unsigned)n;
  }
  // Published once the whole buffer is handed over: until then the clock
  // reads the state of the callback before, which the device still plays.
  double handed_at = now_seconds();
  {
    std::lock_guard<std::mutex> lock(audio_lock);
    audio_clock_state.pts_end = audio_decode_clock;
    audio_clock_state.buf_size = audio_buf_size;
    audio_clock_state.buf_index = audio_buf_index;
    audio_clock_state.handed_at = handed_at;
    audio_clock_state.handed_bytes = total;
    audio_clock_state.device_bytes = audio_hw_buf_size;
    audio_clock_state.bytes_per_sec = audio_rate * audio_channels * 2;
  }
  if (observer) observer->on_audio(handed_at, start, total);
}

CAudioConverter::~CAudioConverter() { reset(); }

void CAudioConverter::reset() {
  swr_free(&swr);
  in_format = in_rate = in_channels = out_ch = out_hz = -1;
}

int CAudioConverter::convert(AVFrame* frame, unsigned char* buffer, int size, int out_channels, int out_rate) {
  if (!frame || out_channels < 1 || out_channels > 2 || out_rate <= 0) return -1;
  int channels = frame->ch_layout.nb_channels;
  int rate = frame->sample_rate > 0 ? frame->sample_rate : out_rate;
  if (channels <= 0 || frame->nb_samples <= 0) return -1;
  if (!swr || frame->format != in_format || rate != in_rate || channels != in_channels || out_channels != out_ch ||
      out_rate != out_hz) {
    reset();
    // Zeroed: av_channel_layout_copy frees what the destination held first.
    AVChannelLayout in_layout{}, out_layout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&in_layout, channels);
    else if (av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0)
      return -1;
    av_channel_layout_default(&out_layout, out_channels);
    int r = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, out_rate, &in_layout,
                                (AVSampleFormat)frame->format, rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (r < 0 || swr_init(swr) < 0) {
      reset();
      return -1;
    }
    in_format = frame->format;
    in_rate = rate;
    in_channels = channels;
    out_ch = out_channels;
    out_hz = out_rate;
  }
  int bytes_per_sample = 2 * out_channels;
  int room = size / bytes_per_sample;
  if (room <= 0) return -1;
  // Never more input than the room left can take; the rest is dropped.
  int in_count = frame->nb_samples;
  int64_t max_in = (int64_t)room * rate / out_rate;
  if (in_count > max_in) in_count = (int)max_in;
  uint8_t* out[1] = {buffer};
  int n = swr_convert(swr, out, room, (const uint8_t**)frame->extended_data, in_count);
  if (n < 0) return -1;
  return n * bytes_per_sample;
}

void copy_left_over_right(int16_t* samples, int bytes) {
  for (int i = 0; i + 1 < bytes / 2; i += 2) samples[i + 1] = samples[i];
}

int CAVPlay::audio_decode_frame(unsigned char* buffer, int size, double* pts) {
  for (;;) {
    if (audio_pkt_size > 0) {
      int r = avcodec_send_packet(audio_ctx, audio_pkt);
      if (r != AVERROR(EAGAIN)) {  // sent, or a decoding error: the rest is dropped
        av_packet_unref(audio_pkt);
        audio_pkt_size = 0;
      }
    }
    int r = avcodec_receive_frame(audio_ctx, audio_frame);
    if (r == 0) {
      int n = converter.convert(audio_frame, buffer, size, audio_channels, audio_rate);
      av_frame_unref(audio_frame);
      if (n <= 0) continue;
      if (audio_channels == 2) copy_left_over_right((int16_t*)buffer, n);
      audio_played.store(true);
      *pts = audio_decode_clock;
      audio_decode_clock += (double)n / (2.0 * audio_channels * audio_rate);
      return n;
    }
    if (audio_pkt_size > 0) {  // the decoder neither takes nor gives: drop the packet
      av_packet_unref(audio_pkt);
      audio_pkt_size = 0;
    }
    if (quit.load()) return -1;
    if (audioq->get_packet(audio_pkt, 1) < 0) return -1;
    audio_pkt_size = audio_pkt->size;
    if (audio_pkt_size <= 0) {
      av_packet_unref(audio_pkt);
      continue;
    }
    AVStream* st = audio_st.load();
    if (audio_pkt->pts != AV_NOPTS_VALUE && st) audio_decode_clock = av_q2d(st->time_base) * audio_pkt->pts;
  }
}

int CAVPlay::synchronize_audio(short* samples, int size, double pts) {
  if (master_sync_type() == AV_SYNC_AUDIO_MASTER) return size;
  // Another clock leads: shorten the buffer when the audio runs ahead of it.
  int bytes_per_sample = 2 * audio_channels;
  double diff = get_audio_clock() - get_master_clock();
  if (!(fabs(diff) < kNoSyncThreshold)) {
    audio_diff_avg_count = 0;
    audio_diff_cum = 0;
    return size;
  }
  audio_diff_cum = diff + audio_diff_avg_coef * audio_diff_cum;
  if (audio_diff_avg_count < kAudioDiffAvgCount) {
    audio_diff_avg_count++;
    return size;
  }
  double avg = audio_diff_cum * (1.0 - audio_diff_avg_coef);
  if (fabs(avg) >= audio_diff_threshold && diff < 0) {
    int wanted = size + (int)(diff * audio_rate) * bytes_per_sample;
    int min_size = size * 9 / 10;
    wanted = std::max(wanted, min_size);
    size = wanted - wanted % bytes_per_sample;
  }
  return size;
}

int CAVPlay::master_sync_type() const {
  // Without an open audio stream there is no audio clock: the video clock
  // leads, and pictures get no correction.
  return master_clock_type(av_sync_type, audio_st.load() != nullptr);
}

double CAVPlay::get_audio_clock() {
  CAudioClockState s;
  {
    std::lock_guard<std::mutex> lock(audio_lock);
    s = audio_clock_state;
  }
  return audio_clock_heard(s, now_seconds());
}

double CAVPlay::get_video_clock() {
  return video_clock_at(video_current_pts, video_current_pts_time, av_gettime_relative());
}

double CAVPlay::get_external_clock() { return now_seconds(); }

double CAVPlay::get_master_clock() {
  switch (master_sync_type()) {
    case AV_SYNC_AUDIO_MASTER:
      return get_audio_clock();
    case AV_SYNC_VIDEO_MASTER:
      return get_video_clock();
    default:
      return get_external_clock();
  }
}

bool CAVPlay::video_refresh_timer(SDL_Rect* area) {
  if (!video_st.load()) {
    schedule_refresh(kNoVideoRefreshMs);
    return false;
  }
  if (!pictq || pictq->get_size() == 0) {
    schedule_refresh(kEmptyQueueRefreshMs);
    return false;
  }
  double pts = pictq->peek().pts;
  double now = now_seconds();
  video_current_pts = pts;
  video_current_pts_time = av_gettime_relative();
  bool sync = master_sync_type() != AV_SYNC_VIDEO_MASTER;
  double actual = refresh_pacing(pacing, pts, now, sync, sync ? get_master_clock() : 0);
  schedule_refresh(refresh_timer_ms(actual));
  CAVPlayObserver* o = observer;
  bool drawn = pictq->display_image(actual, area, [o](const CVideoPicture& pic, const SDL_Rect& rect) {
    if (o) o->on_picture(now_seconds(), pic.pts, rect, pic);
  });
  if (!drawn && o) o->on_picture_dropped(now_seconds(), pts);
  return drawn;
}

void CAVPlay::video_refresh_end(SDL_Rect* area) {
  ++g_refreshArmed;
  if (refresh_timer) {
    SDL_RemoveTimer(refresh_timer);
    refresh_timer = nullptr;
  }
  SDL_Surface* screen = SDL_GetVideoSurface();
  if (!screen || !area || area->w == 0 || area->h == 0) return;
  SDL_Rect r = *area;
  SDL_FillRect(screen, &r, SDL_MapRGB(screen->format, 0, 0, 0));
  SDL_UpdateRect(screen, area->x, area->y, area->w, area->h);
}
