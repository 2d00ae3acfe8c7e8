// Doubles of the stream bridge's entry functions and of CAVPlay for the main
// window's tests: every call is written to one log, in order.
#ifndef QEM_TEST_MAINWIN_DOUBLES_H
#define QEM_TEST_MAINWIN_DOUBLES_H

#include <string>
#include <vector>

struct WindowDoubles {
  int initResult = 1;               // what InitStream returns
  int startResult = 1;              // what StartStreaming returns
  int playerPort = 8901;            // what getPlayerPort returns
  int handleResult = 0;             // what every player's handleEvent returns
  bool paint = false;               // handleEvent paints as the player does: a picture over the
                                    // area for 1, the area black for 2 (the end of playback)
  std::vector<std::string> log;     // "InitStream", "StartStreaming ADDR", "StopStreaming", "UninitStream",
                                    // "new N", "open N URL", "close N", "delete N", "handle N TYPE"
  int players = 0;                  // players made so far
  int alive = 0;                    // players not deleted
};

WindowDoubles& doubles();
void resetDoubles();

#endif
