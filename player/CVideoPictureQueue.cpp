// The ring of three decoded pictures between the video thread and the main
// thread, the target-rectangle arithmetic of the video area, and the drawing
// of a picture: one conversion to 32-bit RGB at the target size into a kept
// surface, then a black fill and a blit to the screen.
#include "CVideoPictureQueue.h"

#include <math.h>
#include <string.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "CPacketQueue.h"

namespace {

const int kScalerFlags = SWS_X;       // flags 8
const double kDropBelow = 0.011;      // pictures due sooner than this are dropped

// Kept across calls and shared by all players; the first is used only by the
// video thread, the others only by the main thread.
SwsContext* g_queue_convert_ctx = nullptr;
SwsContext* g_display_convert_ctx = nullptr;
SDL_Surface* g_bmp = nullptr;
int g_w1 = 0;
int g_h1 = 0;

}  // namespace

CVideoPicture::CVideoPicture()
    : data{nullptr, nullptr, nullptr, nullptr},
      linesize{0, 0, 0, 0},
      unused1(0),
      unused2(0),
      width(0),
      height(0),
      pts(0),
      allocated(0),
      sar_num(0),
      sar_den(0) {}

CVideoPicture::~CVideoPicture() { free_buffers(); }

void CVideoPicture::free_buffers() {
  if (allocated || data[0]) av_freep(&data[0]);
  memset(data, 0, sizeof data);
  memset(linesize, 0, sizeof linesize);
  allocated = 0;
}

bool CVideoPicture::alloc(int w, int h) {
  free_buffers();
  width = height = 0;
  if (w <= 0 || h <= 0) return false;
  if (av_image_alloc(data, linesize, w, h, AV_PIX_FMT_YUV420P, 32) < 0) {
    memset(data, 0, sizeof data);
    memset(linesize, 0, sizeof linesize);
    return false;
  }
  width = w;
  height = h;
  allocated = 1;
  return true;
}

CPictureRect picture_target_rect(int pic_w, int pic_h, int area_x, int area_y, int area_w, int area_h) {
  CPictureRect r = {area_x, area_y, 0, 0};
  if (pic_w <= 0 || pic_h <= 0 || area_w < 0 || area_h < 0) return r;
  float aspect = (float)pic_w / (float)pic_h;
  int h = area_h;
  int w = (int)lrintf((float)area_h * aspect) & -3;
  if (w > area_w) {
    w = area_w;
    h = (int)lrintf((float)area_w / aspect) & -3;
  }
  r.x = area_x + (area_w - w) / 2;
  r.y = area_y + (area_h - h) / 2;
  r.w = w;
  r.h = h;
  return r;
}

CVideoPictureQueue::CVideoPictureQueue() : pictq_mutex(SDL_CreateMutex()), pictq_cond(SDL_CreateCond()) {}

CVideoPictureQueue::~CVideoPictureQueue() {
  if (pictq_cond) SDL_DestroyCond(pictq_cond);
  if (pictq_mutex) SDL_DestroyMutex(pictq_mutex);
  // The three pictures free their planes in their own destructors.
}

SDL_Surface* CVideoPictureQueue::display_surface() { return g_bmp; }

int CVideoPictureQueue::get_size() {
  SDL_mutexP(pictq_mutex);
  int n = pictq_size;
  SDL_mutexV(pictq_mutex);
  return n;
}

