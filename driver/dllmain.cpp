// The DLL's load-time entry. It does no work: the driver needs no set-up
// before any call and keeps no per-thread state, so every notification
// (process and thread attach and detach) succeeds.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
