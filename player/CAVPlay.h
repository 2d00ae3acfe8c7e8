// CAVPlay: plays one channel from the player port's HTTP stream. A
// demultiplexing thread reads and splits the stream, a video thread decodes
// pictures into the picture ring, SDL's audio callback decodes and plays the
// sound, and the main thread shows each picture when it is due against the
// audio clock, driven by one-shot SDL timers that post EVENT_REFRESH.
#ifndef QEM_CAVPLAY_H
#define QEM_CAVPLAY_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include <SDL/SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "CPacketQueue.h"
#include "CVideoPictureQueue.h"
#include "PlayerEvents.h"

// Optional observer of what a player puts out, set only by tests and tools.
// Times are seconds of the monotonic clock (av_gettime_relative() / 1e6).
class CAVPlayObserver {
 public:
  enum Stage {
    STAGE_OPEN_CALLED = 0,   // stream_open was called
    STAGE_INPUT_OPENED = 1,  // the input is open and its format known
    STAGE_INFO_FOUND = 2,    // avformat_find_stream_info returned
    STAGE_STREAMS_OPENED = 3 // the decoders and the audio device are open
  };
  virtual ~CAVPlayObserver() {}
  // Main thread: a picture went on the screen at `rect`.
  virtual void on_picture(double wall, double pts, const SDL_Rect& rect, const CVideoPicture& pic) {}
  // Main thread: a picture was dropped (due too soon or nowhere to draw it).
  virtual void on_picture_dropped(double wall, double pts) {}
  // SDL's audio thread: a buffer was handed to SDL's audio output.
  virtual void on_audio(double wall, const unsigned char* data, int bytes) {}
  // Video thread: the first key frame came out of the decoder (the frames
  // before it are not shown).
  virtual void on_first_key_frame(double wall) {}
  // Demultiplexing or main thread: a step of opening was reached.
  virtual void on_stage(double wall, int stage) {}
};

// The frame pacing of the refresh handler: the state that the main thread
// keeps between pictures.
struct CRefreshPacing {
  double frame_timer;       // wall time (s) at which the next picture is due
  double frame_last_pts;    // pts of the previous picture
  double frame_last_delay;  // delay used for the previous picture
};

// One refresh step for a picture of `pts` at wall time `now`: the delay from
// the previous picture (the previous delay when the step is not positive,
// 1.0 s or more, or not finite), corrected against `master_clock` when
// `sync_to_master` is set (late by the threshold or more: 0; early by it or
// more: doubled; no correction from 10 s on), the frame timer re-based to
// `now` when it is more than 0.1 s behind, then advanced. Returns the time
// until the picture is due, at least 0.01 s.
double refresh_pacing(CRefreshPacing& st, double pts, double now, bool sync_to_master, double master_clock);
// The refresh timer's milliseconds for an actual delay.
int refresh_timer_ms(double actual_delay);

// What the audio callback publishes for the audio clock, as one consistent
// set, each time it has handed a buffer to the device.
struct CAudioClockState {
  double pts_end;            // pts at the end of the audio decoded so far
  unsigned int buf_size;     // bytes of valid samples in the decode buffer
  unsigned int buf_index;    // bytes of them handed to the device
  double handed_at;          // when the callback handed its buffer over (s, monotonic)
  int handed_bytes;          // bytes it handed over
  int device_bytes;          // bytes the device holds ahead of them when they are handed over
  int bytes_per_sec;         // bytes played a second (0: no audio)
};
// The audio clock at `now`: the pts of the sample being heard. That is the
// pts at the end of the decoded audio less the part of the decode buffer not
// yet handed over, less what still waits in the device: the buffer just
// handed over and the device's own buffer ahead of it, drained at the
// playing rate since it was handed over.
double audio_clock_heard(const CAudioClockState& s, double now);
// The video clock at `now_us`: the pts of the picture on the screen, taken
// at `pts_time_us`, advanced by the wall time since.
double video_clock_at(double pts, int64_t pts_time_us, int64_t now_us);
// Which clock leads: the chosen one, except that without an open audio
// stream there is no audio clock and the video clock leads.
int master_clock_type(int av_sync_type, bool has_audio);

// Converts decoded audio frames to interleaved signed 16-bit samples at a
// given rate and channel count (1 or 2; more channels are mixed down),
// rebuilding its resampler when the frames' format changes.
class CAudioConverter {
 public:
  CAudioConverter() {}
  ~CAudioConverter();
  // Writes at most `size` bytes; the rest of an over-long frame is dropped.
  // The bytes written, or -1.
  int convert(AVFrame* frame, unsigned char* buffer, int size, int out_channels, int out_rate);
  void reset();

 private:
  CAudioConverter(const CAudioConverter&) = delete;
  CAudioConverter& operator=(const CAudioConverter&) = delete;
  SwrContext* swr = nullptr;
  int in_format = -1, in_rate = -1, in_channels = -1, out_ch = -1, out_hz = -1;
};

