#include "proxy/RequestRules.h"
