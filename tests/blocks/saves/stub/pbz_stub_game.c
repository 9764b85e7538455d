/* A small Windows stand-in for the VevidovORO game, run through Wine: it
 * writes "<its own path>.started", then waits until "<its own path>.end"
 * exists (at most 120 s) and ends with code 0. Built with mingw-w64. */
#include <windows.h>
#include <wchar.h>

int wmain(void) {
  wchar_t own_path[MAX_PATH];
  wchar_t name[MAX_PATH + 16];
  GetModuleFileNameW(NULL, own_path, MAX_PATH);
  wsprintfW(name, L"%s.started", own_path);
  HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  wsprintfW(name, L"%s.end", own_path);
  for (int i = 0; i < 2400; ++i) {
    if (GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(50);
  }
  return 1;
}
