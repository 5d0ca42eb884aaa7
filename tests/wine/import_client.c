/* An application in C that links CorvaA32.dll through its import library
 * and the public header, as one built with another toolchain would. */
#include <stdio.h>
#include <string.h>

#include "corvaa32.h"

int main(void) {
  DriverInfoParams request = {0};
  DriverInfo info;
  int failures = 0;
  memset(&info, 0, sizeof info);
  if (NRDuzUruGetDllVersion() != 100) {
    puts("version");
    ++failures;
  }
  if (NRDuzUruCommand(CmdStartExposure, NULL, NULL) != 1000 + ResNoCamera) {
    puts("NRDuzUruCommand");
    ++failures;
  }
  if ((uint16_t)NRMutexedOrxDrvCommand(1, NULL, NULL) != 1000 + ResNoScope) {
    puts("NRMutexedOrxDrvCommand");
    ++failures;
  }
  if (NRDuzUruEnterMutex(0) != 1 || NRDuzUruReleaseMutex() == 0) {
    puts("mutex");
    ++failures;
  }
  if (DuzUruCommand(CmdDriverInfo, &request, &info) != ResOk ||
      strcmp(info.name, "DuzUru Ver 2.56WNT") != 0) {
    puts("DuzUruCommand");
    ++failures;
  }
  if (OrxDrvCommand(ScopeCmdAccept80, NULL, NULL) != ResOk) {
    puts("OrxDrvCommand");
    ++failures;
  }
  printf("%d passed, %d failed\n", 6 - failures, failures);
  return failures == 0 ? 0 : 1;
}
