// The verbs of mphost, one source each. Each adds its subcommand to the application; the
// subcommand's callback leaves the process's exit status in status.
#pragma once
#include <CLI/CLI.hpp>
namespace mphost::cli {
void addInfoCommand(CLI::App& app, int& status);
void addValidateCommand(CLI::App& app, int& status);
void addRenderCommand(CLI::App& app, int& status);
} // namespace mphost::cli
