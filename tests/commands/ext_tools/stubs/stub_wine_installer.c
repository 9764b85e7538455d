/* A Windows installer for the tests that run it through real Wine:
   stub_wine_installer.exe <uninstall key> <version> <install folder>
   copies itself into the folder as wined.exe and writes the tool's
   per-user uninstall entry (DisplayVersion, InstallLocation). */
#include <windows.h>
#include <stdio.h>
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  char exe[MAX_PATH]; char self[MAX_PATH];
  CreateDirectoryA("C:\\Tools", NULL);
  CreateDirectoryA(argv[3], NULL);
  if (!GetModuleFileNameA(NULL, self, MAX_PATH)) return 3;
  snprintf(exe, sizeof exe, "%s\\wined.exe", argv[3]);
  if (!CopyFileA(self, exe, FALSE)) return 4;
  char key[512];
  snprintf(key, sizeof key, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s", argv[1]);
  HKEY h;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, NULL, 0, KEY_WRITE, NULL, &h, NULL) != ERROR_SUCCESS) return 5;
  RegSetValueExA(h, "DisplayVersion", 0, REG_SZ, (const BYTE*)argv[2], (DWORD)strlen(argv[2]) + 1);
  RegSetValueExA(h, "InstallLocation", 0, REG_SZ, (const BYTE*)argv[3], (DWORD)strlen(argv[3]) + 1);
  RegFlushKey(h);
  RegCloseKey(h);
  return 0;
}
