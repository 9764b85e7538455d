/* A small Windows game for the Wine runs: it writes its working folder and
 * its arguments to "<its own path>.started", opens one window of a game's
 * size titled "Wine stub game", and ends when the window is asked to
 * close, after writing "<its own path>.closed". Built with mingw-w64. */
#include <windows.h>
#include <wchar.h>

static wchar_t own_path[MAX_PATH];

static void write_beside(const wchar_t* suffix, const wchar_t* text) {
  wchar_t name[MAX_PATH + 16];
  wsprintfW(name, L"%s%s", own_path, suffix);
  HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  char utf8[4096];
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  DWORD written = 0;
  if (length > 1) WriteFile(file, utf8, (DWORD)(length - 1), &written, NULL);
  CloseHandle(file);
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      write_beside(L".closed", L"closed\n");
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show) {
  (void)previous;
  GetModuleFileNameW(NULL, own_path, MAX_PATH);
  wchar_t folder[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, folder);
  wchar_t report[MAX_PATH * 2 + 64];
  wsprintfW(report, L"cwd=%s\nargs=%s\n", folder, arguments);
  write_beside(L".started", report);

  WNDCLASSW type = {0};
  type.lpfnWndProc = window_procedure;
  type.hInstance = instance;
  type.lpszClassName = L"RidodWineStub";
  RegisterClassW(&type);
  HWND window = CreateWindowW(L"RidodWineStub", L"Wine stub game", WS_OVERLAPPEDWINDOW, 40, 40, 800, 600, NULL, NULL,
                              instance, NULL);
  if (window == NULL) return 2;
  ShowWindow(window, show == 0 ? SW_SHOW : show);
  MSG message;
  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
