// A Windows DLL whose initialisation fails, so that loading it fails: the
// loader's message is all there is to show.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) { return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE; }
