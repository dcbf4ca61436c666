#pragma once
// Entry point of the plug-in library that ships beside the executable
// (tarvelin.so, a needed library found through the executable's own
// directory). The driver calls it once, on the main thread, with the address
// of the Engine right after start-up and ignores what it returns.

extern "C" int orvik_internal_scan_plugins(void* engine);
