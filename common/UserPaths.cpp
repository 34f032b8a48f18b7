#include "common/UserPaths.h"
