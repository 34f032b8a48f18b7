#include "oauth/Clock.h"
