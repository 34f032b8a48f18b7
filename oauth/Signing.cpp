#include "oauth/Signing.h"
