// The skin image loader: reads the window's images from the folder "skin"
// beside the program, and the program path it takes the folder from.
#ifndef QEM_QEM_LOADIMAGE_H
#define QEM_QEM_LOADIMAGE_H

#include <stddef.h>

#include <SDL/SDL.h>

// The program path, set at start-up (at most 1023 characters).
extern char sAppPath[1024];

// Sets sAppPath: the running executable's path from procfs, or argv[0] when
// that link cannot be read (argv[0] may name no folder when the program was
// found through PATH).
void Qem_SetAppPath(const char* argv0);

// The path of skin image `name` for the program path `appPath`, into `out`
// (cut to `size` - 1 characters): a name that begins with "/" unchanged;
// otherwise appPath up to its last "/" (else its last backslash), "skin/"
// and the name, or "skin/" and the name when appPath has neither.
void Qem_SkinPath(char* out, size_t size, const char* appPath, const char* name);

// The image as a new surface (the caller frees it with Qem_FreeImage), or
// null for a null name or a file that cannot be read.
SDL_Surface* Qem_LoadImage(const char* name);
void Qem_FreeImage(SDL_Surface* surface);

#endif
