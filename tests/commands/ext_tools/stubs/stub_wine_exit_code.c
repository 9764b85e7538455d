/* A windowed Windows installer for the tests that run it through real
   Wine: it takes a moment, as an installer does, and ends with the code
   named by RIDOD_STUB_EXIT_CODE (decimal or 0x hexadecimal), whatever its
   arguments. */
#include <windows.h>
#include <stdlib.h>
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show) {
  (void)instance; (void)previous; (void)line; (void)show;
  char code[32];
  DWORD got = GetEnvironmentVariableA("RIDOD_STUB_EXIT_CODE", code, sizeof code);
  if (got == 0 || got >= sizeof code) return 2;
  Sleep(300);
  return (int)strtoul(code, NULL, 0);
}
