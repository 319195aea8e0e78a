#include "keyglow_core/settings/settings.h"
