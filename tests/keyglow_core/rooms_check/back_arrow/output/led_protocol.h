#include "../settings/settings.h"
