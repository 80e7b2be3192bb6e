// A tool's output file, written whole or not at all.
#pragma once

#include <string>

// Writes `text` beside `path`, then renames it over `path`: a reader never
// sees half a file, and a failed write leaves what was there. A link is
// followed to its target, which is replaced and keeps its mode; a device
// or a FIFO (/dev/stdout) is written into. False on any failure.
bool write_whole_file(const std::string& path, const std::string& text);
