/*
 * TEST ONLY: a stand-in for powershell.exe, so that the Windows unit tests
 * can run the network script's process runner under Wine. It is never
 * installed or packaged.
 *
 * It takes the file after "-File" as its "script", whose first line names
 * what to do:
 *   echo        copy standard input to standard output and standard error
 *   args        write each argument (after the program name) on a line of
 *               its own, in UTF-8, to standard output
 *   fail N      copy the rest of the file to standard error and exit with N
 *   flood       write 2 MiB of "x" to standard output; exit 5 once a write
 *               fails, else 0
 *   ignore      exit 0 without reading standard input
 *
 * Any readable script, whatever its text, when VERARO_SETUP_RECORD names a
 * file (the setup executable's tests): write each argument on a line of
 * its own to that file and exit with VERARO_SETUP_EXIT (default 0).
 */
#define WIN32_LEAN_AND_MEAN
#include <stdlib.h>
#include <string.h>
#include <windows.h>
/* shellapi.h needs the definitions of windows.h first. */
#include <shellapi.h>

static BOOL writeAll(HANDLE out, const char* data, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(out, data, size, &written, NULL)) {
      return FALSE;
    }
    data += written;
    size -= written;
  }
  return TRUE;
}

/* The whole file at `path`, zero-terminated; NULL when it cannot be read. */
static char* readScript(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    return NULL;
  }
  DWORD size = GetFileSize(file, NULL);
  char* text = (char*)malloc((size_t)size + 1);
  DWORD got = 0;
  if (text == NULL || !ReadFile(file, text, size, &got, NULL)) {
    CloseHandle(file);
    free(text);
    return NULL;
  }
  CloseHandle(file);
  text[got] = '\0';
  return text;
}

static int echo(HANDLE in, HANDLE out, HANDLE err) {
  static char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &got, NULL) || got == 0) {
      return 0;
    }
    if (!writeAll(out, buffer, got) || !writeAll(err, buffer, got)) {
      return 4;
    }
  }
}

static int args(HANDLE out, int argc, wchar_t** argv) {
  for (int i = 1; i < argc; i++) {
    char line[4096];
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line, (int)sizeof line - 1, NULL, NULL);
    if (size <= 0) {
      return 3;
    }
    line[size - 1] = '\n';
    if (!writeAll(out, line, (DWORD)size)) {
      return 4;
    }
  }
  return 0;
}

static int recordArguments(const wchar_t* path, int argc, wchar_t** argv) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    return 3;
  }
  int status = args(file, argc, argv);
  CloseHandle(file);
  if (status != 0) {
    return status;
  }
  wchar_t code[32];
  DWORD length = GetEnvironmentVariableW(L"VERARO_SETUP_EXIT", code, 32);
  if (length == 0 || length >= 32) {
    return 0;
  }
  return (int)wcstol(code, NULL, 10);
}

static int flood(HANDLE out) {
  static char chunk[65536];
  memset(chunk, 'x', sizeof chunk);
  for (int i = 0; i < 32; i++) {
    if (!writeAll(out, chunk, sizeof chunk)) {
      return 5;
    }
  }
  return 0;
}

int main(void) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL) {
    return 2;
  }
  const wchar_t* script = NULL;
  for (int i = 1; i + 1 < argc; i++) {
    if (wcscmp(argv[i], L"-File") == 0) {
      script = argv[i + 1];
    }
  }
  char* text = script != NULL ? readScript(script) : NULL;
  if (text == NULL) {
    return 2;
  }
  wchar_t record[4096];
  DWORD record_length = GetEnvironmentVariableW(L"VERARO_SETUP_RECORD", record, 4096);
  if (record_length > 0 && record_length < 4096) {
    return recordArguments(record, argc, argv);
  }
  if (strncmp(text, "echo", 4) == 0) {
    return echo(in, out, err);
  }
  if (strncmp(text, "args", 4) == 0) {
    return args(out, argc, argv);
  }
  if (strncmp(text, "flood", 5) == 0) {
    return flood(out);
  }
  if (strncmp(text, "ignore", 6) == 0) {
    return 0;
  }
  if (strncmp(text, "fail ", 5) == 0) {
    char* rest = NULL;
    long code = strtol(text + 5, &rest, 10);
    while (*rest == ' ' || *rest == '\r' || *rest == '\n') {
      rest++;
    }
    writeAll(err, rest, (DWORD)strlen(rest));
    return (int)code;
  }
  return 2;
}
