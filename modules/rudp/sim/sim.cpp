#include "rudp/sim.h"