int CVideoPictureQueue::queue_picture(AVCodecContext* codec, CPacketQueue* packetQueue, AVFrame* frame,
                                      double pts) {
  (void)codec;  // the slot's size and format come from the decoded frame itself
  SDL_mutexP(pictq_mutex);
  while (pictq_size > 2 && packetQueue && !packetQueue->aborted())
    SDL_CondWait(pictq_cond, pictq_mutex);
  SDL_mutexV(pictq_mutex);
  if (!packetQueue || packetQueue->aborted()) return -1;
  if (!frame || frame->width <= 0 || frame->height <= 0) return 0;

  CVideoPicture& vp = pictq[pictq_windex];
  if (!vp.allocated || vp.width != frame->width || vp.height != frame->height) {
    if (!vp.alloc(frame->width, frame->height)) return 0;  // no planes: drop the frame
  }

  if (frame->format == AV_PIX_FMT_YUV420P) {
    av_image_copy(vp.data, vp.linesize, (const uint8_t**)frame->data, frame->linesize, AV_PIX_FMT_YUV420P,
                  frame->width, frame->height);
  } else {
    g_queue_convert_ctx = sws_getCachedContext(g_queue_convert_ctx, frame->width, frame->height,
                                               (AVPixelFormat)frame->format, frame->width, frame->height,
                                               AV_PIX_FMT_YUV420P, kScalerFlags, nullptr, nullptr, nullptr);
    if (g_queue_convert_ctx)
      sws_scale(g_queue_convert_ctx, frame->data, frame->linesize, 0, frame->height, vp.data, vp.linesize);
  }

  vp.pts = pts;
  pictq_windex = (pictq_windex + 1) % 3;
  SDL_mutexP(pictq_mutex);
  pictq_size++;
  SDL_mutexV(pictq_mutex);
  return 0;
}

bool CVideoPictureQueue::display_image(double delay, SDL_Rect* area, const ShownFn& shown) {
  CVideoPicture& vp = pictq[pictq_rindex];
  bool drawn = false;
  SDL_Surface* screen = SDL_GetVideoSurface();
  if (delay >= kDropBelow && vp.allocated && area && screen) {
    CPictureRect t = picture_target_rect(vp.width, vp.height, area->x, area->y, area->w, area->h);
    if (t.w > 0 && t.h > 0) {
      if (!g_bmp || t.w != g_w1 || t.h != g_h1) {
        if (g_bmp) SDL_FreeSurface(g_bmp);
        g_bmp = SDL_CreateRGBSurface(SDL_SWSURFACE, t.w, t.h, 32, 0, 0, 0, 0);
        g_w1 = g_bmp ? t.w : 0;
        g_h1 = g_bmp ? t.h : 0;
      }
      if (g_bmp) {  // without a surface the drawing is skipped; the slot is still freed
        g_display_convert_ctx =
            sws_getCachedContext(g_display_convert_ctx, vp.width, vp.height, AV_PIX_FMT_YUV420P, t.w, t.h,
                                 AV_PIX_FMT_RGB32, kScalerFlags, nullptr, nullptr, nullptr);
        if (g_display_convert_ctx && SDL_LockSurface(g_bmp) == 0) {
          uint8_t* dst[4] = {(uint8_t*)g_bmp->pixels, nullptr, nullptr, nullptr};
          int dst_linesize[4] = {g_bmp->pitch, 0, 0, 0};
          sws_scale(g_display_convert_ctx, vp.data, vp.linesize, 0, vp.height, dst, dst_linesize);
          SDL_UnlockSurface(g_bmp);
        }
        SDL_Rect rect;
        rect.x = (Sint16)t.x;
        rect.y = (Sint16)t.y;
        rect.w = (Uint16)t.w;
        rect.h = (Uint16)t.h;
        SDL_Rect fill = rect;
        SDL_FillRect(screen, &fill, SDL_MapRGB(screen->format, 0, 0, 0));
        SDL_UpperBlit(g_bmp, nullptr, screen, &rect);
        if (rect.w > 0 && rect.h > 0) {
          SDL_UpdateRect(screen, rect.x, rect.y, rect.w, rect.h);
          drawn = true;
          if (shown) shown(vp, rect);
        }
      }
    }
  }
  pictq_rindex = (pictq_rindex + 1) % 3;
  SDL_mutexP(pictq_mutex);
  if (pictq_size > 0) pictq_size--;
  SDL_CondSignal(pictq_cond);
  SDL_mutexV(pictq_mutex);
  return drawn;
}

void CVideoPictureQueue::condSigal() {
  SDL_mutexP(pictq_mutex);
  SDL_CondSignal(pictq_cond);
  SDL_mutexV(pictq_mutex);
}

double CVideoPictureQueue::get_current_pts() {
  SDL_mutexP(pictq_mutex);
  double pts = pictq_size > 0 ? pictq[pictq_rindex].pts : 0;
  SDL_mutexV(pictq_mutex);
  return pts;
}
