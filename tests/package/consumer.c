/* A C program built with pkg-config against the installed driver: the
 * header is C, and the entry points link and answer without a camera. */
#include <corvaa32.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  DriverInfoParams request = {0};
  DriverInfo info;
  int failures = 0;
  if (NRDuzUruGetDllVersion() != 100) {
    puts("FAILED: NRDuzUruGetDllVersion");
    ++failures;
  }
  if (DuzUruCommand(CmdDriverInfo, &request, &info) != ResOk || info.version != 0x0256 ||
      strcmp(info.name, "DuzUru Ver 2.56WNT") != 0) {
    puts("FAILED: CmdDriverInfo");
    ++failures;
  }
  if (NROrxDrvCommand(ScopeCmdDriverInfo, &request, &info) != 0) {
    puts("FAILED: ScopeCmdDriverInfo");
    ++failures;
  }
  printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
