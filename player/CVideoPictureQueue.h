// Decoded pictures between the player's video thread and the main thread: a
// ring of three YUV 4:2:0 pictures, filled by queue_picture and shown (scaled
// into the video area and centred) or dropped by display_image.
#ifndef QEM_CVIDEOPICTUREQUEUE_H
#define QEM_CVIDEOPICTUREQUEUE_H

#include <stdint.h>

#include <functional>

#include <SDL/SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

class CPacketQueue;

// One decoded picture of the ring.
class CVideoPicture {
 public:
  CVideoPicture();
  virtual ~CVideoPicture();

  // (Re)allocates the planes as YUV 4:2:0 of w by h; false (and nothing
  // allocated) when that fails.
  bool alloc(int w, int h);
  void free_buffers();

  uint8_t* data[4];    // Y, U, V planes (the fourth is unused)
  int linesize[4];     // bytes per row of each plane
  int unused1;         // not used by this system
  int unused2;         // not used by this system
  int width;           // size the planes were allocated for
  int height;
  double pts;          // presentation time in seconds
  int allocated;       // the planes exist
  int sar_num;         // sample aspect ratio: always 0 here, square pixels
  int sar_den;

 private:
  CVideoPicture(const CVideoPicture&) = delete;
  CVideoPicture& operator=(const CVideoPicture&) = delete;
};

// Where a picture of pic_w by pic_h goes inside an area: full height and the
// width from the aspect ratio (in single precision, rounded to the nearest,
// ties to even, with the bit of value 2 cleared), or, when that is wider than
// the area, full width and the height from the aspect ratio the same way;
// centred with truncating division. w or h 0 means nothing is drawn.
struct CPictureRect {
  int x, y, w, h;
};
CPictureRect picture_target_rect(int pic_w, int pic_h, int area_x, int area_y, int area_w, int area_h);

class CVideoPictureQueue {
 public:
  // Called by display_image after a picture went on the screen, with the
  // rectangle as the blit left it; the picture is still held by the caller.
  using ShownFn = std::function<void(const CVideoPicture& pic, const SDL_Rect& rect)>;

  CVideoPictureQueue();
  virtual ~CVideoPictureQueue();

  // Video thread: waits for a free slot, then converts the frame into it.
  // 0 when queued or when the frame was dropped because its slot could not be
  // allocated; -1 when the video packet queue is null or has been aborted.
  int queue_picture(AVCodecContext* codec, CPacketQueue* packetQueue, AVFrame* frame, double pts);
  // Main thread, only while size() > 0: shows the picture at the read index in
  // `area` of the screen, or drops it when `delay` is below 0.011 s, and frees
  // its slot. True when the picture was put on the screen.
  bool display_image(double delay, SDL_Rect* area, const ShownFn& shown = ShownFn());
  // Wakes a video thread that waits for a free slot.
  void condSigal();
  // Pts of the picture at the read index, 0 when none is queued.
  double get_current_pts();

  int get_size();
  // The picture at the read index (valid while size() > 0, for the consumer).
  const CVideoPicture& peek() const { return pictq[pictq_rindex]; }
  const CVideoPicture& slot(int i) const { return pictq[i]; }
  // The RGB surface that display_image keeps between calls (null before the
  // first drawing).
  static SDL_Surface* display_surface();

 private:
  CVideoPictureQueue(const CVideoPictureQueue&) = delete;
  CVideoPictureQueue& operator=(const CVideoPictureQueue&) = delete;

  CVideoPicture pictq[3];
  int pictq_size = 0;
  int pictq_rindex = 0;
  int pictq_windex = 0;
  SDL_mutex* pictq_mutex;
  SDL_cond* pictq_cond;
};

#endif
