// Calling convention and export marking of a library's C entry points.
#pragma once

#define TALVEN_WINAPI __stdcall
#define TALVEN_EXPORT __declspec(dllexport)
