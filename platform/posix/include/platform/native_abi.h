// Calling convention and export marking of a library's C entry points.
#pragma once

#define TALVEN_WINAPI
#define TALVEN_EXPORT __attribute__((visibility("default")))
