#pragma once
// Failure texts of the flash operations: composed into a fixed buffer, cut to fit.
#include <cstdint>

void SetText(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendText(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