// Two-channel signed 16-bit samples: every left sample is copied over the
// right one that follows it, so both sides carry the left channel.
void copy_left_over_right(int16_t* samples, int bytes);

// Whether a decoded picture stands on its own (a key frame or an intra
// picture), so that it and the pictures after it can be shown.
bool frame_is_key(const AVFrame* frame);

// Whether a stream of a peer's channel may reach the decoder of this name
// (the media library's short name, e.g. "h264"): the decoders of what
// sources put in ASF and RealMedia. Anything else is refused.
bool cavplay_codec_allowed(const char* decoder);

class CAVPlay {
 public:
  enum { AV_SYNC_AUDIO_MASTER = 0, AV_SYNC_VIDEO_MASTER = 1, AV_SYNC_EXTERNAL_MASTER = 2 };
  static const int kAudioBufferBytes = 288000;

  CAVPlay();
  virtual ~CAVPlay();

  void init();
  void deinit();

  // 1 when the demultiplexing thread was created, else -1.
  int stream_open(const char* url);
  // Sets the quit flag and waits for the demultiplexing thread, which closes
  // the streams and the input and posts EVENT_PLAYER_DONE. Every blocking call
  // of the media library sees the flag, so this returns promptly.
  void stream_close();
  // EVENT_REFRESH: 1 when a picture was put on the screen, 4 when there is
  // no video to show and the sound plays, 3 otherwise; EVENT_PLAYER_DONE: 2;
  // anything else: 0.
  int handleEvent(SDL_Event* event, SDL_Rect* area);

  // Thread and callback bodies.
  static int decode_thread(void* arg);
  static int video_thread(void* arg);
  static void audio_callback(void* userdata, unsigned char* stream, int len);
  static Uint32 sdl_refresh_timer_cb(Uint32 interval, void* param);

  int stream_component_open(int index);
  void stream_component_close(int index);
  int audio_decode_frame(unsigned char* buffer, int size, double* pts);
  int synchronize_audio(short* samples, int size, double pts);
  double synchronize_video(AVFrame* frame, double pts);
  double get_master_clock();
  double get_audio_clock();
  double get_video_clock();
  double get_external_clock();
  // Main thread; true when a picture was put on the screen.
  bool video_refresh_timer(SDL_Rect* area);
  void video_refresh_end(SDL_Rect* area);
  void schedule_refresh(int ms);

  void set_observer(CAVPlayObserver* o) { observer = o; }
  bool quitting() const { return quit.load() != 0; }
  bool has_video() const { return video_st.load() != nullptr; }
  bool has_audio() const { return audio_st.load() != nullptr; }

 private:
  CAVPlay(const CAVPlay&) = delete;
  CAVPlay& operator=(const CAVPlay&) = delete;

  void run_decode();
  void run_video();
  void fill_audio(unsigned char* stream, int len);
  int master_sync_type() const;
  static int decode_interrupt_cb(void* opaque);

  AVFormatContext* pFormatCtx;
  int videoStream;
  int audioStream;
  int av_sync_type;             // 0 here: the audio clock leads
  double external_clock;        // not used by this system
  int external_clock_time_lo;   // not used by this system
  int external_clock_time_hi;   // not used by this system
  std::atomic<AVStream*> audio_st;
  std::atomic<AVStream*> video_st;
  AVCodecContext* audio_ctx;    // decoder of the audio stream (demux and audio threads)
  AVCodecContext* video_ctx;    // decoder of the video stream (video thread)
  CPacketQueue* audioq;
  CPacketQueue* videoq;

  // The audio thread's state of the decode buffer, and what it publishes of
  // it for the clock after each callback, under audio_lock.
  unsigned int audio_buf_size;  // bytes of valid samples in audio_buf
  unsigned int audio_buf_index; // bytes of them already handed to SDL
  CAudioClockState audio_clock_state;
  std::mutex audio_lock;

  double audio_decode_clock;    // the audio thread's working copy of the clock
  double audio_diff_cum;
  double audio_diff_avg_coef;
  double audio_diff_threshold;
  int audio_diff_avg_count;
  int audio_hw_buf_size;        // the device buffer SDL reports; written under audio_lock
  int audio_channels;           // channels put out: 1 or 2
  int audio_rate;               // samples per second put out
  AVPacket* audio_pkt;          // packet being decoded
  int audio_pkt_size;           // its bytes not yet handed to the decoder
  AVFrame* audio_frame;
  CAudioConverter converter;    // decoded samples to interleaved signed 16-bit

  CRefreshPacing pacing;        // main thread, once the video stream is open
  double video_clock;           // pts of the next decoded picture (video thread)
  double video_current_pts;
  int64_t video_current_pts_time;
  CVideoPictureQueue* pictq;
  SDL_Thread* parse_tid;
  SDL_Thread* video_tid;
  SDL_TimerID refresh_timer;
  std::atomic<int> quit;
  std::atomic<bool> audio_played{false};  // a decoded audio frame went to the device
  char filename[1024];
  CAVPlayObserver* observer;

  alignas(16) unsigned char audio_buf[kAudioBufferBytes];
};

#endif
