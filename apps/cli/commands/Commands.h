// The commands of kestrix-cli, one file each. A new command is a file here defining its
// `Command` and one line in the table of main.cpp.
#pragma once

#include "../Cli.h"

namespace kestrix::cli {

Command PortsCommand();
Command UpgradeCommand();
Command BatchCommand();
Command MultiPortCommand();
Command DoctorCommand();
Command HistoryCommand();
Command CaptureCommand();

}  // namespace kestrix::cli
