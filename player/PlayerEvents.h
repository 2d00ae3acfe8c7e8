// The SDL user events of the player application and the stream bridge's
// status codes. The events carry only their type and, where noted, their
// 32-bit code; their two data pointers are not used. 27 is not used.
#ifndef QEM_PLAYEREVENTS_H
#define QEM_PLAYEREVENTS_H

#include <SDL/SDL.h>

enum {
  EVENT_REFRESH = SDL_USEREVENT + 1,        // 25: the player's refresh timer fired
  EVENT_PLAYER_DONE = SDL_USEREVENT + 2,    // 26: the player's demultiplexing thread ended
  EVENT_CONNECTING = SDL_USEREVENT + 4,     // 28: a channel is starting
  EVENT_BUFFERING = SDL_USEREVENT + 5,      // 29: code = buffer fill factor 0..100
  EVENT_CONNECT_ERROR = SDL_USEREVENT + 6,  // 30: code = the channel's first error code
  EVENT_START_PLAYER = SDL_USEREVENT + 7,   // 31: the buffer is full, open the player
};

// First argument of CStreamBuffer::PostStatusMessage.
enum {
  STATUS_PEERS_READY = 2,     // no event
  STATUS_CONNECTING = 3,      // EVENT_CONNECTING
  STATUS_BUFFERING = 4,       // EVENT_BUFFERING with the statistics' fill factor
  STATUS_BUFFER_FULL = 5,     // no event
  STATUS_START_PLAYER = 7,    // EVENT_START_PLAYER
  STATUS_INIT_FAILED = 9,     // no event
  STATUS_CONNECT_ERROR = -31, // EVENT_CONNECT_ERROR with the error code
};

#endif
