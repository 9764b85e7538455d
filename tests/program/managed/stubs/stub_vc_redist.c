/* A Windows stand-in for the Visual C++ runtime's installer, run through
   real Wine: it writes the runtime's registry key (Installed 1, Version
   v14.50.35719.00), puts the three runtime libraries into the system
   folder, and notes the arguments it was given in C:\vc_redist_args.txt. */
#include <windows.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
  FILE* note = fopen("C:\\vc_redist_args.txt", "wb");
  if (note == NULL) return 3;
  for (int i = 1; i < argc; ++i) fprintf(note, i == 1 ? "%s" : " %s", argv[i]);
  fclose(note);
  char system[MAX_PATH];
  UINT length = GetSystemDirectoryA(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 4;
  const char* files[] = {"msvcp140.dll", "vcruntime140.dll", "vcruntime140_1.dll"};
  for (int i = 0; i < 3; ++i) {
    char path[MAX_PATH + 32];
    snprintf(path, sizeof path, "%s\\%s", system, files[i]);
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return 5;
    CloseHandle(h);
  }
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", 0, NULL, 0,
                      KEY_WRITE | KEY_WOW64_64KEY, NULL, &key, NULL) != ERROR_SUCCESS)
    return 6;
  DWORD installed = 1;
  const char version[] = "v14.50.35719.00";
  RegSetValueExA(key, "Installed", 0, REG_DWORD, (const BYTE*)&installed, sizeof installed);
  RegSetValueExA(key, "Version", 0, REG_SZ, (const BYTE*)version, (DWORD)sizeof version);
  RegFlushKey(key);
  RegCloseKey(key);
  return 0;
}
