// The encode and compare commands of the command-line tool.
#pragma once

#include <string>
#include <vector>

namespace kestrove::tool {

// Their part of the tool's help.
extern const char kEncodeHelp[];

// Each takes the arguments after the command's name and returns the exit
// status: 0 done, 1 failed, 2 bad command line.
int run_encode(const std::vector<std::string>& args);
int run_compare(const std::vector<std::string>& args);

}  // namespace kestrove::tool
