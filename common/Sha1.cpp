#include "common/Sha1.h"
