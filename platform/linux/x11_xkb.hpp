#pragma once

// XCB's XKB header names a structure field `explicit`, which C++ reserves; it is renamed while
// the header is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
