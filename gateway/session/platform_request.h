// The platform request record is the platform command library's; sessions carry it.
#pragma once

#include "gwcommands/platform_request.h"
