// The plug-in interfaces, as the library's own code includes them: the one declaration is the public
// header for plug-in authors.
#pragma once

#include "zav/zav_plugin.h"
