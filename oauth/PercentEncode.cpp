#include "oauth/PercentEncode.h"
