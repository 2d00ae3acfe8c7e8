#include "rudp/rudp.h"
