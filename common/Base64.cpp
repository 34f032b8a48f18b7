#include "common/Base64.h"
