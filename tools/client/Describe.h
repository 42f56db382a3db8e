// qbd-iris describe <instance>: the methods of the service's interfaces with
// their argument and result types, from the installed interface definitions,
// each checked against the digest the service reports in its hash chain.
#pragma once

namespace qbd {
namespace cli {

// Runs describe when the first word of the command line (after options) is
// "describe": returns true with *exitCode set. False otherwise, having done
// nothing.
bool runDescribeIfAsked(int argc, char** argv, int* exitCode);

}  // namespace cli
}  // namespace qbd
