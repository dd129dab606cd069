// The platform request record is the platform command library's; sessions carry it.
#pragma once

#include "gwplatform/platform_request.h"
