// The host program's standard streams. Standard output carries the ready line and nothing else:
// once it is reserved, whatever any part of the process writes to descriptor 1 (std::cout,
// printf) lands on standard error, and the ready line goes out through a descriptor of its own.
// ReserveStandardOutput and WriteReadyLine: main thread only. WriteFully: any thread.
#pragma once

#include <cstddef>
#include <string>

// Keeps the original standard output for WriteReadyLine and points descriptor 1 at standard
// error. Call once, after anything meant for standard output (--help, --version) is written.
void ReserveStandardOutput();

// Writes `line` and a line break to the reserved standard output in one call (to the current
// standard output when it was not reserved; nowhere when the program had none).
void WriteReadyLine(const std::string& line);

// Writes all `size` bytes to `descriptor`, again after a signal or a partial write; false when
// the descriptor takes no more.
bool WriteFully(int descriptor, const char* data, size_t size);
