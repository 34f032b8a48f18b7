#include "common/Md5.h"
