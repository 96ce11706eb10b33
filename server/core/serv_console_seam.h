// Test seam of the console command: where flushed output goes (default: the
// debug console).
#ifndef VORN_SERVER_CORE_SERV_CONSOLE_SEAM_H
#define VORN_SERVER_CORE_SERV_CONSOLE_SEAM_H

using VornDiagSinkFn = void (*)(const char *text);
void setVornDiagSinkForTest(VornDiagSinkFn sink);
// Empties the registry and the output buffer.
void resetVornDiagForTest();

#endif
