// The reliable-UDP host object of a channel slot.
#ifndef SPDATA_HOST_H
#define SPDATA_HOST_H

#include "datatype.h"

// The slot's PHOST, created on first use (its mutex is initialised once, by
// the constructor); none when memory runs out.
PHOST* spdata_host(speer_data* spdata);

// Closes the slot's transport host when one is bound, destroys the mutex and
// frees the object; the slot then holds none. Call it when the slot goes
// away (the process record is released), with no run active on the slot.
void spdata_host_release(speer_data* spdata);

#endif
