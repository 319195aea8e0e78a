#include "keyglow_core/setter_call.h"
