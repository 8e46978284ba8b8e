// The commands that change a database: add, remove and import, each holding it
// exclusively from its reading to its replacement. Each prints its results and messages
// and returns the tool's status.
#pragma once

#include <span>
#include <string>

int add_files(const std::string& path, std::span<const std::string> files);
int remove_files(const std::string& path, std::span<const std::string> files);
int remove_records(const std::string& path, std::span<const std::string> records);
// `text` empty or "-": standard input.
int import_text(const std::string& path, const std::string& text);
