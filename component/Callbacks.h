#pragma once
// Inside the component: the library's callbacks that a run's instance is given.
#include "gsapi.h"

int GSDLLCALL gsStdIn(void* handle, char* buffer, int len);
int GSDLLCALL gsStdOut(void* handle, const char* text, int len);
int GSDLLCALL gsStdErr(void* handle, const char* text, int len);
int GSDLLCALL gsPoll(void* handle);
// The display device's table: the same for every instance, alive as long as the process.
const TDisplayCallbackV1& CallbackTable();
