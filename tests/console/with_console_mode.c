/* Runs a program in this console after setting the console's output mode,
 * so that the console tests can try each mode; the program never sets one.
 *   with_console_mode.exe MODE PROGRAM [ARGUMENTS...]
 * MODE is a number (0x3 is the classic default, 0x7 adds virtual-terminal
 * processing). The exit status is the program's. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fputs("usage: with_console_mode MODE PROGRAM [ARGUMENTS...]\n", stderr);
        return 2;
    }
    const DWORD mode = (DWORD)wcstoul(argv[1], NULL, 0);
    if (!SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), mode)) {
        fprintf(stderr, "cannot set the console mode: error %lu\n", GetLastError());
        return 2;
    }
    /* The program's command line is ours after the mode. */
    wchar_t* line = GetCommandLineW();
    for (int skipped = 0; skipped < 2; ++skipped) {
        int quoted = 0;
        while (*line && (quoted || (*line != L' ' && *line != L'\t'))) {
            if (*line == L'"') quoted = !quoted;
            ++line;
        }
        while (*line == L' ' || *line == L'\t') ++line;
    }
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "cannot start the program: error %lu\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(process.hProcess, &status);
    return (int)status;
}
